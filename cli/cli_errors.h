#pragma once

#include <stdexcept>

namespace quorvel {

// A command line that cannot run as given: exit code 2. Every other failure
// is a std::exception with exit code 1. Both carry one line naming the
// argument or the file and the limit.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel

#pragma once

#include <stdexcept>

namespace quorvel {

// A request that cannot run as given (the command line's exit code 2,
// Python's ValueError). Every other failure is a std::exception (exit code
// 1). Both carry one line naming the argument or the file and the limit.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel

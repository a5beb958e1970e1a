#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/argument_error.h"

namespace quorvel::fuzz {

// Runs a library call: an ArgumentError naming its argument is the expected
// answer to a bad call. Any other exception leaves the fuzz target (libFuzzer
// reports it), as does an ArgumentError without a name or a message.
template <typename Call>
void allowArgumentErrors(Call&& call) {
  try {
    call();
  } catch (const ArgumentError& error) {
    if (error.argument().empty() || std::string_view(error.what()).empty()) {
      std::fprintf(stderr, "ArgumentError without a name or message: '%s'\n", error.what());
      std::abort();
    }
  }
}

}  // namespace quorvel::fuzz

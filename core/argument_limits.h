#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/argument_error.h"

namespace quorvel {

// One limit of a call: the argument it names and the test, which returns
// the message (what is required, what was given) when the call breaks the
// limit. A stage lists its limits in one table, in the order they are
// checked; a limit may rely on the ones before it holding.
template <typename Call>
struct ArgumentLimit {
  std::string_view argument;
  std::optional<std::string> (*broken)(const Call& call);
};

// Throws ArgumentError for the first limit the call breaks.
template <typename Call>
void checkLimits(const Call& call, std::span<const ArgumentLimit<Call>> limits) {
  for (const ArgumentLimit<Call>& limit : limits) {
    if (std::optional<std::string> message = limit.broken(call)) throwArgumentError(limit.argument, *message);
  }
}

}  // namespace quorvel

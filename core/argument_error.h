#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

// A call's argument outside its limits. `argument()` names it, in the
// spelling of the library's parameter names, so a gateway can build an
// error identifier from it.
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(std::string argument, const std::string& message)
      : std::invalid_argument(message), argument_(std::move(argument)) {}
  const std::string& argument() const noexcept { return argument_; }

 private:
  std::string argument_;
};

[[noreturn]] void throwArgumentError(std::string_view argument, const std::string& message);

// An integer parameter given as a double: rounded half up by adding 0.5 and
// truncating toward zero (7.6 -> 8, 2.5 -> 3, -0.6 -> 0). NaN, infinities
// and values outside the int range are errors.
int convertIntegerParameter(double value, std::string_view argument);

// A real parameter given as a double, rounded to single precision.
float convertSingleParameter(double value);

std::string formatNumber(double value);

}  // namespace quorvel

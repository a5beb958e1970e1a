/*
 * Turns the text of the noise options into values, throwing UsageError on bad input. Both lists go
 * through the same parser, then are paired by position, so entry k of each describes channel k.
 */
#include "cli/sensor_noise_arguments.h"

#include <charconv>
#include <cmath>

#include "image_io/usage_error.h"
#include "core/argument_error.h"

namespace quorvel {
namespace {

std::vector<double> numberList(const std::string& text, const std::string& option, bool zeroAllowed) {
  std::vector<double> values;
  std::size_t at = 0;
  for (;;) {
    // Without a further comma, find gives npos, which min turns into the text's end, so the last
    // item needs no special case.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    double value = 0.0;
    const char* end = item.data() + item.size();
    const std::from_chars_result parsed = std::from_chars(item.data(), end, value);
    // from_chars also accepts "inf" and "nan", so finiteness is tested separately.
    const bool inRange = std::isfinite(value) && (zeroAllowed ? value >= 0.0 : value > 0.0);
    // The whole item must be consumed: "1.5x" fails, and so does the second item of "1, 2",
    // because from_chars skips no leading space.
    if (item.empty() || parsed.ec != std::errc() || parsed.ptr != end || !inRange) {
      throw UsageError(option + ": '" + item + "' is not a " + (zeroAllowed ? "finite number >= 0" : "positive finite number") +
                       "; give one number for all channels or one per channel, separated by commas");
    }
    values.push_back(value);
    if (comma == text.size()) return values;
    // After a trailing comma this equals the text's size, so the next item is empty and is
    // rejected.
    at = comma + 1;
  }
}

}  // namespace

std::vector<SensorNoise> parseSensorNoise(const std::string& gains, const std::string& readSigmas) {
  if (gains.empty() != readSigmas.empty()) {
    throw UsageError(std::string(gains.empty() ? "--read-sigma" : "--gain") + ": give --gain and --read-sigma " +
                     "together, or neither to estimate both");
  }
  // An empty result tells the caller that no model was given.
  if (gains.empty()) return {};
  const std::vector<double> a = numberList(gains, "--gain", false);
  const std::vector<double> s = numberList(readSigmas, "--read-sigma", true);
  if (a.size() != s.size()) {
    throw UsageError("--read-sigma: " + std::to_string(s.size()) + " values but --gain has " +
                     std::to_string(a.size()) + "; give both the same number of channels");
  }
  std::vector<SensorNoise> noise;
  for (std::size_t k = 0; k < a.size(); ++k) noise.push_back({a[k], s[k]});
  return noise;
}

bool parseNoiseUnitsAreImage(const std::string& units) {
  if (units == "255") return false;
  if (units == "image") return true;
  throw UsageError("--noise-units: unknown units '" + units + "'; allowed: 255, image");
}

}  // namespace quorvel

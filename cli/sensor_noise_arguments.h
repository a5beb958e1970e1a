#pragma once

#include <string>
#include <vector>

#include "denoise/variance_stabilisation.h"

namespace quorvel {

// --gain and --read-sigma: one number for every channel or a comma-separated
// list of one per channel, the two of the same length. Throws UsageError
// naming the option.
std::vector<SensorNoise> parseSensorNoise(const std::string& gains, const std::string& readSigmas);

// --noise-units: "255" (false) or "image" (true).
bool parseNoiseUnitsAreImage(const std::string& units);

}  // namespace quorvel

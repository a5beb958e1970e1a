#pragma once

#include <string>
#include <vector>

#include "denoise/denoise.h"

namespace quorvel {

// Channel names of a 1- or 3-channel image: Y, or R, G, B.
std::string channelLetter(int channel, int channels);

// "R gain 12.75 read sigma 5.10, G ..." in the units given.
std::string sensorNoiseText(const std::vector<SensorNoise>& noise);

// A JSON list of {"gain", "readSigma"} (and "residual" when given).
std::string sensorNoiseJson(const std::vector<SensorNoise>& noise, const std::vector<double>& residuals);

// Warns on stderr when an estimated model fits poorly (a residual above
// kPoorSensorFitResidual) or the file is a JPEG, naming what to try.
void warnOnSensorModelMisfit(const std::string& input, const std::string& formatName,
                             const std::vector<double>& residuals);

// `quorvel estimate-noise`: fits the Poisson-Gaussian model of each image
// and prints it per channel (or JSON); `plot` names a PNG of the fit of a
// single input. Returns the exit code as the other commands.
int runEstimateNoise(const std::vector<std::string>& inputs, bool json, const std::string& plot, bool imageUnits);

}  // namespace quorvel

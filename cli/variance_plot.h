#pragma once

#include <string>
#include <vector>

#include "denoise/noise_model_estimate.h"

namespace quorvel {

// Writes a PNG of noise variance against mean: each channel's levels as
// squares (hollow when left out of the fit) and its fitted line, in the
// channel's colour (red, green, blue; black for one channel), on axes from 0
// with a grid of tenths and numbered axes.
// Throws std::runtime_error naming the file when it cannot be written.
void writeVariancePlot(const std::string& path, const std::vector<SensorNoiseFit>& fits);

}  // namespace quorvel

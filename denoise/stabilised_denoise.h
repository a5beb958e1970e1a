#pragma once

#include "denoise/denoise.h"

namespace quorvel {

// denoise(image, options) for the Poisson-Gaussian model, on an image whose
// values were checked.
DenoiseResult denoiseStabilised(const PlanarImage& image, const DenoiseOptions& options);

}  // namespace quorvel

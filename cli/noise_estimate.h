#pragma once

#include "denoise/image_utils.h"

namespace quorvel {

struct NoiseEstimate {
  double sigma255 = 0.0;   // standard deviation on the 0-255 scale
  int patchSize = 0;       // side of the square patches used
  int noiseDimensions = 0; // covariance eigenvalues taken as noise alone
};

// Estimates the standard deviation of additive white Gaussian noise, equal in
// every channel, from the covariance of the image's small patches: natural
// images fill only part of the patch space, so the smallest eigenvalues of
// the covariance are the noise variance. Colour patches span all channels,
// where chrominance leaves many directions almost free of texture; grayscale
// images keep only their weak-texture patches. Throws std::invalid_argument
// when the image is smaller than one patch.
NoiseEstimate estimateNoise(const PlanarImage& image);

}  // namespace quorvel

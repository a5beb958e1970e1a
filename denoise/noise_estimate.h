#pragma once

#include "denoise/image_utils.h"

namespace quorvel {

struct NoiseEstimate {
  double sigma255 = 0.0;      // standard deviation on the 0-255 scale
  int patchSize = 0;          // side of the square patches used
  int noiseDimensions = 0;    // covariance eigenvalues taken as noise alone
  bool fromLuminance = false; // colour image whose chrominance holds less noise than its luminance
};

struct NoiseEstimateOptions {
  double patchBudget = 300000.0;  // patches looked at, at most; larger images are sampled on a grid
  int threads = 0;                // 0: every core; the estimate is the same for every count
};

// Estimates the standard deviation of additive white Gaussian noise, equal in
// every channel, from the covariance of the image's small patches: natural
// images fill only part of the patch space, so the smallest eigenvalues of
// the covariance are the noise variance. Colour patches span all channels,
// where chrominance leaves many directions almost free of texture; grayscale
// images keep only their weak-texture patches. Where the chrominance of a
// colour image holds far less noise than its luminance (chroma subsampled or
// smoothed, as JPEG's 4:2:0 does), the luminance alone gives the estimate.
// Patches holding clipped samples (exactly 0 or 1) are left out while enough
// others remain. Throws std::invalid_argument when the image holds too few
// patches for a covariance that can be trusted, or samples that are not
// finite or beyond the stages' bound (kLargestSampleMagnitude).
NoiseEstimate estimateNoise(const PlanarImage& image, const NoiseEstimateOptions& options = {});

}  // namespace quorvel

#pragma once

#include <vector>

#include "denoise/image_utils.h"
#include "denoise/variance_stabilisation.h"

namespace quorvel {

// One level of the fit: the mean and the noise variance of the smooth
// blocks whose means fall into one range of values (image units).
struct NoiseLevel {
  double mean = 0.0;
  double variance = 0.0;
  int blocks = 0;
  int freedom = 0;     // degrees of freedom of `variance` (blocks times those of each block's)
  bool fitted = true;  // false for a level left out as an outlier
};

struct SensorNoiseFit {
  SensorNoise noise;           // image units; gain <= 0 when the noise does not grow with the signal
  double fittedVariance0 = 0;  // the line's value at 0 (readSigma^2 before clipping at 0)
  // Root mean square of (variance - line) / line over the fitted levels, for
  // the levels' own line (also when the pair comes from the photon lattice).
  double residual = 0.0;
  std::vector<NoiseLevel> levels;
  bool fromPhotonLattice = false;  // the pair measured on the lattice of photon counts
};

// A residual above this means the image's noise does not follow
// var = gain * y + readSigma^2 (a gamma-encoded or compressed image).
inline constexpr double kPoorSensorFitResidual = 0.3;

// Fits var(z | y) = gain * y + readSigma^2 to each of the first `channels`
// channels of an image with values in their own units: local means and
// noise variances of 8x8 blocks (the noise on the block's details beyond
// lines along either axis, only the finest of them where the scene shows
// texture; the blocks of each level whose details are shaped like Gaussian
// noise and whose row and column means noise explains), then a weighted
// least-squares line with outlier levels dropped (sooner above the line,
// where grain and texture put them), through zero when the intercept comes
// out negative. Where single photons stand out of the read noise, the
// lattice of photon counts gives the pair instead (photon_lattice.h). Saturated blocks are left out. Throws
// ArgumentError when the image has too few blocks or a value that is not
// finite or beyond +-1e15.
std::vector<SensorNoiseFit> estimateSensorNoise(const PlanarImage& image, int channels);

}  // namespace quorvel

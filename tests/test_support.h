#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/stage_plan.h"
#include "denoise/image_utils.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

namespace quorvel::testing {

// Matrices and windows the parameter sets below point into; they must live
// as long as the parameters.
struct StageMatrices {
  std::vector<float> forward;
  std::vector<float> inverse;
  std::vector<float> weights;
  std::vector<double> window;
  std::vector<double> channelScale;
};

StageMatrices dctStageMatrices(int blockSize, int channels);

// Typical parameters with an orthonormal DCT, on the 0-1 intensity scale.
ThrColorParameters thrParameters(const StageMatrices& matrices, int blockSize, float sigma);
WienerColorParameters wienerParameters(const StageMatrices& matrices, int blockSize, float sigma);

// A fixture image from fixtures/ with Gaussian noise of `sigma` (0-1 scale).
struct NoisyFixture {
  PlanarImage clean;
  std::vector<double> noisy;
};
NoisyFixture noisyFixture(const char* name, double sigma, std::uint64_t seed);

// Deterministic test content: uniform values in [0, 1).
std::vector<double> randomImage(ImageShape shape, std::uint64_t seed);

// A stage run on buffers the test owns, so the weight planes can be read
// after the run (they hold the weight sums; the output holds the quotient).
struct StageRunResult {
  std::vector<float> output;
  std::vector<std::vector<float>> weightPlanes;
  ProcessingVariant variant;
};
StageRunResult runThrKeepingWeights(const std::vector<double>& noisy, ImageShape shape,
                                    const ThrColorParameters& parameters, const StageOptions& options = {});

// Index of the first value whose bits differ, or -1 (0 when the sizes
// differ).
std::ptrdiff_t firstBitDifference(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace quorvel::testing

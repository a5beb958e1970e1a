/*
 * Builds the inputs that the stage tests share: transform matrices, parameter sets, noisy fixtures
 * and seeded random images. A test makes the matrices first, derives a parameter set from them and
 * then runs a stage. The weight-keeping runner goes through planning, buffer set-up and the run by
 * hand, so its buffers belong to the test. The bitwise comparison then serves for checks that two
 * runs agree exactly.
 */
#include "tests/test_support.h"

#include <cstring>
#include <string>

#include "denoise/transform_matrices.h"

namespace quorvel::testing {

StageMatrices dctStageMatrices(int blockSize, int channels) {
  StageMatrices m;
  m.forward = dctMatrix(blockSize);
  // The DCT is orthonormal, so its inverse is its transpose; the generic path takes the inverse
  // already transposed, which gives the same matrix again.
  m.inverse = m.forward;
  m.weights.assign(static_cast<std::size_t>(blockSize) * blockSize, 1.0f);
  m.window = kaiserWindow(blockSize, 2.0);
  m.channelScale.assign(channels, 1.0);
  return m;
}

ThrColorParameters thrParameters(const StageMatrices& m, int blockSize, float sigma) {
  ThrColorParameters p;
  // A step of 3 would leave gaps between blocks smaller than 3, so those use step 1.
  p.refStep = blockSize >= 3 ? 3 : 1;
  p.blockSize = blockSize;
  p.maxGroupSize = 16;
  p.hardThresholdFactor = 2.7f;
  // The limit is 2500 per pixel on the 0-255 scale, summed over the block and brought to the 0-1
  // scale: for blockSize 8, 2500 * 64 / 65025 is about 2.46.
  p.matchThreshold = static_cast<float>(2500.0 * blockSize * blockSize / (255.0 * 255.0));
  p.searchHalfWidth = 5;
  p.noiseSigma = sigma;
  p.wideStepCount = 8;
  p.forwardMatrix = m.forward;
  p.inverseMatrix = m.inverse;
  p.thresholdWeights = m.weights;
  p.channelNoiseScale = m.channelScale;
  p.aggregationWindow = m.window;
  p.predictiveHalfWidth = 0;
  p.fullSearchPeriod = 1;
  return p;
}

WienerColorParameters wienerParameters(const StageMatrices& m, int blockSize, float sigma) {
  WienerColorParameters p;
  // Copies just the part both stages share. It has to come before the two assignments below, which
  // replace the first stage's 16 and 2500.
  static_cast<StageParameters&>(p) = thrParameters(m, blockSize, sigma);
  p.maxGroupSize = 32;
  p.matchThreshold = static_cast<float>(3000.0 * blockSize * blockSize / (255.0 * 255.0));
  return p;
}

NoisyFixture noisyFixture(const char* name, double sigma, std::uint64_t seed) {
  NoisyFixture f{readNetpbm(std::string(QUORVEL_FIXTURE_DIR "/") + name), {}};
  f.noisy = addGaussianNoise(f.clean.values, sigma, seed);
  return f;
}

std::vector<double> randomImage(ImageShape shape, std::uint64_t seed) {
  std::vector<double> values(static_cast<std::size_t>(shape.rows) * shape.cols * shape.channels);
  // Zero is a fixed point of the xorshift steps below; the + 1 makes seed 0 start from 1.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (double& v : values) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 53 bits over 2^53 are exact in a double, and the largest result stays below 1.
    v = static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  return values;
}

StageRunResult runThrKeepingWeights(const std::vector<double>& noisy, ImageShape shape,
                                    const ThrColorParameters& parameters, const StageOptions& options) {
  StageRunResult result;
  result.output.resize(noisy.size());
  const StagePlan plan = planThrColor(noisy, shape, parameters, noisy.size(), options);
  std::vector<std::byte> workingBlock(plan.layout.totalBytes);
  std::vector<std::vector<float>> spectra(shape.channels, std::vector<float>(plan.candidateSpectraFloats));
  std::vector<std::vector<float>> stageBand(shape.channels, std::vector<float>(plan.stageBandFloats));
  result.weightPlanes.assign(shape.channels, std::vector<float>(plan.weightPlaneFloats));
  std::vector<float*> a, b, w;
  for (int k = 0; k < shape.channels; ++k) {
    // The pointers stay valid because no inner vector is resized before the run.
    a.push_back(spectra[k].data());
    b.push_back(stageBand[k].data());
    w.push_back(result.weightPlanes[k].data());
  }
  runThrColorPlan(plan, prepareBuffers(plan, workingBlock.data(), a, b, w), result.output.data(), options);
  result.variant = plan.variant;
  return result;
}

std::ptrdiff_t firstBitDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t t = 0; t < a.size(); ++t) {
    // Comparing bytes tells 0.0 from -0.0 and treats NaNs with equal bits as equal, unlike ==.
    if (std::memcmp(&a[t], &b[t], sizeof(float)) != 0) return static_cast<std::ptrdiff_t>(t);
  }
  return -1;
}

}  // namespace quorvel::testing

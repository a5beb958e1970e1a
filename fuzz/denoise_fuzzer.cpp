// quorvel::denoise on small images with arbitrary shapes, values, noise
// levels, profiles, colour spaces, alpha and caller settings. ArgumentError
// is the expected answer to a bad call; any other exception, a crash or a
// sanitizer report is a finding.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "denoise/denoise.h"
#include "fuzz/expected_errors.h"
#include "fuzz/fuzz_values.h"

namespace {

using namespace quorvel;
using namespace quorvel::fuzz;

// Each input is decoded by one FuzzedDataProvider into an image, a noise level and a set of
// options, and denoise runs once on them. The draws happen in a fixed order, so adding, removing
// or moving one changes what stored inputs decode to. Rare branches pick edge values while the
// common ones stay in small ranges, which lets many inputs get past the argument checks. Broken
// expectations about progress or result sizes abort the process, while argument errors end the run
// quietly in the entry point.
constexpr int kLargestSide = 24;

// Rows done only grow and never pass the count.
void checkProgress(void* context, int rowsDone, int rowCount) {
  // The context is runDenoise's lastDone, which starts at 0, so a negative first count aborts too;
  // repeating a count is accepted. The int is read and written without a lock, so calls must not
  // overlap.
  int& lastDone = *static_cast<int*>(context);
  if (rowsDone < lastDone || rowsDone > rowCount) {
    std::fprintf(stderr, "progress went from %d to %d of %d rows\n", lastDone, rowsDone, rowCount);
    std::abort();
  }
  lastDone = rowsDone;
}

StageTuning tuningOf(FuzzedDataProvider& data, const StageTuning& profile, int smallerSide) {
  StageTuning t = profile;
  if (data.ConsumeBool()) return t;
  // One draw in sixteen takes an edge size; the others fit the smaller image side, and std::max
  // keeps that range from being empty.
  t.blockSize = data.ConsumeIntegralInRange(0, 15) == 0 ? edgeInteger(data, -2, 12)
                                                        : data.ConsumeIntegralInRange(1, std::max(1, smallerSide));
  // The clamp bounds the typical range when blockSize is extreme: a blockSize of -2 gives -1..1,
  // the largest int gives -1..64.
  t.refStep = edgeInteger(data, -1, std::clamp(t.blockSize, 1, 64));
  t.maxGroupSize = data.ConsumeIntegralInRange(0, 31) == 0 ? data.ConsumeIntegralInRange(-2, kLargestGroupSize)
                                                           : data.PickValueInArray({1, 2, 4, 8, 16, 32, 64});
  t.searchHalfWidth = edgeInteger(data, -1, 12);
  t.predictiveHalfWidth = edgeInteger(data, 0, 4);
  t.fullSearchPeriod = edgeInteger(data, 0, 3);
  t.matchThreshold255 = edgeReal(data, 2500.0);
  t.kaiserBeta = edgeReal(data, 2.0);
  return t;
}

void runDenoise(FuzzedDataProvider& data) {
  PlanarImage image;
  if (data.ConsumeIntegralInRange(0, 15) == 0) {
    image.shape = {edgeInteger(data, -1, 2), edgeInteger(data, -1, 2), edgeInteger(data, -1, 6)};
  } else {
    image.shape = {data.ConsumeIntegralInRange(1, kLargestSide), data.ConsumeIntegralInRange(1, kLargestSide),
                   data.ConsumeIntegralInRange(1, 5)};
  }
  const ImageShape s = image.shape;
  std::size_t pixels = 0;
  if (s.rows > 0 && s.cols > 0 && s.channels > 0) {
    // Regular shapes hold at most 24 * 24 * 5 = 2880 values, so the cap of 4096 only cuts edge
    // shapes, whose array is then shorter than the shape claims.
    pixels = std::min<std::size_t>(static_cast<std::size_t>(s.rows) * s.cols * s.channels, 4096);
  }
  image.values = valuesOf<double>(data, lengthNear(data, pixels));
  const double sigma255 = edgeReal(data, 25.0);

  DenoiseOptions options;
  // The cast checks no range, so an edge draw can pass a number outside 0..3.
  options.profile = static_cast<DenoiseProfile>(data.ConsumeIntegralInRange(0, 15) == 0 ? edgeInteger(data, -1, 5)
                                                                                       : data.ConsumeIntegralInRange(0, 3));
  options.colorSpace = static_cast<ColorSpace>(data.ConsumeIntegralInRange(0, 15) == 0 ? edgeInteger(data, -1, 4)
                                                                                      : data.ConsumeIntegralInRange(0, 2));
  options.firstStageOnly = data.ConsumeIntegralInRange(0, 3) == 0;
  options.keepBasicEstimate = data.ConsumeBool();
  options.threads = data.ConsumeIntegralInRange(1, kMostThreads);
  if (data.ConsumeIntegralInRange(0, 2) == 0) {
    const int smaller = std::max(1, std::min(s.rows, s.cols));
    // Caller settings start from the Normal profile at 25, whatever profile and sigma were drawn
    // above.
    ProfileSettings settings = profileSettings(DenoiseProfile::Normal, 25.0);
    settings.thr = tuningOf(data, settings.thr, smaller);
    settings.wiener = tuningOf(data, settings.wiener, smaller);
    settings.hardThresholdFactor = edgeReal(data, 2.7);
    settings.wideStepCount = edgeInteger(data, 0, 10);
    settings.thrTransform = static_cast<ThrBlockTransform>(data.ConsumeIntegralInRange(0, 2));
    options.settings = settings;
  }
  // Declared outside the if because the callback writes to it while denoise runs.
  int lastDone = 0;
  if (data.ConsumeBool()) options.progress = {checkProgress, &lastDone};
  options.alphaChannel = data.ConsumeBool();

  const DenoiseResult result = denoise(image, sigma255, options);
  if (result.estimate.size() != image.values.size() ||
      (options.keepBasicEstimate && result.basicEstimate.size() != image.values.size())) {
    std::fprintf(stderr, "estimate of %zu values (basic %zu) for an image of %zu\n", result.estimate.size(),
                 result.basicEstimate.size(), image.values.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  allowArgumentErrors([&] { runDenoise(data); });
  return 0;
}

// The two stage entry points (quorvelThrColor, quorvelWienerColor) on small
// images with arbitrary shapes, parameters, matrices and stack matrices.
// ArgumentError is the expected answer to a bad call; any other exception,
// a crash or a sanitizer report is a finding.

#include <algorithm>
#include <vector>

#include "fuzz/expected_errors.h"
#include "fuzz/fuzz_values.h"
#include "fuzz/stage_matrices.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

namespace {

using namespace quorvel;
using namespace quorvel::fuzz;

// Bounds the ordinary shapes below to 20 x 20 x 4, or 1600 samples.
constexpr int kLargestSide = 20;

// One draw value in sixteen leads to edge shapes, which may include sides the stages must reject;
// the others give a valid small image.
ImageShape shapeOf(FuzzedDataProvider& data) {
  if (data.ConsumeIntegralInRange(0, 15) == 0) {
    return {edgeInteger(data, -1, 3), edgeInteger(data, -1, 3), edgeInteger(data, -1, 5)};
  }
  // Braced initialisers are evaluated left to right, so the three draws consume the input in a
  // fixed order and a saved input replays the same shape.
  return {data.ConsumeIntegralInRange(1, kLargestSide), data.ConsumeIntegralInRange(1, kLargestSide),
          data.ConsumeIntegralInRange(1, 4)};
}

// A side below 1 gives no pixels, and the cap of 4096 keeps buffers small even for odd shapes. The
// cast comes first so that the product is not computed in int.
std::size_t pixelsOf(ImageShape shape) {
  if (shape.rows < 1 || shape.cols < 1 || shape.channels < 1) return 0;
  const std::size_t n = static_cast<std::size_t>(shape.rows) * shape.cols * shape.channels;
  return n <= 4096 ? n : 4096;
}

// Owns the buffers of one call. It is declared in the same function that calls the stage, so the
// buffers last until the stage returns.
struct StageCall {
  ImageShape shape;
  std::vector<double> noisy;
  std::vector<float> forward, inverse, weights;
  std::vector<double> noiseScale, window;
  StackMatrixStore stack;
  StageOptions options;
  std::size_t outputLength = 0;
};

// The draws depend on each other in order: the shape bounds the block size, which sets the size of
// the matrices and the window, and the group size bounds the stack matrices.
void fillShared(FuzzedDataProvider& data, StageCall& call, StageParameters& p) {
  call.shape = shapeOf(data);
  call.noisy = valuesOf<double>(data, lengthNear(data, pixelsOf(call.shape)));
  const int smaller = std::min(call.shape.rows, call.shape.cols);
  // Mostly a block that fits the image. The inner max keeps the range valid when a side is zero or
  // negative.
  p.blockSize = data.ConsumeIntegralInRange(0, 15) == 0 ? edgeInteger(data, -1, 12)
                                                        : data.ConsumeIntegralInRange(1, std::max(1, smaller));
  // The bound is one past the block: 9 for block size 8, and 1 for a negative block size.
  p.refStep = edgeInteger(data, -1, std::clamp(p.blockSize, 0, 64) + 1);
  // The list mixes powers of two with 3, which is not one, and 65, just past 64.
  p.maxGroupSize = data.ConsumeIntegralInRange(0, 31) == 0 ? data.ConsumeIntegralInRange(-2, kLargestGroupSize)
                                                           : data.PickValueInArray({1, 2, 3, 4, 8, 16, 32, 64, 65});
  p.searchHalfWidth = edgeInteger(data, -1, call.shape.rows);
  p.predictiveHalfWidth = edgeInteger(data, 0, 5);
  p.fullSearchPeriod = edgeInteger(data, 0, 4);
  p.matchThreshold = convertSingleParameter(edgeReal(data, 0.3));
  p.noiseSigma = convertSingleParameter(edgeReal(data, 0.1));

  const int n = p.blockSize;
  // Uses the same limits, 1 to 64, as blockMatrixOf, so an odd block size cannot ask for a huge
  // window.
  const std::size_t coefficients = n > 0 && n <= 64 ? static_cast<std::size_t>(n) * n : 0;
  call.forward = blockMatrixOf(data, n);
  call.inverse = data.ConsumeBool() ? call.forward : blockMatrixOf(data, n);
  call.window = n > 0 && n <= 64 && data.ConsumeBool() ? kaiserWindow(n, 2.0) : valuesOf<double>(data, coefficients);
  call.window.resize(lengthNear(data, coefficients));
  call.noiseScale = valuesOf<double>(data, lengthNear(data, static_cast<std::size_t>(std::clamp(call.shape.channels, 0, 8))));
  p.forwardMatrix = call.forward;
  p.inverseMatrix = call.inverse;
  p.aggregationWindow = call.window;
  p.channelNoiseScale = call.noiseScale;
  if (data.ConsumeIntegralInRange(0, 3) == 0) {
    fillStackMatrices(data, p.maxGroupSize, call.stack);
    p.stackMatrices = call.stack.lists;
  }

  call.options.threads = data.ConsumeIntegralInRange(1, kMostThreads);
  call.options.forceGenericVariant = data.ConsumeIntegralInRange(0, 7) == 0;
  call.options.scalarKernels = data.ConsumeIntegralInRange(0, 7) == 0;
  if (data.ConsumeIntegralInRange(0, 7) == 0) {
    call.options.weightPrecision = data.ConsumeBool() ? WeightPrecision::Single : WeightPrecision::Double;
  }
  // Drawn from the actual length of the noisy data, which may already differ from what the shape
  // calls for.
  call.outputLength = lengthNear(data, call.noisy.size());
}

void runThr(FuzzedDataProvider& data) {
  StageCall call;
  ThrColorParameters p;
  fillShared(data, call, p);
  p.hardThresholdFactor = convertSingleParameter(edgeReal(data, 2.7));
  p.wideStepCount = edgeInteger(data, 0, 10);
  const std::size_t coefficients = p.blockSize > 0 && p.blockSize <= 64 ? static_cast<std::size_t>(p.blockSize) * p.blockSize : 0;
  // Half the draws use weights of one, leaving the other half to arbitrary values.
  call.weights = data.ConsumeBool() ? std::vector<float>(coefficients, 1.0f) : valuesOf<float>(data, coefficients);
  call.weights.resize(lengthNear(data, coefficients));
  p.thresholdWeights = call.weights;
  std::vector<float> basic(call.outputLength);
  quorvelThrColor(call.noisy, call.shape, p, basic, call.options);
}

void runWiener(FuzzedDataProvider& data) {
  StageCall call;
  WienerColorParameters p;
  fillShared(data, call, p);
  // The pilot's length is drawn separately from the output's, so the two can disagree.
  std::vector<float> pilot = valuesOf<float>(data, lengthNear(data, call.noisy.size()));
  std::vector<float> final(call.outputLength);
  quorvelWienerColor(call.noisy, pilot, call.shape, p, final, call.options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  allowArgumentErrors([&] {
    // The first draw selects the stage, and the rest of the input feeds that stage alone.
    if (data.ConsumeBool()) {
      runThr(data);
    } else {
      runWiener(data);
    }
  });
  return 0;
}

/*
 * Checks which arguments the two stage entry points refuse and that the ArgumentError names the
 * right one. Most of the tests are tables: each case starts from valid parameters, changes one
 * thing through a function, runs the stage and compares the error's argument with the expected
 * name. Two further tests cover the other side, input at the bounds that has to give finite
 * output, and the exact wording of a message. The inputs are small images of 20 x 24 pixels with 8
 * x 8 blocks, so the limits can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/argument_error.h"
#include "denoise/transform_matrices.h"
#include "tests/test_support.h"

namespace quorvel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Every limit of the stage entry points is checked before anything runs, and
// the error names the argument.
TEST(Arguments, FirstStageLimits) {
  // With 8 x 8 blocks, 20 rows give 20 - 8 + 1 = 13 block rows, so a search half width of 14 is
  // the first value above the limit. A block size of 21 still fits the 24 columns but not the 20
  // rows.
  const ImageShape shape{20, 24, 3};
  const std::vector<double> image = testing::randomImage(shape, 9);
  testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  // One entry short of the 64 that an 8 x 8 block needs; the window below is short by the same
  // amount.
  const std::vector<float> shortMatrix(63, 0.0f);
  const std::vector<double> shortWindow(63, 1.0);
  const std::vector<double> twoScales(2, 1.0);
  const std::vector<float> weightsOf4(4, 1.0f);
  // The 2 x 2 DCT, with entries of 1/sqrt(2). It is symmetric and its own inverse, so it serves as
  // forward and inverse matrix and reads the same in row or column order.
  const std::vector<float> smallDct = {0.70710677f, 0.70710677f, 0.70710677f, -0.70710677f};
  const std::vector<double> smallWindow(4, 1.0);

  struct Case {
    const char* name;
    // Receives the parameters, the shape and the output length, all valid, and spoils one of them.
    // The length is passed as a number because the output vector is made after the change.
    std::function<void(ThrColorParameters&, ImageShape&, std::size_t&)> change;
    const char* argument;
  };
  const Case cases[] = {
      {"block size 0", [](auto& p, auto&, auto&) { p.blockSize = 0; }, "blockSize"},
      {"block larger than the image", [](auto& p, auto&, auto&) { p.blockSize = 21; }, "blockSize"},
      {"negative search", [](auto& p, auto&, auto&) { p.searchHalfWidth = -1; }, "searchHalfWidth"},
      {"search above Q", [](auto& p, auto&, auto&) { p.searchHalfWidth = 14; }, "searchHalfWidth"},
      {"step above the block", [](auto& p, auto&, auto&) { p.refStep = 9; }, "refStep"},
      {"empty list", [](auto& p, auto&, auto&) { p.maxGroupSize = 0; }, "maxGroupSize"},
      {"negative predictive width", [](auto& p, auto&, auto&) { p.predictiveHalfWidth = -1; }, "predictiveHalfWidth"},
      {"zero search period", [](auto& p, auto&, auto&) { p.fullSearchPeriod = 0; }, "fullSearchPeriod"},
      {"short forward matrix", [&](auto& p, auto&, auto&) { p.forwardMatrix = shortMatrix; }, "forwardMatrix"},
      {"short inverse matrix", [&](auto& p, auto&, auto&) { p.inverseMatrix = shortMatrix; }, "inverseMatrix"},
      {"short window", [&](auto& p, auto&, auto&) { p.aggregationWindow = shortWindow; }, "aggregationWindow"},
      {"scales for two channels", [&](auto& p, auto&, auto&) { p.channelNoiseScale = twoScales; }, "channelNoiseScale"},
      {"short threshold weights", [&](auto& p, auto&, auto&) { p.thresholdWeights = weightsOf4; }, "thresholdWeights"},
      {"level factors of 2x2 blocks",
       [&](auto& p, auto&, auto&) {
         // Everything that depends on the block size is changed together, so that the step, the
         // matrix lengths or the window length cannot be refused in place of the weights.
         p.blockSize = 2;
         p.refStep = 2;
         p.forwardMatrix = smallDct;
         p.inverseMatrix = smallDct;
         p.aggregationWindow = smallWindow;
         p.thresholdWeights = weightsOf4;  // enough for 2x2, not for entries 3 and 7
       },
       "thresholdWeights"},
      {"NaN sigma", [](auto& p, auto&, auto&) { p.noiseSigma = kNaN; }, "noiseSigma"},
      {"infinite factor", [](auto& p, auto&, auto&) { p.hardThresholdFactor = kInfinity; }, "hardThresholdFactor"},
      {"image shorter than its shape", [](auto&, auto& s, auto&) { s.cols = 25; }, "noisyImage"},
      {"zero channels", [](auto&, auto& s, auto&) { s.channels = 0; }, "noisyImage"},
      {"output of another size", [](auto&, auto&, auto& out) { out -= 1; }, "basicEstimate"},
  };
  for (const Case& c : cases) {
    // Parameters, shape and length are made anew for each case, so one case's change cannot reach
    // the next.
    ThrColorParameters p = testing::thrParameters(m, 8, 0.1f);
    ImageShape s = shape;
    std::size_t outputLength = image.size();
    c.change(p, s, outputLength);
    std::vector<float> output(outputLength);
    try {
      quorvelThrColor(image, s, p, output);
      // Reached only when the stage did not throw. It records the failure and lets the loop go on
      // to the remaining cases.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), c.argument) << c.name << ": " << error.what();
    }
  }
  // Groups of at most two blocks never read the level factors.
  ThrColorParameters p = testing::thrParameters(m, 8, 0.1f);
  // The same 2 x 2 settings as in the level factor case above; only maxGroupSize differs, and with
  // 2 the four weights have to be accepted.
  std::vector<float> output(image.size());
  p.blockSize = 2;
  p.refStep = 2;
  p.maxGroupSize = 2;
  p.forwardMatrix = smallDct;
  p.inverseMatrix = smallDct;
  p.aggregationWindow = smallWindow;
  p.thresholdWeights = weightsOf4;
  EXPECT_NO_THROW(quorvelThrColor(image, shape, p, output));
}

TEST(Arguments, WienerStageLimits) {
  const ImageShape shape{20, 24, 3};
  const std::vector<double> image = testing::randomImage(shape, 10);
  // The noisy image itself serves as the pilot. These cases test the argument checks, so it needs
  // the right length and ordinary values, not a real first-stage estimate.
  const std::vector<float> pilot(image.begin(), image.end());
  const std::vector<float> shortPilot(image.size() - 1, 0.5f);
  testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  // The channel scales are expected to be refused under the name noiseSigma, not
  // channelNoiseScale. Each of the three vectors has its bad value in a different channel, so a
  // check of the first channel alone would not pass.
  const std::vector<double> zeroChannel = {1.0, 0.0, 1.0};
  const std::vector<double> negativeChannel = {1.0, 1.0, -2.0};
  const std::vector<double> nanChannel = {std::nan(""), 1.0, 1.0};

  struct Case {
    const char* name;
    // The second argument is a reference to the pointer to the pilot, so a case can put another
    // vector in its place without copying one.
    std::function<void(WienerColorParameters&, const std::vector<float>*&)> change;
    const char* argument;
  };
  // For the underflow case, 1e-30 is a normal float, but its square 1e-60 is far below the
  // smallest positive float, about 1.4e-45, and becomes 0.
  const Case cases[] = {
      {"basic estimate of the wrong size", [&](auto&, auto& b) { b = &shortPilot; }, "basicEstimate"},
      {"zero sigma", [](auto& p, auto&) { p.noiseSigma = 0.0f; }, "noiseSigma"},
      {"negative sigma", [](auto& p, auto&) { p.noiseSigma = -0.1f; }, "noiseSigma"},
      {"infinite sigma", [](auto& p, auto&) { p.noiseSigma = kInfinity; }, "noiseSigma"},
      {"sigma whose square underflows", [](auto& p, auto&) { p.noiseSigma = 1e-30f; }, "noiseSigma"},
      {"zero channel scale", [&](auto& p, auto&) { p.channelNoiseScale = zeroChannel; }, "noiseSigma"},
      {"negative channel scale", [&](auto& p, auto&) { p.channelNoiseScale = negativeChannel; }, "noiseSigma"},
      {"NaN channel scale", [&](auto& p, auto&) { p.channelNoiseScale = nanChannel; }, "noiseSigma"},
      {"search above Q", [](auto& p, auto&) { p.searchHalfWidth = 14; }, "searchHalfWidth"},
      {"step above the block", [](auto& p, auto&) { p.refStep = 9; }, "refStep"},
  };
  for (const Case& c : cases) {
    WienerColorParameters p = testing::wienerParameters(m, 8, 0.1f);
    const std::vector<float>* basic = &pilot;
    c.change(p, basic);
    std::vector<float> output(image.size());
    try {
      quorvelWienerColor(image, *basic, shape, p, output);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), c.argument) << c.name << ": " << error.what();
    }
  }
}

// Values the single-precision arithmetic cannot carry are rejected before a
// stage runs, in either stage: NaN and infinities anywhere, samples beyond
// kLargestSampleMagnitude (1e19 gave NaN in the Wiener stage, 1e37 in the
// first), windows that leave a pixel's weight sum 0 (all zero, Kaiser beta
// 700) and noise levels whose Wiener weights leave single precision.
TEST(Arguments, ValuesTheArithmeticCannotCarryAreRejected) {
  const ImageShape shape{20, 24, 3};
  const std::vector<double> image = testing::randomImage(shape, 12);
  const std::vector<float> pilot(image.begin(), image.end());
  testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  const double nan = std::nan("");
  std::vector<float> nanMatrix = m.forward;
  // Entry 9 of an 8 x 8 matrix is row 1, column 1 in either storage order, so the bad value is
  // away from the first row and column.
  nanMatrix[9] = kNaN;
  std::vector<double> nanWindow = m.window, zeroWindow(64, 0.0);
  // The last of the 64 entries, so a check that stops early would miss it.
  nanWindow[63] = nan;
  const std::vector<double> steepKaiser = kaiserWindow(8, 700.0);
  std::vector<float> infiniteWeights = m.weights;
  infiniteWeights[3] = kInfinity;
  // Slot n - 1 holds the matrix of size n: indices 0, 1, 3, 7 and 15 are filled for the sizes 1,
  // 2, 4, 8 and 16, and the slots between them stay empty.
  std::vector<std::vector<float>> stack(16);
  for (int n = 1; n <= 16; n *= 2) stack[n - 1] = haarMatrix(n);
  // Spoils the 4 x 4 matrix. Its case uses the same lists for forward and inverse and expects the
  // forward name, so the forward list has to be reported first.
  stack[3][2] = kNaN;
  auto withSample = [&](double value) {
    std::vector<double> changed = image;
    // The image is column-major with 20 * 24 = 480 samples in a plane, so this is row 7, column 3
    // of the third channel, index 1027.
    changed[7 + 20 * 3 + 480 * 2] = value;
    return changed;
  };
  // The last value is one percent above the 1e15 that the test of the bounds below expects to be
  // accepted, so the two tests hold the limit from both sides.
  const std::vector<double> nanImage = withSample(nan), hugeImage = withSample(1e19), aboveBound = withSample(1.01e15);
  std::vector<float> hugePilot = pilot;
  hugePilot[100] = 1e19f;

  struct Case {
    const char* name;
    // Works on the base type StageParameters, so one table serves both stages; the two pointers
    // let a case swap the noisy image or the pilot.
    std::function<void(StageParameters&, const std::vector<double>*&, const std::vector<float>*&)> change;
    const char* argument;
    // Set for the pilot case, as the first stage takes no pilot, and for the two noise levels
    // whose limit comes from the Wiener weights. Left out of an entry, it is false and the case
    // runs on both stages.
    bool wienerOnly = false;
  };
  const Case cases[] = {
      {"NaN sample", [&](auto&, auto& z, auto&) { z = &nanImage; }, "noisyImage"},
      {"sample of 1e19", [&](auto&, auto& z, auto&) { z = &hugeImage; }, "noisyImage"},
      {"sample just above the bound", [&](auto&, auto& z, auto&) { z = &aboveBound; }, "noisyImage"},
      {"pilot of 1e19", [&](auto&, auto&, auto& b) { b = &hugePilot; }, "basicEstimate", true},
      {"NaN matrix entry", [&](auto& p, auto&, auto&) { p.forwardMatrix = nanMatrix; }, "forwardMatrix"},
      {"NaN inverse entry", [&](auto& p, auto&, auto&) { p.inverseMatrix = nanMatrix; }, "inverseMatrix"},
      {"NaN window entry", [&](auto& p, auto&, auto&) { p.aggregationWindow = nanWindow; }, "aggregationWindow"},
      {"all-zero window", [&](auto& p, auto&, auto&) { p.aggregationWindow = zeroWindow; }, "aggregationWindow"},
      {"Kaiser beta 700", [&](auto& p, auto&, auto&) { p.aggregationWindow = steepKaiser; }, "aggregationWindow"},
      {"NaN match threshold", [&](auto& p, auto&, auto&) { p.matchThreshold = kNaN; }, "matchThreshold"},
      {"NaN stack matrix entry",
       [&](auto& p, auto&, auto&) {
         p.stackMatrices.forward.assign(stack.begin(), stack.end());
         p.stackMatrices.inverse.assign(stack.begin(), stack.end());
       },
       "forwardStackMatrices"},
      {"sigma 1e-13", [](auto& p, auto&, auto&) { p.noiseSigma = 1e-13f; }, "noiseSigma", true},
      {"sigma 1e8", [](auto& p, auto&, auto&) { p.noiseSigma = 1e8f; }, "noiseSigma", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThrColorParameters thr = testing::thrParameters(m, 8, 0.1f);
    WienerColorParameters wiener = testing::wienerParameters(m, 8, 0.1f);
    // Both parameter objects are valid at the start of each case, and change is applied to the one
    // under test through its base pointer.
    for (StageParameters* p : {static_cast<StageParameters*>(&thr), static_cast<StageParameters*>(&wiener)}) {
      // The address tells which of the two objects is being tested, and with it which stage to
      // call.
      const bool first = p == &thr;
      if (first && c.wienerOnly) continue;
      const std::vector<double>* noisy = &image;
      const std::vector<float>* basic = &pilot;
      c.change(*p, noisy, basic);
      std::vector<float> output(image.size());
      try {
        if (first) {
          quorvelThrColor(*noisy, shape, thr, output);
        } else {
          quorvelWienerColor(*noisy, *basic, shape, wiener, output);
        }
        ADD_FAILURE() << (first ? "first stage" : "Wiener stage") << ": accepted";
      } catch (const ArgumentError& error) {
        EXPECT_EQ(error.argument(), c.argument) << error.what();
      }
    }
  }
  // Tested outside the table, whose functions see only StageParameters; here the weights are set
  // on the ThrColorParameters directly.
  std::vector<float> output(image.size());
  ThrColorParameters thr = testing::thrParameters(m, 8, 0.1f);
  thr.thresholdWeights = infiniteWeights;
  EXPECT_THROW(quorvelThrColor(image, shape, thr, output), ArgumentError);
}

// Up to the bounds the stages give finite results: samples of +-1e15 and
// the 8x8 Kaiser window of beta 40.
TEST(Arguments, ValuesAtTheBoundsGiveFiniteEstimates) {
  const ImageShape shape{20, 24, 3};
  std::vector<double> image = testing::randomImage(shape, 13);
  // The sign changes from one sample to the next. As a column has 20 samples, an even number,
  // vertical neighbours differ in sign throughout and the blocks contain large differences as well
  // as large values.
  for (std::size_t t = 0; t < image.size(); ++t) image[t] = (t % 2 == 0 ? 1e15 : -1e15) * image[t];
  // The random factors need not reach 1, so one sample is put exactly on the bound.
  image[0] = 1e15;
  testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  // Replaced before the two parameter sets are built from m, so that both stages run with the
  // steep window.
  m.window = kaiserWindow(8, 40.0);
  const ThrColorParameters thr = testing::thrParameters(m, 8, 0.1f);
  const WienerColorParameters wiener = testing::wienerParameters(m, 8, 0.1f);
  std::vector<float> basic(image.size()), final(image.size());
  quorvelThrColor(image, shape, thr, basic);
  // The pilot is the noisy image and not the first stage's result, so the Wiener stage also gets a
  // pilot with a sample of 1e15 in size.
  const std::vector<float> pilot(image.begin(), image.end());
  quorvelWienerColor(image, pilot, shape, wiener, final);
  for (const auto* estimate : {&basic, &final}) {
    EXPECT_TRUE(std::all_of(estimate->begin(), estimate->end(), [](float v) { return std::isfinite(v); }));
  }
}

TEST(Arguments, MessagesNameTheValueAndTheLimit) {
  const ImageShape shape{20, 24, 1};
  const std::vector<double> image = testing::randomImage(shape, 11);
  testing::StageMatrices m = testing::dctStageMatrices(8, 1);
  ThrColorParameters p = testing::thrParameters(m, 8, 0.1f);
  // One above the limit, which for 20 rows and blocks of 8 is 20 - 8 + 1 = 13.
  p.searchHalfWidth = 14;
  std::vector<float> output(image.size());
  try {
    quorvelThrColor(image, shape, p, output);
    FAIL() << "accepted";
  } catch (const ArgumentError& error) {
    // The whole text is compared, with the limit worked out and the rejected value at the end. The
    // start matters as well: the Python module looks for the argument's name, a colon and a space
    // there when it puts its own keyword in their place.
    EXPECT_STREQ(error.what(),
                 "searchHalfWidth: must be between 0 and rows - blockSize + 1 = 13 (the number of block rows), got 14");
  }
}

}  // namespace
}  // namespace quorvel

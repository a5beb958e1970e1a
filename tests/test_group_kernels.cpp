/*
 * Compares the vector kernels of the threshold and Wiener stages bit for bit with the scalar steps
 * they replace. groupInput makes bands of spectra and picks group members; the scalar helpers
 * gather, transform along the stack, shrink and transform back, while the vector helpers hand the
 * same data to one kernel call. checkThreshold and checkWiener compare the two, and the tests
 * repeat this for each Highway target the machine can run. The last test does the same for whole
 * stage runs. A target forced for a test stays in force until it is reset with 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/bior8.h"
#include "core/stack_transform.h"
#include "denoise/transform_matrices.h"
#include "hwy/targets.h"
#include "tests/test_support.h"
#include "thr_module/hard_threshold.h"
#include "thr_module/thr_group_kernel.h"
#include "wiener_module/wiener_filter.h"
#include "wiener_module/wiener_group_kernel.h"

namespace quorvel {
namespace {

// Index of the first value whose bits differ, or -1. Two NaNs count as
// equal: their payloads are not part of the result.
std::ptrdiff_t firstBitDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // A size mismatch reports index 0, which is enough to fail a comparison with -1.
  if (a.size() != b.size()) return 0;
  for (std::size_t t = 0; t < a.size(); ++t) {
    if (std::isnan(a[t]) && std::isnan(b[t])) continue;
    // Comparing bytes tells 0 from -0, which == would treat as equal.
    if (std::memcmp(&a[t], &b[t], sizeof(float)) != 0) return static_cast<std::ptrdiff_t>(t);
  }
  return -1;
}

struct Random {
  // Must not start at zero: the xorshift steps below would then return zero forever.
  std::uint64_t state;
  float uniform(float low, float high) {  // [low, high)
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 24 bits divided by 2^24 give a fraction in [0, 1) that a float holds exactly.
    return low + (high - low) * static_cast<float>(static_cast<double>(state >> 40) / 16777216.0);
  }
};

// ExactCut fills a band just as Random does; it differs in checkThreshold, which then takes the
// threshold from the data.
enum class Content { Random, ZeroHeavy, ExactCut };

const char* contentName(Content c) {
  return c == Content::Random ? "random" : (c == Content::ZeroHeavy ? "zero-heavy" : "exact cut");
}

// A band of spectra and the n members of a group in it, in shuffled order.
constexpr int kBandBlocks = 71;

struct GroupInput {
  int n = 0;
  // Positions in one spectrum, the square of the block size. It is also the distance between
  // neighbouring blocks in a band.
  int count = 0;
  std::vector<float> pilotBand;
  std::vector<float> noisyBand;
  std::vector<std::ptrdiff_t> members;
  std::vector<float> forward;  // n x n stack matrices for the matrix path
  std::vector<float> inverse;
};

std::vector<float> band(int count, Content content, Random& random) {
  // Block b holds its position p at b * count + p.
  std::vector<float> values(static_cast<std::size_t>(kBandBlocks) * count);
  for (std::size_t t = 0; t < values.size(); ++t) {
    values[t] = random.uniform(-1.0f, 1.0f);
    if (content == Content::ZeroHeavy) {
      // Whole positions and most other values zero, some of them -0.
      const bool zero = (t % count) % 3 == 0 || random.uniform(0.0f, 1.0f) < 0.7f;
      // Zeros of both signs are needed because the results are compared by their bits. Positions
      // divisible by three are zero in all blocks, so nothing there survives a positive threshold.
      if (zero) values[t] = random.uniform(0.0f, 1.0f) < 0.5f ? 0.0f : -0.0f;
    }
  }
  return values;
}

GroupInput groupInput(int n, int blockSize, Content content, std::uint64_t seed) {
  Random random{seed};
  GroupInput g;
  g.n = n;
  g.count = blockSize * blockSize;
  g.pilotBand = band(g.count, content, random);
  g.noisyBand = band(g.count, Content::Random, random);
  // 17 and 71 have no common factor, so up to 71 members are distinct; the largest group here has
  // 64. The sequence starts 5, 22, 39, 56, 2, so the kernels cannot count on ascending or adjacent
  // blocks.
  for (int s = 0; s < n; ++s) g.members.push_back((s * 17 + 5) % kBandBlocks);
  // Negative entries turn zeros into -0: the matrix path must still give 0
  // where nothing survived.
  for (int t = 0; t < n * n; ++t) {
    // The two matrices are independent random values and do not invert each other. That is enough
    // here, since both pipelines get the same ones and just their outputs are compared.
    g.forward.push_back(random.uniform(-1.0f, 1.0f));
    g.inverse.push_back(random.uniform(-1.0f, 1.0f));
  }
  return g;
}

// The scalar pipeline's steps: coefficient-major stack transform of every position.
template <StackTransform kStack>
std::vector<float> scalarForward(const std::vector<float>& bandValues, const GroupInput& g) {
  std::vector<float> coefficients(static_cast<std::size_t>(g.n) * g.count);
  std::vector<float> gathered(g.n);
  for (int p = 0; p < g.count; ++p) {
    // Collects one position across the members, since stackForward takes its n inputs side by
    // side. The result for position p starts at p * n, the reverse of the band's order.
    for (int s = 0; s < g.n; ++s) gathered[s] = bandValues[g.members[s] * g.count + p];
    stackForward<kStack>(gathered.data(), g.n, g.forward.data(), coefficients.data() + p * g.n);
  }
  return coefficients;
}

template <StackTransform kStack>
void scalarInverse(std::vector<float>& coefficients, const GroupInput& g, const std::uint8_t* retained,
                   std::vector<float>& spectra) {
  std::vector<float> scratch(g.n);
  for (int p = 0; p < g.count; ++p) {
    // A null mask means that no position may be skipped, as in the Wiener path, where coefficients
    // are scaled and not cut.
    if (retained == nullptr || retained[p] != 0) {
      // The output goes back to block order: member s of position p lands at p + s * count, hence
      // the stride of g.count.
      stackInverse<kStack>(coefficients.data() + p * g.n, g.n, g.inverse.data(), scratch.data(), spectra.data() + p,
                           g.count);
    } else {
      // Writes +0 without running the inverse, whose negative matrix entries could produce -0 and
      // so other bits.
      for (int s = 0; s < g.n; ++s) spectra[p + s * g.count] = 0.0f;
    }
  }
}

struct ThrResult {
  int survivors = 0;
  std::vector<float> spectra;
};

template <StackTransform kStack>
ThrResult scalarThreshold(const GroupInput& g, float threshold, const std::vector<float>& weights) {
  std::vector<float> coefficients = scalarForward<kStack>(g.pilotBand, g);
  std::vector<float> means(g.n, 0.0f);
  std::vector<std::uint8_t> retained(g.count);
  const float infinite = std::numeric_limits<float>::infinity();  // no mean coefficient survives
  // With zero means and an infinite mean threshold, the return value is one plus the number of
  // surviving coefficients.
  const float c = hardThresholdGroup<kStack>(coefficients.data(), means.data(), g.n, g.count, threshold,
                                             weights.data(), infinite, retained.data());
  // Taking off the one leaves the plain count that the kernel reports. At most 64 * 121 = 7744
  // coefficients are counted, which a float holds exactly.
  ThrResult result{static_cast<int>(c) - 1, std::vector<float>(coefficients.size())};
  scalarInverse<kStack>(coefficients, g, retained.data(), result.spectra);
  return result;
}

template <StackTransform kStack>
ThrResult vectorThreshold(const GroupInput& g, float threshold, const std::vector<float>& weights) {
  const StackLevelFactors factors = stackLevelFactors<kStack>(g.n, weights.data());
  // Prefilled with 1 so that an element the kernel fails to write shows up, above all where the
  // reference is zero.
  ThrResult result{0, std::vector<float>(static_cast<std::size_t>(g.n) * g.count, 1.0f)};
  ThrGroupSpectra group;
  group.band = g.pilotBand.data();
  group.members = g.members.data();
  group.n = g.n;
  group.positionCount = g.count;
  group.stack = kStack;
  group.forwardStack = g.forward.data();
  group.inverseStack = g.inverse.data();
  group.thresholdWeights = weights.data();
  group.coarseThreshold = threshold;
  // The kernel takes ready-made level thresholds, whereas hardThresholdGroup derives its own from
  // the weights. Both have to round alike, or a coefficient on the edge would be decided
  // differently.
  group.secondLevelThreshold = factors.second * threshold;
  group.finestLevelThreshold = factors.finest * threshold;
  group.spectra = result.spectra.data();
  result.survivors = thresholdGroupSpectra(group);
  return result;
}

struct WienerResult {
  double squaredFactorSum = 0.0;
  std::vector<float> spectra;
};

template <StackTransform kStack>
WienerResult scalarWiener(const GroupInput& g, float noiseVariance) {
  const std::vector<float> pilot = scalarForward<kStack>(g.pilotBand, g);
  std::vector<float> noisy = scalarForward<kStack>(g.noisyBand, g);
  // The filter overwrites noisy with the shrunken coefficients, which scalarInverse then reads, so
  // this call has to come first. Groups of four or more sum the squared factors in single
  // precision and smaller ones in double; the kernel must make the same choice to match the sum.
  WienerResult result{wienerFilterGroup(noisy.data(), pilot.data(), static_cast<std::ptrdiff_t>(noisy.size()),
                                        noiseVariance, g.n >= 4),
                      std::vector<float>(noisy.size())};
  scalarInverse<kStack>(noisy, g, nullptr, result.spectra);
  return result;
}

// The channels side by side in one call; channel c gets noiseVariances[c].
template <StackTransform kStack>
std::vector<WienerResult> vectorWiener(const std::vector<GroupInput>& channels, const float* noiseVariances) {
  // Members, size and stack matrices are taken from channel 0 for the whole call, so the channels
  // must agree in them.
  const GroupInput& g = channels[0];
  // Sized up front because the kernel gets pointers into these elements; growing the vector later
  // could move them.
  std::vector<WienerResult> results(channels.size());
  WienerGroupSpectra group;
  group.members = g.members.data();
  group.n = g.n;
  group.positionCount = g.count;
  group.stack = kStack;
  group.forwardStack = g.forward.data();
  group.inverseStack = g.inverse.data();
  group.channels = static_cast<int>(channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c) {
    results[c].spectra.assign(static_cast<std::size_t>(g.n) * g.count, 1.0f);
    group.channel[c] = WienerChannelSpectra{channels[c].pilotBand.data(), channels[c].noisyBand.data(),
                                            noiseVariances[c], results[c].spectra.data()};
  }
  // Has room for kChannelsSideBySide sums, so callers must not pass more channels than that.
  double sums[kChannelsSideBySide];
  wienerFilterGroupSpectra(group, sums);
  for (std::size_t c = 0; c < channels.size(); ++c) results[c].squaredFactorSum = sums[c];
  return results;
}

// Threshold weights in [0.5, 1.5) (W[3] and W[7] are the level factors), or
// all 1 for an exact cut; the threshold then equals the magnitude of one
// coefficient, which must survive while smaller ones are zeroed.
template <StackTransform kStack>
void checkThreshold(const GroupInput& g, Content content, Random& random) {
  // Weights of 1 also make both level factors 1, so in an exact cut one threshold holds for all
  // coefficients.
  std::vector<float> weights(g.count, 1.0f);
  float threshold = 0.6f;
  if (content == Content::ExactCut) {
    std::vector<float> magnitudes = scalarForward<kStack>(g.pilotBand, g);
    for (float& v : magnitudes) v = std::fabs(v);
    std::nth_element(magnitudes.begin(), magnitudes.begin() + magnitudes.size() / 2, magnitudes.end());
    // The median magnitude lies precisely on the cut. If a kernel's transform differed in the last
    // bit for that coefficient, it could fall below the threshold and change the count.
    threshold = magnitudes[magnitudes.size() / 2];
  } else {
    for (float& w : weights) w = random.uniform(0.5f, 1.5f);
  }
  const ThrResult expected = scalarThreshold<kStack>(g, threshold, weights);
  const ThrResult actual = vectorThreshold<kStack>(g, threshold, weights);
  EXPECT_EQ(actual.survivors, expected.survivors);
  EXPECT_EQ(firstBitDifference(actual.spectra, expected.spectra), -1);
  if (content == Content::ExactCut) {
    // Guards the test itself: a cut that kept everything or nothing would not exercise the
    // comparison.
    EXPECT_GT(expected.survivors, 0);
    EXPECT_LT(expected.survivors, g.n * g.count);
  }
}

// Each channel filtered side by side with others (its own bands and noise
// variance, the members shared) gives its scalar result.
template <StackTransform kStack>
void checkWiener(const std::vector<GroupInput>& channels) {
  // The variances differ widely so that a kernel mixing up its channels would show in the results.
  const float noiseVariances[kChannelsSideBySide] = {0.04f, 0.0025f, 0.3f};
  const std::vector<WienerResult> actual = vectorWiener<kStack>(channels, noiseVariances);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    SCOPED_TRACE("channel " + std::to_string(c) + " of " + std::to_string(channels.size()));
    const WienerResult expected = scalarWiener<kStack>(channels[c], noiseVariances[c]);
    // The sums are compared as bytes too, so even a different order of addition can fail here.
    EXPECT_EQ(std::memcmp(&actual[c].squaredFactorSum, &expected.squaredFactorSum, sizeof(double)), 0)
        << actual[c].squaredFactorSum << " vs " << expected.squaredFactorSum;
    EXPECT_EQ(firstBitDifference(actual[c].spectra, expected.spectra), -1);
  }
}

// One to kChannelsSideBySide channels of the group g: g itself, then the
// same members in bands of other values.
std::vector<GroupInput> wienerChannels(const GroupInput& g, int count, Content content, std::uint64_t seed) {
  std::vector<GroupInput> channels{g};
  for (int c = 1; c < count; ++c) {
    // Copies the members and both stack matrices, which vectorWiener requires to be shared; just
    // the bands are replaced below.
    GroupInput other = g;
    Random random{seed * 13 + c};
    other.pilotBand = band(g.count, content, random);
    other.noisyBand = band(g.count, Content::Random, random);
    channels.push_back(other);
  }
  return channels;
}

// The vector kernels of both stages against the scalar steps they replace,
// on every instruction set the machine runs, both stack transforms, every
// group size, block sizes with and without a partial last vector.
TEST(GroupKernels, MatchTheScalarPipelineOnEveryTarget) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    // Restarting the seed for each target gives all of them the same inputs, so a failure on one
    // can be compared with the others.
    std::uint64_t seed = 1;
    for (const bool matrices : {false, true}) {
      for (const int n : {1, 2, 4, 8, 16, 32, 64}) {
        // These give 16, 49, 64 and 121 positions; the odd counts 49 and 121 leave a remainder for
        // any even number of lanes.
        for (const int blockSize : {4, 7, 8, 11}) {
          for (const Content content : {Content::Random, Content::ZeroHeavy, Content::ExactCut}) {
            SCOPED_TRACE(std::string(matrices ? "matrices" : "Haar") + " n " + std::to_string(n) + " block " +
                         std::to_string(blockSize) + " " + contentName(content));
            // The seed rises by one per content and there are three contents, so seed % 3 is tied
            // to the content: Random runs with three channels, ZeroHeavy with one and ExactCut
            // with two. The first seeds are 2, 3 and 4.
            const GroupInput g = groupInput(n, blockSize, content, ++seed);
            Random random{seed * 31};
            // One, two or three channels side by side, in turn.
            const std::vector<GroupInput> channels = wienerChannels(g, 1 + static_cast<int>(seed % 3), content, seed);
            if (matrices) {
              checkThreshold<StackTransform::Matrices>(g, content, random);
              checkWiener<StackTransform::Matrices>(channels);
            } else {
              checkThreshold<StackTransform::Haar>(g, content, random);
              checkWiener<StackTransform::Haar>(channels);
            }
          }
        }
      }
    }
  }
  // Zero lifts the restriction, so that tests run later in this process dispatch normally again.
  hwy::SetSupportedTargetsForTest(0);
}

// NaN and infinite coefficients survive the threshold and reach the spectra
// as the scalar code computes them.
TEST(GroupKernels, NonFiniteValuesFollowTheScalarCode) {
  // Built once, outside the target loop, so all targets meet the non-finite values at the same
  // places.
  GroupInput g = groupInput(8, 8, Content::Random, 99);
  // The stack transform mixes members but not positions, so this NaN can reach just position 5 of
  // the pilot; the infinities sit at positions 9 and 17 to keep the cases apart.
  g.pilotBand[g.members[3] * g.count + 5] = std::numeric_limits<float>::quiet_NaN();
  g.pilotBand[g.members[0] * g.count + 9] = std::numeric_limits<float>::infinity();
  g.noisyBand[g.members[2] * g.count + 17] = -std::numeric_limits<float>::infinity();
  Random random{7};
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    checkThreshold<StackTransform::Haar>(g, Content::Random, random);
    checkThreshold<StackTransform::Matrices>(g, Content::Random, random);
    // Only channel 0 carries the non-finite values; the other two get fresh finite bands, so a
    // leak from one channel into its neighbours would be seen.
    checkWiener<StackTransform::Haar>(wienerChannels(g, 3, Content::Random, 5));
  }
  hwy::SetSupportedTargetsForTest(0);
}

std::vector<float> transposed(const std::vector<float>& a, int n) {
  std::vector<float> t(a.size());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) t[j + n * i] = a[i + n * j];
  }
  return t;
}

// One stage configuration together with the processing variant it has to select.
struct StageCase {
  const char* name;
  bool wiener;
  int blockSize;
  std::vector<float> forward;  // empty: the DCT of the block size
  bool forceGeneric;
  bool stackMatrices;
  int maxGroupSize;  // 0: the parameter sets' default
  ProcessingVariant expected;
};

// Whole stage runs with the vector kernels give the scalar kernels' output
// bit for bit, for every variant whose group pipeline they replace; large
// match thresholds fill groups of 32 and 64.
TEST(GroupKernels, WholeStagesMatchTheScalarKernels) {
  const testing::NoisyFixture crop = testing::noisyFixture("astronaut_crop48x40.ppm", 0.1, 17);
  const std::vector<float> dct8 = dctMatrix(8);
  const std::vector<float> bior = [] {
    const std::array<float, 64> m = biorTwoLevelMatrix();
    return std::vector<float>(m.begin(), m.end());
  }();
  // The matrix for group size n sits at index n - 1, and entries for sizes that are not powers of
  // two stay empty.
  std::vector<std::vector<float>> haar(64);
  for (int n = 1; n <= 64; n *= 2) haar[n - 1] = haarMatrix(n);

  // The variant follows from the matrix contents as well as the block size: in the Wiener stage
  // the 8 x 8 DCT selects Dct8, while its transpose falls back to Haar8. The expected variant
  // shows that a case really reaches the pipeline it is meant for.
  const StageCase cases[] = {
      {"first stage Haar8", false, 8, dct8, false, false, 0, ProcessingVariant::Haar8},
      {"first stage Haar8, groups of 64", false, 8, dct8, false, false, 64, ProcessingVariant::Haar8},
      {"first stage Haar generic", false, 7, {}, false, false, 0, ProcessingVariant::HaarGeneric},
      {"first stage BiorTwoLevel8", false, 8, bior, false, false, 32, ProcessingVariant::BiorTwoLevel8},
      {"first stage Matrix8", false, 8, dct8, false, true, 0, ProcessingVariant::Matrix8},
      {"first stage matrix generic", false, 5, {}, false, true, 0, ProcessingVariant::MatrixGeneric},
      {"Wiener Haar8", true, 8, transposed(dct8, 8), false, false, 0, ProcessingVariant::Haar8},
      {"Wiener Dct8, groups of 64", true, 8, dct8, false, false, 64, ProcessingVariant::Dct8},
      {"Wiener Haar generic", true, 11, {}, true, false, 0, ProcessingVariant::HaarGeneric},
      {"Wiener Matrix8", true, 8, dct8, false, true, 0, ProcessingVariant::Matrix8},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StageMatrices m = testing::dctStageMatrices(c.blockSize, 3);
    if (!c.forward.empty()) {
      m.forward = c.forward;
      // The same matrix serves both directions. The test compares two runs with each other and
      // does not judge the image, so no true inverse is needed.
      m.inverse = c.forward;
    }
    // Level factors W[3], W[7] and position weights other than 1.
    for (std::size_t t = 0; t < m.weights.size(); ++t) m.weights[t] = 0.8f + 0.05f * static_cast<float>(t % 7);
    ThrColorParameters thr = testing::thrParameters(m, c.blockSize, 0.1f);
    WienerColorParameters wiener = testing::wienerParameters(m, c.blockSize, 0.1f);
    // p refers to the parameter set this case uses, so the changes below reach the stage through
    // thr or wiener.
    StageParameters& p = c.wiener ? static_cast<StageParameters&>(wiener) : static_cast<StageParameters&>(thr);
    if (c.maxGroupSize > 0) {
      // Must be set before the stack matrices are copied, since it decides how many are taken;
      // haar has 64 entries, which is the upper limit.
      p.maxGroupSize = c.maxGroupSize;
      p.matchThreshold *= 8.0f;
    }
    if (c.stackMatrices) {
      p.stackMatrices.forward.assign(haar.begin(), haar.begin() + p.maxGroupSize);
      p.stackMatrices.inverse.assign(haar.begin(), haar.begin() + p.maxGroupSize);
    }
    p.fullSearchPeriod = 2;
    p.predictiveHalfWidth = 1;
    // The clean image serves as the pilot, so a Wiener case does not depend on the first stage's
    // output.
    const std::vector<float> pilot(crop.clean.values.begin(), crop.clean.values.end());
    // Both runs share everything but the choice of kernels, and the variant is handed back through
    // the reference parameter.
    auto run = [&](bool scalarKernels, ProcessingVariant& variant) {
      StageOptions options;
      options.forceGenericVariant = c.forceGeneric;
      options.scalarKernels = scalarKernels;
      std::vector<float> output(crop.noisy.size());
      variant = c.wiener ? quorvelWienerColor(crop.noisy, pilot, crop.clean.shape, wiener, output, options)
                         : quorvelThrColor(crop.noisy, crop.clean.shape, thr, output, options);
      return output;
    };
    ProcessingVariant variant{};
    // The scalar reference is made once per case, before any target is forced.
    const std::vector<float> reference = run(true, variant);
    EXPECT_EQ(variantName(variant), variantName(c.expected));
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
      hwy::SetSupportedTargetsForTest(target);
      SCOPED_TRACE(hwy::TargetName(target));
      // Shows -1 when all values agree, otherwise the index of the first differing one.
      EXPECT_EQ(firstBitDifference(run(false, variant), reference), -1);
    }
    // Reset inside the case loop, so that the next case's reference run starts with normal
    // dispatch.
    hwy::SetSupportedTargetsForTest(0);
  }
}

}  // namespace
}  // namespace quorvel

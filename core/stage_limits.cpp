/*
 * Checks the arguments a denoising stage is called with and derives the geometry it runs on. Each
 * check returns nullopt when its rule holds and otherwise the text of an error message; the two
 * tables pair an argument name with such a check. stageLimits() comes first, since
 * stageGeometryOf() relies on it to rule out overflow and narrowing. The value checks follow,
 * because they read arrays whose lengths must already be known to suffice, and
 * aggregationWindowBroken() takes the finished geometry.
 */
#include "core/stage_limits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Band positions and group values are kept within a 32-bit signed index, so stageGeometryOf can
// narrow its 64-bit results to int.
constexpr std::int64_t kIndexLimit = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kLargestGroup = 64;

using Broken = std::optional<std::string>;

std::string text(std::int64_t value) { return std::to_string(value); }

Broken shortArray(std::size_t length, std::int64_t required, std::string_view what) {
  if (static_cast<std::int64_t>(length) >= required) return std::nullopt;
  return "must hold at least " + text(required) + " values (" + std::string(what) + "), got " +
         text(static_cast<std::int64_t>(length));
}

std::int64_t coefficientsOf(const StageCall& c) {
  return static_cast<std::int64_t>(c.parameters->blockSize) * c.parameters->blockSize;
}
// Positions a block can take along the rows: 100 rows and blocks of 8 give 93. The result is sure
// to be at least 1 only once the blockSize limit has passed.
std::int64_t blockRowsOf(const StageCall& c) { return c.shape.rows - c.parameters->blockSize + 1; }
std::int64_t blockColsOf(const StageCall& c) { return c.shape.cols - c.parameters->blockSize + 1; }
// Widened before doubling, so a huge half-width cannot overflow here; a half-width of 19 gives 39
// rows, the centre and 19 on each side.
std::int64_t ringRowsOf(const StageParameters& p) { return 2 * static_cast<std::int64_t>(p.searchHalfWidth) + 1; }

// Walks the powers of two up to maxGroupSize, so 16 looks at indices 0, 1, 3, 7 and 15. The
// forward list decides for both lists: while it is empty, nothing is required of either. The
// 64-bit size keeps the doubling from overflowing when maxGroupSize is near the largest int.
Broken stackListBroken(const StageParameters& p, const std::vector<std::span<const float>>& list) {
  if (p.stackMatrices.forward.empty()) return std::nullopt;
  for (std::int64_t size = 1; size <= p.maxGroupSize; size *= 2) {
    const std::int64_t index = size - 1;
    if (index >= static_cast<std::int64_t>(list.size())) {
      return "needs an entry at index " + text(index) + " for groups of " + text(size) + " blocks (maxGroupSize " +
             text(p.maxGroupSize) + "), but holds only " + text(static_cast<std::int64_t>(list.size())) + " entries";
    }
    const std::int64_t required = std::min<std::int64_t>(size, 64) * std::min<std::int64_t>(size, 64);
    // Entries above 64 are looked up but never applied: groups stop at 64.
    if (size <= 64 && static_cast<std::int64_t>(list[index].size()) < required) {
      return "entry " + text(index) + " must hold a " + text(size) + "x" + text(size) + " matrix (" + text(required) +
             " values), got " + text(static_cast<std::int64_t>(list[index].size())) + " values";
    }
  }
  return std::nullopt;
}

// Later entries depend on earlier ones: the overflow test divides by dimensions known to be
// positive, the length test multiplies dimensions known to fit, and the search, array and index
// tests need a valid blockSize. Moving an entry up can make it divide by zero or overflow.
const std::array<ArgumentLimit<StageCall>, 15> kStageLimits{{
    {"noisyImage",
     [](const StageCall& c) -> Broken {
       if (c.shape.rows >= 1 && c.shape.cols >= 1 && c.shape.channels >= 1) return std::nullopt;
       return "dimensions must be at least 1x1x1, got " + text(c.shape.rows) + "x" + text(c.shape.cols) + "x" +
              text(c.shape.channels);
     }},
    {"noisyImage",
     [](const StageCall& c) -> Broken {
       const std::int64_t m = c.shape.rows, n = c.shape.cols, k = c.shape.channels;
       // Dividing twice avoids forming the product, which three int dimensions can push far past
       // 64 bits; with positive divisors the rounding down does not change the outcome.
       if (m <= std::numeric_limits<std::int64_t>::max() / n / k) return std::nullopt;
       return "dimensions " + text(m) + "x" + text(n) + "x" + text(k) + " are too large";
     }},
    {"noisyImage",
     [](const StageCall& c) -> Broken {
       const std::int64_t values = static_cast<std::int64_t>(c.shape.rows) * c.shape.cols * c.shape.channels;
       if (values == static_cast<std::int64_t>(c.imageLength)) return std::nullopt;
       return "must hold rows*cols*channels = " + text(values) + " values, got " +
              text(static_cast<std::int64_t>(c.imageLength));
     }},
    {"blockSize",
     [](const StageCall& c) -> Broken {
       const std::int64_t smaller = std::min(c.shape.rows, c.shape.cols);
       const std::int64_t n1 = c.parameters->blockSize;
       if (n1 >= 1 && n1 <= smaller) return std::nullopt;
       return "must be between 1 and min(rows, cols) = " + text(smaller) + ", got " + text(n1);
     }},
    {"searchHalfWidth",
     [](const StageCall& c) -> Broken {
       const int h = c.parameters->searchHalfWidth;
       // With 10 rows and blocks of 8 there are 3 block rows, so 3 is still accepted although its
       // 7 ring rows exceed them; stageGeometryOf counts only the smaller number when it sizes
       // groups.
       if (h >= 0 && h <= blockRowsOf(c)) return std::nullopt;
       return "must be between 0 and rows - blockSize + 1 = " + text(blockRowsOf(c)) +
              " (the number of block rows), got " + text(h);
     }},
    {"refStep",
     [](const StageCall& c) -> Broken {
       // No lower bound is set here: stageGeometryOf turns a step of zero or below into 1.
       if (c.parameters->refStep <= c.parameters->blockSize) return std::nullopt;
       return "must not exceed blockSize = " + text(c.parameters->blockSize) +
              " (larger steps leave pixels uncovered), got " + text(c.parameters->refStep);
     }},
    {"maxGroupSize",
     [](const StageCall& c) -> Broken {
       if (c.parameters->maxGroupSize >= 1) return std::nullopt;
       return "must be at least 1, got " + text(c.parameters->maxGroupSize);
     }},
    {"predictiveHalfWidth",
     [](const StageCall& c) -> Broken {
       if (c.parameters->predictiveHalfWidth >= 0) return std::nullopt;
       return "must be at least 0, got " + text(c.parameters->predictiveHalfWidth);
     }},
    {"fullSearchPeriod",
     [](const StageCall& c) -> Broken {
       if (c.parameters->fullSearchPeriod >= 1) return std::nullopt;
       return "must be at least 1, got " + text(c.parameters->fullSearchPeriod);
     }},
    {"forwardMatrix",
     [](const StageCall& c) {
       return shortArray(c.parameters->forwardMatrix.size(), coefficientsOf(c), "blockSize^2");
     }},
    {"inverseMatrix",
     [](const StageCall& c) {
       return shortArray(c.parameters->inverseMatrix.size(), coefficientsOf(c), "blockSize^2");
     }},
    {"aggregationWindow",
     [](const StageCall& c) {
       return shortArray(c.parameters->aggregationWindow.size(), coefficientsOf(c), "blockSize^2");
     }},
    {"channelNoiseScale",
     [](const StageCall& c) {
       return shortArray(c.parameters->channelNoiseScale.size(), c.shape.channels, "one per channel");
     }},
    {"searchHalfWidth",
     [](const StageCall& c) -> Broken {
       // Half-width 19 over 93 block columns gives 39 * 93 = 3627 positions. As there is at least
       // one column, this limit also keeps the ring row count itself within int.
       const std::int64_t positions = ringRowsOf(*c.parameters) * blockColsOf(c);
       if (positions <= kIndexLimit) return std::nullopt;
       return "gives a band of " + text(positions) + " block positions, above the limit " + text(kIndexLimit);
     }},
    {"maxGroupSize",
     [](const StageCall& c) -> Broken {
       // Groups of 16 blocks of 8x8 make 1024 values. From maxGroupSize 64 on the cap applies, and
       // blockSize 5792 is the largest that passes.
       const std::int64_t values = std::min<std::int64_t>(c.parameters->maxGroupSize, kLargestGroup) * coefficientsOf(c);
       if (values <= kIndexLimit) return std::nullopt;
       return "up to 64, times blockSize^2 must stay below " + text(kIndexLimit) + ", got " + text(values);
     }},
}};

}  // namespace

std::span<const ArgumentLimit<StageCall>> stageLimits() { return kStageLimits; }

// Works in 64 bits and narrows at the end. For a 100x100 image, blocks of 8, half-width 19, groups
// of 16 and predictive half-width 5: the ring has 39 rows, the band 39 * 93 = 3627 blocks, the
// group limit stays 16, the predictive window is 11 wide with 121 positions, and the capacity is
// min(3627, 16 * 121) = 1936.
StageGeometry stageGeometryOf(ImageShape shape, const StageParameters& p) {
  const std::int64_t ringRows = ringRowsOf(p);
  const std::int64_t n1 = p.blockSize;
  const std::int64_t blockRows = shape.rows - n1 + 1;
  const std::int64_t blockCols = shape.cols - n1 + 1;
  // Groups never exceed 64 blocks nor the band positions a search can offer
  // (each at most once), so a longer match list would only cost time and
  // memory: its best entries are those of the shorter list.
  const std::int64_t bandBlocks = std::min(ringRows, blockRows) * blockCols;
  const std::int64_t groupLimit = std::min<std::int64_t>({p.maxGroupSize, kLargestGroup, bandBlocks});
  // Predictive windows are clipped to the band's rows and columns: a wider
  // half-width reaches nothing more and would overflow the window sums.
  const std::int64_t predictiveLimit =
      std::min<std::int64_t>(p.predictiveHalfWidth, std::max(ringRows, blockCols) + n1);
  const std::int64_t window = 2 * predictiveLimit + 1;
  // Tests by division whether the square would exceed the index limit and saturates there; the
  // product with a group limit of at most 64 then fits easily in 64 bits.
  const std::int64_t windowPositions = window > kIndexLimit / window ? kIndexLimit : window * window;
  // The visited flags keep every band position out of the list twice.
  const std::int64_t capacity = std::min(ringRows * blockCols, groupLimit * windowPositions);

  StageGeometry g;
  g.rows = shape.rows;
  g.cols = shape.cols;
  g.channels = shape.channels;
  g.blockSize = p.blockSize;
  g.blockRows = static_cast<int>(blockRows);
  g.blockCols = static_cast<int>(blockCols);
  g.searchHalfWidth = p.searchHalfWidth;
  g.ringRows = static_cast<int>(ringRows);
  g.maxGroupSize = static_cast<int>(groupLimit);
  g.predictiveHalfWidth = static_cast<int>(predictiveLimit);
  g.refStep = std::max(1, p.refStep);
  g.fullSearchPeriod = p.fullSearchPeriod;
  g.candidateCapacity = static_cast<int>(capacity);
  return g;
}

// Inverse matrices without forward ones pass, since the empty forward list already selects the
// built-in transform.
std::optional<std::string> inverseStackMatricesMissing(const StageParameters& p) {
  if (p.stackMatrices.forward.empty() || !p.stackMatrices.inverse.empty()) return std::nullopt;
  return "must be given when forward stack matrices are given";
}

std::optional<std::string> forwardStackMatricesBroken(const StageParameters& p) {
  return stackListBroken(p, p.stackMatrices.forward);
}

std::optional<std::string> inverseStackMatricesBroken(const StageParameters& p) {
  return stackListBroken(p, p.stackMatrices.inverse);
}

namespace {

// Stops at the shorter of count and the array, so it does not read past the end, and leaves
// entries beyond count unexamined.
template <typename Value>
Broken nonFiniteEntry(std::span<const Value> values, std::size_t count) {
  for (std::size_t t = 0; t < std::min(count, values.size()); ++t) {
    if (!std::isfinite(values[t])) {
      return "entries must be finite, got " + formatNumber(values[t]) + " at index " + text(static_cast<std::int64_t>(t));
    }
  }
  return std::nullopt;
}

template <typename Value>
Broken samplesBrokenOf(std::span<const Value> values, ImageShape shape) {
  for (std::size_t t = 0; t < values.size(); ++t) {
    const double v = values[t];
    if (std::isfinite(v) && std::fabs(v) <= kLargestSampleMagnitude) continue;
    const std::size_t plane = static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.cols);
    const std::size_t rows = static_cast<std::size_t>(shape.rows);
    // The index is unpacked column by column, then plane by plane: with 4 rows and 3 columns,
    // index 17 is 5 into plane 1, so row 1, column 1, channel 1, all counted from 0.
    return "values must be finite and within +-" + formatNumber(kLargestSampleMagnitude) +
           " (larger ones overflow single precision in the transforms), got " + formatNumber(v) + " at row " +
           std::to_string(t % plane % rows) + ", column " + std::to_string(t % plane / rows) + ", channel " +
           std::to_string(t / plane);
  }
  return std::nullopt;
}

std::size_t coefficientCount(const StageParameters& p) {
  return static_cast<std::size_t>(p.blockSize) * static_cast<std::size_t>(p.blockSize);
}

// The stack matrices of every group size the call can use.
Broken stackEntriesNonFinite(const StageParameters& p, const std::vector<std::span<const float>>& list) {
  if (p.stackMatrices.forward.empty()) return std::nullopt;
  for (std::int64_t size = 1; size <= std::min<std::int64_t>(p.maxGroupSize, kLargestGroup); size *= 2) {
    // The list is indexed without a bounds check, so stackListBroken must have accepted it first.
    // Sizes stop at 64, as larger matrices are not applied.
    if (Broken broken = nonFiniteEntry(list[size - 1], static_cast<std::size_t>(size * size))) return broken;
  }
  return std::nullopt;
}

const std::array<ArgumentLimit<StageCall>, 7> kStageValueLimits{{
    {"matchThreshold",
     [](const StageCall& c) -> Broken {
       // Infinity passes; NaN does not, because every ordered comparison with it is false.
       if (!std::isnan(c.parameters->matchThreshold)) return std::nullopt;
       return "must not be NaN";
     }},
    {"forwardMatrix",
     [](const StageCall& c) { return nonFiniteEntry(c.parameters->forwardMatrix, coefficientCount(*c.parameters)); }},
    {"inverseMatrix",
     [](const StageCall& c) { return nonFiniteEntry(c.parameters->inverseMatrix, coefficientCount(*c.parameters)); }},
    {"aggregationWindow",
     [](const StageCall& c) {
       return nonFiniteEntry(c.parameters->aggregationWindow, coefficientCount(*c.parameters));
     }},
    {"channelNoiseScale",
     [](const StageCall& c) {
       return nonFiniteEntry(c.parameters->channelNoiseScale, c.parameters->channelNoiseScale.size());
     }},
    {"forwardStackMatrices",
     [](const StageCall& c) { return stackEntriesNonFinite(*c.parameters, c.parameters->stackMatrices.forward); }},
    {"inverseStackMatrices",
     [](const StageCall& c) { return stackEntriesNonFinite(*c.parameters, c.parameters->stackMatrices.inverse); }},
}};

}  // namespace

std::span<const ArgumentLimit<StageCall>> stageValueLimits() { return kStageValueLimits; }

std::optional<std::string> samplesBroken(std::span<const double> values, ImageShape shape) {
  return samplesBrokenOf(values, shape);
}

std::optional<std::string> samplesBroken(std::span<const float> values, ImageShape shape) {
  return samplesBrokenOf(values, shape);
}

std::optional<std::string> entriesNonFinite(std::span<const float> values, std::size_t count) {
  return nonFiniteEntry(values, count);
}

// Works from the extremes of the window's first blockSize^2 entries, so the array must be at least
// that long and free of NaN, which would upset the minimum and maximum. The group weights are
// divisors and must be positive.
std::optional<std::string> aggregationWindowBroken(const StageParameters& p, const StageGeometry& g,
                                                   double smallestGroupWeight, double largestGroupWeight,
                                                   std::string_view weightsFrom) {
  const std::size_t coefficients = static_cast<std::size_t>(g.blockSize) * static_cast<std::size_t>(g.blockSize);
  const auto [low, high] = std::minmax_element(p.aggregationWindow.begin(), p.aggregationWindow.begin() + coefficients);
  // A pixel takes at most min(64, N1^2) contributions per reference position.
  const double references = static_cast<double>(g.blockRows) * static_cast<double>(g.blockCols);
  // Formed in double so that large images cannot overflow it: 93 x 93 references and 8x8 blocks
  // give 8649 * 64 = 553536 contributions.
  const double contributions =
      references * static_cast<double>(std::min<std::size_t>(coefficients, static_cast<std::size_t>(kLargestGroup)));
  // The smallest weight sets the lower bound and the largest the upper one: weights from 0.5 to 2
  // with 553536 contributions allow entries from twice the smallest normal float to the largest
  // float divided by 1107072.
  const double smallestEntry = std::numeric_limits<float>::min() / smallestGroupWeight;
  const double largestEntry = std::numeric_limits<float>::max() / (largestGroupWeight * contributions);
  if (*low >= smallestEntry && *high <= largestEntry) return std::nullopt;
  return "entries must lie between " + formatNumber(smallestEntry) + " and " + formatNumber(largestEntry) +
         " (group weights " + formatNumber(smallestGroupWeight) + " to " + formatNumber(largestGroupWeight) +
         " from " + std::string(weightsFrom) + "; outside, a pixel's weight sum can become 0 or infinite), got " +
         formatNumber(*low) + " to " + formatNumber(*high);
}

// Demands the exact length, unlike the checks on the parameter arrays, which may be longer.
std::optional<std::string> outputLengthBroken(std::size_t length, std::size_t required) {
  if (length == required) return std::nullopt;
  return "output must hold " + std::to_string(required) + " values, got " + std::to_string(length);
}

}  // namespace quorvel

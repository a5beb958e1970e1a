#include "core/stage_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "core/argument_error.h"

namespace quorvel {
namespace {

constexpr std::int64_t kIndexLimit = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kLargestGroup = 64;

std::string text(std::int64_t value) { return std::to_string(value); }

void requireLength(std::string_view argument, std::size_t length, std::int64_t required, std::string_view what) {
  if (static_cast<std::int64_t>(length) < required) {
    throwArgumentError(argument, "must hold at least " + text(required) + " values (" + std::string(what) +
                                     "), got " + text(static_cast<std::int64_t>(length)));
  }
}

}  // namespace

StageGeometry checkStageGeometry(ImageShape shape, std::size_t imageLength, const StageParameters& p) {
  if (shape.rows < 1 || shape.cols < 1 || shape.channels < 1) {
    throwArgumentError("noisyImage", "dimensions must be at least 1x1x1, got " + text(shape.rows) + "x" +
                                         text(shape.cols) + "x" + text(shape.channels));
  }
  const std::int64_t m = shape.rows;
  const std::int64_t n = shape.cols;
  const std::int64_t k = shape.channels;
  if (m > std::numeric_limits<std::int64_t>::max() / n / k) {
    throwArgumentError("noisyImage", "dimensions " + text(m) + "x" + text(n) + "x" + text(k) + " are too large");
  }
  if (m * n * k != static_cast<std::int64_t>(imageLength)) {
    throwArgumentError("noisyImage", "must hold rows*cols*channels = " + text(m * n * k) + " values, got " +
                                         text(static_cast<std::int64_t>(imageLength)));
  }
  const std::int64_t n1 = p.blockSize;
  if (n1 < 1 || n1 > std::min(m, n)) {
    throwArgumentError("blockSize", "must be between 1 and min(rows, cols) = " + text(std::min(m, n)) + ", got " +
                                        text(n1));
  }
  const std::int64_t q = m - n1 + 1;
  const std::int64_t blockCols = n - n1 + 1;
  if (p.searchHalfWidth < 0 || p.searchHalfWidth > q) {
    throwArgumentError("searchHalfWidth", "must be between 0 and rows - blockSize + 1 = " + text(q) +
                                              " (the number of block rows), got " + text(p.searchHalfWidth));
  }
  if (p.refStep > n1) {
    throwArgumentError("refStep", "must not exceed blockSize = " + text(n1) +
                                      " (larger steps leave pixels uncovered), got " + text(p.refStep));
  }
  if (p.maxGroupSize < 1) {
    throwArgumentError("maxGroupSize", "must be at least 1, got " + text(p.maxGroupSize));
  }
  if (p.predictiveHalfWidth < 0) {
    throwArgumentError("predictiveHalfWidth", "must be at least 0, got " + text(p.predictiveHalfWidth));
  }
  if (p.fullSearchPeriod < 1) {
    throwArgumentError("fullSearchPeriod", "must be at least 1, got " + text(p.fullSearchPeriod));
  }
  const std::int64_t coefficients = n1 * n1;
  requireLength("forwardMatrix", p.forwardMatrix.size(), coefficients, "blockSize^2");
  requireLength("inverseMatrix", p.inverseMatrix.size(), coefficients, "blockSize^2");
  requireLength("aggregationWindow", p.aggregationWindow.size(), coefficients, "blockSize^2");
  requireLength("channelNoiseScale", p.channelNoiseScale.size(), k, "one per channel");

  const std::int64_t ringRows = 2 * static_cast<std::int64_t>(p.searchHalfWidth) + 1;
  if (ringRows * blockCols > kIndexLimit) {
    throwArgumentError("searchHalfWidth", "gives a band of " + text(ringRows * blockCols) +
                                              " block positions, above the limit " + text(kIndexLimit));
  }
  if (std::min<std::int64_t>(p.maxGroupSize, kLargestGroup) * coefficients > kIndexLimit) {
    throwArgumentError("maxGroupSize", "up to 64, times blockSize^2 must stay below " + text(kIndexLimit) + ", got " +
                                           text(std::min<std::int64_t>(p.maxGroupSize, kLargestGroup) * coefficients));
  }
  // Groups never exceed 64 blocks nor the band positions a search can offer
  // (each at most once), so a longer match list would only cost time and
  // memory: its best entries are those of the shorter list.
  const std::int64_t bandBlocks = std::min(ringRows, q) * blockCols;
  const std::int64_t groupLimit = std::min<std::int64_t>({p.maxGroupSize, kLargestGroup, bandBlocks});
  // Predictive windows are clipped to the band's rows and columns: a wider
  // half-width reaches nothing more and would overflow the window sums.
  const std::int64_t predictiveLimit =
      std::min<std::int64_t>(p.predictiveHalfWidth, std::max(ringRows, blockCols) + n1);
  const std::int64_t window = 2 * predictiveLimit + 1;
  const std::int64_t windowPositions = window > kIndexLimit / window ? kIndexLimit : window * window;
  // The visited flags keep every band position out of the list twice.
  const std::int64_t capacity = std::min(ringRows * blockCols, groupLimit * windowPositions);

  StageGeometry g;
  g.rows = shape.rows;
  g.cols = shape.cols;
  g.channels = shape.channels;
  g.blockSize = p.blockSize;
  g.blockRows = static_cast<int>(q);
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

void checkStackMatrices(const StageParameters& p) {
  const StackMatrixLists& lists = p.stackMatrices;
  if (lists.forward.empty()) return;
  if (lists.inverse.empty()) {
    throwArgumentError("inverseStackMatrices", "must be given when forward stack matrices are given");
  }
  auto checkList = [&](std::string_view name, const std::vector<std::span<const float>>& list) {
    for (std::int64_t size = 1; size <= p.maxGroupSize; size *= 2) {
      const std::int64_t index = size - 1;
      if (index >= static_cast<std::int64_t>(list.size())) {
        throwArgumentError(name, "needs an entry at index " + text(index) + " for groups of " + text(size) +
                                     " blocks (maxGroupSize " + text(p.maxGroupSize) + "), but holds only " +
                                     text(static_cast<std::int64_t>(list.size())) + " entries");
      }
      const std::int64_t required = std::min<std::int64_t>(size, 64) * std::min<std::int64_t>(size, 64);
      // Entries above 64 are looked up but never applied: groups stop at 64.
      if (size <= 64 && static_cast<std::int64_t>(list[index].size()) < required) {
        throwArgumentError(name, "entry " + text(index) + " must hold a " + text(size) + "x" + text(size) +
                                     " matrix (" + text(required) + " values), got " +
                                     text(static_cast<std::int64_t>(list[index].size())) + " values");
      }
    }
  };
  checkList("forwardStackMatrices", lists.forward);
  checkList("inverseStackMatrices", lists.inverse);
}

namespace {

template <typename Value>
void checkSamples(std::string_view argument, std::span<const Value> values, ImageShape shape) {
  for (std::size_t t = 0; t < values.size(); ++t) {
    const double v = values[t];
    if (std::isfinite(v) && std::fabs(v) <= kLargestSampleMagnitude) continue;
    const std::size_t plane = static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.cols);
    const std::size_t rows = static_cast<std::size_t>(shape.rows);
    throwArgumentError(argument, "values must be finite and within +-" + formatNumber(kLargestSampleMagnitude) +
                                     " (larger ones overflow single precision in the transforms), got " +
                                     formatNumber(v) + " at row " + std::to_string(t % plane % rows) + ", column " +
                                     std::to_string(t % plane / rows) + ", channel " + std::to_string(t / plane));
  }
}

template <typename Value>
void checkFinite(std::string_view argument, std::span<const Value> values, std::size_t count) {
  for (std::size_t t = 0; t < std::min(count, values.size()); ++t) {
    if (!std::isfinite(values[t])) {
      throwArgumentError(argument, "entries must be finite, got " + formatNumber(values[t]) + " at index " +
                                       text(static_cast<std::int64_t>(t)));
    }
  }
}

}  // namespace

void checkSampleValues(std::string_view argument, std::span<const double> values, ImageShape shape) {
  checkSamples(argument, values, shape);
}

void checkSampleValues(std::string_view argument, std::span<const float> values, ImageShape shape) {
  checkSamples(argument, values, shape);
}

void checkParameterValues(const StageParameters& p) {
  if (std::isnan(p.matchThreshold)) throwArgumentError("matchThreshold", "must not be NaN");
  const std::size_t coefficients = static_cast<std::size_t>(p.blockSize) * static_cast<std::size_t>(p.blockSize);
  checkFinite("forwardMatrix", p.forwardMatrix, coefficients);
  checkFinite("inverseMatrix", p.inverseMatrix, coefficients);
  checkFinite("aggregationWindow", p.aggregationWindow, coefficients);
  checkFinite("channelNoiseScale", p.channelNoiseScale, p.channelNoiseScale.size());
  const StackMatrixLists& lists = p.stackMatrices;
  for (std::int64_t size = 1; size <= std::min<std::int64_t>(p.maxGroupSize, kLargestGroup) && !lists.forward.empty();
       size *= 2) {
    const std::size_t entries = static_cast<std::size_t>(size * size);
    checkFinite("forwardStackMatrices", lists.forward[size - 1], entries);
    checkFinite("inverseStackMatrices", lists.inverse[size - 1], entries);
  }
}

void checkAggregationWeights(const StageParameters& p, const StageGeometry& g, double smallestGroupWeight,
                             double largestGroupWeight, std::string_view weightsFrom) {
  const std::size_t coefficients = static_cast<std::size_t>(g.blockSize) * static_cast<std::size_t>(g.blockSize);
  const auto [low, high] = std::minmax_element(p.aggregationWindow.begin(), p.aggregationWindow.begin() + coefficients);
  // A pixel takes at most min(64, N1^2) contributions per reference position.
  const double references = static_cast<double>(g.blockRows) * static_cast<double>(g.blockCols);
  const double contributions = references * static_cast<double>(std::min<std::size_t>(coefficients, kLargestGroup));
  const double smallestEntry = std::numeric_limits<float>::min() / smallestGroupWeight;
  const double largestEntry = std::numeric_limits<float>::max() / (largestGroupWeight * contributions);
  if (!(*low >= smallestEntry) || !(*high <= largestEntry)) {
    throwArgumentError("aggregationWindow",
                       "entries must lie between " + formatNumber(smallestEntry) + " and " +
                           formatNumber(largestEntry) + " (group weights " + formatNumber(smallestGroupWeight) +
                           " to " + formatNumber(largestGroupWeight) + " from " + std::string(weightsFrom) +
                           "; outside, a pixel's weight sum can become 0 or infinite), got " + formatNumber(*low) +
                           " to " + formatNumber(*high));
  }
}

bool isStackMatrixVariant(ProcessingVariant variant) {
  return variant == ProcessingVariant::Matrix8 || variant == ProcessingVariant::MatrixGeneric;
}

ProcessingVariant genericVariantOf(ProcessingVariant variant) {
  return isStackMatrixVariant(variant) ? ProcessingVariant::MatrixGeneric : ProcessingVariant::HaarGeneric;
}

WeightPrecision weightPrecisionOf(ProcessingVariant variant) {
  return variant == ProcessingVariant::HaarGeneric || variant == ProcessingVariant::MatrixGeneric
             ? WeightPrecision::Single
             : WeightPrecision::Double;
}

int threadCountOf(int requested) {
  if (requested != 0) return std::max(1, requested);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int usableThreadCount(int requested, const StageGeometry& geometry) {
  // Each thread needs a block row of its own to fill or to scan; beyond a
  // fixed maximum more threads only add working memory.
  return std::min({threadCountOf(requested), geometry.blockRows, kMaxStageThreads});
}

void planThreads(StagePlan& plan, const StageOptions& options) {
  plan.threads = usableThreadCount(options.threads, plan.geometry);
  if (plan.threads > 1) {
    plan.bandAFloats = 0;
    plan.bandBFloats = 0;
  }
}

void completePlan(StagePlan& plan, const StageParameters& p) {
  plan.layout = planWorkingBlock(plan.geometry);
  plan.bandAFloats = bandAFloats(plan.geometry, plan.stage);
  plan.bandBFloats = bandBFloats(plan.geometry, plan.stage);
  plan.weightPlaneFloats = weightPlaneFloats(plan.geometry);
  plan.candidateColumnFloats = candidateColumnFloats(plan.geometry);
  plan.stackMatrices = &p.stackMatrices;
  plan.inputs.forwardMatrix = p.forwardMatrix.data();
  plan.inputs.inverseMatrix = p.inverseMatrix.data();
  plan.inputs.aggregationWindow = p.aggregationWindow.data();
  plan.inputs.channelNoiseScale = p.channelNoiseScale.data();
  plan.inputs.matchThreshold = p.matchThreshold;
  plan.inputs.noiseSigma = p.noiseSigma;
}

StageBuffers prepareBuffers(const StagePlan& plan, std::byte* workingBlock, std::span<float* const> bandA,
                            std::span<float* const> bandB, std::span<float* const> weightPlanes) {
  StageBuffers buffers = carveWorkingBlock(workingBlock, plan.layout);
  for (int k = 0; k < plan.geometry.channels; ++k) {
    buffers.bandA[k] = bandA[k];
    buffers.bandB[k] = bandB[k];
    buffers.weightPlanes[k] = weightPlanes[k];
  }
  const int l = plan.geometry.maxGroupSize;
  for (int t = 0; t < l; ++t) {
    buffers.forwardStackTable[t] = nullptr;
    buffers.inverseStackTable[t] = nullptr;
  }
  if (isStackMatrixVariant(plan.variant)) {
    for (std::int64_t size = 1; size <= l; size *= 2) {
      buffers.forwardStackTable[size - 1] = plan.stackMatrices->forward[size - 1].data();
      buffers.inverseStackTable[size - 1] = plan.stackMatrices->inverse[size - 1].data();
    }
  }
  return buffers;
}

}  // namespace quorvel

#include "core/stage_plan.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "core/argument_error.h"

namespace quorvel {
namespace {

constexpr std::int64_t kIndexLimit = std::numeric_limits<std::int32_t>::max();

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
  if (static_cast<std::int64_t>(p.maxGroupSize) * coefficients > kIndexLimit) {
    throwArgumentError("maxGroupSize", "times blockSize^2 must stay below " + text(kIndexLimit) + ", got " +
                                           text(static_cast<std::int64_t>(p.maxGroupSize) * coefficients));
  }
  const std::int64_t window = 2 * static_cast<std::int64_t>(p.predictiveHalfWidth) + 1;
  // A window wider than 46340 already covers more than kIndexLimit positions
  // (and its square would overflow 64 bits above 3 * 10^9).
  const std::int64_t windowArea = window > 46340 ? kIndexLimit : std::min(window * window, kIndexLimit);
  const std::int64_t members = std::min<std::int64_t>(p.maxGroupSize, 64);
  // The visited flags keep every band position out of the list twice.
  const std::int64_t capacity = std::min(ringRows * blockCols, members * windowArea);

  StageGeometry g;
  g.rows = shape.rows;
  g.cols = shape.cols;
  g.channels = shape.channels;
  g.blockSize = p.blockSize;
  g.blockRows = static_cast<int>(q);
  g.blockCols = static_cast<int>(blockCols);
  g.searchHalfWidth = p.searchHalfWidth;
  g.ringRows = static_cast<int>(ringRows);
  g.maxGroupSize = p.maxGroupSize;
  // The predictive search clips its windows to the band's columns and ring
  // rows, and shifts them by less than a block: wider ones find the same
  // candidates, and keep the search's window sums inside int.
  const std::int64_t widest = blockCols + n1 + ringRows;
  g.predictiveHalfWidth = static_cast<int>(std::min<std::int64_t>(p.predictiveHalfWidth, widest));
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

void planThreads(StagePlan& plan, const StageOptions& options) {
  plan.threads = threadCountOf(options.threads);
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

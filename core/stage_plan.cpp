/*
 * Turns a checked call into the memory sizes, thread count and pointers a stage run works with.
 * completePlan() needs the geometry in place and fills in the layout and buffer sizes;
 * planThreads() has to follow it, because it clears the band sizes for a threaded run.
 * prepareBuffers() later matches the allocations to that plan, and stageRunPeakBytes() adds up
 * what the run will allocate. The plan holds pointers into the caller's parameters and owns none
 * of that data.
 */
#include "core/stage_plan.h"

#include "core/block_matching.h"
#include "core/candidate_copy.h"
#include "core/row_record.h"
#include "core/stage_schedule.h"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace quorvel {

bool isStackMatrixVariant(ProcessingVariant variant) {
  return variant == ProcessingVariant::Matrix8 || variant == ProcessingVariant::MatrixGeneric;
}

// Keeps the kind of stack transform: Matrix8 becomes MatrixGeneric, and whatever uses no stack
// matrices becomes HaarGeneric.
ProcessingVariant genericVariantOf(ProcessingVariant variant) {
  return isStackMatrixVariant(variant) ? ProcessingVariant::MatrixGeneric : ProcessingVariant::HaarGeneric;
}

WeightPrecision weightPrecisionOf(ProcessingVariant variant) {
  return variant == ProcessingVariant::HaarGeneric || variant == ProcessingVariant::MatrixGeneric
             ? WeightPrecision::Single
             : WeightPrecision::Double;
}

// A request of -3 gives 1. The core count may be reported as 0 when it is unknown, hence the floor
// of 1.
int threadCountOf(int requested) {
  if (requested != 0) return std::max(1, requested);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

constexpr std::uintptr_t kCacheLine = 64;
// Floats a band allocation has beyond its values, so that the band can
// start on a cache line.
constexpr std::size_t kBandAlignmentSlack = kCacheLine / sizeof(float) - 1;

// The first cache line boundary in a band allocation: block spectra of 64
// values then take four lines each instead of five.
float* alignedToCacheLine(float* band) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(band);
  // The outer remainder makes an aligned address move by 0 instead of a full line. At worst the
  // address is 4 bytes past a boundary and moves 60 bytes, 15 floats, which is just the slack.
  return band + ((kCacheLine - address % kCacheLine) % kCacheLine) / sizeof(float);
}

}  // namespace

int usableThreadCount(int requested, const StageGeometry& geometry) {
  // Each thread needs a block row of its own to fill or to scan; beyond a
  // fixed maximum more threads only add working memory.
  return std::min({threadCountOf(requested), geometry.blockRows, kMaxStageThreads});
}

void planThreads(StagePlan& plan, const StageOptions& options) {
  plan.threads = usableThreadCount(options.threads, plan.geometry);
  // Zero also tells prepareBuffers to pass the band pointers on unaligned, as there is no slack to
  // move into.
  if (plan.threads > 1) {
    plan.candidateSpectraFloats = 0;
    plan.stageBandFloats = 0;
  }
}

void completePlan(StagePlan& plan, const StageParameters& p, int stageBandValuesPerBlock) {
  plan.layout = planWorkingBlock(plan.geometry);
  plan.candidateSpectraFloats = candidateSpectraFloats(plan.geometry) + kBandAlignmentSlack;
  plan.stageBandFloats = stageBandFloats(plan.geometry, stageBandValuesPerBlock) + kBandAlignmentSlack;
  plan.weightPlaneFloats = weightPlaneFloats(plan.geometry);
  plan.candidateColumnFloats = candidateColumnFloats(plan.geometry);
  // Keeps the address of the parameters' own member, so the StageParameters object has to outlive
  // the plan; the pointers below likewise need the caller's arrays to stay in place.
  plan.stackMatrices = &p.stackMatrices;
  plan.inputs.forwardMatrix = p.forwardMatrix.data();
  plan.inputs.inverseMatrix = p.inverseMatrix.data();
  plan.inputs.aggregationWindow = p.aggregationWindow.data();
  plan.inputs.channelNoiseScale = p.channelNoiseScale.data();
  plan.inputs.matchThreshold = p.matchThreshold;
  plan.inputs.noiseSigma = p.noiseSigma;
}

std::size_t stageRunPeakBytes(const StagePlan& plan, int stageBandValuesPerBlock, bool adaptiveColumnStep) {
  const StageGeometry& g = plan.geometry;
  const std::size_t k = static_cast<std::size_t>(g.channels);
  const std::size_t count = static_cast<std::size_t>(g.blockSize) * static_cast<std::size_t>(g.blockSize);
  // Covers the pointer vectors of runWithOwnMemory, three owning and three raw pointers per
  // channel, with room to spare.
  const std::size_t pointers = 4 * k * sizeof(float*) + 3 * k * sizeof(std::vector<float>);
  // A threaded run still allocates a single float for the candidate columns, as runWithOwnMemory
  // does, while planThreads has set its band sizes to 0.
  std::size_t bytes = plan.layout.totalBytes + pointers +
                      k * (plan.candidateSpectraFloats + plan.stageBandFloats + plan.weightPlaneFloats) * sizeof(float) +
                      (plan.threads > 1 ? 1 : plan.candidateColumnFloats) * sizeof(float);
  if (plan.threads <= 1) return bytes;

  const std::size_t threads = static_cast<std::size_t>(plan.threads);
  const UnitLayout units = unitLayoutOf(g, adaptiveColumnStep, plan.threads);
  const std::size_t stored = static_cast<std::size_t>(units.storedRows);
  const std::size_t positions = stored * static_cast<std::size_t>(g.blockCols);
  // Stored bands and the full search's copy of channel 0's candidates.
  bytes += k * positions * (count + static_cast<std::size_t>(stageBandValuesPerBlock)) * sizeof(float) +
           2 * k * sizeof(std::vector<float>) +
           candidateCopyFloats(units.storedRows, static_cast<std::ptrdiff_t>(count), g.blockCols) * sizeof(float);
  bytes += threads * stageWorkerBytes(plan);
  // Record chunks, each in whole cache lines of the two arrays, which also
  // start on one.
  const std::size_t nMax = static_cast<std::size_t>(largestGroupSize(g));
  const std::size_t chunkPositions = static_cast<std::size_t>(units.chunkPositions);
  // With nMax at 16, a position takes 1 + 2 * 16 = 33 integers, 132 bytes, besides its floats for
  // each channel.
  bytes += static_cast<std::size_t>(units.chunkCount) *
           (chunkPositions * (1 + 2 * nMax) * sizeof(std::int32_t) +
            chunkPositions * k * recordChannelFloats(count, static_cast<int>(nMax)) * sizeof(float) +
            4 * kCacheLineBytes + 128);
  // Bookkeeping per block row, reference row and unit, and per unit in
  // flight, stripe and thread.
  const std::size_t referenceCount = static_cast<std::size_t>(g.blockRows) / std::max(1, g.refStep) + 2;
  const std::size_t unitCount = referenceCount * static_cast<std::size_t>(units.segmentsPerRow);
  // The added 1 makes the division an upper bound: 100 positions in chunks of 32 count as 4
  // chunks.
  const std::size_t unitChunks =
      static_cast<std::size_t>(maxPositionsIn(g, adaptiveColumnStep, units.segmentColumns)) / chunkPositions + 1;
  bytes += static_cast<std::size_t>(g.blockRows) + unitCount + 2 * referenceCount * sizeof(int) +
           static_cast<std::size_t>(units.unitsInFlight) * (64 + unitChunks * 16) +
           static_cast<std::size_t>(units.chunkCount) * sizeof(int) + 4 * 16 * threads * sizeof(int) +
           threads * 64;
  return bytes;
}

std::size_t stageWorkerBytes(const StagePlan& plan) {
  return plan.layout.totalBytes + static_cast<std::size_t>(plan.geometry.ringRows) * sizeof(int) + 256;
}

StageBuffers prepareBuffers(const StagePlan& plan, std::byte* workingBlock, std::span<float* const> candidateSpectra,
                            std::span<float* const> stageBand, std::span<float* const> weightPlanes) {
  StageBuffers buffers = carveWorkingBlock(workingBlock, plan.layout);
  for (int k = 0; k < plan.geometry.channels; ++k) {
    // A threaded run keeps its own bands and asks for none.
    buffers.candidateSpectra[k] =
        plan.candidateSpectraFloats > 0 ? alignedToCacheLine(candidateSpectra[k]) : candidateSpectra[k];
    buffers.stageBand[k] = plan.stageBandFloats > 0 ? alignedToCacheLine(stageBand[k]) : stageBand[k];
    buffers.weightPlanes[k] = weightPlanes[k];
  }
  const int l = plan.geometry.maxGroupSize;
  // Clears the tables first, so that group sizes without a matrix, such as 3, read as null rather
  // than as whatever the memory held.
  for (int t = 0; t < l; ++t) {
    buffers.forwardStackTable[t] = nullptr;
    buffers.inverseStackTable[t] = nullptr;
  }
  if (isStackMatrixVariant(plan.variant)) {
    // For groups of up to 16 blocks this fills indices 0, 1, 3, 7 and 15. Both lists are indexed
    // without a bounds check and must have passed the stack matrix checks of stage_limits.h; the
    // group limit here does not exceed the maxGroupSize checked there.
    for (std::int64_t size = 1; size <= l; size *= 2) {
      buffers.forwardStackTable[size - 1] = plan.stackMatrices->forward[size - 1].data();
      buffers.inverseStackTable[size - 1] = plan.stackMatrices->inverse[size - 1].data();
    }
  }
  return buffers;
}

}  // namespace quorvel

/*
 * Plans and carves the single working allocation of a stage run, and gives the float counts of the
 * larger buffers kept outside it. planWorkingBlock turns the geometry into byte offsets without
 * touching memory; the caller allocates totalBytes and passes the base with the same layout to
 * carveWorkingBlock, which turns the offsets into typed pointers. Both functions must agree on
 * each region's element type and on how the pointer tables are subdivided, so a new region needs a
 * change in both.
 */
#include "core/stage_setup.h"

#include "core/block_matching.h"

#include <algorithm>

namespace quorvel {
namespace {

constexpr std::size_t kRegionAlignment = 64;

// Hands out consecutive regions, rounding the next start up to a multiple of 64: taking 100 bytes
// at offset 0 returns 0 and moves next to 128. A request for zero bytes leaves next where it is,
// so the following region gets the same offset.
struct LayoutCursor {
  std::size_t next = 0;
  std::size_t take(std::size_t bytes) {
    const std::size_t start = next;
    next = (start + bytes + kRegionAlignment - 1) / kRegionAlignment * kRegionAlignment;
    return start;
  }
};

std::size_t coefficientCount(const StageGeometry& g) {
  return static_cast<std::size_t>(g.blockSize) * static_cast<std::size_t>(g.blockSize);
}

std::size_t bandPositions(const StageGeometry& g) {
  return static_cast<std::size_t>(g.ringRows) * static_cast<std::size_t>(g.blockCols);
}

}  // namespace

WorkingBlockLayout planWorkingBlock(const StageGeometry& g) {
  const std::size_t k = static_cast<std::size_t>(g.channels);
  const std::size_t l = static_cast<std::size_t>(g.maxGroupSize);
  const std::size_t coefficients = coefficientCount(g);
  // These buffers must hold either a block's coefficients or one value per group member, whichever
  // is longer: N1 = 4 with L = 32 needs 32 floats, not 16.
  const std::size_t vector = std::max(coefficients, l);
  LayoutCursor cursor;
  WorkingBlockLayout layout;
  layout.channelTables = cursor.take(3 * k * sizeof(float*));
  layout.stackTables = cursor.take(2 * l * sizeof(const float*));
  layout.blockPixels = cursor.take(coefficients * sizeof(float));
  layout.transformScratch = cursor.take(vector * sizeof(float));
  layout.gatherA = cursor.take(vector * sizeof(float));
  layout.gatherB = cursor.take(vector * sizeof(float));
  layout.matchIndices = cursor.take(l * sizeof(std::int32_t));
  layout.matchDistances = cursor.take(l * sizeof(float));
  layout.groupCoefficients = cursor.take(l * coefficients * sizeof(float));
  layout.groupBlocks = cursor.take(kChannelsSideBySide * l * coefficients * sizeof(float));
  layout.channelSums = cursor.take(kChannelsSideBySide * sizeof(double));
  layout.blockOffsets = cursor.take(l * sizeof(float));
  layout.weightedWindow = cursor.take(coefficients * sizeof(float));
  layout.coefficientFlags = cursor.take(coefficients);
  layout.candidateList = cursor.take(static_cast<std::size_t>(g.candidateCapacity) * sizeof(std::int32_t));
  layout.visitedFlags = cursor.take(bandPositions(g));
  layout.totalBytes = cursor.next;
  // Carving sees no geometry, so the layout carries the two counts that split the pointer tables.
  layout.channels = g.channels;
  layout.maxGroupSize = g.maxGroupSize;
  return layout;
}

std::size_t candidateSpectraFloats(const StageGeometry& g) { return bandPositions(g) * coefficientCount(g); }

std::size_t stageBandFloats(const StageGeometry& g, int valuesPerBlock) {
  return bandPositions(g) * static_cast<std::size_t>(valuesPerBlock);
}

std::size_t candidateColumnFloats(const StageGeometry& g) {
  return candidateCopyFloats(g.ringRows, static_cast<std::ptrdiff_t>(coefficientCount(g)), g.blockCols);
}

std::size_t weightPlaneFloats(const StageGeometry& g) {
  // Widening before the multiplication keeps large images from overflowing int: 50000 x 50000 is
  // 2.5e9 values.
  return static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
}

StageBuffers carveWorkingBlock(std::byte* base, const WorkingBlockLayout& layout) {
  StageBuffers b;
  auto at = [base](std::size_t offset) { return static_cast<void*>(base + offset); };
  float** tables = static_cast<float**>(at(layout.channelTables));
  // One region holds three tables of K pointers back to back; with K = 3 they start at entries 0,
  // 3 and 6.
  b.candidateSpectra = tables;
  b.stageBand = tables + layout.channels;
  b.weightPlanes = tables + 2 * layout.channels;
  b.forwardStackTable = static_cast<const float**>(at(layout.stackTables));
  b.inverseStackTable = b.forwardStackTable + layout.maxGroupSize;
  b.blockPixels = static_cast<float*>(at(layout.blockPixels));
  b.transformScratch = static_cast<float*>(at(layout.transformScratch));
  b.gatherA = static_cast<float*>(at(layout.gatherA));
  b.gatherB = static_cast<float*>(at(layout.gatherB));
  b.matchIndices = static_cast<std::int32_t*>(at(layout.matchIndices));
  b.matchDistances = static_cast<float*>(at(layout.matchDistances));
  b.groupCoefficients = static_cast<float*>(at(layout.groupCoefficients));
  b.groupBlocks = static_cast<float*>(at(layout.groupBlocks));
  b.channelSums = static_cast<double*>(at(layout.channelSums));
  b.blockOffsets = static_cast<float*>(at(layout.blockOffsets));
  b.weightedWindow = static_cast<float*>(at(layout.weightedWindow));
  b.coefficientFlags = static_cast<std::uint8_t*>(at(layout.coefficientFlags));
  b.candidateList = static_cast<std::int32_t*>(at(layout.candidateList));
  b.visitedFlags = static_cast<std::uint8_t*>(at(layout.visitedFlags));
  // candidateColumns has no region here and stays null until a caller sets it.
  return b;
}

}  // namespace quorvel

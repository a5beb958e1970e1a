#pragma once

#include <cstddef>

#include "core/aggregation.h"
#include "core/block_matching.h"
#include "core/block_transform_kernels.h"
#include "core/image_rows.h"
#include "core/stage_setup.h"

namespace quorvel {

// Everything one reference position's group pipeline reads or writes; the
// stage's own inputs are its policy's Inputs.
template <typename Stage>
struct StageRun {
  const StageGeometry* geometry = nullptr;
  const StageInputs* inputs = nullptr;
  const typename Stage::Inputs* stageInputs = nullptr;
  const StageBuffers* buffers = nullptr;
  float* output = nullptr;  // numerator planes, then the estimate
  WeightPrecision weightPrecision = WeightPrecision::Single;
  RingState ring;
  const int* slotRows = nullptr;  // storage row of each ring row, null: the bands are the ring
  PlaneRows planes;               // the rows `output` and the weight planes hold
};

// One channel of a filtered group, ready to be aggregated: the n filtered
// blocks (block s at s*N1^2), the block offsets of a stage that has them
// (n values) and the weighted window (N1^2 values). `pastCache`: the blocks
// go to a record that another thread aggregates later.
struct FilteredGroup {
  float* blocks = nullptr;
  float* offsets = nullptr;
  float* weightedWindow = nullptr;
  bool pastCache = false;
};

// The inverse transforms that write a filtered group's blocks.
inline InverseTransformsKernel inverseTransformsInto(const StageKernels& kernels, const FilteredGroup& out) {
  return out.pastCache ? kernels.inverseTransformsPastCache : kernels.inverseTransforms;
}

// The members of the current group: slot L - 1 - s of the match list.
template <typename Run>
inline int groupMember(const Run& run, int s) {
  return run.buffers->matchIndices[run.geometry->maxGroupSize - 1 - s];
}

// Band positions of the n members of the current group, member s at s.
template <typename Run>
inline void groupMemberPositions(const Run& run, int n, std::ptrdiff_t* positions) {
  for (int s = 0; s < n; ++s) positions[s] = bandPosition(run.slotRows, run.geometry->blockCols, groupMember(run, s));
}

inline std::size_t planeSize(const StageGeometry& g) {
  return static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
}

// The rows `output` and the weight planes hold: a streamed run's window of
// `windowRows` rows, or (0) every image row, the planes laid out as the
// stage's images (a column stride above M keeps a block's columns off the
// same cache sets).
inline PlaneRows accumulatorRows(const StageGeometry& g, const StageInputs& in, int windowRows) {
  return PlaneRows{windowRows > 0 ? windowRows : imageColumnStride(in.imageRows, g.rows), 0};
}

// Values of one channel's numerator or weight plane.
inline std::size_t accumulatorPlaneValues(const StageGeometry& g, const PlaneRows& planes) {
  return static_cast<std::size_t>(planes.rows) * static_cast<std::size_t>(g.cols);
}

// The rows of channel k of a stage image (laid out as in.imageRows) that
// hold block row r.
template <typename Sample>
inline BlockRowOf<Sample> imageBlockRow(const StageGeometry& g, const StageInputs& in, const Sample* image, int k,
                                        int r) {
  return BlockRowOf<Sample>{image + imageChannelStride(in.imageRows, g.rows, g.cols) * k,
                            imageColumnStride(in.imageRows, g.rows), storedImageRow(in.imageRows, r), g.blockCols};
}

// 1/sum as the variant forms it: the generic variants round the sum and
// divide in single; the others divide in double and keep the quotient.
inline double groupWeightOf(double sum, WeightPrecision precision) {
  if (precision == WeightPrecision::Single) {
    return static_cast<double>(1.0f / static_cast<float>(sum));
  }
  return 1.0 / sum;
}

}  // namespace quorvel

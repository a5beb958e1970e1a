#pragma once

#include <cstddef>

#include "core/stage_types.h"

namespace quorvel {

// The 2-D block transforms in vectors: by matrices one lane per block in the
// machine's widest vectors; the fast 8x8 ones a block at a time in eight
// vectors of eight lanes, where the machine has them (else one lane per
// block too). Every lane does exactly the scalar transform's operations, so
// the results are the scalar code's bit for bit (block_coefficients.h,
// dct8x8.h, bior8.h).

// Block sizes up to this run in vectors; larger ones keep the scalar code.
inline constexpr int kMaxVectorTransformBlockSize = 16;

inline bool vectorBlockTransformSupported(int blockSize) {
  return blockSize <= kMaxVectorTransformBlockSize;
}

// The forward 2-D transform of a variant: a fast one (the matrix unused) or
// the caller's N1 x N1 matrix.
struct ForwardBlockTransform {
  BlockTransform transform = BlockTransform::Matrices;
  int blockSize = 0;
  const float* forwardMatrix = nullptr;
};

// Block row r of a column-major plane with `rows` rows: its blockCols
// blocks (blockCols + N1 - 1 columns).
template <typename Sample>
struct BlockRowOf {
  const Sample* plane = nullptr;
  std::ptrdiff_t rows = 0;
  int r = 0;
  int blockCols = 0;
};

// Where a block row's spectra go: block c's spectrum to spectra + c*N1^2;
// with `columns` not null, also to that stored row of the full search's
// copy (candidate_copy.h);
// with `means` not null (double planes only), each block's mean is removed
// first, formed as readBlockRemovingMean does, and stored at means[c].
struct BlockRowSpectra {
  float* means = nullptr;
  float* spectra = nullptr;
  float* columns = nullptr;
};

// Forward transforms of the blocks of a block row.
void transformBlockRow(const ForwardBlockTransform& transform, const BlockRowOf<double>& row,
                       const BlockRowSpectra& out);
void transformBlockRow(const ForwardBlockTransform& transform, const BlockRowOf<float>& row,
                       const BlockRowSpectra& out);

// Inverse transforms of n blocks: spectrum s at spectra + s*N1^2 to block s
// at blocks + s*N1^2. The spectra are not changed.
void inverseTransformBlocks(BlockTransform transform, int blockSize, const float* inverseMatrix,
                            const float* spectra, int n, float* blocks);
// The same for blocks another thread reads later (a threaded run's
// records): with 8x8 blocks on a cache line, stored past the cache.
void inverseTransformBlocksPastCache(BlockTransform transform, int blockSize, const float* inverseMatrix,
                                     const float* spectra, int n, float* blocks);

// The same kernels for this machine's best target, looked up once (a run's
// StageKernels holds them).
using NoisyRowTransformKernel = void (*)(const ForwardBlockTransform& transform, const BlockRowOf<double>& row,
                                         const BlockRowSpectra& out);
using PilotRowTransformKernel = void (*)(const ForwardBlockTransform& transform, const BlockRowOf<float>& row,
                                         const BlockRowSpectra& out);
using InverseTransformsKernel = void (*)(BlockTransform transform, int blockSize, const float* inverseMatrix,
                                         const float* spectra, int n, float* blocks);
NoisyRowTransformKernel chosenNoisyRowTransform();
PilotRowTransformKernel chosenPilotRowTransform();
InverseTransformsKernel chosenInverseTransforms();
InverseTransformsKernel chosenInverseTransformsPastCache();

}  // namespace quorvel

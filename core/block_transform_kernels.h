#pragma once

#include <cstddef>

#include "core/stage_types.h"

namespace quorvel {

// The 2-D block transforms in the machine's widest vectors, one lane per
// block: every lane does exactly the scalar transform's operations, so the
// results are the scalar code's bit for bit (block_spectrum.h, dct8x8.h, bior8.h).

// Block sizes up to this run in vectors; larger ones keep the scalar code.
inline constexpr int kMaxVectorTransformBlockSize = 16;

inline bool vectorBlockTransformSupported(int blockSize) {
  return blockSize <= kMaxVectorTransformBlockSize;
}

// Forward transforms of the blockCols blocks of block row r of a column-major
// plane with `rows` rows (blockCols + N1 - 1 columns). Block c's spectrum goes
// to spectra + c*N1^2; with `columns` not null, coefficient q also to
// columns[q*columnStride + c]. With `means` not null (double planes only),
// each block's mean is removed first, formed as readBlockRemovingMean does,
// and stored at means[c].
void transformBlockRow(BlockTransform transform, int blockSize, const float* forwardMatrix, const double* plane,
                       std::ptrdiff_t rows, int r, int blockCols, float* means, float* spectra, float* columns,
                       std::ptrdiff_t columnStride);
void transformBlockRow(BlockTransform transform, int blockSize, const float* forwardMatrix, const float* plane,
                       std::ptrdiff_t rows, int r, int blockCols, float* spectra, float* columns,
                       std::ptrdiff_t columnStride);

// Inverse transforms of n blocks: spectrum s at spectra + s*N1^2 to block s
// at blocks + s*N1^2. The spectra are not changed.
void inverseTransformBlocks(BlockTransform transform, int blockSize, const float* inverseMatrix,
                            const float* spectra, int n, float* blocks);

// The same kernels for this machine's best target, looked up once (a run's
// StageKernels holds them).
using NoisyRowTransformKernel = void (*)(BlockTransform transform, int blockSize, const float* forwardMatrix,
                                         const double* plane, std::ptrdiff_t rows, int r, int blockCols,
                                         float* means, float* spectra, float* columns, std::ptrdiff_t columnStride);
using PilotRowTransformKernel = void (*)(BlockTransform transform, int blockSize, const float* forwardMatrix,
                                         const float* plane, std::ptrdiff_t rows, int r, int blockCols,
                                         float* spectra, float* columns, std::ptrdiff_t columnStride);
using InverseTransformsKernel = void (*)(BlockTransform transform, int blockSize, const float* inverseMatrix,
                                         const float* spectra, int n, float* blocks);
NoisyRowTransformKernel chosenNoisyRowTransform();
PilotRowTransformKernel chosenPilotRowTransform();
InverseTransformsKernel chosenInverseTransforms();

}  // namespace quorvel

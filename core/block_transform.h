#pragma once

#include "core/bior8.h"
#include "core/block_transform_kernels.h"
#include "core/block_coefficients.h"
#include "core/dct8x8.h"
#include "core/stage_types.h"

namespace quorvel {

// The 2-D block transform of a variant: the caller's matrices, or one of the
// fixed fast 8x8 transforms recognised from the forward matrix.
template <BlockTransform kBlock, int kBlockSize>
inline void forwardBlockTransform(const float* block, const float* forwardMatrix, int runtimeBlockSize,
                                  float* scratch, float* spectrum) {
  if constexpr (kBlock == BlockTransform::Matrices) {
    computeBlockSpectrum<kBlockSize>(block, forwardMatrix, runtimeBlockSize, scratch, spectrum);
  } else if constexpr (kBlock == BlockTransform::Dct8) {
    dct8x8Forward(block, spectrum);
  } else if constexpr (kBlock == BlockTransform::BiorTwoLevel) {
    bior8x8Forward(block, spectrum, scratch, 2);
  } else {
    bior8x8Forward(block, spectrum, scratch, 3);
  }
}

// The spectrum may be used as scratch (the three-level inverse rewrites it).
template <BlockTransform kBlock, int kBlockSize>
inline void inverseBlockTransform(float* spectrum, const float* inverseMatrix, int runtimeBlockSize,
                                  float* scratch, float* block) {
  if constexpr (kBlock == BlockTransform::Matrices) {
    inverseBlockSpectrum<kBlockSize>(spectrum, inverseMatrix, runtimeBlockSize, scratch, block);
  } else if constexpr (kBlock == BlockTransform::Dct8) {
    dct8x8Inverse(spectrum, block);
  } else if constexpr (kBlock == BlockTransform::BiorTwoLevel) {
    bior8x8Inverse(spectrum, block, scratch, 2);
  } else {
    bior8x8Inverse(spectrum, block, scratch, 3);
  }
}

// The inverse transforms of a group's n spectra (spectrum s at s*N1^2) into
// its n blocks, in vectors across the blocks with the run's kernel, else
// one by one with the scalar reference. The spectra may be used as scratch.
template <BlockTransform kBlock, int kBlockSize>
inline void inverseBlockTransforms(float* spectra, int n, const float* inverseMatrix, int runtimeBlockSize,
                                   float* scratch, float* blocks, InverseTransformsKernel kernel) {
  const int n1 = blockSizeOf<kBlockSize>(runtimeBlockSize);
  if (kernel != nullptr) {
    kernel(kBlock, n1, inverseMatrix, spectra, n, blocks);
    return;
  }
  const int count = n1 * n1;
  for (int s = 0; s < n; ++s) {
    inverseBlockTransform<kBlock, kBlockSize>(spectra + s * count, inverseMatrix, runtimeBlockSize, scratch,
                                              blocks + s * count);
  }
}

}  // namespace quorvel

#pragma once

#include "core/bior8.h"
#include "core/ring_band.h"
#include "core/dct8x8.h"
#include "core/stage_setup.h"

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

}  // namespace quorvel

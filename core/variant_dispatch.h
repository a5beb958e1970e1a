#pragma once

#include "core/processing_variant.h"
#include "core/stage_types.h"

namespace quorvel {

// The template parameters of a variant: block size (0: the run-time size),
// stack transform and block transform.
struct VariantShape {
  int blockSize = 0;
  StackTransform stack = StackTransform::Haar;
  BlockTransform block = BlockTransform::Matrices;
};

constexpr VariantShape variantShape(ProcessingVariant variant) {
  using enum ProcessingVariant;
  constexpr StackTransform kHaar = StackTransform::Haar;
  constexpr StackTransform kMatrices = StackTransform::Matrices;
  switch (variant) {
    case Haar7: return {7, kHaar, BlockTransform::Matrices};
    case Haar8: return {8, kHaar, BlockTransform::Matrices};
    case Haar9: return {9, kHaar, BlockTransform::Matrices};
    case Haar10: return {10, kHaar, BlockTransform::Matrices};
    case Haar11: return {11, kHaar, BlockTransform::Matrices};
    case MatrixGeneric: return {0, kMatrices, BlockTransform::Matrices};
    case Matrix8: return {8, kMatrices, BlockTransform::Matrices};
    case Dct8: return {8, kHaar, BlockTransform::Dct8};
    case BiorTwoLevel8: return {8, kHaar, BlockTransform::BiorTwoLevel};
    case BiorThreeLevel8: return {8, kHaar, BlockTransform::BiorThreeLevel};
    case HaarGeneric: break;
  }
  return {0, kHaar, BlockTransform::Matrices};
}

// Calls run.template operator()<N1, StackTransform, BlockTransform>() for
// `variant`, instantiated only for the variants listed (those a stage
// offers); any other runs HaarGeneric.
template <ProcessingVariant... kVariants, typename Run>
void withVariant(ProcessingVariant variant, Run&& run) {
  constexpr VariantShape kGeneric = variantShape(ProcessingVariant::HaarGeneric);
  const bool ran =
      ((variant == kVariants ? (run.template operator()<variantShape(kVariants).blockSize,
                                                        variantShape(kVariants).stack, variantShape(kVariants).block>(),
                                true)
                             : false) ||
       ...);
  if (!ran) run.template operator()<kGeneric.blockSize, kGeneric.stack, kGeneric.block>();
}

}  // namespace quorvel

#pragma once

#include "core/haar_transform.h"
#include "core/stack_matrix_transform.h"
#include "core/stage_types.h"

namespace quorvel {

// The transform along the stack of a variant: the built-in Haar transform,
// or the caller's matrix for groups of n. `values` may be used as scratch.
template <StackTransform kStack>
inline void stackForward(float* values, int n, const float* forward, float* coefficients) {
  if constexpr (kStack == StackTransform::Haar) {
    haarForward(values, n, coefficients);
  } else {
    stackMatrixForward(values, forward, n, coefficients);
  }
}

// Inverse of n coefficients, value s written to out[s * outStride]; the
// coefficients may be overwritten. `scratch` holds n values on the Haar path.
template <StackTransform kStack>
inline void stackInverse(float* coefficients, int n, const float* inverse, float* scratch, float* out,
                         int outStride) {
  if constexpr (kStack == StackTransform::Haar) {
    haarInverse(coefficients, n, scratch);
    for (int s = 0; s < n; ++s) out[s * outStride] = scratch[s];
  } else {
    (void)scratch;
    stackMatrixInverse(coefficients, inverse, n, out, outStride);
  }
}

}  // namespace quorvel

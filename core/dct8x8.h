#pragma once

#include <array>

namespace quorvel {

// Fast orthonormal 2-D DCT-II of an 8x8 block, in the band's layout: the 64
// values are a column-major 8x8 matrix X (element (a, b) at a + 8b) and the
// result is S = D·X·Dᵀ with S(k, l) at k + 8l, D the orthonormal DCT-II
// matrix. Equal to the two matrix products with D up to rounding.
//
// Input and output must be distinct; the input is not changed. The output
// holds the intermediate between the two passes, so no scratch is needed.
void dct8x8Forward(const float* block, float* spectrum);

// Inverse of dct8x8Forward: X = Dᵀ·S·D, same layout and rules.
void dct8x8Inverse(const float* spectrum, float* block);

// The orthonormal 8-point DCT-II matrix D(k, n) = c_k·cos(π(2n+1)k/16),
// c_0 = √(1/8), c_k = 1/2 otherwise, column-major (D(k, n) at k + 8n).
// Computed in double and rounded once to single.
std::array<float, 64> dctMatrix8();

}  // namespace quorvel

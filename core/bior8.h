#pragma once

#include <array>

namespace quorvel {

// Fast periodic biorthogonal 1.5 wavelet transforms of 8 samples, two or three
// levels (levels = 2 or 3), coefficient order coarse to fine.
//
// Two levels realise W2 (biorTwoLevelMatrix) up to rounding. Three
// levels realise F3, which is W2 followed by an orthonormal Haar step on its
// two coarsest coefficients: rows 2 ... 7 equal those of W3, rows 0 and 1 are
// W3's rows scaled by 1/ν and −1.0275145. The three-level spectra therefore
// differ from the products with W3 in their first two rows and columns.

// Reads input[0], input[stride], ... input[7·stride] and writes the eight
// coefficients to the same strided places of output (stride 1 or 8).
// Input and output are distinct; the input is not changed.
void bior8Forward(const float* input, float* output, int stride, int levels);

// Inverse of bior8Forward, same addressing. With three levels input[0] is
// overwritten by an intermediate value (the second-level approximation a0).
void bior8Inverse(float* input, float* output, int stride, int levels);

// Separable 2-D forms in the band's layout (element (a, b) at a + 8b):
// S = F·X·Fᵀ and X = F⁻¹·S·F⁻ᵀ. scratch holds 64 values between the passes.
void bior8x8Forward(const float* block, float* spectrum, float* scratch, int levels);
void bior8x8Inverse(float* spectrum, float* block, float* scratch, int levels);

// The recognised analysis matrices W2 and W3 (rows normalised to unit
// length), column-major: element (row k, column n) at k + 8n. Computed in
// double from the filters and rounded once to single.
std::array<float, 64> biorTwoLevelMatrix();
std::array<float, 64> biorThreeLevelMatrix();

}  // namespace quorvel

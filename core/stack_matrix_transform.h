#pragma once

namespace quorvel {

// y = F*v for an n x n column-major F; each sum starts with the j = 0
// product and adds the next ones with j increasing, in single precision.
inline void stackMatrixForward(const float* v, const float* forward, int n, float* y) {
  for (int i = 0; i < n; ++i) {
    float sum = forward[i] * v[0];
    for (int j = 1; j < n; ++j) sum = sum + forward[i + j * n] * v[j];
    y[i] = sum;
  }
}

// x = G^T*y: column s of G against y. x[s] goes to out[s * outStride], so
// the result lands straight in the block-major group.
inline void stackMatrixInverse(const float* y, const float* inverse, int n, float* out, int outStride) {
  for (int s = 0; s < n; ++s) {
    const float* column = inverse + s * n;
    float sum = column[0] * y[0];
    for (int i = 1; i < n; ++i) sum = sum + column[i] * y[i];
    out[s * outStride] = sum;
  }
}

}  // namespace quorvel

// The 2-D transforms by the caller's matrices on blocks in vector lanes,
// lane by lane the products of block_coefficients.h. Included by the kernel
// files once per target after hwy/highway.h.

#if defined(QUORVEL_CORE_MATRIX_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORVEL_CORE_MATRIX_LANES_INL_H_
#undef QUORVEL_CORE_MATRIX_LANES_INL_H_
#else
#define QUORVEL_CORE_MATRIX_LANES_INL_H_
#endif

#include <cstddef>

#include "core/lane_blocks-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
// Internal to the kernel file that includes it, as if written there.
namespace {

// S = A*X*A^T as computeBlockSpectrum forms it, T = A*X in `scratch`.
template <int kBlockSize>
void matrixForward2d(const float* in, const float* forwardMatrix, int runtimeBlockSize, float* out, float* scratch) {
  const FloatTag d;
  const std::size_t lanes = hn::Lanes(d);
  const int n1 = kBlockSize > 0 ? kBlockSize : runtimeBlockSize;
  for (int b = 0; b < n1; ++b) {
    const float* x = in + static_cast<std::size_t>(b * n1) * lanes;
    for (int a = 0; a < n1; ++a) {
      FloatVector t = splat(forwardMatrix[a]) * hn::Load(d, x);
      for (int l = 1; l < n1; ++l) t = t + splat(forwardMatrix[a + l * n1]) * hn::Load(d, x + l * lanes);
      hn::Store(t, d, scratch + static_cast<std::size_t>(a + b * n1) * lanes);
    }
  }
  for (int b = 0; b < n1; ++b) {
    for (int a = 0; a < n1; ++a) {
      FloatVector s = hn::Load(d, scratch + a * lanes) * splat(forwardMatrix[b]);
      for (int l = 1; l < n1; ++l) {
        s = s + hn::Load(d, scratch + static_cast<std::size_t>(a + l * n1) * lanes) * splat(forwardMatrix[b + l * n1]);
      }
      hn::Store(s, d, out + static_cast<std::size_t>(a + b * n1) * lanes);
    }
  }
}

// Z = B^T*(Y*B) as inverseBlockSpectrum forms it, T = Y*B in `scratch`.
template <int kBlockSize>
void matrixInverse2d(const float* in, const float* inverseMatrix, int runtimeBlockSize, float* out, float* scratch) {
  const FloatTag d;
  const std::size_t lanes = hn::Lanes(d);
  const int n1 = kBlockSize > 0 ? kBlockSize : runtimeBlockSize;
  for (int b = 0; b < n1; ++b) {
    const float* column = inverseMatrix + b * n1;
    for (int a = 0; a < n1; ++a) {
      FloatVector t = hn::Load(d, in + a * lanes) * splat(column[0]);
      for (int l = 1; l < n1; ++l) t = t + hn::Load(d, in + static_cast<std::size_t>(a + l * n1) * lanes) * splat(column[l]);
      hn::Store(t, d, scratch + static_cast<std::size_t>(a + b * n1) * lanes);
    }
  }
  for (int b = 0; b < n1; ++b) {
    const float* t = scratch + static_cast<std::size_t>(b * n1) * lanes;
    for (int a = 0; a < n1; ++a) {
      const float* column = inverseMatrix + a * n1;
      FloatVector sum = splat(column[0]) * hn::Load(d, t);
      for (int l = 1; l < n1; ++l) sum = sum + splat(column[l]) * hn::Load(d, t + l * lanes);
      hn::Store(sum, d, out + static_cast<std::size_t>(a + b * n1) * lanes);
    }
  }
}

}  // namespace
}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard

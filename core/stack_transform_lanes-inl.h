// Transforms along the stack of a group with vector lanes across coefficient
// positions. A tile holds stack values of Lanes(d) consecutive positions:
// row s (Lanes(d) floats at tile + s * Lanes(d)) is stack index s. Every lane
// goes through exactly the operations, factors and order of the scalar
// haarForward / haarInverse / stackMatrix* code for its position, so a lane
// gives the scalar result bit for bit.
//
// Target code, included once per Highway target by the kernel files.

#if defined(QUORVEL_CORE_STACK_TRANSFORM_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORVEL_CORE_STACK_TRANSFORM_LANES_INL_H_
#undef QUORVEL_CORE_STACK_TRANSFORM_LANES_INL_H_
#else
#define QUORVEL_CORE_STACK_TRANSFORM_LANES_INL_H_
#endif

#include <cstddef>

#include "core/stage_types.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Groups hold at most 64 members.
inline constexpr int kMaxStackRows = 64;

// Floats of a tile of kMaxStackRows rows for the widest vectors of this target.
inline constexpr std::size_t kStackTileFloats = kMaxStackRows * hn::MaxLanes(hn::ScalableTag<float>());

// f_l = 2^(-l/2), the Haar factor of level l (l = 1 the finest).
inline constexpr float kHaarLevelFactor[6] = {1.0f, 0.70710677f, 0.5f, 0.35355338f, 0.25f, 0.17677669f};

constexpr int log2OfStackSize(int n) {
  int levels = 0;
  while ((1 << levels) < n) ++levels;
  return levels;
}

// Row s of the tile = the band values of member s at positions p ...
// (member s's spectrum starts at members[s] * positionCount).
template <class D>
HWY_INLINE void gatherStackRows(D d, const float* HWY_RESTRICT band, const std::ptrdiff_t* members, int n,
                                std::ptrdiff_t positionCount, std::ptrdiff_t p, float* HWY_RESTRICT tile) {
  const std::size_t lanes = hn::Lanes(d);
  for (int s = 0; s < n; ++s) {
    hn::Store(hn::LoadU(d, band + members[s] * positionCount + p), d, tile + s * lanes);
  }
}

// Haar forward of 2 ... 32 values per lane: the pairwise tree of unscaled
// sums, every coefficient multiplied once by the factor of its level.
template <int kN, class D>
HWY_INLINE void haarForwardRowsUpTo32(D d, const float* HWY_RESTRICT x, float* HWY_RESTRICT y) {
  static_assert(kN >= 2 && kN <= 32);
  const std::size_t lanes = hn::Lanes(d);
  HWY_ALIGN float sums[kN / 2 * hn::MaxLanes(D())];
  // Level 1 reads the input; the coarser ones reduce the sums in place.
  {
    const auto f = hn::Set(d, kHaarLevelFactor[1]);
    for (int i = 0; i < kN / 2; ++i) {
      const auto a = hn::Load(d, x + (2 * i) * lanes);
      const auto b = hn::Load(d, x + (2 * i + 1) * lanes);
      hn::Store(hn::Mul(hn::Sub(a, b), f), d, y + (kN / 2 + i) * lanes);
      hn::Store(hn::Add(a, b), d, sums + i * lanes);
    }
  }
  int level = 2;
  for (int width = kN / 4; width >= 1; width /= 2, ++level) {
    const auto f = hn::Set(d, kHaarLevelFactor[level]);
    for (int i = 0; i < width; ++i) {
      const auto a = hn::Load(d, sums + (2 * i) * lanes);
      const auto b = hn::Load(d, sums + (2 * i + 1) * lanes);
      hn::Store(hn::Mul(hn::Sub(a, b), f), d, y + (width + i) * lanes);
      hn::Store(hn::Add(a, b), d, sums + i * lanes);
    }
  }
  constexpr int kLevels = log2OfStackSize(kN);
  hn::Store(hn::Mul(hn::Load(d, sums), hn::Set(d, kHaarLevelFactor[kLevels])), d, y);
}

// haarForward per lane for n = 1 ... 64; x is left unchanged.
template <int kN, class D>
HWY_INLINE void haarForwardRows(D d, const float* HWY_RESTRICT x, float* HWY_RESTRICT y) {
  const std::size_t lanes = hn::Lanes(d);
  if constexpr (kN == 1) {
    hn::Store(hn::Load(d, x), d, y);
  } else if constexpr (kN <= 32) {
    haarForwardRowsUpTo32<kN>(d, x, y);
  } else {
    static_assert(kN == 64);
    // One level scaled by f1, then the 32-point procedure on the scaled
    // pair sums.
    HWY_ALIGN float approximations[32 * hn::MaxLanes(D())];
    const auto f = hn::Set(d, kHaarLevelFactor[1]);
    for (int j = 0; j < 32; ++j) {
      const auto a = hn::Load(d, x + (2 * j) * lanes);
      const auto b = hn::Load(d, x + (2 * j + 1) * lanes);
      hn::Store(hn::Mul(hn::Add(a, b), f), d, approximations + j * lanes);
      hn::Store(hn::Mul(hn::Sub(a, b), f), d, y + (32 + j) * lanes);
    }
    haarForwardRowsUpTo32<32>(d, approximations, y);
  }
}

// haarInverse per lane for n = 1 ... 64; row s of the result goes to
// out + s * outStride. y serves as scratch.
template <int kN, class D>
HWY_INLINE void haarInverseRows(D d, float* HWY_RESTRICT y, float* HWY_RESTRICT out, std::ptrdiff_t outStride) {
  const std::size_t lanes = hn::Lanes(d);
  if constexpr (kN == 1) {
    hn::StoreU(hn::Load(d, y), d, out);
  } else if constexpr (kN == 2) {
    const auto f = hn::Set(d, kHaarLevelFactor[1]);
    const auto a = hn::Load(d, y);
    const auto b = hn::Load(d, y + lanes);
    hn::StoreU(hn::Mul(hn::Add(a, b), f), d, out);
    hn::StoreU(hn::Mul(hn::Sub(a, b), f), d, out + outStride);
  } else if constexpr (kN <= 32) {
    constexpr int kLevels = log2OfStackSize(kN);
    // Each coefficient scaled once by the factor of its level.
    {
      const auto f = hn::Set(d, kHaarLevelFactor[kLevels]);
      hn::Store(hn::Mul(hn::Load(d, y), f), d, y);
      hn::Store(hn::Mul(hn::Load(d, y + lanes), f), d, y + lanes);
    }
    for (int j = 1; j < kLevels; ++j) {
      const auto f = hn::Set(d, kHaarLevelFactor[kLevels - j]);
      for (int s = 1 << j; s < (2 << j); ++s) hn::Store(hn::Mul(hn::Load(d, y + s * lanes), f), d, y + s * lanes);
    }
    // Unscaled synthesis butterflies; c grows from 1 to n / 2 rows in place
    // (descending i reads c[i] before rows 2i and 2i + 1 are written), the
    // last level goes straight to the output.
    HWY_ALIGN float c[kN / 2 * hn::MaxLanes(D())];
    hn::Store(hn::Load(d, y), d, c);
    for (int m = 1; m < kN / 2; m *= 2) {
      for (int i = m - 1; i >= 0; --i) {
        const auto ci = hn::Load(d, c + i * lanes);
        const auto yi = hn::Load(d, y + (m + i) * lanes);
        hn::Store(hn::Sub(ci, yi), d, c + (2 * i + 1) * lanes);
        hn::Store(hn::Add(ci, yi), d, c + (2 * i) * lanes);
      }
    }
    constexpr int kHalf = kN / 2;
    for (int i = 0; i < kHalf; ++i) {
      const auto ci = hn::Load(d, c + i * lanes);
      const auto yi = hn::Load(d, y + (kHalf + i) * lanes);
      hn::StoreU(hn::Add(ci, yi), d, out + (2 * i) * outStride);
      hn::StoreU(hn::Sub(ci, yi), d, out + (2 * i + 1) * outStride);
    }
  } else {
    static_assert(kN == 64);
    // Level by level, scaled by f1 at every level; rows 0 ... 2B - 1 of y
    // are the working vector, w is built beside it.
    HWY_ALIGN float w[32 * hn::MaxLanes(D())];
    const auto f = hn::Set(d, kHaarLevelFactor[1]);
    for (int b = 1; b <= 32; b *= 2) {
      float* target = b == 32 ? nullptr : w;
      for (int i = 0; i < b; ++i) {
        const auto xi = hn::Load(d, y + i * lanes);
        const auto xb = hn::Load(d, y + (b + i) * lanes);
        const auto even = hn::Mul(hn::Add(xi, xb), f);
        const auto odd = hn::Mul(hn::Sub(xi, xb), f);
        if (target != nullptr) {
          hn::Store(even, d, target + (2 * i) * lanes);
          hn::Store(odd, d, target + (2 * i + 1) * lanes);
        } else {
          hn::StoreU(even, d, out + (2 * i) * outStride);
          hn::StoreU(odd, d, out + (2 * i + 1) * outStride);
        }
      }
      if (target != nullptr) {
        for (int i = 0; i < 2 * b; ++i) hn::Store(hn::Load(d, w + i * lanes), d, y + i * lanes);
      }
    }
  }
}

// y = F * x per lane for the n x n column-major F: the j = 0 product first,
// then the next ones added with j increasing.
template <class D>
HWY_INLINE void matrixForwardRows(D d, const float* HWY_RESTRICT x, const float* HWY_RESTRICT forward, int n,
                                  float* HWY_RESTRICT y) {
  const std::size_t lanes = hn::Lanes(d);
  for (int i = 0; i < n; ++i) {
    auto sum = hn::Mul(hn::Set(d, forward[i]), hn::Load(d, x));
    for (int j = 1; j < n; ++j) {
      sum = hn::Add(sum, hn::Mul(hn::Set(d, forward[i + j * n]), hn::Load(d, x + j * lanes)));
    }
    hn::Store(sum, d, y + i * lanes);
  }
}

// x = G^T * y per lane: column s of G against y, the i = 0 product first.
// Row s of the result goes to out + s * outStride.
template <class D>
HWY_INLINE void matrixInverseRows(D d, const float* HWY_RESTRICT y, const float* HWY_RESTRICT inverse, int n,
                                  float* HWY_RESTRICT out, std::ptrdiff_t outStride) {
  const std::size_t lanes = hn::Lanes(d);
  for (int s = 0; s < n; ++s) {
    const float* column = inverse + s * n;
    auto sum = hn::Mul(hn::Set(d, column[0]), hn::Load(d, y));
    for (int i = 1; i < n; ++i) sum = hn::Add(sum, hn::Mul(hn::Set(d, column[i]), hn::Load(d, y + i * lanes)));
    hn::StoreU(sum, d, out + s * outStride);
  }
}

// The stack transform of a variant on a tile. kN is the group size on the
// Haar path; the matrix path takes n at run time.
template <StackTransform kStack, int kN, class D>
HWY_INLINE void stackForwardRows(D d, const float* HWY_RESTRICT x, int n, const float* forward,
                                 float* HWY_RESTRICT y) {
  if constexpr (kStack == StackTransform::Haar) {
    haarForwardRows<kN>(d, x, y);
  } else {
    matrixForwardRows(d, x, forward, n, y);
  }
}

template <StackTransform kStack, int kN, class D>
HWY_INLINE void stackInverseRows(D d, float* HWY_RESTRICT y, int n, const float* inverse, float* HWY_RESTRICT out,
                                 std::ptrdiff_t outStride) {
  if constexpr (kStack == StackTransform::Haar) {
    haarInverseRows<kN>(d, y, out, outStride);
  } else {
    matrixInverseRows(d, y, inverse, n, out, outStride);
  }
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard

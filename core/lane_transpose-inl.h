// Square tiles of floats transposed in registers, for the vector kernels:
// included by each kernel file once per target after hwy/highway.h.

#if defined(QUORVEL_CORE_LANE_TRANSPOSE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORVEL_CORE_LANE_TRANSPOSE_INL_H_
#undef QUORVEL_CORE_LANE_TRANSPOSE_INL_H_
#else
#define QUORVEL_CORE_LANE_TRANSPOSE_INL_H_
#endif

#include <cstddef>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {

// The width of the tiles transposeTile handles: one vector's lanes when that
// is 4 or 8, else 0 (the caller then copies value by value).
template <class D>
constexpr std::size_t transposeTileSize(D d) {
  namespace hn = hwy::HWY_NAMESPACE;
  return (hn::MaxLanes(d) == 4 || hn::MaxLanes(d) == 8) ? hn::MaxLanes(d) : 0;
}

#if HWY_TARGET != HWY_SCALAR
// v[i] lane j becomes v[j] lane i, for vectors of eight lanes.
template <class D, class V>
HWY_INLINE void transposeEightVectors(D d, V (&v)[8]) {
  namespace hn = hwy::HWY_NAMESPACE;
  static_assert(hn::MaxLanes(D()) == 8);
  // Interleaves work within 128-bit blocks: 4x4 transposes in both halves
  // of each row, then the halves exchanged.
  const hn::Repartition<double, D> d64;
  // Written out: arrays of vectors in loops end up in memory.
  const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, v[0], v[1]));
  const auto t1 = hn::BitCast(d64, hn::InterleaveUpper(d, v[0], v[1]));
  const auto t2 = hn::BitCast(d64, hn::InterleaveLower(d, v[2], v[3]));
  const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, v[2], v[3]));
  const auto t4 = hn::BitCast(d64, hn::InterleaveLower(d, v[4], v[5]));
  const auto t5 = hn::BitCast(d64, hn::InterleaveUpper(d, v[4], v[5]));
  const auto t6 = hn::BitCast(d64, hn::InterleaveLower(d, v[6], v[7]));
  const auto t7 = hn::BitCast(d64, hn::InterleaveUpper(d, v[6], v[7]));
  // u: rows 0-3, w: rows 4-7; vector k holds columns k and k + 4.
  const auto u0 = hn::BitCast(d, hn::InterleaveLower(d64, t0, t2));
  const auto u1 = hn::BitCast(d, hn::InterleaveUpper(d64, t0, t2));
  const auto u2 = hn::BitCast(d, hn::InterleaveLower(d64, t1, t3));
  const auto u3 = hn::BitCast(d, hn::InterleaveUpper(d64, t1, t3));
  const auto w0 = hn::BitCast(d, hn::InterleaveLower(d64, t4, t6));
  const auto w1 = hn::BitCast(d, hn::InterleaveUpper(d64, t4, t6));
  const auto w2 = hn::BitCast(d, hn::InterleaveLower(d64, t5, t7));
  const auto w3 = hn::BitCast(d, hn::InterleaveUpper(d64, t5, t7));
  v[0] = hn::ConcatLowerLower(d, w0, u0);
  v[1] = hn::ConcatLowerLower(d, w1, u1);
  v[2] = hn::ConcatLowerLower(d, w2, u2);
  v[3] = hn::ConcatLowerLower(d, w3, u3);
  v[4] = hn::ConcatUpperUpper(d, w0, u0);
  v[5] = hn::ConcatUpperUpper(d, w1, u1);
  v[6] = hn::ConcatUpperUpper(d, w2, u2);
  v[7] = hn::ConcatUpperUpper(d, w3, u3);
}
#endif

// out[j*outStride + i] = in[i*inStride + j] for i, j below the tile size.
template <class D>
HWY_INLINE void transposeTile(D d, const float* in, std::size_t inStride, float* out, std::size_t outStride) {
  namespace hn = hwy::HWY_NAMESPACE;
#if HWY_TARGET == HWY_SCALAR
  if constexpr (false) {
#else
  if constexpr (transposeTileSize(D()) == 4) {
    const hn::Repartition<double, D> d64;
    const auto r0 = hn::LoadU(d, in);
    const auto r1 = hn::LoadU(d, in + inStride);
    const auto r2 = hn::LoadU(d, in + 2 * inStride);
    const auto r3 = hn::LoadU(d, in + 3 * inStride);
    const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, r0, r1));
    const auto t1 = hn::BitCast(d64, hn::InterleaveUpper(d, r0, r1));
    const auto t2 = hn::BitCast(d64, hn::InterleaveLower(d, r2, r3));
    const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, r2, r3));
    hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, t0, t2)), d, out);
    hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, t0, t2)), d, out + outStride);
    hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, t1, t3)), d, out + 2 * outStride);
    hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, t1, t3)), d, out + 3 * outStride);
  } else if constexpr (transposeTileSize(D()) == 8) {
    // Written out: arrays of vectors in loops end up in memory.
    decltype(hn::Zero(d)) v[8] = {hn::LoadU(d, in),
                                  hn::LoadU(d, in + inStride),
                                  hn::LoadU(d, in + 2 * inStride),
                                  hn::LoadU(d, in + 3 * inStride),
                                  hn::LoadU(d, in + 4 * inStride),
                                  hn::LoadU(d, in + 5 * inStride),
                                  hn::LoadU(d, in + 6 * inStride),
                                  hn::LoadU(d, in + 7 * inStride)};
    transposeEightVectors(d, v);
    hn::StoreU(v[0], d, out);
    hn::StoreU(v[1], d, out + outStride);
    hn::StoreU(v[2], d, out + 2 * outStride);
    hn::StoreU(v[3], d, out + 3 * outStride);
    hn::StoreU(v[4], d, out + 4 * outStride);
    hn::StoreU(v[5], d, out + 5 * outStride);
    hn::StoreU(v[6], d, out + 6 * outStride);
    hn::StoreU(v[7], d, out + 7 * outStride);
#endif
  } else {
    const std::size_t size = hn::Lanes(d);
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = 0; j < size; ++j) out[j * outStride + i] = in[i * inStride + j];
    }
  }
}

// Tiles for data laid out in vectors of D: at most eight lanes, so that a
// sixteen-lane target transposes 8x8 tiles in registers too.
template <class D>
using TransposeTileTag =
    hwy::HWY_NAMESPACE::CappedTag<float, (hwy::HWY_NAMESPACE::MaxLanes(D()) < 8 ? hwy::HWY_NAMESPACE::MaxLanes(D()) : 8)>;

// out[j * outStride + i] = in[i * inStride + j] for i < rows, j < cols, in
// tiles of TransposeTileTag<D> where both are whole multiples of it, else
// value by value.
template <class D>
HWY_INLINE void transposeRegion(D, const float* in, std::size_t inStride, std::size_t rows, std::size_t cols,
                                float* out, std::size_t outStride) {
  using TileTag = TransposeTileTag<D>;
  constexpr std::size_t kTile = transposeTileSize(TileTag());
  if constexpr (kTile != 0) {
    if (rows % kTile == 0 && cols % kTile == 0) {
      for (std::size_t i = 0; i < rows; i += kTile) {
        for (std::size_t j = 0; j < cols; j += kTile) {
          transposeTile(TileTag(), in + i * inStride + j, inStride, out + j * outStride + i, outStride);
        }
      }
      return;
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) out[j * outStride + i] = in[i * inStride + j];
  }
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard per target

#include "core/block_transform_kernels.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "core/chosen_target.h"
#include "core/stage_setup.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/block_transform_kernels.cpp"
#include "hwy/foreach_target.h"
#include "hwy/highway.h"
#include "core/lane_transpose-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using FloatTag = hn::ScalableTag<float>;
using FloatVector = hn::Vec<FloatTag>;

constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);
constexpr int kMaxSize = kMaxVectorTransformBlockSize;
// One block's values, lane-interleaved: value q of lane l at q*L + l.
constexpr std::size_t kLaneBlockFloats = static_cast<std::size_t>(kMaxSize) * kMaxSize * kMaxLanes;

// The constants of dct8x8.cpp and bior8.cpp, the same single values.
constexpr float kDctC4 = 0.70710677f;
constexpr float kDctC1 = 0.98078525f;
constexpr float kDctS1 = 0.19509032f;
constexpr float kDctC3 = 0.8314696f;
constexpr float kDctS3 = 0.55557024f;
constexpr float kDctC8 = 0.9238795f;
constexpr float kDctS8 = 0.38268343f;
constexpr float kDctQuarter = 0.25f;
constexpr float kDctQuarterC4 = 0.17677669f;

constexpr float kBiorCA = 0.48585334f;
constexpr float kBiorCB = 0.08350605f;
constexpr float kBiorC1 = 0.70710677f;
constexpr float kBiorCC = 0.7276957f;
constexpr float kBiorCD = 0.121533975f;

// Lane-interleaved values (value q of lane l at q*L + l) to the first `valid`
// of L blocks of `count` values each (block l at blocks + l*count).
HWY_INLINE void storeLaneBlocks(const float* lanesFirst, int count, int valid, float* blocks) {
  const FloatTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  constexpr int kTile = static_cast<int>(transposeTileSize(FloatTag()));
  if (kTile != 0 && valid == lanes && count % std::max(kTile, 1) == 0) {
    for (int q = 0; q < count; q += kTile) transposeTile(d, lanesFirst + q * lanes, lanes, blocks + q, count);
    return;
  }
  for (int l = 0; l < valid; ++l) {
    for (int q = 0; q < count; ++q) blocks[static_cast<std::ptrdiff_t>(l) * count + q] = lanesFirst[q * lanes + l];
  }
}

// The inverse of storeLaneBlocks; lanes past `valid` become zero.
HWY_INLINE void loadLaneBlocks(const float* blocks, int count, int valid, float* lanesFirst) {
  const FloatTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  constexpr int kTile = static_cast<int>(transposeTileSize(FloatTag()));
  if (kTile != 0 && valid == lanes && count % std::max(kTile, 1) == 0) {
    for (int q = 0; q < count; q += kTile) transposeTile(d, blocks + q, count, lanesFirst + q * lanes, lanes);
    return;
  }
  if (valid < lanes) std::fill(lanesFirst, lanesFirst + static_cast<std::size_t>(count) * lanes, 0.0f);
  for (int l = 0; l < valid; ++l) {
    for (int q = 0; q < count; ++q) lanesFirst[q * lanes + l] = blocks[static_cast<std::ptrdiff_t>(l) * count + q];
  }
}

HWY_INLINE FloatVector splat(float value) { return hn::Set(FloatTag(), value); }

// Eight vectors x[0], x[stride], ... x[7*stride] of the lane-interleaved data.
HWY_INLINE void loadEight(const float* x, std::size_t stride, FloatVector (&v)[8]) {
  const FloatTag d;
  for (int i = 0; i < 8; ++i) v[i] = hn::Load(d, x + i * stride);
}

// The forward eight-point DCT butterfly of dct8x8.cpp, lane by lane.
HWY_INLINE void dctForwardKernel(const float* x, std::size_t stride, FloatVector (&k)[8]) {
  FloatVector v[8];
  loadEight(x, stride, v);
  const FloatVector s07 = v[0] + v[7];
  const FloatVector d07 = v[0] - v[7];
  const FloatVector s16 = v[1] + v[6];
  const FloatVector d16 = v[1] - v[6];
  const FloatVector s25 = v[2] + v[5];
  const FloatVector d25 = v[2] - v[5];
  const FloatVector s34 = v[3] + v[4];
  const FloatVector d34 = v[3] - v[4];

  const FloatVector a = s07 + s34;
  const FloatVector b = s16 + s25;
  const FloatVector e0 = s07 - s34;
  const FloatVector e1 = s16 - s25;
  k[0] = a + b;
  k[4] = a - b;
  k[2] = e0 * splat(kDctC8) + e1 * splat(kDctS8);
  k[6] = e0 * splat(kDctS8) - e1 * splat(kDctC8);

  const FloatVector p = (d16 + d25) * splat(kDctC4);
  const FloatVector m = (d16 - d25) * splat(kDctC4);
  const FloatVector q0 = d07 + p;
  const FloatVector q3 = d07 - p;
  const FloatVector q1 = d34 + m;
  const FloatVector q2 = d34 - m;
  k[1] = q0 * splat(kDctC1) + q1 * splat(kDctS1);
  k[7] = q0 * splat(kDctS1) - q1 * splat(kDctC1);
  k[3] = q3 * splat(kDctC3) - q2 * splat(kDctS3);
  k[5] = q3 * splat(kDctS3) + q2 * splat(kDctC3);
}

// The inverse eight-point DCT butterfly of dct8x8.cpp, lane by lane.
HWY_INLINE void dctInverseKernel(const float* y, std::size_t stride, FloatVector (&w)[8]) {
  FloatVector v[8];
  loadEight(y, stride, v);
  const FloatVector o0 = v[1] * splat(kDctS1) - v[7] * splat(kDctC1);
  const FloatVector o1 = v[5] * splat(kDctC3) - v[3] * splat(kDctS3);
  const FloatVector o2 = v[3] * splat(kDctC3) + v[5] * splat(kDctS3);
  const FloatVector o3 = v[7] * splat(kDctS1) + v[1] * splat(kDctC1);

  const FloatVector z0 = (v[0] + v[4]) * splat(kDctC4);
  const FloatVector z1 = (v[0] - v[4]) * splat(kDctC4);
  const FloatVector e0 = v[6] * splat(kDctS8) + v[2] * splat(kDctC8);
  const FloatVector e1 = v[2] * splat(kDctS8) - v[6] * splat(kDctC8);

  const FloatVector bigP = o1 + o0;
  const FloatVector bigQ = o0 - o1;
  const FloatVector bigR = o3 - o2;
  const FloatVector bigT = o3 + o2;
  const FloatVector u = (bigR + bigQ) * splat(kDctC4);
  const FloatVector vv = (bigR - bigQ) * splat(kDctC4);

  const FloatVector g = z1 + e1;
  const FloatVector h = z1 - e1;
  const FloatVector i = z0 + e0;
  const FloatVector j = z0 - e0;

  w[0] = i + bigT;
  w[1] = u + g;
  w[2] = vv + h;
  w[3] = j + bigP;
  w[4] = j - bigP;
  w[5] = h - vv;
  w[6] = g - u;
  w[7] = i - bigT;
}

// The forward biorthogonal eight-point step of bior8.cpp, lane by lane.
HWY_INLINE void biorForwardKernel(const float* x, std::size_t stride, int levels, FloatVector (&o)[8]) {
  FloatVector v[8];
  loadEight(x, stride, v);
  const FloatVector p0 = (((v[2] + v[7]) - v[6]) - v[3]) * splat(kBiorCB) + (v[0] + v[1]) * splat(kBiorCA);
  const FloatVector p1 = (((v[4] + v[1]) - v[0]) - v[5]) * splat(kBiorCB) + (v[2] + v[3]) * splat(kBiorCA);
  const FloatVector p2 = (((v[6] + v[3]) - v[2]) - v[7]) * splat(kBiorCB) + (v[4] + v[5]) * splat(kBiorCA);
  const FloatVector p3 = (((v[0] + v[5]) - v[4]) - v[1]) * splat(kBiorCB) + (v[6] + v[7]) * splat(kBiorCA);
  o[4] = (v[0] - v[1]) * splat(kBiorC1);
  o[5] = (v[2] - v[3]) * splat(kBiorC1);
  o[6] = (v[4] - v[5]) * splat(kBiorC1);
  o[7] = (v[6] - v[7]) * splat(kBiorC1);
  o[2] = p0 - p1;
  o[3] = p2 - p3;
  if (levels == 3) {
    const FloatVector a = (p0 + p1) * splat(kBiorC1);
    const FloatVector b = (p2 + p3) * splat(kBiorC1);
    o[0] = a + b;
    o[1] = b - a;
  } else {
    o[0] = p0 + p1;
    o[1] = p2 + p3;
  }
}

// The inverse biorthogonal eight-point step of bior8.cpp, lane by lane.
HWY_INLINE void biorInverseKernel(const float* y, std::size_t stride, int levels, FloatVector (&o)[8]) {
  FloatVector v[8];
  loadEight(y, stride, v);
  FloatVector a0 = v[0];
  FloatVector a1 = v[1];
  if (levels == 3) {
    a1 = (v[0] + v[1]) * splat(kBiorC1);
    a0 = (v[0] - v[1]) * splat(kBiorC1);
  }
  const FloatVector s02 = (a0 + v[2]) * splat(kBiorCC);
  const FloatVector d02 = (a0 - v[2]) * splat(kBiorCC);
  const FloatVector s13 = (a1 + v[3]) * splat(kBiorCC);
  const FloatVector d13 = (a1 - v[3]) * splat(kBiorCC);
  const FloatVector e0 = (v[4] - v[6]) * splat(kBiorCD);
  const FloatVector e1 = (v[7] - v[5]) * splat(kBiorCD);
  o[0] = (s02 + v[4]) * splat(kBiorC1) + e1;
  o[1] = (s02 - v[4]) * splat(kBiorC1) + e1;
  o[2] = (d02 + v[5]) * splat(kBiorC1) + e0;
  o[3] = (d02 - v[5]) * splat(kBiorC1) + e0;
  o[4] = (s13 + v[6]) * splat(kBiorC1) - e1;
  o[5] = (s13 - v[6]) * splat(kBiorC1) - e1;
  o[6] = (d13 + v[7]) * splat(kBiorC1) - e0;
  o[7] = (d13 - v[7]) * splat(kBiorC1) - e0;
}

HWY_INLINE void storeEight(const FloatVector (&v)[8], float* out, std::size_t stride) {
  const FloatTag d;
  for (int i = 0; i < 8; ++i) hn::Store(v[i], d, out + i * stride);
}

// The 2-D transforms on lane-interleaved blocks (value q of lane l at
// q*L + l), each in the pass order and with the scaling of its scalar form.
// `in` and `out` are distinct; `scratch` holds one lane block.

void dctForward2d(const float* in, float* out) {
  const std::size_t lanes = hn::Lanes(FloatTag());
  FloatVector k[8];
  for (int b = 0; b < 8; ++b) {
    dctForwardKernel(in + 8 * b * lanes, lanes, k);
    k[0] = k[0] * splat(kDctC4);
    k[4] = k[4] * splat(kDctC4);
    storeEight(k, out + 8 * b * lanes, lanes);
  }
  for (int a = 0; a < 8; ++a) {
    dctForwardKernel(out + a * lanes, 8 * lanes, k);
    k[0] = k[0] * splat(kDctQuarterC4);
    k[4] = k[4] * splat(kDctQuarterC4);
    for (int i : {1, 2, 3, 5, 6, 7}) k[i] = k[i] * splat(kDctQuarter);
    storeEight(k, out + a * lanes, 8 * lanes);
  }
}

void dctInverse2d(const float* in, float* out) {
  const std::size_t lanes = hn::Lanes(FloatTag());
  FloatVector w[8];
  for (int b = 0; b < 8; ++b) {
    dctInverseKernel(in + 8 * b * lanes, lanes, w);
    storeEight(w, out + 8 * b * lanes, lanes);
  }
  for (int a = 0; a < 8; ++a) {
    dctInverseKernel(out + a * lanes, 8 * lanes, w);
    for (FloatVector& value : w) value = value * splat(kDctQuarter);
    storeEight(w, out + a * lanes, 8 * lanes);
  }
}

void biorForward2d(const float* in, float* out, float* scratch, int levels) {
  const std::size_t lanes = hn::Lanes(FloatTag());
  FloatVector o[8];
  for (int b = 0; b < 8; ++b) {
    biorForwardKernel(in + 8 * b * lanes, lanes, levels, o);
    storeEight(o, scratch + 8 * b * lanes, lanes);
  }
  for (int a = 0; a < 8; ++a) {
    biorForwardKernel(scratch + a * lanes, 8 * lanes, levels, o);
    storeEight(o, out + a * lanes, 8 * lanes);
  }
}

void biorInverse2d(const float* in, float* out, float* scratch, int levels) {
  const std::size_t lanes = hn::Lanes(FloatTag());
  FloatVector o[8];
  for (int a = 0; a < 8; ++a) {
    biorInverseKernel(in + a * lanes, 8 * lanes, levels, o);
    storeEight(o, scratch + a * lanes, 8 * lanes);
  }
  for (int b = 0; b < 8; ++b) {
    biorInverseKernel(scratch + 8 * b * lanes, lanes, levels, o);
    storeEight(o, out + 8 * b * lanes, lanes);
  }
}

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

template <BlockTransform kBlock, int kBlockSize>
HWY_INLINE void forward2d(const float* in, const float* forwardMatrix, int runtimeBlockSize, float* out,
                          float* scratch) {
  if constexpr (kBlock == BlockTransform::Matrices) {
    matrixForward2d<kBlockSize>(in, forwardMatrix, runtimeBlockSize, out, scratch);
  } else if constexpr (kBlock == BlockTransform::Dct8) {
    dctForward2d(in, out);
  } else if constexpr (kBlock == BlockTransform::BiorTwoLevel) {
    biorForward2d(in, out, scratch, 2);
  } else {
    biorForward2d(in, out, scratch, 3);
  }
}

template <BlockTransform kBlock, int kBlockSize>
HWY_INLINE void inverse2d(const float* in, const float* inverseMatrix, int runtimeBlockSize, float* out,
                          float* scratch) {
  if constexpr (kBlock == BlockTransform::Matrices) {
    matrixInverse2d<kBlockSize>(in, inverseMatrix, runtimeBlockSize, out, scratch);
  } else if constexpr (kBlock == BlockTransform::Dct8) {
    dctInverse2d(in, out);
  } else if constexpr (kBlock == BlockTransform::BiorTwoLevel) {
    biorInverse2d(in, out, scratch, 2);
  } else {
    biorInverse2d(in, out, scratch, 3);
  }
}

// Block row r, L blocks at a time: the N1 x (L + N1 - 1) window of pixels the
// L blocks cover (zero past the last column), so that value (u, v) of blocks
// c ... c + L - 1 is one load at window column v. The window slides: the
// next batch reads only its L new columns.
template <BlockTransform kBlock, int kBlockSize, typename Sample>
void transformBlockRowTyped(const float* forwardMatrix, const Sample* plane, std::ptrdiff_t rows, int r,
                            int blockCols, int runtimeBlockSize, float* means, float* spectra, float* columns,
                            std::ptrdiff_t columnStride) {
  const FloatTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const int n1 = kBlockSize > 0 ? kBlockSize : runtimeBlockSize;
  const int count = n1 * n1;
  const int cols = blockCols + n1 - 1;
  const int width = lanes + n1 - 1;
  HWY_ALIGN float in[kLaneBlockFloats];
  HWY_ALIGN float out[kLaneBlockFloats];
  HWY_ALIGN float scratch[kLaneBlockFloats];
  Sample window[kMaxSize * (kMaxLanes + kMaxSize - 1)];
  float windowValues[kMaxSize * (kMaxLanes + kMaxSize - 1)];
  HWY_ALIGN float meanLanes[kMaxLanes];

  for (int c = 0; c < blockCols; c += lanes) {
    const int valid = std::min(lanes, blockCols - c);
    int firstNew = 0;
    if (c > 0) {
      firstNew = n1 - 1;
      for (int u = 0; u < n1; ++u) {
        std::copy(window + u * width + lanes, window + (u + 1) * width, window + u * width);
        std::copy(windowValues + u * width + lanes, windowValues + (u + 1) * width, windowValues + u * width);
      }
    }
    for (int column = firstNew; column < width; ++column) {
      if (c + column < cols) {
        const Sample* pixel = plane + r + rows * (c + column);
        for (int u = 0; u < n1; ++u) {
          window[u * width + column] = pixel[u];
          windowValues[u * width + column] = static_cast<float>(pixel[u]);
        }
      } else {
        for (int u = 0; u < n1; ++u) {
          window[u * width + column] = Sample(0);
          windowValues[u * width + column] = 0.0f;
        }
      }
    }

    FloatVector mean = hn::Zero(d);
    if constexpr (std::is_same_v<Sample, double>) {
      if (means != nullptr) {
        // The sum in double over rows, then columns; then single sum over
        // single N1^2.
        // The double vectors of all lanes advance side by side, so that
        // their additions overlap.
        const hn::ScalableTag<double> dd;
        const hn::Rebind<float, decltype(dd)> halfFloats;
        const int doubleLanes = static_cast<int>(hn::Lanes(dd));
        constexpr std::size_t kParts = hn::MaxLanes(FloatTag()) / hn::MaxLanes(hn::ScalableTag<double>());
        decltype(hn::Zero(dd)) sums[kParts];
        for (std::size_t part = 0; part < kParts; ++part) sums[part] = hn::Zero(dd);
        for (int u = 0; u < n1; ++u) {
          for (int v = 0; v < n1; ++v) {
            for (std::size_t part = 0; part < kParts; ++part) {
              sums[part] = sums[part] + hn::LoadU(dd, window + u * width + v + part * doubleLanes);
            }
          }
        }
        for (std::size_t part = 0; part < kParts; ++part) {
          hn::StoreU(hn::DemoteTo(halfFloats, sums[part]), halfFloats, meanLanes + part * doubleLanes);
        }
        mean = hn::Load(d, meanLanes) / splat(static_cast<float>(count));
        hn::Store(mean, d, meanLanes);
        for (int l = 0; l < valid; ++l) means[c + l] = meanLanes[l];
      }
    }
    for (int u = 0; u < n1; ++u) {
      for (int v = 0; v < n1; ++v) {
        FloatVector value = hn::LoadU(d, windowValues + u * width + v);
        if (means != nullptr) value = value - mean;
        hn::Store(value, d, in + static_cast<std::size_t>(u * n1 + v) * lanes);
      }
    }

    forward2d<kBlock, kBlockSize>(in, forwardMatrix, n1, out, scratch);

    storeLaneBlocks(out, count, valid, spectra + static_cast<std::ptrdiff_t>(c) * count);
    // A partial batch writes its lanes one by one: no target may touch
    // memory past them.
    if (columns != nullptr && valid == lanes) {
      for (int q = 0; q < count; ++q) hn::StoreU(hn::Load(d, out + q * lanes), d, columns + q * columnStride + c);
    } else if (columns != nullptr) {
      for (int q = 0; q < count; ++q) {
        for (int l = 0; l < valid; ++l) columns[q * columnStride + c + l] = out[q * lanes + l];
      }
    }
  }
}

// Calls run.template operator()<kBlock, kBlockSize>() for a transform and
// block size: the fast transforms are 8x8, the matrices 8x8 or any size (0).
template <typename Run>
HWY_INLINE void withTransform(BlockTransform transform, int blockSize, Run&& run) {
  switch (transform) {
    case BlockTransform::Dct8: return run.template operator()<BlockTransform::Dct8, 8>();
    case BlockTransform::BiorTwoLevel: return run.template operator()<BlockTransform::BiorTwoLevel, 8>();
    case BlockTransform::BiorThreeLevel: return run.template operator()<BlockTransform::BiorThreeLevel, 8>();
    case BlockTransform::Matrices:
      if (blockSize == 8) return run.template operator()<BlockTransform::Matrices, 8>();
      return run.template operator()<BlockTransform::Matrices, 0>();
  }
}

template <typename Sample>
void transformBlockRowAnyVariant(BlockTransform transform, int blockSize, const float* forwardMatrix,
                                 const Sample* plane, std::ptrdiff_t rows, int r, int blockCols, float* means,
                                 float* spectra, float* columns, std::ptrdiff_t columnStride) {
  withTransform(transform, blockSize, [&]<BlockTransform kBlock, int kBlockSize>() {
    transformBlockRowTyped<kBlock, kBlockSize>(forwardMatrix, plane, rows, r, blockCols, blockSize, means, spectra,
                                               columns, columnStride);
  });
}

// Blocks s ... s + L - 1 at a time, lanes past n left zero.
template <BlockTransform kBlock, int kBlockSize>
void inverseTransformBlocksTyped(const float* inverseMatrix, int runtimeBlockSize, const float* spectra, int n,
                                 float* blocks) {
  const FloatTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const int n1 = kBlockSize > 0 ? kBlockSize : runtimeBlockSize;
  const int count = n1 * n1;
  HWY_ALIGN float in[kLaneBlockFloats];
  HWY_ALIGN float out[kLaneBlockFloats];
  HWY_ALIGN float scratch[kLaneBlockFloats];
  for (int s = 0; s < n; s += lanes) {
    const int valid = std::min(lanes, n - s);
    loadLaneBlocks(spectra + static_cast<std::ptrdiff_t>(s) * count, count, valid, in);
    inverse2d<kBlock, kBlockSize>(in, inverseMatrix, n1, out, scratch);
    storeLaneBlocks(out, count, valid, blocks + static_cast<std::ptrdiff_t>(s) * count);
  }
}

}  // namespace

void TransformBlockRowDouble(BlockTransform transform, int blockSize, const float* forwardMatrix,
                             const double* plane, std::ptrdiff_t rows, int r, int blockCols, float* means,
                             float* spectra, float* columns, std::ptrdiff_t columnStride) {
  transformBlockRowAnyVariant(transform, blockSize, forwardMatrix, plane, rows, r, blockCols, means, spectra, columns,
                              columnStride);
}

void TransformBlockRowFloat(BlockTransform transform, int blockSize, const float* forwardMatrix, const float* plane,
                            std::ptrdiff_t rows, int r, int blockCols, float* spectra, float* columns,
                            std::ptrdiff_t columnStride) {
  transformBlockRowAnyVariant(transform, blockSize, forwardMatrix, plane, rows, r, blockCols, nullptr, spectra,
                              columns, columnStride);
}

void InverseTransformBlocks(BlockTransform transform, int blockSize, const float* inverseMatrix, const float* spectra,
                            int n, float* blocks) {
  withTransform(transform, blockSize, [&]<BlockTransform kBlock, int kBlockSize>() {
    inverseTransformBlocksTyped<kBlock, kBlockSize>(inverseMatrix, blockSize, spectra, n, blocks);
  });
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorvel {

HWY_EXPORT(TransformBlockRowDouble);
HWY_EXPORT(TransformBlockRowFloat);
HWY_EXPORT(InverseTransformBlocks);

void transformBlockRow(BlockTransform transform, int blockSize, const float* forwardMatrix, const double* plane,
                       std::ptrdiff_t rows, int r, int blockCols, float* means, float* spectra, float* columns,
                       std::ptrdiff_t columnStride) {
  HWY_DYNAMIC_DISPATCH(TransformBlockRowDouble)(transform, blockSize, forwardMatrix, plane, rows, r, blockCols, means,
                                                spectra, columns, columnStride);
}

void transformBlockRow(BlockTransform transform, int blockSize, const float* forwardMatrix, const float* plane,
                       std::ptrdiff_t rows, int r, int blockCols, float* spectra, float* columns,
                       std::ptrdiff_t columnStride) {
  HWY_DYNAMIC_DISPATCH(TransformBlockRowFloat)(transform, blockSize, forwardMatrix, plane, rows, r, blockCols, spectra,
                                               columns, columnStride);
}

void inverseTransformBlocks(BlockTransform transform, int blockSize, const float* inverseMatrix,
                            const float* spectra, int n, float* blocks) {
  HWY_DYNAMIC_DISPATCH(InverseTransformBlocks)(transform, blockSize, inverseMatrix, spectra, n, blocks);
}

NoisyRowTransformKernel chosenNoisyRowTransform() { return chosenTarget(HWY_DISPATCH_TABLE(TransformBlockRowDouble)); }
PilotRowTransformKernel chosenPilotRowTransform() { return chosenTarget(HWY_DISPATCH_TABLE(TransformBlockRowFloat)); }
InverseTransformsKernel chosenInverseTransforms() { return chosenTarget(HWY_DISPATCH_TABLE(InverseTransformBlocks)); }

}  // namespace quorvel
#endif

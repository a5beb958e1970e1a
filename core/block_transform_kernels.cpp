#include "core/block_transform_kernels.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/cache_line.h"
#include "core/candidate_copy.h"
#include "core/chosen_target.h"
#include "core/stage_setup.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/block_transform_kernels.cpp"
#include "hwy/foreach_target.h"
#include "hwy/highway.h"
#include "core/bior8_lanes-inl.h"
#include "core/block_in_vectors-inl.h"
#include "core/dct8_lanes-inl.h"
#include "core/matrix_lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
namespace {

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
                            int blockCols, int runtimeBlockSize, float* means, float* spectra, float* columns) {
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
    // The lanes of a whole batch lie in one tile of the copy; a partial
    // batch writes its lanes one by one: no target may touch memory past
    // them.
    if (columns != nullptr && valid == lanes) {
      float* tile = columns + candidateColumnOffset(count, c);
      for (int q = 0; q < count; ++q) hn::StoreU(hn::Load(d, out + q * lanes), d, tile + q * kCandidateTileColumns);
    } else if (columns != nullptr) {
      for (int l = 0; l < valid; ++l) storeCandidateColumn(columns, count, c + l, out + l, lanes);
    }
  }
}

#if HWY_MAX_BYTES >= 32
// The fast 8x8 transforms of a block row, a block at a time in eight
// vectors: block c's column v is image column c + v, rows r ... r + 7, so
// it loads as it lies. The block row goes in chunks of kChunkBlocks: a
// chunk's image columns are copied side by side once (double planes rounded
// to single) and, for the means, laid out row by row so that the sums of
// consecutive blocks are lanes of one vector.
constexpr int kChunkBlocks = 64;
constexpr int kChunkColumns = kChunkBlocks + 7;
// Rows of the means' strip: long enough for the last sixteen sums.
constexpr int kStripStride = kChunkBlocks + 24;

// Image columns 0 ... width - 1 of a double plane from `first` on (8 pixels
// each, `rows` apart), rounded to single: column col at columnValues + 8col.
// With `strip` not null, also the pixels as they are, row u at
// strip + u*kStripStride, zero past the columns.
HWY_INLINE void roundColumns(const double* first, std::ptrdiff_t rows, int width, float* columnValues,
                             double* strip) {
  const EightTag d;
  const hn::Half<EightTag> halfFloats;
  const hn::Rebind<double, decltype(halfFloats)> dd;
  static_assert(hn::MaxLanes(decltype(dd)()) == 4);
  int col = 0;
  for (; col + 4 <= width; col += 4) {
    decltype(hn::Zero(dd)) low[4], high[4];
    for (int t = 0; t < 4; ++t) {
      const double* pixel = first + rows * (col + t);
      low[t] = hn::LoadU(dd, pixel);
      high[t] = hn::LoadU(dd, pixel + 4);
      hn::Store(hn::Combine(d, hn::DemoteTo(halfFloats, high[t]), hn::DemoteTo(halfFloats, low[t])), d,
                columnValues + (col + t) * 8);
    }
    if (strip == nullptr) continue;
    // Rows 0-3 and 4-7 of the four columns, each 4x4 turned in registers.
    for (int half = 0; half < 2; ++half) {
      const auto* c = half == 0 ? low : high;
      const auto t0 = hn::InterleaveLower(dd, c[0], c[1]);
      const auto t1 = hn::InterleaveUpper(dd, c[0], c[1]);
      const auto t2 = hn::InterleaveLower(dd, c[2], c[3]);
      const auto t3 = hn::InterleaveUpper(dd, c[2], c[3]);
      double* row = strip + 4 * half * kStripStride + col;
      hn::Store(hn::ConcatLowerLower(dd, t2, t0), dd, row);
      hn::Store(hn::ConcatLowerLower(dd, t3, t1), dd, row + kStripStride);
      hn::Store(hn::ConcatUpperUpper(dd, t2, t0), dd, row + 2 * kStripStride);
      hn::Store(hn::ConcatUpperUpper(dd, t3, t1), dd, row + 3 * kStripStride);
    }
  }
  for (; col < width; ++col) {
    const double* pixel = first + rows * col;
    for (int u = 0; u < 8; ++u) {
      columnValues[col * 8 + u] = static_cast<float>(pixel[u]);
      if (strip != nullptr) strip[u * kStripStride + col] = pixel[u];
    }
  }
  if (strip == nullptr) return;
  for (int u = 0; u < 8; ++u) std::fill(strip + u * kStripStride + width, strip + (u + 1) * kStripStride, 0.0);
}

// sums[c] = the sum of block c's pixels in double, over rows, then columns,
// for c = 0 ... chunk - 1, sixteen blocks' chains side by side.
HWY_INLINE void sumBlocks(const double* strip, int chunk, double* sums) {
  const hn::Rebind<double, hn::Half<EightTag>> dd;
  for (int c = 0; c < chunk; c += 16) {
    auto s0 = hn::Zero(dd);
    auto s1 = hn::Zero(dd);
    auto s2 = hn::Zero(dd);
    auto s3 = hn::Zero(dd);
    for (int u = 0; u < 8; ++u) {
      const double* row = strip + u * kStripStride + c;
      for (int v = 0; v < 8; ++v) {
        s0 = hn::Add(s0, hn::LoadU(dd, row + v));
        s1 = hn::Add(s1, hn::LoadU(dd, row + v + 4));
        s2 = hn::Add(s2, hn::LoadU(dd, row + v + 8));
        s3 = hn::Add(s3, hn::LoadU(dd, row + v + 12));
      }
    }
    hn::Store(s0, dd, sums + c);
    hn::Store(s1, dd, sums + c + 4);
    hn::Store(s2, dd, sums + c + 8);
    hn::Store(s3, dd, sums + c + 12);
  }
}

// Where a chunk's blocks look ahead: `count` image columns from `column`
// on, `columnBytes` apart, the next chunk will read; `blocksLeft` blocks of
// the row from the chunk's first on.
struct ChunkAhead {
  const char* column = nullptr;
  std::ptrdiff_t columnBytes = 0;
  int pixelBytes = 0;
  int count = 0;
  int blocksLeft = 0;
};

// The forward transforms of a chunk's blocks from its columns side by side;
// with `sums`, each block's mean (sum / 64 in single) is removed first and
// stored in `means`.
template <BlockTransform kBlock>
void transformChunkBlocks(const float* columnValues, const double* sums, int chunk,
                                       const ChunkAhead& ahead, float* means, float* spectra) {
  const EightTag d;
  for (int c = 0; c < chunk; ++c) {
    // The plane's columns, 4 KiB apart at 512 rows, defeat the hardware's
    // prefetching, and the band row being written was last touched 2h + 1
    // rows ago: each block asks for one of the next chunk's new columns and
    // for the spectrum eight blocks on.
    if (c < ahead.count) {
      const char* pixel = ahead.column + ahead.columnBytes * c;
      __builtin_prefetch(pixel);
      __builtin_prefetch(pixel + 7 * ahead.pixelBytes);
    }
    if (c + 8 < ahead.blocksLeft) {
      const float* next = spectra + static_cast<std::ptrdiff_t>(c + 8) * 64;
      for (int line = 0; line < 64; line += 16) __builtin_prefetch(next + line, 1);
    }
    EightVector x[8];
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v) x[v] = hn::Load(d, columnValues + (c + v) * 8);
    if (sums != nullptr) {
      const float mean = static_cast<float>(sums[c]) / 64.0f;
      means[c] = mean;
#pragma GCC unroll 8
      for (EightVector& value : x) value = hn::Sub(value, hn::Set(d, mean));
    }
    EightVector s[8];
    forwardBlockInVectors<kBlock>(x, s);
    float* spectrum = spectra + static_cast<std::ptrdiff_t>(c) * 64;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) hn::StoreU(s[i], d, spectrum + 8 * i);
  }
}

// The spectra of the chunk of blocks c0 ... c0 + chunk - 1 into their
// stored row of the full search's copy, eight blocks (half a tile) at a
// time.
void copyChunkToColumns(const float* spectra, int c0, int chunk, float* columns) {
  const EightTag d;
  int c = 0;
  for (; c + 8 <= chunk; c += 8) {
    transposeRegion(d, spectra + static_cast<std::ptrdiff_t>(c) * 64, 64, 8, 64,
                    columns + candidateColumnOffset(64, c0 + c), kCandidateTileColumns);
  }
  for (; c < chunk; ++c) {
    storeCandidateColumn(columns, 64, c0 + c, spectra + static_cast<std::ptrdiff_t>(c) * 64, 1);
  }
}

using ChunkTransform = void (*)(const float* columnValues, const double* sums, int chunk, const ChunkAhead& ahead,
                                float* means, float* spectra);

// A block row, chunk by chunk; `transformChunk` is transformChunkBlocks of
// the row's transform (the preparation is compiled once per sample type).
template <typename Sample>
void transformBlockRowInChunks(ChunkTransform transformChunk, const Sample* plane, std::ptrdiff_t rows, int r,
                               int blockCols, float* means, float* spectra, float* columns) {
  const EightTag d;
  HWY_ALIGN float columnValues[kChunkColumns * 8];
  HWY_ALIGN double strip[8 * kStripStride];
  HWY_ALIGN double sums[kChunkBlocks];
  const bool removeMeans = std::is_same_v<Sample, double> && means != nullptr;

  for (int c0 = 0; c0 < blockCols; c0 += kChunkBlocks) {
    const int chunk = std::min(kChunkBlocks, blockCols - c0);
    const int width = chunk + 7;
    const Sample* first = plane + r + rows * c0;
    if constexpr (std::is_same_v<Sample, double>) {
      roundColumns(first, rows, width, columnValues, removeMeans ? strip : nullptr);
      if (removeMeans) sumBlocks(strip, chunk, sums);
    } else {
      // Side by side: the plane's columns, a cache set apart when the rows
      // are a power of two, would evict each other while eight blocks read them.
      for (int col = 0; col < width; ++col) hn::Store(hn::LoadU(d, first + rows * col), d, columnValues + col * 8);
    }
    // The next chunk's columns past this chunk's, up to the plane's last.
    const int nextColumn = c0 + kChunkColumns;
    ChunkAhead ahead;
    ahead.count = std::max(0, std::min(chunk, blockCols + 7 - nextColumn));
    if (ahead.count > 0) ahead.column = reinterpret_cast<const char*>(plane + r + rows * nextColumn);
    ahead.columnBytes = rows * static_cast<std::ptrdiff_t>(sizeof(Sample));
    ahead.pixelBytes = static_cast<int>(sizeof(Sample));
    ahead.blocksLeft = blockCols - c0;
    transformChunk(columnValues, removeMeans ? sums : nullptr, chunk, ahead, removeMeans ? means + c0 : nullptr,
                   spectra + static_cast<std::ptrdiff_t>(c0) * 64);
    if (columns != nullptr) {
      copyChunkToColumns(spectra + static_cast<std::ptrdiff_t>(c0) * 64, c0, chunk, columns);
    }
  }
}

// Orders the streamed stores before the plain stores after them, which
// x86 does not do by itself.
HWY_INLINE void orderStreamedStores() {
#if HWY_ARCH_X86
  _mm_sfence();
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The fast 8x8 inverses one block at a time in eight vectors. With
// kPastCache and blocks on a cache line, the blocks are stored past the
// cache (another thread reads them later, when they would have left it
// anyway), and the stores are ordered before the return, ahead of the
// hand-over to that thread.
template <BlockTransform kBlock, bool kPastCache>
void inverseTransformBlocksInVectors(const float* spectra, int n, float* blocks) {
  const EightTag d;
  const bool pastCache = kPastCache && onCacheLine(blocks);
  for (int s = 0; s < n; ++s) {
    const float* spectrum = spectra + static_cast<std::ptrdiff_t>(s) * 64;
    EightVector y[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) y[i] = hn::LoadU(d, spectrum + 8 * i);
    EightVector x[8];
    inverseBlockInVectors<kBlock>(y, x);
    float* block = blocks + static_cast<std::ptrdiff_t>(s) * 64;
    if (pastCache) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) hn::Stream(x[i], d, block + 8 * i);
    } else {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) hn::StoreU(x[i], d, block + 8 * i);
    }
  }
  if (pastCache) orderStreamedStores();
}

template <BlockTransform kBlock, typename Sample>
void transformBlockRowInVectors(const Sample* plane, std::ptrdiff_t rows, int r, int blockCols, float* means,
                                float* spectra, float* columns) {
  transformBlockRowInChunks(&transformChunkBlocks<kBlock>, plane, rows, r, blockCols, means, spectra, columns);
}

#else
// Not called: vectors narrower than a block row.
template <BlockTransform kBlock, typename Sample>
void transformBlockRowInVectors(const Sample* plane, std::ptrdiff_t rows, int r, int blockCols, float* means,
                                float* spectra, float* columns);
template <BlockTransform kBlock, bool kPastCache>
void inverseTransformBlocksInVectors(const float* spectra, int n, float* blocks);
#endif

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
void transformBlockRowAnyVariant(const ForwardBlockTransform& t, const BlockRowOf<Sample>& row,
                                 const BlockRowSpectra& out) {
  withTransform(t.transform, t.blockSize, [&]<BlockTransform kBlock, int kBlockSize>() {
    if constexpr (kBlock != BlockTransform::Matrices && kBlockFitsVectors) {
      transformBlockRowInVectors<kBlock>(row.plane, row.rows, row.r, row.blockCols, out.means, out.spectra,
                                         out.columns);
    } else {
      transformBlockRowTyped<kBlock, kBlockSize>(t.forwardMatrix, row.plane, row.rows, row.r, row.blockCols,
                                                 t.blockSize, out.means, out.spectra, out.columns);
    }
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

void TransformBlockRowDouble(const ForwardBlockTransform& transform, const BlockRowOf<double>& row,
                             const BlockRowSpectra& out) {
  transformBlockRowAnyVariant(transform, row, out);
}

// Float planes carry no means to remove.
void TransformBlockRowFloat(const ForwardBlockTransform& transform, const BlockRowOf<float>& row,
                            const BlockRowSpectra& out) {
  BlockRowSpectra spectraOnly = out;
  spectraOnly.means = nullptr;
  transformBlockRowAnyVariant(transform, row, spectraOnly);
}

template <bool kPastCache>
void inverseTransformBlocksOfAnyVariant(BlockTransform transform, int blockSize, const float* inverseMatrix,
                                        const float* spectra, int n, float* blocks) {
  withTransform(transform, blockSize, [&]<BlockTransform kBlock, int kBlockSize>() {
    if constexpr (kBlock != BlockTransform::Matrices && kBlockFitsVectors) {
      inverseTransformBlocksInVectors<kBlock, kPastCache>(spectra, n, blocks);
    } else {
      inverseTransformBlocksTyped<kBlock, kBlockSize>(inverseMatrix, blockSize, spectra, n, blocks);
    }
  });
}

void InverseTransformBlocks(BlockTransform transform, int blockSize, const float* inverseMatrix, const float* spectra,
                            int n, float* blocks) {
  inverseTransformBlocksOfAnyVariant<false>(transform, blockSize, inverseMatrix, spectra, n, blocks);
}

void InverseTransformBlocksPastCache(BlockTransform transform, int blockSize, const float* inverseMatrix,
                                     const float* spectra, int n, float* blocks) {
  inverseTransformBlocksOfAnyVariant<true>(transform, blockSize, inverseMatrix, spectra, n, blocks);
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorvel {

HWY_EXPORT(TransformBlockRowDouble);
HWY_EXPORT(TransformBlockRowFloat);
HWY_EXPORT(InverseTransformBlocks);
HWY_EXPORT(InverseTransformBlocksPastCache);

void transformBlockRow(const ForwardBlockTransform& transform, const BlockRowOf<double>& row,
                       const BlockRowSpectra& out) {
  HWY_DYNAMIC_DISPATCH(TransformBlockRowDouble)(transform, row, out);
}

void transformBlockRow(const ForwardBlockTransform& transform, const BlockRowOf<float>& row,
                       const BlockRowSpectra& out) {
  HWY_DYNAMIC_DISPATCH(TransformBlockRowFloat)(transform, row, out);
}

void inverseTransformBlocks(BlockTransform transform, int blockSize, const float* inverseMatrix,
                            const float* spectra, int n, float* blocks) {
  HWY_DYNAMIC_DISPATCH(InverseTransformBlocks)(transform, blockSize, inverseMatrix, spectra, n, blocks);
}

void inverseTransformBlocksPastCache(BlockTransform transform, int blockSize, const float* inverseMatrix,
                                     const float* spectra, int n, float* blocks) {
  HWY_DYNAMIC_DISPATCH(InverseTransformBlocksPastCache)(transform, blockSize, inverseMatrix, spectra, n, blocks);
}

NoisyRowTransformKernel chosenNoisyRowTransform() { return chosenTarget(HWY_DISPATCH_TABLE(TransformBlockRowDouble)); }
PilotRowTransformKernel chosenPilotRowTransform() { return chosenTarget(HWY_DISPATCH_TABLE(TransformBlockRowFloat)); }
InverseTransformsKernel chosenInverseTransforms() { return chosenTarget(HWY_DISPATCH_TABLE(InverseTransformBlocks)); }
InverseTransformsKernel chosenInverseTransformsPastCache() {
  return chosenTarget(HWY_DISPATCH_TABLE(InverseTransformBlocksPastCache));
}

}  // namespace quorvel
#endif

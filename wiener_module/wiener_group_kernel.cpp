#include "wiener_module/wiener_group_kernel.h"

#include <algorithm>
#include <cstddef>

#include "core/cache_line.h"
#include "core/chosen_target.h"
#include "core/group_size_dispatch.h"
#include "wiener_module/wiener_filter.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "wiener_module/wiener_group_kernel.cpp"
#include "hwy/foreach_target.h"
#include "hwy/highway.h"

#include "core/lane_transpose-inl.h"
#include "core/stack_transform_lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
namespace {

// Double to single like static_cast. The emulated targets' DemoteTo clamps
// infinities and values beyond the float range to the largest float instead.
template <class DF, class VD>
HWY_INLINE hn::Vec<DF> demoteLikeCast(DF df, VD v) {
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
  const hn::Rebind<double, DF> dd;
  HWY_ALIGN double wide[hn::MaxLanes(DF())];
  HWY_ALIGN float narrow[hn::MaxLanes(DF())];
  hn::Store(v, dd, wide);
  for (std::size_t i = 0; i < hn::Lanes(df); ++i) narrow[i] = static_cast<float>(wide[i]);
  return hn::Load(df, narrow);
#else
  return hn::DemoteTo(df, v);
#endif
}

// Running sums of the squared factors of every channel: single for n >= 4,
// double for n <= 2.
struct SquaredFactorSums {
  float single[kChannelsSideBySide] = {};
  double wide[kChannelsSideBySide] = {};
};

// A channel's squared factors of a chunk (n rows of Lanes(d) positions) in
// the order of its sum, coefficient-major: term p * n + s. Not inlined: one
// copy per vector width instead of one per group size takes a quarter off
// the build time of this file.
template <class D>
HWY_NOINLINE void squaresInSumOrder(D d, const float* HWY_RESTRICT squares, int n, float* HWY_RESTRICT terms) {
  const std::size_t lanes = hn::Lanes(d);
  transposeRegion(d, squares, lanes, static_cast<std::size_t>(n), lanes, terms, static_cast<std::size_t>(n));
}

// The single sums of every channel while a chunk runs, local to it so that
// they stay in registers.
struct SingleChains {
  float sum[kChannelsSideBySide];
};

// Terms first ... end - 1 of every channel's sum. The channels' chains are
// independent and run side by side; a channel the call does not have reads
// channel 0's terms into a sum nobody uses.
HWY_INLINE void addTermsInOrder(const float* const* HWY_RESTRICT terms, std::size_t first, std::size_t end,
                                SingleChains& chains) {
  static_assert(kChannelsSideBySide == 3);
  const float* HWY_RESTRICT terms0 = terms[0];
  const float* HWY_RESTRICT terms1 = terms[1];
  const float* HWY_RESTRICT terms2 = terms[2];
  for (std::size_t u = first; u < end; ++u) {
    chains.sum[0] = chains.sum[0] + terms0[u];
    chains.sum[1] = chains.sum[1] + terms1[u];
    chains.sum[2] = chains.sum[2] + terms2[u];
  }
}

// The previous chunk's terms, added a slice at a time along this chunk's
// work: `added` of every channel's `count` terms are in the chains so far.
// Each slice is short enough for the out-of-order core to run it beside the
// independent work that follows, so the long chains cost little time of
// their own.
struct PendingTerms {
  const float* const* terms = nullptr;
  std::size_t count = 0;
  std::size_t added = 0;
};

// Work units of one channel in a chunk: the two forward transforms and the
// inverse one weigh eight rows of factors each.
inline constexpr int kTransformUnits = 8;

HWY_INLINE int chunkUnitsPerChannel(int n) { return 3 * kTransformUnits + n; }

// Adds the pending terms due once `done` of the chunk's `total` units of work
// are issued.
HWY_INLINE void addPendingDue(PendingTerms& pending, int done, int total, SingleChains& chains) {
  if (pending.terms == nullptr) return;
  const std::size_t due = pending.count * static_cast<std::size_t>(done) / static_cast<std::size_t>(total);
  if (due <= pending.added) return;
  addTermsInOrder(pending.terms, pending.added, due, chains);
  pending.added = due;
}

// The tiles of one chunk: the gathered band rows, both groups' stack
// coefficients and the squared factors of the channel being filtered, and
// two sets of every channel's terms in the order of the sums (a chunk's
// terms are added during the next chunk).
struct ChunkTiles {
  float* tileA;
  float* pilot;
  float* noisy;
  float* squares;
  float* terms[2][kChannelsSideBySide];
  double* wideSquares;
};

// Lines of member spectra requested ahead of their use: from `first` on,
// one position per cache line, up to `end`.
struct PrefetchRange {
  std::ptrdiff_t first = 0;
  std::ptrdiff_t end = 0;
};

// Asks for channel c's lines of the range in both bands, every member.
HWY_INLINE void prefetchChannel(const WienerGroupSpectra& g, int c, PrefetchRange range) {
  const std::ptrdiff_t count = g.positionCount;
  for (const float* band : {g.channel[c].pilotBand, g.channel[c].noisyBand}) {
    for (int s = 0; s < g.n; ++s) {
      const float* spectrum = band + g.members[s] * count;
      for (std::ptrdiff_t q = range.first; q < range.end; q += kCacheLineFloats) __builtin_prefetch(spectrum + q);
    }
  }
}

// Positions p ... p + Lanes(d) - 1 of the group, channel after channel. The
// factors are formed in double lanes of Lanes(dd) positions (dd has as many
// lanes as d, or half). The single sums are long dependent chains: with
// `pending` (the previous chunk's terms) they are added in slices spread
// over this chunk's transforms and factors of all channels, so that the
// chains run beside them; with `deferSum` this chunk's terms are left in
// `terms` for the next one. Each channel asks for its lines of `prefetch`
// first.
template <StackTransform kStack, int kN, class D, class DD>
HWY_INLINE void filterPositions(D d, DD dd, const WienerGroupSpectra& g, std::ptrdiff_t p, SquaredFactorSums& sums,
                                const ChunkTiles& t, float* const* terms, const float* const* pending,
                                bool deferSum, PrefetchRange prefetch) {
  const hn::Rebind<float, DD> df;
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t factorLanes = hn::Lanes(dd);
  const int n = kStack == StackTransform::Haar ? kN : g.n;
  const std::ptrdiff_t count = g.positionCount;
  const int channels = g.channels;
  const bool singleSum = n >= 4;
  const auto bias = hn::Set(dd, kWienerBias);
  SingleChains chains{{sums.single[0], sums.single[1], sums.single[2]}};
  PendingTerms pendingTerms{pending, static_cast<std::size_t>(n) * lanes, 0};
  const int totalUnits = channels * chunkUnitsPerChannel(n);
  int done = 0;
  auto advance = [&](int units) {
    done += units;
    addPendingDue(pendingTerms, done, totalUnits, chains);
  };
  for (int c = 0; c < channels; ++c) {
    const WienerChannelSpectra& channel = g.channel[c];
    prefetchChannel(g, c, prefetch);
    gatherStackRows(d, channel.pilotBand, g.members, n, count, p, t.tileA);
    advance(kTransformUnits);
    stackForwardRows<kStack, kN>(d, t.tileA, n, g.forwardStack, t.pilot);
    gatherStackRows(d, channel.noisyBand, g.members, n, count, p, t.tileA);
    advance(kTransformUnits);
    stackForwardRows<kStack, kN>(d, t.tileA, n, g.forwardStack, t.noisy);

    // w = (p^2 + bias) / (variance + p^2) in double from the single p^2; the
    // shrunk value and (n >= 4) the factor rounded once to single.
    const auto variance = hn::Set(dd, static_cast<double>(channel.noiseVariance));
    for (int s = 0; s < n; ++s) {
      for (std::size_t h = 0; h < lanes; h += factorLanes) {
        const std::size_t at = s * lanes + h;
        const auto y = hn::Load(df, t.pilot + at);
        const auto p2 = hn::PromoteTo(dd, hn::Mul(y, y));
        const auto w = hn::Div(hn::Add(p2, bias), hn::Add(variance, p2));
        hn::Store(demoteLikeCast(df, hn::Mul(w, hn::PromoteTo(dd, hn::Load(df, t.noisy + at)))), df, t.noisy + at);
        if (singleSum) {
          const auto wSingle = demoteLikeCast(df, w);
          hn::Store(hn::Mul(wSingle, wSingle), df, t.squares + at);
        } else {
          hn::Store(hn::Mul(w, w), dd, t.wideSquares + at);
        }
      }
      advance(1);
    }
    if (singleSum) {
      squaresInSumOrder(d, t.squares, n, terms[c]);
    } else {
      double wide = sums.wide[c];
      for (std::size_t i = 0; i < lanes; ++i) {
        for (int s = 0; s < n; ++s) wide = wide + t.wideSquares[s * lanes + i];
      }
      sums.wide[c] = wide;
    }
    advance(kTransformUnits);
    stackInverseRows<kStack, kN>(d, t.noisy, n, g.inverseStack, channel.spectra + p, count);
  }
  if (singleSum && !deferSum) addTermsInOrder(terms, 0, n * lanes, chains);
  for (int c = 0; c < kChannelsSideBySide; ++c) sums.single[c] = chains.sum[c];
}

template <StackTransform kStack, int kN>
void filterAllPositions(const WienerGroupSpectra& g, double* squaredFactorSums) {
  const hn::ScalableTag<float> d;
  const hn::ScalableTag<double> dd;
  const hn::CappedTag<float, 1> d1;
  const hn::CappedTag<double, 1> dd1;
  const std::size_t lanes = hn::Lanes(d);
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(lanes);
  const std::ptrdiff_t count = g.positionCount;
  HWY_ALIGN float tileA[kStackTileFloats];
  HWY_ALIGN float pilot[kStackTileFloats];
  HWY_ALIGN float noisy[kStackTileFloats];
  HWY_ALIGN float squares[kStackTileFloats];
  HWY_ALIGN float terms[2][kChannelsSideBySide][kStackTileFloats];
  HWY_ALIGN double wideSquares[2 * hn::MaxLanes(hn::ScalableTag<float>())];
  ChunkTiles tiles{tileA, pilot, noisy, squares, {}, wideSquares};
  for (int set = 0; set < 2; ++set) {
    for (int c = 0; c < kChannelsSideBySide; ++c) tiles.terms[set][c] = terms[set][c < g.channels ? c : 0];
  }
  // The members' lines are asked for two chunks ahead of their use, one
  // request per line (the first chunks' at once).
  const std::ptrdiff_t ahead = 2 * step;
  std::ptrdiff_t requested = 0;
  auto nextRequests = [&](std::ptrdiff_t until) {
    PrefetchRange range{requested, std::min(until, count)};
    while (requested < range.end) requested += kCacheLineFloats;
    return range;
  };
  const PrefetchRange firstChunks = nextRequests(ahead);
  for (int c = 0; c < g.channels; ++c) prefetchChannel(g, c, firstChunks);
  SquaredFactorSums sums;
  // Whole vectors: each chunk's terms are added during the next chunk.
  const bool defer = g.n >= 4;
  const float* const* pending = nullptr;
  int current = 0;
  std::ptrdiff_t p = 0;
  for (; p + step <= count; p += step) {
    filterPositions<kStack, kN>(d, dd, g, p, sums, tiles, tiles.terms[current], pending, defer,
                                nextRequests(p + ahead + step));
    if (defer) {
      pending = tiles.terms[current];
      current = 1 - current;
    }
  }
  if (pending != nullptr) {
    SingleChains chains{{sums.single[0], sums.single[1], sums.single[2]}};
    addTermsInOrder(pending, 0, g.n * lanes, chains);
    for (int c = 0; c < kChannelsSideBySide; ++c) sums.single[c] = chains.sum[c];
  }
  for (; p < count; ++p) {
    filterPositions<kStack, kN>(d1, dd1, g, p, sums, tiles, tiles.terms[0], nullptr, false, PrefetchRange{});
  }
  for (int c = 0; c < g.channels; ++c) {
    squaredFactorSums[c] = g.n >= 4 ? static_cast<double>(sums.single[c]) : sums.wide[c];
  }
}

}  // namespace

void WienerFilterGroupSpectra(const WienerGroupSpectra& g, double* squaredFactorSums) {
  if (g.stack == StackTransform::Matrices) return filterAllPositions<StackTransform::Matrices, 0>(g, squaredFactorSums);
  withGroupSize(g.n, [&]<int kN>() { filterAllPositions<StackTransform::Haar, kN>(g, squaredFactorSums); });
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorvel {
HWY_EXPORT(WienerFilterGroupSpectra);

void wienerFilterGroupSpectra(const WienerGroupSpectra& group, double* squaredFactorSums) {
  HWY_DYNAMIC_DISPATCH(WienerFilterGroupSpectra)(group, squaredFactorSums);
}

WienerGroupKernel chosenWienerGroupKernel() { return chosenTarget(HWY_DISPATCH_TABLE(WienerFilterGroupSpectra)); }

}  // namespace quorvel
#endif

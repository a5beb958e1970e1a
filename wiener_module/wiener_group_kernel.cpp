#include "wiener_module/wiener_group_kernel.h"

#include <cstddef>

#include "core/chosen_target.h"
#include "core/group_member_prefetch.h"
#include "core/group_size_dispatch.h"
#include "wiener_module/wiener_filter.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "wiener_module/wiener_group_kernel.cpp"
#include "hwy/foreach_target.h"
#include "hwy/highway.h"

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

// Running sums of the squared factors: single for n >= 4, double for n <= 2.
struct SquaredFactorSums {
  float single = 0.0f;
  double wide = 0.0;
};

// Terms first ... end - 1 of a chunk's squared factors (n rows of `lanes`
// positions) added in the coefficient-major order t = p * n + s.
HWY_INLINE float addSquaresInOrder(const float* HWY_RESTRICT squares, int n, int log2n, std::size_t lanes,
                                   std::size_t first, std::size_t end, float sum) {
  for (std::size_t u = first; u < end; ++u) sum = sum + squares[(u & (n - 1)) * lanes + (u >> log2n)];
  return sum;
}

// Positions p ... p + Lanes(d) - 1 of the group. The factors are formed in
// double lanes of Lanes(dd) positions (dd has as many lanes as d, or half).
// The single sum is one long dependent chain: with `pendingSquares` (the
// previous chunk's squares) its terms are added between the rows of this
// chunk's factors, so that the chain runs beside the divisions; with
// `deferSum` this chunk's squares are left in `squares` for the next one.
template <StackTransform kStack, int kN, class D, class DD>
HWY_INLINE void filterPositions(D d, DD dd, const WienerGroupSpectra& g, std::ptrdiff_t p, SquaredFactorSums& sums,
                                float* HWY_RESTRICT tileA, float* HWY_RESTRICT pilot, float* HWY_RESTRICT noisy,
                                float* HWY_RESTRICT squares, const float* HWY_RESTRICT pendingSquares,
                                bool deferSum, double* HWY_RESTRICT wideSquares) {
  const hn::Rebind<float, DD> df;
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t factorLanes = hn::Lanes(dd);
  const int n = kStack == StackTransform::Haar ? kN : g.n;
  const int log2n = log2OfStackSize(n);
  const std::ptrdiff_t count = g.positionCount;
  gatherStackRows(d, g.pilotBand, g.members, n, count, p, tileA);
  stackForwardRows<kStack, kN>(d, tileA, n, g.forwardStack, pilot);
  gatherStackRows(d, g.noisyBand, g.members, n, count, p, tileA);
  stackForwardRows<kStack, kN>(d, tileA, n, g.forwardStack, noisy);

  // w = (p^2 + bias) / (variance + p^2) in double from the single p^2; the
  // shrunk value and (n >= 4) the factor rounded once to single.
  const bool singleSum = n >= 4;
  const auto bias = hn::Set(dd, kWienerBias);
  const auto variance = hn::Set(dd, static_cast<double>(g.noiseVariance));
  float sum = sums.single;
  for (int s = 0; s < n; ++s) {
    for (std::size_t h = 0; h < lanes; h += factorLanes) {
      const std::size_t at = s * lanes + h;
      const auto y = hn::Load(df, pilot + at);
      const auto p2 = hn::PromoteTo(dd, hn::Mul(y, y));
      const auto w = hn::Div(hn::Add(p2, bias), hn::Add(variance, p2));
      hn::Store(demoteLikeCast(df, hn::Mul(w, hn::PromoteTo(dd, hn::Load(df, noisy + at)))), df, noisy + at);
      if (singleSum) {
        const auto wSingle = demoteLikeCast(df, w);
        hn::Store(hn::Mul(wSingle, wSingle), df, squares + at);
      } else {
        hn::Store(hn::Mul(w, w), dd, wideSquares + at);
      }
    }
    if (pendingSquares != nullptr) {
      sum = addSquaresInOrder(pendingSquares, n, log2n, lanes, s * lanes, (s + 1) * lanes, sum);
    }
  }
  if (singleSum) {
    if (!deferSum) sum = addSquaresInOrder(squares, n, log2n, lanes, 0, n * lanes, sum);
    sums.single = sum;
  } else {
    double wide = sums.wide;
    for (std::size_t i = 0; i < lanes; ++i) {
      for (int s = 0; s < n; ++s) wide = wide + wideSquares[s * lanes + i];
    }
    sums.wide = wide;
  }

  stackInverseRows<kStack, kN>(d, noisy, n, g.inverseStack, g.spectra + p, count);
}

template <StackTransform kStack, int kN>
double filterAllPositions(const WienerGroupSpectra& g) {
  prefetchGroupSpectra(g.pilotBand, g.members, g.n, g.positionCount);
  prefetchGroupSpectra(g.noisyBand, g.members, g.n, g.positionCount);
  const hn::ScalableTag<float> d;
  const hn::ScalableTag<double> dd;
  const hn::CappedTag<float, 1> d1;
  const hn::CappedTag<double, 1> dd1;
  const std::size_t lanes = hn::Lanes(d);
  HWY_ALIGN float tileA[kStackTileFloats];
  HWY_ALIGN float pilot[kStackTileFloats];
  HWY_ALIGN float noisy[kStackTileFloats];
  HWY_ALIGN float squares[2][kStackTileFloats];
  HWY_ALIGN double wideSquares[2 * hn::MaxLanes(hn::ScalableTag<float>())];
  SquaredFactorSums sums;
  // Whole vectors: each chunk's squares are added during the next chunk.
  const bool defer = g.n >= 4;
  const float* pending = nullptr;
  int current = 0;
  std::ptrdiff_t p = 0;
  for (; p + static_cast<std::ptrdiff_t>(lanes) <= g.positionCount; p += static_cast<std::ptrdiff_t>(lanes)) {
    filterPositions<kStack, kN>(d, dd, g, p, sums, tileA, pilot, noisy, squares[current], pending, defer,
                                wideSquares);
    if (defer) {
      pending = squares[current];
      current = 1 - current;
    }
  }
  if (pending != nullptr) {
    sums.single = addSquaresInOrder(pending, g.n, log2OfStackSize(g.n), lanes, 0, g.n * lanes, sums.single);
  }
  for (; p < g.positionCount; ++p) {
    filterPositions<kStack, kN>(d1, dd1, g, p, sums, tileA, pilot, noisy, squares[0], nullptr, false, wideSquares);
  }
  return g.n >= 4 ? static_cast<double>(sums.single) : sums.wide;
}

}  // namespace

double WienerFilterGroupSpectra(const WienerGroupSpectra& g) {
  if (g.stack == StackTransform::Matrices) return filterAllPositions<StackTransform::Matrices, 0>(g);
  return withGroupSize(g.n, [&]<int kN>() { return filterAllPositions<StackTransform::Haar, kN>(g); });
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorvel {
HWY_EXPORT(WienerFilterGroupSpectra);

double wienerFilterGroupSpectra(const WienerGroupSpectra& group) {
  return HWY_DYNAMIC_DISPATCH(WienerFilterGroupSpectra)(group);
}

WienerGroupKernel chosenWienerGroupKernel() { return chosenTarget(HWY_DISPATCH_TABLE(WienerFilterGroupSpectra)); }

}  // namespace quorvel
#endif

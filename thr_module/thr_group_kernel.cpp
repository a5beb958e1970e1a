/*
 * Hard-thresholds the stacked spectra of one group channel, several coefficient positions at a
 * time. Highway compiles the middle part once per target: a loop built for the stack transform and
 * group size hands runs of positions to one step that gathers, transforms, thresholds and inverts
 * them. The last part is compiled once and reaches the copy that suits the running machine, by a
 * call or as a pointer to keep. The working tiles are local, so calls share only what their groups
 * point to.
 */
#include "thr_module/thr_group_kernel.h"

#include <cstddef>

#include "core/chosen_target.h"
#include "core/group_member_prefetch.h"
#include "core/group_size_dispatch.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further target, so the path must
// stay this file's own.
#define HWY_TARGET_INCLUDE "thr_module/thr_group_kernel.cpp"
#include "hwy/foreach_target.h"
#include "hwy/highway.h"

#include "core/stack_transform_lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
namespace {

// Positions p ... p + Lanes(d) - 1 of the group: gather, forward, threshold,
// inverse into the block-major spectra. Returns the survivors among them.
template <StackTransform kStack, int kN, class D>
HWY_INLINE int thresholdPositions(D d, const ThrGroupSpectra& g, std::ptrdiff_t p, float* HWY_RESTRICT tileA,
                                  float* HWY_RESTRICT tileB) {
  const std::size_t lanes = hn::Lanes(d);
  // The matrix path is built with kN = 0 and reads its size at run time; for Haar the size is a
  // compile-time constant.
  const int n = kStack == StackTransform::Haar ? kN : g.n;
  const std::ptrdiff_t count = g.positionCount;
  gatherStackRows(d, g.band, g.members, n, count, p, tileA);
  stackForwardRows<kStack, kN>(d, tileA, n, g.forwardStack, tileB);

  // A value survives unless -thr < v < thr (so a NaN survives).
  const auto weight = hn::LoadU(d, g.thresholdWeights + p);
  const int quarter = n / 4;
  const int half = n / 2;
  int survivors = 0;
  auto anySurvived = hn::FirstN(d, 0);
  for (int s = 0; s < n; ++s) {
    // With n = 8, rows 0 and 1 take the coarse threshold, 2 and 3 the second and 4 to 7 the
    // finest. With n = 1 both bounds are 0, so the one row takes the finest.
    const float level = s < quarter ? g.coarseThreshold : (s < half ? g.secondLevelThreshold : g.finestLevelThreshold);
    const auto limit = hn::Mul(hn::Set(d, level), weight);
    const auto v = hn::Load(d, tileB + s * lanes);
    const auto inside = hn::And(hn::Lt(hn::Neg(limit), v), hn::Lt(v, limit));
    const auto kept = hn::Not(inside);
    survivors += static_cast<int>(hn::CountTrue(d, kept));
    anySurvived = hn::Or(anySurvived, kept);
    hn::Store(hn::IfThenZeroElse(inside, v), d, tileB + s * lanes);
  }

  float* out = g.spectra + p;
  if constexpr (kStack == StackTransform::Haar) {
    // All-zero stacks come back as +0, the scalar code's zeros.
    haarInverseRows<kN>(d, tileB, out, count);
  } else {
    // A matrix may turn zeros into -0 or NaN: positions where nothing
    // survived are written as 0, like the scalar code.
    stackInverseRows<kStack, kN>(d, tileB, n, g.inverseStack, tileA, static_cast<std::ptrdiff_t>(lanes));
    // tileA, free since the forward transform, holds the inverse with rows `lanes` apart; the
    // output rows lie `count` apart.
    for (int s = 0; s < n; ++s) {
      hn::StoreU(hn::IfThenElseZero(anySurvived, hn::Load(d, tileA + s * lanes)), d, out + s * count);
    }
  }
  return survivors;
}

template <StackTransform kStack, int kN>
int thresholdAllPositions(const ThrGroupSpectra& g) {
  prefetchGroupSpectra(g.band, g.members, g.n, g.positionCount);
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const std::ptrdiff_t lanes = static_cast<std::ptrdiff_t>(hn::Lanes(d));
  HWY_ALIGN float tileA[kStackTileFloats];
  HWY_ALIGN float tileB[kStackTileFloats];
  int survivors = 0;
  std::ptrdiff_t p = 0;
  for (; p + lanes <= g.positionCount; p += lanes) survivors += thresholdPositions<kStack, kN>(d, g, p, tileA, tileB);
  // Leftover positions go one by one, so no position past positionCount is touched: 49 positions
  // with 8 lanes make six vector passes and a single one.
  for (; p < g.positionCount; ++p) survivors += thresholdPositions<kStack, kN>(d1, g, p, tileA, tileB);
  return survivors;
}

}  // namespace

int ThresholdGroupSpectra(const ThrGroupSpectra& g) {
  if (g.stack == StackTransform::Matrices) return thresholdAllPositions<StackTransform::Matrices, 0>(g);
  return withGroupSize(g.n, [&]<int kN>() { return thresholdAllPositions<StackTransform::Haar, kN>(g); });
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorvel {
HWY_EXPORT(ThresholdGroupSpectra);

int thresholdGroupSpectra(const ThrGroupSpectra& group) { return HWY_DYNAMIC_DISPATCH(ThresholdGroupSpectra)(group); }

ThrGroupKernel chosenThrGroupKernel() { return chosenTarget(HWY_DISPATCH_TABLE(ThresholdGroupSpectra)); }

}  // namespace quorvel
#endif

#pragma once

#include <cstddef>

#include "core/block_transform.h"
#include "core/block_transform_kernels.h"
#include "core/stage_policy.h"
#include "thr_module/thr_bands.h"
#include "thr_module/thr_group_pipeline.h"

namespace quorvel {

// The first stage (hard thresholding) as the core's stage policy: blocks
// are matched on their mean-free spectra plus their means, filtered groups
// carry block offsets (their filtered means), and the column step widens
// to N1 - 1 after a group that kept fewer than wideStepCount coefficients.
struct ThrStage {
  using Inputs = ThrInputs;
  static constexpr bool kMeansInDistance = true;
  static constexpr bool kBlockOffsets = true;
  static constexpr bool kAdaptiveColumnStep = true;

  static int stageBandValuesPerBlock(int) { return 1; }

  // Channel 0 matches within its one band, with the means.
  static MatchSources matchSources(const StageBuffers& b, const int* slotRows, FullSearchKernel fullSearch) {
    return MatchSources{thrSpectra(b, 0), thrSpectra(b, 0), thrMeans(b, 0), slotRows, b.candidateColumns, fullSearch};
  }

  template <int kBlockSize, BlockTransform kBlock>
  static void fillBandRowInVectors(const StageRun<ThrStage>& run, int k, int r, int, float* columns,
                                   std::ptrdiff_t rowStart) {
    const StageGeometry& g = *run.geometry;
    const StageInputs& in = *run.inputs;
    const StageBuffers& b = *run.buffers;
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(g.blockSize) * g.blockSize;
    in.kernels.transformNoisyRow(ForwardBlockTransform{kBlock, g.blockSize, in.forwardMatrix},
                                 imageBlockRow(g, in, in.noisyImage, k, r),
                                 BlockRowSpectra{thrMeans(b, k) + rowStart, thrSpectra(b, k) + rowStart * count,
                                                 columns});
  }

  template <int kBlockSize, BlockTransform kBlock>
  static void fillBandBlock(const StageRun<ThrStage>& run, int k, int r, int c, std::ptrdiff_t position) {
    const StageGeometry& g = *run.geometry;
    const StageInputs& in = *run.inputs;
    const StageBuffers& b = *run.buffers;
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(g.blockSize) * g.blockSize;
    const BlockRowOf<double> noisy = imageBlockRow(g, in, in.noisyImage, k, r);
    thrMeans(b, k)[position] =
        readBlockRemovingMean<kBlockSize>(noisy.plane, noisy.rows, noisy.r, c, g.blockSize, b.blockPixels);
    forwardBlockTransform<kBlock, kBlockSize>(b.blockPixels, in.forwardMatrix, g.blockSize, b.transformScratch,
                                              thrSpectra(b, k) + position * count);
  }

  // Returns the retained count.
  template <int kBlockSize, StackTransform kStack, BlockTransform kBlock>
  static float filterGroupChannel(const StageRun<ThrStage>& run, int k, int n, const FilteredGroup& out) {
    return filterThrGroupChannel<kBlockSize, kStack, kBlock>(run, k, n, out);
  }

  static int columnStepAfter(const StageRun<ThrStage>& run, float retained) {
    return retained < static_cast<float>(run.stageInputs->wideStepCount) ? run.geometry->blockSize - 1
                                                                         : run.geometry->refStep;
  }
};

static_assert(StagePolicy<ThrStage>);

}  // namespace quorvel

/*
 * Supplies the hooks through which a stage driver runs Wiener filtering; the struct holds no
 * state, so everything passes through the run's geometry, inputs and buffers. The fill hooks
 * transform pilot and noisy blocks into two bands that share one position index. Matching and
 * group filtering then read those bands, so the positions they use must be filled first.
 */
#pragma once

#include <cstddef>

#include "core/block_transform.h"
#include "core/block_transform_kernels.h"
#include "core/stage_policy.h"
#include "wiener_module/wiener_bands.h"
#include "wiener_module/wiener_group_pipeline.h"

namespace quorvel {

// The Wiener stage as the core's stage policy: the noisy reference is
// matched against the pilot's spectra, without means and without block
// offsets, at the fixed column step refStep.
struct WienerStage {
  using Inputs = WienerInputs;
  static constexpr bool kMeansInDistance = false;
  static constexpr bool kBlockOffsets = false;
  static constexpr bool kAdaptiveColumnStep = false;

  static int stageBandValuesPerBlock(int blockSize) { return blockSize * blockSize; }

  // Only channel 0's spectra take part in matching; the other channels reuse the positions found
  // there.
  static MatchSources matchSources(const StageBuffers& b, const int* slotRows, FullSearchKernel fullSearch) {
    return MatchSources{noisySpectra(b, 0), pilotSpectra(b, 0), nullptr, slotRows, b.candidateColumns, fullSearch};
  }

  // Both rows start at the same rowStart, so a position names the same block in either band. Only
  // the pilot call receives `columns`; the noisy call passes null.
  template <int kBlockSize, BlockTransform kBlock>
  static void fillBandRowInVectors(const StageRun<WienerStage>& run, int k, int r, int, float* columns,
                                   std::ptrdiff_t rowStart) {
    const StageGeometry& g = *run.geometry;
    const StageInputs& in = *run.inputs;
    const StageBuffers& b = *run.buffers;
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(g.blockSize) * g.blockSize;
    const ForwardBlockTransform transform{kBlock, g.blockSize, in.forwardMatrix};
    in.kernels.transformPilotRow(transform, imageBlockRow(g, in, run.stageInputs->pilotImage, k, r),
                                 BlockRowSpectra{nullptr, pilotSpectra(b, k) + rowStart * count, columns});
    in.kernels.transformNoisyRow(transform, imageBlockRow(g, in, in.noisyImage, k, r),
                                 BlockRowSpectra{nullptr, noisySpectra(b, k) + rowStart * count, nullptr});
  }

  // `position` counts blocks, not floats: with blockSize 8, count is 64 and position 5 starts at
  // float 320.
  template <int kBlockSize, BlockTransform kBlock>
  static void fillBandBlock(const StageRun<WienerStage>& run, int k, int r, int c, std::ptrdiff_t position) {
    const StageGeometry& g = *run.geometry;
    const StageInputs& in = *run.inputs;
    const StageBuffers& b = *run.buffers;
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(g.blockSize) * g.blockSize;
    const BlockRowOf<float> pilot = imageBlockRow(g, in, run.stageInputs->pilotImage, k, r);
    readBlock<kBlockSize>(pilot.plane, pilot.rows, pilot.r, c, g.blockSize, b.blockPixels);
    forwardBlockTransform<kBlock, kBlockSize>(b.blockPixels, in.forwardMatrix, g.blockSize, b.transformScratch,
                                              pilotSpectra(b, k) + position * count);
    // The noisy read reuses blockPixels and transformScratch, so the pilot's transform must be
    // finished by now.
    const BlockRowOf<double> noisy = imageBlockRow(g, in, in.noisyImage, k, r);
    readBlock<kBlockSize>(noisy.plane, noisy.rows, noisy.r, c, g.blockSize, b.blockPixels);
    forwardBlockTransform<kBlock, kBlockSize>(b.blockPixels, in.forwardMatrix, g.blockSize, b.transformScratch,
                                              noisySpectra(b, k) + position * count);
  }

  // Channels must come in ascending order from k = 0: with three side by side, k = 0 filters the
  // stacks of channels 0 to 2, and k = 1 and 2 only pick up the spectra and sums it left in the
  // buffers.
  template <int kBlockSize, StackTransform kStack, BlockTransform kBlock>
  static float filterGroupChannel(const StageRun<WienerStage>& run, int k, int n, const FilteredGroup& out) {
    filterWienerGroupChannel<kBlockSize, kStack, kBlock>(run, k, n, out);
    return 0.0f;
  }

  static int columnStepAfter(const StageRun<WienerStage>& run, float) { return run.geometry->refStep; }
};

static_assert(StagePolicy<WienerStage>);

}  // namespace quorvel

#pragma once

#include <cstddef>
#include <cstring>

#include "core/aggregation.h"
#include "core/block_matching.h"
#include "core/block_spectra_band.h"
#include "core/block_transform.h"
#include "core/stage_run.h"
#include "thr_module/thr_group_pipeline.h"
#include "wiener_module/wiener_group_pipeline.h"

namespace quorvel {

// Fills block row r of every channel's bands into ring row `slot`. The first
// stage keeps mean-free spectra and the means; the Wiener stage keeps the
// spectra of the basic estimate (pilot) and of the noisy image, as they are.
template <StageKind kStage, int kBlockSize, BlockTransform kBlock>
inline void fillBandRows(const StageRun& run, int r, int slot) {
  const StageGeometry& g = *run.geometry;
  const StageInputs& in = *run.inputs;
  const StageBuffers& b = *run.buffers;
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(n1) * n1;
  const std::ptrdiff_t rows = g.rows;
  for (int k = 0; k < g.channels; ++k) {
    const std::size_t channelStart = planeSize(g) * static_cast<std::size_t>(k);
    const double* noisy = in.noisyImage + channelStart;
    for (int c = 0; c < g.blockCols; ++c) {
      const std::ptrdiff_t position = static_cast<std::ptrdiff_t>(slot) * g.blockCols + c;
      if constexpr (kStage == StageKind::HardThreshold) {
        b.bandB[k][position] = readBlockRemovingMean<kBlockSize>(noisy, rows, r, c, g.blockSize, b.blockPixels);
        forwardBlockTransform<kBlock, kBlockSize>(b.blockPixels, in.forwardMatrix, g.blockSize,
                                                  b.transformScratch, b.bandA[k] + position * count);
      } else {
        readBlock<kBlockSize>(in.basicEstimate + channelStart, rows, r, c, g.blockSize, b.blockPixels);
        forwardBlockTransform<kBlock, kBlockSize>(b.blockPixels, in.forwardMatrix, g.blockSize,
                                                  b.transformScratch, b.bandA[k] + position * count);
        readBlock<kBlockSize>(noisy, rows, r, c, g.blockSize, b.blockPixels);
        forwardBlockTransform<kBlock, kBlockSize>(b.blockPixels, in.forwardMatrix, g.blockSize,
                                                  b.transformScratch, b.bandB[k] + position * count);
      }
    }
  }
}

// The scan of one stage over the whole image: ring band upkeep, reference
// rows and columns, matching on channel 0, the stage's group pipeline per
// channel, and the final division. `output` receives the estimate.
template <StageKind kStage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStage(const StageGeometry& g, const StageInputs& in, const StageBuffers& b, float* output,
              WeightPrecision weightPrecision, ProgressReport progress) {
  StageRun run{&g, &in, &b, output, weightPrecision, RingState{}};
  const int h = g.searchHalfWidth;
  const int ringRows = g.ringRows;
  const int blockRows = g.blockRows;
  const int blockCols = g.blockCols;
  const int refStep = g.refStep;

  if (g.fullSearchPeriod > 1) {
    std::memset(b.visitedFlags, 0, static_cast<std::size_t>(ringRows) * static_cast<std::size_t>(blockCols));
  }
  clearAccumulators(output, b.weightPlanes, planeSize(g), g.channels);

  for (int r = 0; r < h; ++r) fillBandRows<kStage, kBlockSize, kBlock>(run, r, r);
  run.ring.writeSlot = h;
  run.ring.oldestSlot = h;
  run.ring.refSlot = 0;

  MatchSources sources;
  if constexpr (kStage == StageKind::HardThreshold) {
    sources = MatchSources{b.bandA[0], b.bandA[0], b.bandB[0]};
  } else {
    sources = MatchSources{b.bandB[0], b.bandA[0], nullptr};
  }

  // The first stage widens its column step after a group that kept few
  // coefficients; the step carries over into the next reference row.
  int columnStep = refStep;
  int referenceRowCounter = refStep - 1;
  for (int i = 0; i < blockRows; ++i) {
    if (i < blockRows - h) {
      fillBandRows<kStage, kBlockSize, kBlock>(run, i + h, run.ring.writeSlot);
      run.ring.writeSlot = (run.ring.writeSlot + 1) % ringRows;
      run.ring.oldestSlot = run.ring.writeSlot;
    } else {
      run.ring.oldestSlot = (run.ring.oldestSlot + 1) % ringRows;
    }

    ++referenceRowCounter;
    if (referenceRowCounter >= refStep || i == blockRows - 1) {
      referenceRowCounter = 0;
      int columnCounter = columnStep - 1;
      int previousGroupSize = 0;
      for (int j = 0; j < blockCols; ++j) {
        ++columnCounter;
        if (columnCounter < columnStep && j != blockCols - 1) continue;
        columnCounter = 0;

        const int refIndex = run.ring.refSlot * blockCols + j;
        for (int t = 0; t < g.maxGroupSize; ++t) b.matchDistances[t] = in.matchThreshold;
        if (j % g.fullSearchPeriod == 0) {
          fullWindowSearch<kStage, kBlockSize>(g, sources, run.ring, i, j, b.matchDistances, b.matchIndices);
        } else {
          const int shift = kStage == StageKind::HardThreshold ? columnStep : refStep;
          predictiveSearch<kStage, kBlockSize>(g, sources, run.ring, j, previousGroupSize, shift,
                                               b.matchDistances, b.matchIndices, b.candidateList, b.visitedFlags);
        }
        const int n =
            chooseGroupSize(g.maxGroupSize, in.matchThreshold, refIndex, b.matchDistances, b.matchIndices, nullptr);
        previousGroupSize = n;

        for (int k = 0; k < g.channels; ++k) {
          if constexpr (kStage == StageKind::HardThreshold) {
            const float retained = thresholdGroupChannel<kBlockSize, kStack, kBlock>(run, k, i, n);
            columnStep = retained < static_cast<float>(in.wideStepCount) ? g.blockSize - 1 : refStep;
          } else {
            wienerGroupChannel<kBlockSize, kStack, kBlock>(run, k, i, n);
          }
        }
      }
    }
    run.ring.refSlot = (run.ring.refSlot + 1) % ringRows;
    if (progress.callback != nullptr) progress.callback(progress.context, i + 1, blockRows);
  }

  finalizeEstimate(output, b.weightPlanes, planeSize(g), g.channels);
}

}  // namespace quorvel

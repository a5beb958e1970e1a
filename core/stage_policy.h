#pragma once

#include <concepts>
#include <cstddef>

#include "core/block_matching.h"
#include "core/stage_run.h"
#include "core/stage_types.h"

namespace quorvel {

// What a stage module tells the core about its stage, as a type with static
// members (each stage module's *_stage.h):
// - Inputs: what only this stage reads (plain values, copied into the plan);
// - kMeansInDistance: the block distance starts with the stage band's block
//   means (the stage band then holds one mean per block);
// - kBlockOffsets: the filtered blocks come with one offset each, added
//   back in the aggregation;
// - kAdaptiveColumnStep: the column step after a group depends on what the
//   group kept (columnStepAfter); otherwise it stays refStep;
// - stageBandValuesPerBlock(N1): floats per block of the stage band;
// - matchSources: which bands channel 0's reference and candidates come from
//   (with the full search kernel the run chose);
// - fillBandRowInVectors / fillBandBlock: a block row of one channel's
//   bands, in vectors across the row or block by block;
// - filterGroupChannel: the group pipeline of one channel, leaving the
//   filtered blocks, offsets and weighted window; its result feeds
//   columnStepAfter. The driver calls it for k = 0 ... K - 1 in turn on the
//   same buffers, so a stage may filter up to kChannelsSideBySide channels
//   together at the first of them (groupBlocks and channelSums hold them).
// clang-format 14 breaks requires-expressions apart.
// clang-format off
template <typename S>
concept StagePolicy =
    requires {
      typename S::Inputs;
      { S::kMeansInDistance } -> std::convertible_to<bool>;
      { S::kBlockOffsets } -> std::convertible_to<bool>;
      { S::kAdaptiveColumnStep } -> std::convertible_to<bool>;
      { S::stageBandValuesPerBlock(8) } -> std::same_as<int>;
    } &&
    requires(const StageRun<S>& run, const StageBuffers& buffers, const int* slotRows, const FilteredGroup& group,
             float filtered, float* columns, std::ptrdiff_t position, FullSearchKernel fullSearch) {
      { S::matchSources(buffers, slotRows, fullSearch) } -> std::same_as<MatchSources>;
      { S::columnStepAfter(run, filtered) } -> std::same_as<int>;
      S::template fillBandRowInVectors<0, BlockTransform::Matrices>(run, 0, 0, 0, columns, position);
      S::template fillBandBlock<0, BlockTransform::Matrices>(run, 0, 0, 0, position);
      {
        S::template filterGroupChannel<0, StackTransform::Haar, BlockTransform::Matrices>(run, 0, 1, group)
      } -> std::same_as<float>;
    };
// clang-format on

}  // namespace quorvel

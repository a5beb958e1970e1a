#pragma once

namespace quorvel {

// The transform along the stack of a group: the built-in Haar transform or
// the caller's matrices.
enum class StackTransform { Haar, Matrices };
// The 2-D block transform: the caller's matrices or a fixed fast 8x8 one.
enum class BlockTransform { Matrices, Dct8, BiorTwoLevel, BiorThreeLevel };

// How 1/sum becomes the group weight: rounded to single before the division
// (the generic variants) or divided in double and used unrounded.
enum class WeightPrecision { Single, Double };

// Channels of one group a stage may filter together, before their blocks
// are aggregated one channel after the other (the Wiener stage runs the
// channels' independent sums side by side).
inline constexpr int kChannelsSideBySide = 3;

}  // namespace quorvel

#pragma once

namespace quorvel {

// The block size of a variant: a compile-time constant for the fixed-size
// variants (kBlockSize > 0), the run-time value for the generic ones. Every
// size-dependent bound goes through this, so that a fixed variant's loops
// have bounds known in advance.
template <int kBlockSize>
constexpr int blockSizeOf(int runtimeBlockSize) {
  if constexpr (kBlockSize > 0) {
    return kBlockSize;
  } else {
    return runtimeBlockSize;
  }
}

}  // namespace quorvel

#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// The cache line of the machines the kernels are laid out for.
inline constexpr std::size_t kCacheLineBytes = 64;
inline constexpr int kCacheLineFloats = static_cast<int>(kCacheLineBytes / sizeof(float));

inline bool onCacheLine(const void* at) { return reinterpret_cast<std::uintptr_t>(at) % kCacheLineBytes == 0; }

// The first cache line at or after `buffer` (within kCacheLineFloats - 1
// floats of it).
inline float* cacheLineStart(float* buffer) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(buffer);
  return reinterpret_cast<float*>((address + kCacheLineBytes - 1) / kCacheLineBytes * kCacheLineBytes);
}

}  // namespace quorvel

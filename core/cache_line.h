#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// The cache line of the machines the kernels are laid out for.
inline constexpr std::size_t kCacheLineBytes = 64;
inline constexpr int kCacheLineFloats = static_cast<int>(kCacheLineBytes / sizeof(float));

inline bool onCacheLine(const void* at) { return reinterpret_cast<std::uintptr_t>(at) % kCacheLineBytes == 0; }

// `values` 4-byte values rounded up to whole cache lines.
constexpr std::size_t wholeCacheLines(std::size_t values) {
  return (values + kCacheLineFloats - 1) / kCacheLineFloats * kCacheLineFloats;
}

// The first cache line at or after `buffer` of 4-byte values (within
// kCacheLineFloats - 1 values of it).
template <typename T>
T* cacheLineStart(T* buffer) {
  static_assert(sizeof(T) == sizeof(float));
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(buffer);
  return reinterpret_cast<T*>((address + kCacheLineBytes - 1) / kCacheLineBytes * kCacheLineBytes);
}

}  // namespace quorvel

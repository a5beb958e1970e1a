#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

namespace quorvel {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages. The bands, the candidate copy and the weight planes are
// read at offsets far apart; with 4 KiB pages most of those reads also miss
// the TLB. Only a hint: where the kernel declines, nothing changes. Given
// before the pages are first touched, it takes effect at once.
void adviseHugePages(void* data, std::size_t bytes);

// `count` values, not initialised, in memory so advised.
template <typename T>
std::unique_ptr<T[]> largeArrayForOverwrite(std::size_t count) {
  std::unique_ptr<T[]> array = std::make_unique_for_overwrite<T[]>(count);
  adviseHugePages(array.get(), count * sizeof(T));
  return array;
}

// The same, every value zero.
template <typename T>
std::unique_ptr<T[]> largeZeroedArray(std::size_t count) {
  std::unique_ptr<T[]> array = largeArrayForOverwrite<T>(count);
  std::fill_n(array.get(), count, T{});
  return array;
}

}  // namespace quorvel

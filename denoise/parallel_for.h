#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace quorvel {

// Calls work(i) for every i in [0, count) on up to `threads` threads (0:
// every core). Each index runs once; callers that write only to the slot of
// their index get the same result for every thread count.
template <typename Work>
void parallelFor(int count, int threads, const Work& work) {
  const int available = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int workers = std::min(count, threads > 0 ? threads : available);
  if (workers <= 1) {
    for (int i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<int> next{0};
  auto run = [&] {
    for (int i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> pool;
  for (int t = 1; t < workers; ++t) pool.emplace_back(run);
  run();
}

// Calls work(first, end) for consecutive ranges of [0, count) of about
// kRangeLength indices each, on up to `threads` threads: per-pixel passes
// over a large image, which stay on the calling thread for a small one.
inline constexpr std::size_t kRangeLength = std::size_t{1} << 16;

// Ranges of `rangeLength` indices.
template <typename Work>
void parallelForRangesOf(std::size_t count, std::size_t rangeLength, int threads, const Work& work) {
  const int ranges = static_cast<int>((count + rangeLength - 1) / rangeLength);
  parallelFor(ranges, threads, [&](int range) {
    const std::size_t first = rangeLength * static_cast<std::size_t>(range);
    work(first, std::min(count, first + rangeLength));
  });
}

template <typename Work>
void parallelForRanges(std::size_t count, int threads, const Work& work) {
  parallelForRangesOf(count, kRangeLength, threads, work);
}

// The same over the columns of planes of `rows` rows: ranges of whole
// columns, about kRangeLength pixels each.
template <typename Work>
void parallelForColumnRanges(std::size_t cols, std::size_t rows, int threads, const Work& work) {
  parallelForRangesOf(cols, std::max<std::size_t>(1, kRangeLength / std::max<std::size_t>(1, rows)), threads, work);
}

}  // namespace quorvel

#pragma once

#include <algorithm>
#include <atomic>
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

}  // namespace quorvel

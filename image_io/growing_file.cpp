/*
 * Lets one thread wait until another has written enough of a file, with both fields changed only
 * under the lock.
 */
#include "image_io/growing_file.h"

#include <algorithm>

namespace quorvel {

void growFile(GrowingFile& file, std::int64_t end) {
  {
    std::lock_guard<std::mutex> guard(file.lock);
    if (end <= file.written) return;
    file.written = end;
  }
  file.grown.notify_all();
}

void endFile(GrowingFile& file) {
  {
    std::lock_guard<std::mutex> guard(file.lock);
    file.ended = true;
  }
  file.grown.notify_all();
}

std::int64_t waitForBytes(GrowingFile& file, std::int64_t end) {
  std::unique_lock<std::mutex> held(file.lock);
  // Ending wakes the wait too, since `end` may lie past the last byte.
  file.grown.wait(held, [&] { return file.written >= end || file.ended; });
  return file.written;
}

}  // namespace quorvel

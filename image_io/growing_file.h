#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvel {

// A file one thread writes from the start while another reads it: the
// writer tells how far the bytes in the file reach, the reader waits for
// the bytes it wants until the writer ends.
struct GrowingFile {
  std::mutex lock;
  std::condition_variable grown;
  std::int64_t written = 0;  // the file's first `written` bytes are there
  bool ended = false;        // no more bytes will come
};

// The file's bytes now reach `end` (a smaller value changes nothing).
void growFile(GrowingFile& file, std::int64_t end);

// No more bytes will come; a reader still waiting gets what there is.
void endFile(GrowingFile& file);

// Waits until the bytes reach `end` or the file ends; returns how far they
// reach then (below `end` only when the file ended short of it).
std::int64_t waitForBytes(GrowingFile& file, std::int64_t end);

}  // namespace quorvel

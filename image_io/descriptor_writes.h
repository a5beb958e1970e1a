#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

struct GrowingFile;

// Encoded bytes going straight into an output's file descriptor. A failed
// write is recorded, not reported to the codec (libjpeg would end the
// process on it, libpng print its own line): the writer reports it once it
// closes. After the first failure nothing more is written. With `growing`,
// a reader of the file hears of every write (the writes go in order from
// the start); a failed one ends the file for it.
struct DescriptorWrites {
  int fd = -1;
  int error = 0;         // errno of the first failed write; ENOSPC for one that wrote nothing
  std::int64_t end = 0;  // one past the last byte asked for
  GrowingFile* growing = nullptr;
};

// Writes all `size` bytes at `offset`, retrying short writes.
void writeAt(DescriptorWrites& out, const void* bytes, std::size_t size, std::int64_t offset);

// writeAt at `at`, which then moves past the bytes: an encoder's output in order.
void writeNext(DescriptorWrites& out, const void* bytes, std::size_t size, std::int64_t& at);

}  // namespace quorvel

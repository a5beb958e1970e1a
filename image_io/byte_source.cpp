/*
 * Gives sequential reads and skips over three kinds of source: bytes in memory, a plain stdio
 * stream, and a file that is still being written. openByteSource settles the kind once, and the
 * other functions test for memory first, then for a growing file. Memory and growing files keep
 * their position in `at`, while a plain file relies on the stream's own position.
 */
#include "image_io/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "image_io/growing_file.h"

namespace quorvel {

namespace {

// Reads of a growing file go by offset, past the stream's buffer, which
// would keep the end it once met.
std::size_t readGrowing(ByteSource& source, void* into, std::size_t size) {
  const auto from = static_cast<std::int64_t>(source.at);
  const std::int64_t there = waitForBytes(*source.growing, from + static_cast<std::int64_t>(size));
  // If 50 bytes are wanted from offset 100 and the wait returns 120, only 20 are read; an end
  // before the offset gives 0.
  const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(there - from, 0, size));
  auto* next = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t read = ::pread(::fileno(source.file.get()), next + got, wanted - got,
                                 static_cast<off_t>(source.at + got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  source.at += got;
  return got;
}

}  // namespace

ByteSource openByteSource(const std::string& path, const std::vector<unsigned char>* bytes, GrowingFile* growing) {
  ByteSource source;
  if (bytes != nullptr) {
    source.bytes = bytes;
  } else {
    source.file.reset(std::fopen(path.c_str(), "rb"));
    // Set only once the file is open, so readGrowing has a stream to take the descriptor from.
    if (source.file) source.growing = growing;
  }
  return source;
}

std::size_t readBytes(ByteSource& source, void* into, std::size_t size) noexcept {
  if (source.bytes != nullptr) {
    // `at` never passes the vector's size, so the subtraction cannot wrap.
    const std::size_t take = std::min(size, source.bytes->size() - source.at);
    if (take > 0) std::memcpy(into, source.bytes->data() + source.at, take);
    source.at += take;
    return take;
  }
  if (source.growing != nullptr) return readGrowing(source, into, size);
  return source.file ? std::fread(into, 1, size, source.file.get()) : 0;
}

bool skipBytes(ByteSource& source, std::size_t size) noexcept {
  if (source.bytes != nullptr) {
    // Compares with what is left, because adding `size` to `at` could overflow.
    if (size > source.bytes->size() - source.at) return false;
    source.at += size;
    return true;
  }
  if (!source.file || size > static_cast<std::size_t>(INT64_MAX)) return false;
  if (source.growing != nullptr) {
    const auto end = static_cast<std::int64_t>(source.at + size);
    if (waitForBytes(*source.growing, end) < end) return false;
    source.at += size;
    return true;
  }
  return ::fseeko(source.file.get(), static_cast<off_t>(size), SEEK_CUR) == 0;
}

}  // namespace quorvel

/*
 * Writes encoded bytes at given offsets, keeping the first error in the shared struct and telling
 * a following reader after each call how far the file reaches or that it has ended.
 */
#include "image_io/descriptor_writes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "image_io/growing_file.h"

namespace quorvel {

void writeAt(DescriptorWrites& out, const void* bytes, std::size_t size, std::int64_t offset) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  std::size_t left = size;
  while (left > 0 && out.error == 0) {
    const ssize_t written = ::pwrite(out.fd, next, left, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      out.error = written < 0 ? errno : ENOSPC;
      break;
    }
    next += written;
    offset += written;
    left -= static_cast<std::size_t>(written);
  }
  // Gives the requested end even after a failure: 100 bytes at offset 0 that stop after 60 make 60
  // + 40.
  out.end = std::max(out.end, offset + static_cast<std::int64_t>(left));
  if (out.growing == nullptr) return;
  if (out.error == 0) {
    growFile(*out.growing, out.end);
  } else {
    endFile(*out.growing);
  }
}

void writeNext(DescriptorWrites& out, const void* bytes, std::size_t size, std::int64_t& at) {
  writeAt(out, bytes, size, at);
  at += static_cast<std::int64_t>(size);
}

}  // namespace quorvel

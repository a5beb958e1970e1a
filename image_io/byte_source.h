#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

struct GrowingFile;

// A file being read from the start: a regular file, standard input's bytes
// held in memory, or a file still being written (`growing`), whose reads
// wait for its bytes.
struct ByteSource {
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> file;
  const std::vector<unsigned char>* bytes = nullptr;
  std::size_t at = 0;  // in `bytes`, or in a growing file
  GrowingFile* growing = nullptr;
};

// Opens `path`, or `bytes` when given; a file that does not open gives a
// source with neither. With `growing`, `path` is that file.
ByteSource openByteSource(const std::string& path, const std::vector<unsigned char>* bytes,
                          GrowingFile* growing = nullptr);

// Up to `size` bytes; fewer only at the end of the file or on a read error.
// Throws nothing (libpng calls it).
std::size_t readBytes(ByteSource& source, void* into, std::size_t size) noexcept;

// Skips `size` bytes; false when the file ends first.
bool skipBytes(ByteSource& source, std::size_t size) noexcept;

}  // namespace quorvel

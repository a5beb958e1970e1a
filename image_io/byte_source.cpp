#include "image_io/byte_source.h"

#include <algorithm>
#include <cstring>

namespace quorvel {

ByteSource openByteSource(const std::string& path, const std::vector<unsigned char>* bytes) {
  ByteSource source;
  if (bytes != nullptr) {
    source.bytes = bytes;
  } else {
    source.file.reset(std::fopen(path.c_str(), "rb"));
  }
  return source;
}

std::size_t readBytes(ByteSource& source, void* into, std::size_t size) noexcept {
  if (source.bytes != nullptr) {
    const std::size_t take = std::min(size, source.bytes->size() - source.at);
    if (take > 0) std::memcpy(into, source.bytes->data() + source.at, take);
    source.at += take;
    return take;
  }
  return source.file ? std::fread(into, 1, size, source.file.get()) : 0;
}

bool skipBytes(ByteSource& source, std::size_t size) noexcept {
  if (source.bytes != nullptr) {
    if (size > source.bytes->size() - source.at) return false;
    source.at += size;
    return true;
  }
  if (!source.file || size > static_cast<std::size_t>(INT64_MAX)) return false;
  return ::fseeko(source.file.get(), static_cast<off_t>(size), SEEK_CUR) == 0;
}

}  // namespace quorvel

/*
 * Reads a file in full only when its first four bytes are the IFF form tag, then scans it for a
 * header chunk whose flag word has both refused bits set, and throws if one is found.
 */
#include "cli/reader_aborts.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace quorvel {
namespace {

constexpr std::string_view kIffForm = "FOR4";
constexpr std::string_view kIffHeaderChunk = "TBHD";
// TBHD: tag, size, width, height (4 bytes each), pixel aspect (2 + 2), then
// the flags, big-endian.
constexpr std::size_t kFlagsOffset = 20;
constexpr std::uint32_t kIffRgb = 0x1;
constexpr std::uint32_t kIffBlack = 0x10;

bool iffFlagsAbortTheReader(std::string_view bytes) {
  // The tag is searched for at each byte offset instead of by walking chunk sizes, so repeated or
  // nested headers are tested too.
  for (std::size_t at = bytes.find(kIffHeaderChunk); at != std::string_view::npos;
       at = bytes.find(kIffHeaderChunk, at + 1)) {
    // The flag word ends 24 bytes after the tag; later matches would lie even nearer the end, so
    // the scan stops.
    if (at + kFlagsOffset + 4 > bytes.size()) break;
    std::uint32_t flags = 0;
    // The cast keeps bytes above 0x7F from sign-extending over the bits already gathered.
    for (std::size_t b = 0; b < 4; ++b) flags = flags << 8 | static_cast<unsigned char>(bytes[at + kFlagsOffset + b]);
    if ((flags & kIffRgb) != 0 && (flags & kIffBlack) != 0) return true;
  }
  return false;
}

}  // namespace

void refuseFilesReadersAbortOn(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[4] = {};
  // A file that cannot be opened or holds under four bytes passes without an error.
  if (!file.read(magic, sizeof magic) || std::string_view(magic, sizeof magic) != kIffForm) return;
  const std::string bytes = std::string(kIffForm) + std::string(std::istreambuf_iterator<char>(file), {});
  if (iffFlagsAbortTheReader(bytes)) {
    throw std::runtime_error(path + ": IFF header flags both RGB and black fill, which the IFF reader cannot take");
  }
}

}  // namespace quorvel

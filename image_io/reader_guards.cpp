#include "image_io/reader_guards.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace quorvel {
namespace {

// Big-endian (or, for little-endian DPX, reversed) 32-bit field.
std::uint32_t field32(const char* bytes, bool bigEndian) {
  std::uint32_t value = 0;
  for (int b = 0; b < 4; ++b) value = value << 8 | static_cast<unsigned char>(bytes[bigEndian ? b : 3 - b]);
  return value;
}

// What in an IFF header the IFF reader cannot take, or empty. TBHD: tag,
// size, width, height (4 bytes each), pixel aspect (2 + 2), flags (4), then
// bytes, tiles (2 + 2), compression (4) and, in a 32-byte header, the
// image's origin x, y (4 + 4); big-endian.
std::string iffHeaderProblem(std::string_view bytes) {
  constexpr std::size_t kFlags = 20;
  constexpr std::size_t kOrigin = 32;
  constexpr std::uint32_t kBlack = 0x10;
  constexpr std::uint32_t kKnownFlags = 0x1 | 0x2 | 0x4;  // RGB, alpha, depth
  constexpr std::size_t kBytes = 24;                      // bytes (2) then tiles (2)
  constexpr std::size_t kCompression = 28;
  for (std::size_t at = bytes.find("TBHD"); at != std::string_view::npos; at = bytes.find("TBHD", at + 1)) {
    if (at + kFlags + 4 > bytes.size()) break;
    const std::uint32_t flags = field32(bytes.data() + at + kFlags, true);
    // The reader asserts on black fill beside colour or alpha (an image of
    // black fill alone holds no channels), and mishandles tiles (heap
    // corruption) when the image does not start at the origin.
    if ((flags & kBlack) != 0) return "flags black fill";
    // Beyond colour, alpha and depth the flags, the sample size and the
    // compression take no other values; others mislead the reader's RLE
    // decoding into writing past its buffers.
    if ((flags & ~kKnownFlags) != 0) return "has unknown flags " + std::to_string(flags);
    if (at + kCompression + 4 > bytes.size()) break;
    const std::uint32_t sampleBytes = static_cast<std::uint16_t>(field32(bytes.data() + at + kBytes, true) >> 16);
    if (sampleBytes > 1) return "claims a sample size code of " + std::to_string(sampleBytes);
    const std::uint32_t compression = field32(bytes.data() + at + kCompression, true);
    if (compression > 1) return "claims compression " + std::to_string(compression);
    if (field32(bytes.data() + at + 4, true) >= 32 && at + kOrigin + 8 <= bytes.size()) {
      const std::uint32_t x = field32(bytes.data() + at + kOrigin, true);
      const std::uint32_t y = field32(bytes.data() + at + kOrigin + 4, true);
      if (x != 0 || y != 0) return "places the image at " + std::to_string(x) + ", " + std::to_string(y);
    }
  }
  return {};
}

// The first PNG chunk whose length runs past the end of the file, as
// "tEXt of 1919746070 bytes"; empty when every chunk fits.
std::string pngChunkPastTheEnd(std::ifstream& file, std::uintmax_t fileSize) {
  std::uintmax_t at = 8;  // after the signature
  char header[8];
  while (file.seekg(static_cast<std::streamoff>(at)) && file.read(header, sizeof header)) {
    const std::uint32_t length = field32(header, true);
    const std::string_view type(header + 4, 4);
    // Length, type, data, CRC.
    if (at + 12 + std::uintmax_t{length} > fileSize) {
      return std::string(type) + " of " + std::to_string(length) + " bytes";
    }
    if (type == "IEND") break;
    at += 12 + std::uintmax_t{length};
  }
  return {};
}

// What in an OpenEXR header the reader cannot take, or empty (also when the
// header goes on past `bytes`, the file's first part): an attribute whose
// size runs past the end of the file, or a name or type longer than the
// format allows (the reader then parses the header otherwise than its
// terminators say). Attributes: name, type (each zero-terminated), size
// (int32, little-endian), value; a header ends with an empty name, a
// multi-part file with an empty header.
std::string exrHeaderProblem(std::string_view bytes, std::uintmax_t fileSize) {
  constexpr std::uint32_t kLongNames = 0x400;
  constexpr std::uint32_t kMultiPart = 0x1000;
  const std::uint32_t flags = field32(bytes.data() + 4, false);
  const bool multiPart = (flags & kMultiPart) != 0;
  const std::size_t longestName = (flags & kLongNames) != 0 ? 255 : 31;
  std::size_t at = 8;
  bool headerStart = true;
  while (at < bytes.size()) {
    const std::size_t nameEnd = bytes.find('\0', at);
    if (nameEnd == std::string_view::npos) break;
    if (nameEnd == at) {  // end of a header
      if (!multiPart || headerStart) break;
      headerStart = true;
      ++at;
      continue;
    }
    headerStart = false;
    const std::size_t typeEnd = bytes.find('\0', nameEnd + 1);
    if (typeEnd == std::string_view::npos || typeEnd + 5 > bytes.size()) break;
    if (nameEnd - at > longestName || typeEnd - nameEnd - 1 > longestName) {
      return "attribute name or type longer than " + std::to_string(longestName) + " bytes";
    }
    const std::string_view name = bytes.substr(at, nameEnd - at);
    const std::int32_t size = static_cast<std::int32_t>(field32(bytes.data() + typeEnd + 1, false));
    const std::size_t valueStart = typeEnd + 5;
    if (size < 0 || static_cast<std::uintmax_t>(size) > fileSize - valueStart) {
      return "attribute " + std::string(name) + " of " + std::to_string(size) +
             " bytes runs past the end of the file (" + std::to_string(fileSize) + " bytes)";
    }
    at = valueStart + static_cast<std::size_t>(size);
  }
  return {};
}

}  // namespace

void refuseFilesReadersCannotTake(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t fileSize = std::filesystem::file_size(path, ec);
  if (ec || fileSize < 8) return;
  // The headers checked here sit at the start of the file.
  constexpr std::uintmax_t kHeaderBytes = 1 << 20;
  std::ifstream file(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(std::min(fileSize, kHeaderBytes)), '\0');
  if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return;
  const std::string_view magic = std::string_view(bytes).substr(0, 4);

  if (magic == "FOR4") {
    const std::string problem = iffHeaderProblem(bytes);
    if (!problem.empty()) throw std::runtime_error(path + ": IFF header " + problem + ", which the IFF reader cannot take");
  } else if (magic == "SDPX" || magic == "XPDS") {
    constexpr std::size_t kUserDataSizeOffset = 32;
    if (bytes.size() < kUserDataSizeOffset + 4) return;
    const std::uint32_t userData = field32(bytes.data() + kUserDataSizeOffset, magic == "SDPX");
    if (userData != 0xFFFFFFFFu && userData > fileSize) {  // all ones: undefined, as no user data
      throw std::runtime_error(path + ": DPX header claims " + std::to_string(userData) +
                               " bytes of user data in a file of " + std::to_string(fileSize) + " bytes");
    }
  } else if (magic == std::string_view("\x76\x2f\x31\x01", 4)) {
    const std::string problem = exrHeaderProblem(bytes, fileSize);
    if (!problem.empty()) throw std::runtime_error(path + ": OpenEXR header " + problem);
  } else if (std::string_view(bytes).substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    const std::string chunk = pngChunkPastTheEnd(file, fileSize);
    if (!chunk.empty()) {
      throw std::runtime_error(path + ": PNG chunk " + chunk + " runs past the end of the file (" +
                               std::to_string(fileSize) + " bytes)");
    }
  }
}

}  // namespace quorvel

/*
 * Opens an image and hands out its rows in order, through a built-in reader where one takes the
 * file and through the codec module otherwise. Opening first checks the source (a regular file, or
 * standard input with a recognised format), then picks the reader, then checks the channels. The
 * ImageReader carries the state: `direct` or `backend` holds the decoder, and `nextRow` says where
 * the next read starts. There is no seeking back, so a second pass opens the source anew.
 */
#include "image_io/image_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "image_io/direct_codecs.h"
#include "image_io/image_io_backend_loader.h"
#include "image_io/reader_guards.h"
#include "image_io/standard_streams.h"

namespace quorvel {
namespace {

// The format a stream's first bytes announce, for a reader that cannot go
// by a name; empty when none is recognised.
std::string formatOfBytes(const std::vector<unsigned char>& bytes) {
  auto startsWith = [&](std::string_view magic, std::size_t at = 0) {
    // The length is tested before the comparison, so a short stream simply matches nothing.
    return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (startsWith("\x89PNG\r\n\x1a\n"sv)) return "png";
  if (startsWith("\xff\xd8\xff"sv)) return "jpeg";
  // The sv literals keep their embedded zero bytes, so all four bytes are compared.
  if (startsWith("II*\0"sv) || startsWith("MM\0*"sv)) return "tiff";
  if (startsWith("\x76\x2f\x31\x01"sv)) return "openexr";
  // strchr also finds the string's terminating zero, so a zero second byte has to be ruled out
  // separately. "P6" passes, "P" followed by a zero byte does not.
  if (bytes.size() >= 2 && bytes[0] == 'P' && std::strchr("123456fF", bytes[1]) != nullptr && bytes[1] != 0) return "pnm";
  if (startsWith("BM"sv)) return "bmp";
  if (startsWith("GIF87a"sv) || startsWith("GIF89a"sv)) return "gif";
  if (startsWith("RIFF"sv) && startsWith("WEBP"sv, 8)) return "webp";
  if (startsWith("#?"sv)) return "hdr";
  if (startsWith("SDPX"sv) || startsWith("XPDS"sv)) return "dpx";
  return "";
}

ReaderOpening openingOf(const std::string& path, const ReadLimits& limits) {
  ReaderOpening opening;
  opening.path = path;
  opening.maxPixels = limits.maxPixels;
  if (isStandardStream(path)) {
    // Capping the pixel limit before multiplying keeps the product within 64 bits. The default
    // limit of 1,000,000,000 pixels gives 32,000,000,000.
    opening.bytes =
        &standardInputBytes(static_cast<std::size_t>(std::min<std::int64_t>(limits.maxPixels, INT64_MAX / 64) * 32));
    opening.fileBytes = opening.bytes->size();
    opening.format = formatOfBytes(*opening.bytes);
    if (opening.format.empty()) throw std::runtime_error("-: standard input holds no image quorvel can read from a stream");
    return opening;
  }
  // A FIFO or device would block or never end: only regular files.
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error(path + (errno == ENOENT ? ": no such file" : ": cannot read: " + std::string(std::strerror(errno))));
  }
  if (S_ISDIR(info.st_mode)) throw std::runtime_error(path + ": is a folder, not an image file");
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(path + ": is not a regular file (a pipe, device or socket)");
  opening.fileBytes = static_cast<std::uintmax_t>(info.st_size);
  refuseFilesReadersCannotTake(path);
  return opening;
}

// The built-in readers where they take the file, else the codec module's.
ImageReader openReaderOf(const std::string& path, const ReadLimits& limits, bool& moreImages) {
  const ReaderOpening opening = openingOf(path, limits);
  moreImages = false;
  // Asked first, so that a file the built-in readers take does not cause the codec module to be
  // opened.
  if (std::optional<OpenedDirectReader> direct = openDirectReader(opening)) {
    return {path, std::move(direct->header), 0, limits, nullptr, std::move(direct->reader)};
  }
  const ImageIoBackend& backend = imageIoBackend();
  OpenedReader opened = withStandardErrorSilenced([&] { return backend.openReader(opening); });
  moreImages = opened.moreImages;
  return {path, std::move(opened.header), 0, limits, std::move(opened.reader), nullptr};
}

}  // namespace

ImageReader openImageReader(const std::string& path, const ReadLimits& limits) {
  bool moreImages = false;
  ImageReader reader = openReaderOf(path, limits, moreImages);
  const ImageHeader& header = reader.header;
  // Alpha is left out of the count: 4 channels with alpha leave 3 and pass, 2 with alpha leave 1
  // and pass, while 2 or 4 without alpha are refused.
  const int colourChannels = header.channels - (header.alphaIndex >= 0 ? 1 : 0);
  if (colourChannels != 1 && colourChannels != 3) {
    throw std::runtime_error(path + ": has " + std::to_string(header.channels) + " channels" +
                             (header.alphaIndex >= 0 ? " with alpha" : " without alpha") +
                             "; supported are grayscale or RGB, each optionally with alpha (1 to 4 channels)");
  }
  // Announced here and not in openReaderOf, so that a rewind or a second reader does not repeat
  // the message.
  if (moreImages) {
    std::fprintf(stderr, "quorvel: %s: holds more than one image; only the first is read\n", path.c_str());
  }
  return reader;
}

void rewindImageReader(ImageReader& reader) {
  // The old decoder is let go before the new one is opened, so this reader does not hold two at a
  // time. The header from the first opening stays.
  reader.backend.reset();
  reader.direct.reset();
  bool moreImages = false;
  ImageReader reopened = openReaderOf(reader.path, reader.limits, moreImages);
  reader.backend = std::move(reopened.backend);
  reader.direct = std::move(reopened.direct);
  reader.nextRow = 0;
}

ImageReader reopenImageReader(const ImageReader& reader) {
  // A plain copy would share the decoder through its shared_ptr, and reads on one would disturb
  // the other. The new reader starts with no decoder and gets its own from the rewind.
  ImageReader second{reader.path, reader.header, 0, reader.limits, nullptr, nullptr};
  rewindImageReader(second);
  return second;
}

bool readsBesideOtherThreads(const ImageReader& reader) { return reader.direct != nullptr; }

void readImageRows(ImageReader& reader, void* buffer, int count) {
  // With 100 rows and `nextRow` at 90, a count of 10 is taken and 11 throws. This is a caller's
  // mistake, hence logic_error and not the runtime_error of a bad file.
  if (count < 0 || reader.nextRow + count > reader.header.rows) {
    throw std::logic_error(reader.path + ": rows read past the image's " + std::to_string(reader.header.rows));
  }
  if (reader.direct) {
    readDirectRows(*reader.direct, reader.nextRow, count, buffer);
  } else {
    const ImageIoBackend& backend = imageIoBackend();
    withStandardErrorSilenced([&] { backend.readRows(*reader.backend, reader.nextRow, count, buffer); });
  }
  // Moves on only after the read succeeded; a throw leaves the position as it was.
  reader.nextRow += count;
}

}  // namespace quorvel

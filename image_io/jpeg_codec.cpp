#include "image_io/jpeg_codec.h"

// jpeglib.h needs the standard types declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

constexpr int kLargestSide = 65500;
// What the module's writer puts in every file: JFIF (any version) without
// units, square pixels and no thumbnail, then an Exif block with no entries.
constexpr std::string_view kJfif{"JFIF\0", 5};
constexpr std::string_view kPlainJfifDensity{"\x00\x00\x01\x00\x01\x00\x00", 7};
constexpr std::string_view kEmptyExif{"Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20};

struct Marker {
  unsigned char code = 0;
  std::vector<unsigned char> data;  // after the length
};

bool readMarker(ByteSource& source, Marker& marker) {
  unsigned char head[4];
  if (readBytes(source, head, 2) != 2 || head[0] != 0xff) return false;
  marker.code = head[1];
  if (readBytes(source, head + 2, 2) != 2) return false;
  const std::size_t length = static_cast<std::size_t>(head[2]) << 8 | head[3];
  if (length < 2) return false;
  marker.data.resize(length - 2);
  return readBytes(source, marker.data.data(), marker.data.size()) == marker.data.size();
}

const char* subsamplingName(int h, int v) {
  if (h == 1 && v == 1) return "4:4:4";
  if (h == 2 && v == 1) return "4:2:2";
  if (h == 2 && v == 2) return "4:2:0";
  if (h == 4 && v == 1) return "4:1:1";
  return nullptr;
}

}  // namespace

std::optional<ImageHeader> takenJpegHeader(ByteSource& source) {
  unsigned char start[2];
  if (readBytes(source, start, 2) != 2 || start[0] != 0xff || start[1] != 0xd8) return std::nullopt;
  ImageHeader header;
  header.formatName = "jpeg";
  bool frame = false;
  const char* subsampling = nullptr;
  for (Marker marker; readMarker(source, marker);) {
    const std::string_view data(reinterpret_cast<const char*>(marker.data.data()), marker.data.size());
    switch (marker.code) {
      case 0xe0:  // APP0
        if (data.size() != 14 || !data.starts_with(kJfif) || data.substr(7) != kPlainJfifDensity) return std::nullopt;
        break;
      case 0xe1:  // APP1
        if (data != kEmptyExif) return std::nullopt;
        break;
      case 0xdb:  // quantisation tables
      case 0xc4:  // Huffman tables
      case 0xdd:  // restart interval
        break;
      case 0xc0:  // baseline
      case 0xc1:  // extended, Huffman
      case 0xc2: {  // progressive, Huffman
        if (frame || data.size() < 6) return std::nullopt;
        const auto* f = marker.data.data();
        const int rows = f[1] << 8 | f[2];
        const int cols = f[3] << 8 | f[4];
        const int components = f[5];
        if (f[0] != 8 || rows == 0 || cols == 0 || rows > kLargestSide || cols > kLargestSide) return std::nullopt;
        if ((components != 1 && components != 3) || data.size() != 6 + 3u * components) return std::nullopt;
        // Components 1, 2, 3: YCbCr (other numbering can make the library
        // take the samples as RGB); chroma at full sampling.
        for (int c = 0; c < components; ++c) {
          if (f[6 + 3 * c] != c + 1) return std::nullopt;
          if (c > 0 && f[7 + 3 * c] != 0x11) return std::nullopt;
        }
        if (components == 3 && (subsampling = subsamplingName(f[7] >> 4, f[7] & 15)) == nullptr) return std::nullopt;
        header.rows = rows;
        header.cols = cols;
        header.channels = components;
        frame = true;
        break;
      }
      case 0xda:  // start of scan: the headers are all read
        if (!frame) return std::nullopt;
        header.channelNames =
            header.channels == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
        header.attributes.push_back({"oiio:ColorSpace", std::string("sRGB")});
        if (subsampling != nullptr) header.attributes.push_back({"jpeg:subsampling", std::string(subsampling)});
        return header;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// libjpeg reports errors by a long jump back into the function that set it
// up; nothing with a destructor lives between the two. Its warnings (a
// file that ends early, corrupt data) count as errors: the library would
// go on with made-up pixels.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

void failJpeg(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpegMessage(j_common_ptr info, int level) {
  if (level < 0) failJpeg(info);
}

}  // namespace

struct JpegDecoding {
  ByteSource source;
  std::string path;
  std::size_t rowBytes = 0;
  JpegErrors errors;
  jpeg_decompress_struct info{};
  bool created = false;
  ~JpegDecoding() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

namespace {

bool startDecompressing(JpegDecoding& d) {
  if (setjmp(d.errors.jump)) return false;
  jpeg_create_decompress(&d.info);
  d.created = true;
  if (d.source.bytes != nullptr) {
    jpeg_mem_src(&d.info, d.source.bytes->data(), static_cast<unsigned long>(d.source.bytes->size()));
  } else {
    jpeg_stdio_src(&d.info, d.source.file.get());
  }
  jpeg_read_header(&d.info, TRUE);
  jpeg_start_decompress(&d.info);
  return true;
}

bool readJpegRows(JpegDecoding& d, unsigned char* rows, int count) {
  if (setjmp(d.errors.jump)) return false;
  for (int row = 0; row < count; ++row) {
    JSAMPROW line = rows + d.rowBytes * row;
    if (jpeg_read_scanlines(&d.info, &line, 1) != 1) {
      std::snprintf(d.errors.message, sizeof d.errors.message, "the image data ends early");
      return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<JpegDecoding> startJpegDecoding(ByteSource source, const ImageHeader& header, const std::string& path) {
  auto decoding = std::make_shared<JpegDecoding>();
  decoding->source = std::move(source);
  decoding->path = path;
  decoding->rowBytes = rowBytes(header);
  decoding->info.err = jpeg_std_error(&decoding->errors.manager);
  decoding->errors.manager.error_exit = failJpeg;
  decoding->errors.manager.emit_message = jpegMessage;
  if (!startDecompressing(*decoding)) {
    throw std::runtime_error(path + ": cannot read as an image: " + decoding->errors.message);
  }
  const jpeg_decompress_struct& info = decoding->info;
  if (static_cast<int>(info.output_width) != header.cols || static_cast<int>(info.output_height) != header.rows ||
      info.output_components != header.channels) {
    throw std::runtime_error(path + ": damaged: the JPEG's frame and its decoding disagree");
  }
  return decoding;
}

void decodeJpegRows(JpegDecoding& decoding, int count, void* rows) {
  if (!readJpegRows(decoding, static_cast<unsigned char*>(rows), count)) {
    throw std::runtime_error(decoding.path + ": damaged or truncated: " + decoding.errors.message);
  }
}

}  // namespace quorvel

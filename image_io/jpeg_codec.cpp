/*
 * Reads and writes 8-bit grey and three-channel JPEGs through libjpeg, a batch of rows at a time.
 * For reading, the markers are first walked by hand to decide whether the file is taken, and a
 * separate decoding then runs from the start of the source, checked against that header. For
 * writing, a check of the source's metadata comes first, then start, rows from top to bottom, and
 * finish, which flushes the last partial buffer. Decoding and encoding share one error scheme:
 * libjpeg's errors and warnings jump back into a small wrapper that returns false, and its caller
 * throws with the file's name.
 */
#include "image_io/jpeg_codec.h"

// jpeglib.h needs the standard types declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

// The frame header's 16-bit fields can claim up to 65535, so sides above libjpeg's own limit are
// declined before the library sees them.
constexpr int kLargestSide = 65500;
// What the module's writer puts in every file: JFIF (any version) without
// units, square pixels and no thumbnail, then an Exif block with no entries.
constexpr std::string_view kJfif{"JFIF\0", 5};
// Compared from byte 7 of the APP0 data on, after the 5 bytes of kJfif and the 2 version bytes,
// which may hold anything: 5 + 2 + 7 makes the 14 bytes required there.
constexpr std::string_view kPlainJfifDensity{"\x00\x00\x01\x00\x01\x00\x00", 7};
// The explicit length is needed because the block holds zero bytes, which would end a plain C
// string. Without anyMarkers it is the one APP1 content takenJpegHeader accepts, so a file
// carrying kSrgbExif is declined there.
constexpr std::string_view kEmptyExif{"Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20};
// The Exif block the module's writer records an sRGB colour space in:
// version 2.30, FlashPix 1.0, colour space 1.
constexpr std::string_view kSrgbExif{
    "Exif\0\0II*\0\x08\0\0\0\x01\0i\x87\x04\0\x01\0\0\0\x1a\0\0\0\0\0\0\0\x04\0\0\x90\x07\0\x04\0\0\0"
    "0230\x01\x91\x07\0\x04\0\0\0\x01\x02\x03\0\0\xa0\x07\0\x04\0\0\0"
    "0100\x01\xa0\x03\0\x01\0\0\0\x01\0\0\0\0\0\0\0",
    86};
constexpr int kDefaultQuality = 98;

struct Marker {
  unsigned char code = 0;
  std::vector<unsigned char> data;  // after the length
};

// Reads one marker with its payload and leaves the source at the next one. False means end of
// input or malformed data alike, and the caller declines the file for both. The stored length
// counts its own two bytes, so 16 gives 14 bytes of data and anything below 2 is invalid; the
// subtraction would wrap without that test.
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

// The luma sampling factors of each chroma subsampling the module names.
struct Subsampling {
  const char* name;
  int h, v;
};
constexpr Subsampling kSubsamplings[] = {{"4:4:4", 1, 1}, {"4:2:2", 2, 1}, {"4:2:0", 2, 2}, {"4:1:1", 4, 1}};

// Gives nullptr for factors outside the table, such as 1 by 2, which makes takenJpegHeader decline
// the file.
const char* subsamplingName(int h, int v) {
  for (const Subsampling& s : kSubsamplings) {
    if (s.h == h && s.v == v) return s.name;
  }
  return nullptr;
}

// Exact match on the name. The pointer leads into the constant table, so it stays valid for as
// long as the program runs.
const Subsampling* subsamplingNamed(std::string_view name) {
  for (const Subsampling& s : kSubsamplings) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

}  // namespace

// Consumes the source through the first scan header, so decoding needs a source placed at the
// start again. Success is possible only at a scan that follows a frame; an unknown marker or
// running out of markers declines the file.
std::optional<ImageHeader> takenJpegHeader(ByteSource& source, bool anyMarkers) {
  unsigned char start[2];
  if (readBytes(source, start, 2) != 2 || start[0] != 0xff || start[1] != 0xd8) return std::nullopt;
  ImageHeader header;
  header.formatName = "jpeg";
  bool frame = false;
  const char* subsampling = nullptr;
  for (Marker marker; readMarker(source, marker);) {
    const std::string_view data(reinterpret_cast<const char*>(marker.data.data()), marker.data.size());
    // Tested before the switch, so APP0 and APP1 skip their content checks as well. Comments
    // (0xfe) lie outside this range and are still declined.
    if (anyMarkers && marker.code >= 0xe0 && marker.code <= 0xef) continue;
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
        // Six bytes come before the component list: sample precision, two for rows, two for
        // columns and the component count. A second frame is declined.
        if (frame || data.size() < 6) return std::nullopt;
        const auto* f = marker.data.data();
        // Big-endian: the bytes 0x04 0x38 give 4 * 256 + 56 = 1080 rows.
        const int rows = f[1] << 8 | f[2];
        const int cols = f[3] << 8 | f[4];
        const int components = f[5];
        if (f[0] != 8 || rows == 0 || cols == 0 || rows > kLargestSide || cols > kLargestSide) return std::nullopt;
        // Each component takes three bytes (number, sampling factors, table), so the data must be
        // exactly 9 bytes for grey or 15 for three components. This also keeps the indexing below
        // within bounds.
        if ((components != 1 && components != 3) || data.size() != 6 + 3u * components) return std::nullopt;
        // Components 1, 2, 3: YCbCr (other numbering can make the library
        // take the samples as RGB); chroma at full sampling.
        for (int c = 0; c < components; ++c) {
          if (f[6 + 3 * c] != c + 1) return std::nullopt;
          if (c > 0 && f[7 + 3 * c] != 0x11) return std::nullopt;
        }
        // The luma byte holds the horizontal factor in its high half and the vertical in its low
        // half: 0x22 becomes 2 and 2, hence 4:2:0. For grey the name stays null and no subsampling
        // attribute is added.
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
  // Must stay the first member: failJpeg casts libjpeg's pointer to the manager back to the whole
  // structure.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

// Formats the message before jumping, since the wrapper's caller reads it afterwards. The jump is
// valid only while the function that called setjmp is still running, so every wrapper here sets it
// anew before calling the library.
void failJpeg(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Negative levels are warnings and end the operation; trace messages, at zero and above, are
// dropped.
void jpegMessage(j_common_ptr info, int level) {
  if (level < 0) failJpeg(info);
}

// Must run before the libjpeg object is created, because creation can already fail and report
// through this pointer. The two handlers are replaced after jpeg_std_error, which fills in
// defaults, among them an error_exit that ends the process.
void useErrors(JpegErrors& errors, jpeg_error_mgr*& into) {
  into = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = failJpeg;
  errors.manager.emit_message = jpegMessage;
}

}  // namespace

// libjpeg's source manager reading a ByteSource, as jpeg_stdio_src reads a
// FILE (a file still being written waits for its bytes in readBytes).
struct SourceManager {
  jpeg_source_mgr manager{};  // first: libjpeg hands its callbacks a pointer to it
  ByteSource* source = nullptr;
  JOCTET buffer[4096];
};

// Must stay at one address once started: libjpeg's structure points at the error and source
// managers inside it, and the source manager points at the source. Hence it is made in place
// behind a shared pointer.
struct JpegDecoding {
  ByteSource source;
  SourceManager sourceManager;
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

boolean fillSourceBuffer(j_decompress_ptr info) {
  auto& m = *reinterpret_cast<SourceManager*>(info->src);
  std::size_t got = readBytes(*m.source, m.buffer, sizeof m.buffer);
  if (got == 0) {
    // The file ends early: a warning (an error here), then an end marker.
    WARNMS(info, JWRN_JPEG_EOF);
    m.buffer[0] = 0xFF;
    m.buffer[1] = JPEG_EOI;
    got = 2;
  }
  m.manager.next_input_byte = m.buffer;
  m.manager.bytes_in_buffer = got;
  return TRUE;
}

// Refills until the rest of the skip lies within the buffer. Skipping 5000 with 1000 bytes left
// drops those, loads up to 4096 more, and, if all came, moves on by 4000 and leaves 96. At the end
// of the input the refill jumps out, so the loop cannot run on.
void skipSourceBytes(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  jpeg_source_mgr& m = *info->src;
  while (count > static_cast<long>(m.bytes_in_buffer)) {
    count -= static_cast<long>(m.bytes_in_buffer);
    fillSourceBuffer(info);
  }
  m.next_input_byte += count;
  m.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void noSourceAction(j_decompress_ptr) {}

// Nothing needs initialising at the start: the zeroed manager reports an empty buffer, so
// libjpeg's first read calls fillSourceBuffer.
void useSource(JpegDecoding& d) {
  SourceManager& m = d.sourceManager;
  m.source = &d.source;
  m.manager.init_source = noSourceAction;
  m.manager.fill_input_buffer = fillSourceBuffer;
  m.manager.skip_input_data = skipSourceBytes;
  m.manager.resync_to_restart = jpeg_resync_to_restart;
  m.manager.term_source = noSourceAction;
  d.info.src = &m.manager;
}

bool startDecompressing(JpegDecoding& d) {
  if (setjmp(d.errors.jump)) return false;
  jpeg_create_decompress(&d.info);
  d.created = true;
  // Bytes already in memory are read in place, so they must stay alive until the decoding is done;
  // otherwise the source is read in pieces through the buffer.
  if (d.source.bytes != nullptr) {
    jpeg_mem_src(&d.info, d.source.bytes->data(), static_cast<unsigned long>(d.source.bytes->size()));
  } else {
    useSource(d);
  }
  // TRUE makes a stream with tables but no image an error.
  jpeg_read_header(&d.info, TRUE);
  jpeg_start_decompress(&d.info);
  return true;
}

// The rows come in order from where the last call stopped, and the buffer must hold count times
// rowBytes. Asking for more rows than the image has raises a libjpeg warning and so fails too.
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
  useErrors(decoding->errors, decoding->info.err);
  if (!startDecompressing(*decoding)) {
    throw std::runtime_error(path + ": cannot read as an image: " + decoding->errors.message);
  }
  const jpeg_decompress_struct& info = decoding->info;
  // Rows are placed in the caller's buffer by the header's width and channels, so a decoder
  // producing wider rows would write past them. This check must come before any row is decoded.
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

bool jpegWriterTakes(const ImageHeader& source, StoredSampleType type) {
  if (source.metadata || type != StoredSampleType::UInt8 || source.alphaIndex >= 0) return false;
  if (source.channels != 1 && source.channels != 3) return false;
  for (const HeaderAttribute& attribute : source.attributes) {
    const auto* text = std::get_if<std::string>(&attribute.value);
    // Rec709 passes as well, but startJpegEncoding records only sRGB; a Rec709 image gets the
    // empty Exif block.
    if (attribute.name == "oiio:ColorSpace" && text && (*text == "sRGB" || *text == "Rec709")) continue;
    // An unknown name must be refused here, because startJpegEncoding stores the lookup's result
    // unchecked and startCompressing follows the pointer for three channels.
    if (attribute.name == "jpeg:subsampling" && text && subsamplingNamed(*text)) continue;
    // Neither goes into the module's JPEG (the bits per sample are dropped
    // for another format).
    if (attribute.name == "pnm:binary" || attribute.name == "oiio:BitsPerSample") continue;
    return false;
  }
  return true;
}

// libjpeg's destination, first in a plain structure that leads back to the
// encoding it belongs to.
struct JpegDestination {
  jpeg_destination_mgr manager{};
  JpegEncoding* owner = nullptr;
};

// The output is borrowed and must outlive the encoding. The destination and error managers are
// reached by pointers into this object, so it must not move once started.
struct JpegEncoding {
  DescriptorWrites* out = nullptr;
  std::int64_t at = 0;
  std::string name;
  std::size_t rowBytes = 0;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(1 << 16);
  JpegDestination destination;
  JpegErrors errors;
  jpeg_compress_struct info{};
  bool created = false;
  ~JpegEncoding() {
    if (created) jpeg_destroy_compress(&info);
  }
};

namespace {

JpegEncoding& encodingOf(j_compress_ptr info) { return *reinterpret_cast<JpegDestination*>(info->dest)->owner; }

void startDestination(j_compress_ptr info) {
  JpegEncoding& encoding = encodingOf(info);
  encoding.destination.manager.next_output_byte = encoding.buffer.data();
  encoding.destination.manager.free_in_buffer = encoding.buffer.size();
}

// The buffer full: into the file through the checked writes.
boolean emptyDestination(j_compress_ptr info) {
  JpegEncoding& encoding = encodingOf(info);
  // libjpeg expects the whole buffer to be written here, whatever the free count says. A failed
  // write does not stop the library; the error is looked at after each batch of rows.
  writeNext(*encoding.out, encoding.buffer.data(), encoding.buffer.size(), encoding.at);
  startDestination(info);
  return TRUE;
}

void endDestination(j_compress_ptr info) {
  JpegEncoding& encoding = encodingOf(info);
  // With 60000 of the 65536 bytes still free, the last 5536 are written.
  const std::size_t used = encoding.buffer.size() - encoding.destination.manager.free_in_buffer;
  writeNext(*encoding.out, encoding.buffer.data(), used, encoding.at);
}

struct JpegLayout {
  int quality;
  const Subsampling* subsampling;
  std::string_view exif;
};

bool startCompressing(JpegEncoding& e, const ImageHeader& source, const JpegLayout& layout) {
  if (setjmp(e.errors.jump)) return false;
  jpeg_create_compress(&e.info);
  e.created = true;
  e.destination.owner = &e;
  e.destination.manager.init_destination = startDestination;
  e.destination.manager.empty_output_buffer = emptyDestination;
  e.destination.manager.term_destination = endDestination;
  e.info.dest = &e.destination.manager;
  e.info.image_width = static_cast<JDIMENSION>(source.cols);
  e.info.image_height = static_cast<JDIMENSION>(source.rows);
  e.info.input_components = source.channels;
  e.info.in_color_space = source.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Needs the channel count and colour space set above, and resets quality and sampling factors,
  // so both must be set after it.
  jpeg_set_defaults(&e.info);
  jpeg_set_quality(&e.info, layout.quality, TRUE);
  // Chroma stays at 1 by 1 and luma carries the ratio: 2 by 2 luma means one chroma sample for
  // four pixels. Grey has no chroma, so the layout's subsampling goes unused.
  if (source.channels == 3) {
    e.info.comp_info[0].h_samp_factor = layout.subsampling->h;
    e.info.comp_info[0].v_samp_factor = layout.subsampling->v;
    for (int c = 1; c < 3; ++c) e.info.comp_info[c].h_samp_factor = e.info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&e.info, TRUE);
  // Must come after the start, which writes the JFIF header, and before the first row, which
  // brings out the frame header.
  jpeg_write_marker(&e.info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(layout.exif.data()),
                    static_cast<unsigned>(layout.exif.size()));
  return true;
}

bool writeJpegRows(JpegEncoding& e, const unsigned char* rows, int count) {
  if (setjmp(e.errors.jump)) return false;
  for (int row = 0; row < count; ++row) {
    JSAMPROW line = const_cast<unsigned char*>(rows + e.rowBytes * row);
    // The cast only satisfies libjpeg's signature; the rows are not modified. The returned count
    // needs no check, as emptyDestination always returns TRUE and so the library never stops
    // short.
    jpeg_write_scanlines(&e.info, &line, 1);
  }
  return true;
}

// Fails if fewer rows were written than the image height. On success endDestination has passed on
// the remaining bytes.
bool finishCompressing(JpegEncoding& e) {
  if (setjmp(e.errors.jump)) return false;
  jpeg_finish_compress(&e.info);
  return true;
}

[[noreturn]] void jpegWriteFailed(const JpegEncoding& encoding) {
  // The descriptor's error goes first: after a failed write libjpeg may have noticed nothing and
  // its message would be empty.
  const std::string reason = encoding.out->error != 0 ? std::strerror(encoding.out->error) : encoding.errors.message;
  throw std::runtime_error(encoding.name + ": write failed: " + reason);
}

}  // namespace

std::shared_ptr<JpegEncoding> startJpegEncoding(DescriptorWrites& out, const ImageHeader& source,
                                                std::optional<int> quality, bool fullChroma, const std::string& name) {
  auto encoding = std::make_shared<JpegEncoding>();
  encoding->out = &out;
  encoding->name = name;
  encoding->rowBytes = static_cast<std::size_t>(source.cols) * source.channels;
  useErrors(encoding->errors, encoding->info.err);
  JpegLayout layout{quality.value_or(kDefaultQuality), subsamplingNamed("4:2:0"), kEmptyExif};
  for (const HeaderAttribute& attribute : source.attributes) {
    const auto* text = std::get_if<std::string>(&attribute.value);
    if (text && attribute.name == "jpeg:subsampling") layout.subsampling = subsamplingNamed(*text);
    if (text && attribute.name == "oiio:ColorSpace" && *text == "sRGB") layout.exif = kSrgbExif;
  }
  // Comes after the loop so that the request overrides the source's own subsampling.
  if (fullChroma) layout.subsampling = subsamplingNamed("4:4:4");
  if (!startCompressing(*encoding, source, layout)) jpegWriteFailed(*encoding);
  return encoding;
}

void encodeJpegRows(JpegEncoding& encoding, int count, const void* rows) {
  if (!writeJpegRows(encoding, static_cast<const unsigned char*>(rows), count) || encoding.out->error != 0) {
    jpegWriteFailed(encoding);
  }
}

void finishJpegEncoding(JpegEncoding& encoding) {
  // The last buffer is written only during the finish, so a full disk may first show here even
  // though libjpeg reports success.
  if (!finishCompressing(encoding) || encoding.out->error != 0) jpegWriteFailed(encoding);
}

}  // namespace quorvel

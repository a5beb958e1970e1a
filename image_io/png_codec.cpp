/*
 * Reads and writes the PNG files whose meaning is fully known here, and declines the others so
 * that the caller can use the module. For reading, takenPngHeader scans the chunks before the
 * image data and gives nullopt at the first one it does not recognise; startPngDecoding then hands
 * a source standing at the signature to libpng, and decodePngRows takes the rows in order. For
 * writing, pngWriterTakes must accept the header first. libpng then writes the header chunks, and
 * the image data follows from the offset they ended at. Errors from libpng land in a PngErrors
 * buffer and are thrown as exceptions once its calls have returned.
 */
#include "image_io/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "image_io/png_image_data.h"

namespace quorvel {

namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kColourSpaceKey = "oiio:ColorSpace";
// libpng's own limit on either side.
constexpr std::uint32_t kLargestSide = 1'000'000;
// The gAMA and cHRM values that go with sRGB (libpng writes these beside it).
constexpr std::uint32_t kSrgbGamma = 45455;
// White point, red, green and blue, each as x then y, in units of 1/100000: 31270 and 32900 stand
// for 0.3127 and 0.3290.
constexpr std::array<std::uint32_t, 8> kSrgbChromaticities{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
// The highest rendering intent an sRGB chunk can hold: the upper bound when reading, and the value
// written.
constexpr int kAbsoluteColorimetric = 3;
// Chunks before the image data longer than this go to the module.
constexpr std::uint32_t kLongestChunk = 1 << 16;

std::uint32_t bigEndian32(const unsigned char* bytes) {
  // The bytes are widened before the shift; a plain int would have its sign bit reached by a first
  // byte of 0x80 or more. Bytes 0, 0, 1, 0 give 256.
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

bool sameLetters(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has. Callers run isPlainText on names from a file beforehand, so tolower meets ASCII
  // only.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool hasNameLike(const std::vector<HeaderAttribute>& attributes, std::string_view name) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [&](const HeaderAttribute& attribute) { return sameLetters(attribute.name, name); });
}

// Printable ASCII and line breaks: text no encoding can read otherwise.
bool isPlainText(std::string_view text) {
  // Tabs, carriage returns, null characters and all bytes from 0x7f up fail; an empty text passes.
  return std::all_of(text.begin(), text.end(), [](char ch) { return (ch >= 0x20 && ch < 0x7f) || ch == '\n'; });
}

// The text keys the module's PNG reader and writer rename, as the
// attribute and the key.
constexpr std::pair<std::string_view, std::string_view> kRenamedTexts[] = {
    {"ImageDescription", "Description"}, {"Artist", "Author"}, {"DocumentName", "Title"}};

// Names whose text the module reads or writes in ways of their own (the
// colour space, resolution, time, XMP and Exif profiles, the layout).
bool isReservedName(std::string_view name) {
  for (std::string_view reserved : {"oiio:ColorSpace", "ResolutionUnit", "XResolution", "YResolution",
                                    "PixelAspectRatio", "DateTime", "planarconfig", "XML:com.adobe.xmp"}) {
    if (sameLetters(name, reserved)) return true;
  }
  // Both sides of a renamed pair are reserved. An attribute called "Author", written as it stands,
  // would come back as "Artist".
  for (const auto& [attribute, key] : kRenamedTexts) {
    if (sameLetters(name, attribute) || sameLetters(name, key)) return true;
  }
  // The prefix is 16 characters long, so "Raw profile type exif" is reserved as well, and a
  // shorter name cannot match.
  return name.size() >= 16 && sameLetters(name.substr(0, 16), "Raw profile type");
}

// The attribute a tEXt key becomes; nullopt for keys not taken here.
std::optional<std::string> textAttributeName(std::string_view key) {
  // The match is exact: "Title" becomes "DocumentName", while "title" or "DocumentName" as a key
  // falls through to the reserved names below and is refused.
  for (const auto& [attribute, renamed] : kRenamedTexts) {
    if (key == renamed) return std::string(attribute);
  }
  // 79 bytes is the longest keyword PNG allows.
  if (key.empty() || key.size() > 79 || !isPlainText(key) || isReservedName(key)) return std::nullopt;
  return std::string(key);
}

// The tEXt key the module writes an attribute under; nullopt for the
// attributes not written here.
std::optional<std::string> textKeyOf(std::string_view name) {
  // The reverse of textAttributeName: "Artist" is written as "Author". A name accepted by both
  // functions comes back unchanged after a write and a read.
  for (const auto& [attribute, key] : kRenamedTexts) {
    if (name == attribute) return std::string(key);
  }
  if (name.empty() || name.size() > 79 || !isPlainText(name) || isReservedName(name)) return std::nullopt;
  return std::string(name);
}

// What the chunks before the image data say, as far as the reader takes them.
struct PngChunks {
  // The flags record that a chunk was seen. takenChunks uses them to refuse a second one of the
  // same type, and to check at the end that the colour chunks fit together.
  std::uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = 0;
  bool srgb = false, gamma = false, chromaticities = false, physical = false;
  std::uint32_t xPixels = 0, yPixels = 0;
  int unit = 0;
  std::string colourSpaceText;  // the tEXt oiio:ColorSpace, if any
  std::vector<HeaderAttribute> texts;  // the other tEXt chunks, as the module's reader names them
};

// A chunk's data and CRC, checked; false when damaged or cut short.
bool readChunk(ByteSource& source, const unsigned char* type, std::uint32_t length, std::vector<unsigned char>& data) {
  // Data and CRC are fetched in one read. The caller has already capped length at kLongestChunk,
  // so the sum cannot overflow and a damaged length cannot ask for a huge buffer.
  data.resize(length + 4);
  if (readBytes(source, data.data(), data.size()) != data.size()) return false;
  // A PNG CRC covers the type and the data but not the length, so the type, which is not in this
  // buffer, goes in first.
  uLong crc = crc32(0L, type, 4);
  crc = crc32(crc, data.data(), length);
  const bool intact = crc == bigEndian32(data.data() + length);
  // Drops the CRC, so that callers see exactly the chunk's data.
  data.resize(length);
  return intact;
}

// The chunks up to the first IDAT, where each is one the reader takes with
// values whose meaning to the module's reader is known.
std::optional<PngChunks> takenChunks(ByteSource& source) {
  // Signature, then the length and type of the first chunk, then the 13 bytes of IHDR data. The
  // length is therefore at offset 8, the type at 12 and the data at 16.
  unsigned char start[8 + 8 + 13];
  if (readBytes(source, start, sizeof start) != sizeof start) return std::nullopt;
  if (std::memcmp(start, kSignature.data(), kSignature.size()) != 0) return std::nullopt;
  if (bigEndian32(start + 8) != 13 || std::memcmp(start + 12, "IHDR", 4) != 0) return std::nullopt;
  PngChunks chunks;
  const unsigned char* ihdr = start + 16;
  chunks.width = bigEndian32(ihdr);
  chunks.height = bigEndian32(ihdr + 4);
  chunks.bitDepth = ihdr[8];
  chunks.colourType = ihdr[9];
  // Palettes, bit depths below 8 and interlacing go to the module.
  if (chunks.width == 0 || chunks.height == 0 || chunks.width > kLargestSide || chunks.height > kLargestSide) {
    return std::nullopt;
  }
  // Bytes 10, 11 and 12 are the compression method, the filter method and the interlacing, where 0
  // means none for the last.
  if ((chunks.bitDepth != 8 && chunks.bitDepth != 16) || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0) {
    return std::nullopt;
  }
  if (chunks.colourType != PNG_COLOR_TYPE_GRAY && chunks.colourType != PNG_COLOR_TYPE_RGB &&
      chunks.colourType != PNG_COLOR_TYPE_GRAY_ALPHA && chunks.colourType != PNG_COLOR_TYPE_RGB_ALPHA) {
    return std::nullopt;
  }
  unsigned char crc[4];
  if (readBytes(source, crc, 4) != 4) return std::nullopt;
  // From the type at offset 12 over the 13 data bytes, 17 bytes in all.
  uLong expected = crc32(0L, start + 12, 4 + 13);
  if (expected != bigEndian32(crc)) return std::nullopt;

  std::vector<unsigned char> data;
  bool text = false;
  // Ends at the first IDAT or with a refusal. A file without image data runs out of bytes or
  // reaches IEND, which matches no branch below. On success the source has moved past the head of
  // the IDAT chunk, so it cannot be handed to libpng from where it stands.
  for (;;) {
    unsigned char head[8];
    if (readBytes(source, head, 8) != 8) return std::nullopt;
    const std::uint32_t length = bigEndian32(head);
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IDAT") break;
    if (length > kLongestChunk || !readChunk(source, head + 4, length, data)) return std::nullopt;
    // The length is tested before data is indexed, here and in the branches below. A repeated
    // sRGB, gAMA, cHRM or pHYs chunk, or one with another length, matches no branch and ends in
    // the refusal at the bottom.
    if (type == "sRGB" && !chunks.srgb && length == 1 && data[0] <= kAbsoluteColorimetric) {
      chunks.srgb = true;
    } else if (type == "gAMA" && !chunks.gamma && length == 4 && bigEndian32(data.data()) == kSrgbGamma) {
      chunks.gamma = true;
    } else if (type == "cHRM" && !chunks.chromaticities && length == 32) {
      // Eight values of four bytes make up the 32. A single one that differs describes other
      // primaries, and the file is declined.
      for (std::size_t i = 0; i < kSrgbChromaticities.size(); ++i) {
        if (bigEndian32(data.data() + 4 * i) != kSrgbChromaticities[i]) return std::nullopt;
      }
      chunks.chromaticities = true;
    } else if (type == "pHYs" && !chunks.physical && length == 9 && data[8] <= PNG_RESOLUTION_METER) {
      chunks.physical = true;
      chunks.xPixels = bigEndian32(data.data());
      chunks.yPixels = bigEndian32(data.data() + 4);
      chunks.unit = data[8];
      // A ratio that rounds to 1 in single precision: how the module's
      // reader decides on it is not known here.
      const float aspect = static_cast<float>(chunks.yPixels) / static_cast<float>(chunks.xPixels);
      // Whole numbers up to 1 << 24 convert to float without loss, so the resolution and ratio in
      // takenPngHeader start from exact values.
      if (chunks.xPixels == 0 || chunks.yPixels == 0 || chunks.xPixels > (1u << 24) || chunks.yPixels > (1u << 24) ||
          (chunks.xPixels != chunks.yPixels && aspect == 1.0f)) {
        return std::nullopt;
      }
    } else if (type == "oFFs" && length == 9 && bigEndian32(data.data()) == 0 && bigEndian32(data.data() + 4) == 0) {
      // The image at the origin, as the module's writer records it.
    } else if (type == "tEXt") {
      const std::string_view entry(reinterpret_cast<const char*>(data.data()), data.size());
      // The first null ends the key: "Title", a null and "Boat" give the key "Title" and the value
      // "Boat". A second null stays in the value, where isPlainText refuses it.
      const std::size_t split = entry.find('\0');
      if (split == std::string_view::npos) return std::nullopt;
      const std::string_view key = entry.substr(0, split);
      const std::string_view value = entry.substr(split + 1);
      // Only the first colour space text with one of these two values is taken. A second one, or
      // another value, goes on to textAttributeName, which refuses the key as reserved.
      if (key == kColourSpaceKey && !text && (value == "sRGB" || value == "Rec709")) {
        chunks.colourSpaceText = std::string(value);
        text = true;
        continue;
      }
      const std::optional<std::string> name = textAttributeName(key);
      // Keys that differ only in case, such as "Note" and "note", count as duplicates and decline
      // the file.
      if (!name || !isPlainText(value) || hasNameLike(chunks.texts, *name)) return std::nullopt;
      chunks.texts.push_back({*name, std::string(value)});    } else {
      return std::nullopt;
    }
  }
  // gAMA and cHRM only beside sRGB (alone they name other colour spaces);
  // with sRGB the text agrees.
  if ((chunks.gamma || chunks.chromaticities) && !chunks.srgb) return std::nullopt;
  // An sRGB chunk beside a "Rec709" text is a contradiction, so it is not settled here.
  if (chunks.srgb && text && chunks.colourSpaceText != "sRGB") return std::nullopt;
  return chunks;
}

int channelsOf(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    // Only RGB with alpha is left, since takenChunks lets just four colour types through.
    default: return 4;
  }
}

// libpng reports errors by a long jump back into the function that set it
// up; nothing with a destructor lives between the two.
struct PngErrors {
  // A fixed buffer, so recording an error needs no allocation; longer messages are cut to 199
  // characters.
  char message[200] = "";
};

void recordPngError(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->message, sizeof errors->message, "%s", message);
  // An error handler must not return to libpng. The jump lands in the setjmp of whichever function
  // below made the libpng call.
  png_longjmp(png, 1);
}

void ignorePngWarning(png_structp, png_const_charp) {}

}  // namespace

std::optional<ImageHeader> takenPngHeader(ByteSource& source) {
  const std::optional<PngChunks> chunks = takenChunks(source);
  if (!chunks) return std::nullopt;
  ImageHeader header;
  // Both sides are at most kLargestSide, so they fit an int.
  header.rows = static_cast<int>(chunks->height);
  header.cols = static_cast<int>(chunks->width);
  header.channels = channelsOf(chunks->colourType);
  header.sampleType = chunks->bitDepth == 16 ? StoredSampleType::UInt16 : StoredSampleType::UInt8;
  header.formatName = "png";
  static const std::vector<std::string> kNames[] = {{"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
  // Channels run from 1 to 4, which makes channels - 1 a valid index: 3 channels give R, G, B.
  header.channelNames = kNames[header.channels - 1];
  if (header.channels == 2 || header.channels == 4) header.alphaIndex = header.channels - 1;
  // An image that names no colour space is reported as sRGB, whether or not it has an sRGB chunk.
  header.attributes.push_back(
      {std::string(kColourSpaceKey), chunks->colourSpaceText.empty() ? "sRGB" : chunks->colourSpaceText});
  header.attributes.insert(header.attributes.end(), chunks->texts.begin(), chunks->texts.end());
  if (chunks->physical) {
    const bool inches = chunks->unit == PNG_RESOLUTION_METER;
    // 2835 pixels per metre come out as about 72 per inch. Without a unit the two numbers only
    // describe a ratio and stay unscaled.
    const float scale = inches ? 0.0254f : 1.0f;  // pixels per metre to per inch
    header.attributes.push_back({"ResolutionUnit", inches ? "inch" : "none"});
    header.attributes.push_back({"XResolution", static_cast<float>(chunks->xPixels) * scale});
    header.attributes.push_back({"YResolution", static_cast<float>(chunks->yPixels) * scale});
    // Vertical over horizontal density is the width of a pixel over its height: 1000 across and
    // 2000 down give 2.0.
    if (chunks->xPixels != chunks->yPixels) {
      header.attributes.push_back(
          {"PixelAspectRatio", static_cast<float>(chunks->yPixels) / static_cast<float>(chunks->xPixels)});
    }
  }
  return header;
}

// libpng keeps pointers to this object and to its errors member, so it must stay at one address
// for as long as png exists. The destructor also serves a half-built object, as libpng accepts a
// null png or info here.
struct PngDecoding {
  ByteSource source;
  std::string path;
  std::size_t rowBytes = 0;
  PngErrors errors;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngDecoding() { png_destroy_read_struct(&png, &info, nullptr); }
};

namespace {

void readPngBytes(png_structp png, png_bytep into, std::size_t size) {
  auto* decoding = static_cast<PngDecoding*>(png_get_io_ptr(png));
  // png_error does not come back: it reaches recordPngError, which jumps out of the read.
  if (readBytes(decoding->source, into, size) != size) png_error(png, "the file ends early");
}

bool readPngInfo(PngDecoding& decoding, bool sixteenBits) {
  // setjmp gives 0 when called and 1 after an error's jump. Each function that calls into libpng
  // sets its own, because a jump to one that has returned is undefined. The exception is left to
  // the caller.
  if (setjmp(png_jmpbuf(decoding.png))) return false;
  png_read_info(decoding.png, decoding.info);
  // PNG stores 16-bit samples with the high byte first. The swap has to be requested before
  // png_read_update_info, which fixes the transformations for the rows.
  if (sixteenBits && std::endian::native == std::endian::little) png_set_swap(decoding.png);
  png_read_update_info(decoding.png, decoding.info);
  return true;
}

bool readPngRows(PngDecoding& decoding, unsigned char* rows, int count) {
  if (setjmp(png_jmpbuf(decoding.png))) return false;
  // libpng remembers its position in the image, so each call carries on after the last row of the
  // one before. The rows are packed rowBytes apart.
  for (int row = 0; row < count; ++row) png_read_row(decoding.png, rows + decoding.rowBytes * row, nullptr);
  return true;
}

}  // namespace

// The source must stand at the first byte of the file, as libpng reads the signature itself. The
// header has to be the one for the same file, because the row size and the byte swap are taken
// from it.
std::shared_ptr<PngDecoding> startPngDecoding(ByteSource source, const ImageHeader& header, const std::string& path) {
  auto decoding = std::make_shared<PngDecoding>();
  decoding->source = std::move(source);
  decoding->path = path;
  decoding->rowBytes = rowBytes(header);
  decoding->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &decoding->errors, recordPngError, ignorePngWarning);
  if (decoding->png != nullptr) decoding->info = png_create_info_struct(decoding->png);
  // One test covers both allocations, as info stays null when png could not be made.
  if (decoding->info == nullptr) throw std::runtime_error(path + ": cannot read: out of memory");
  png_set_read_fn(decoding->png, decoding.get(), readPngBytes);
  if (!readPngInfo(*decoding, header.sampleType == StoredSampleType::UInt16)) {
    throw std::runtime_error(path + ": cannot read as an image: " + decoding->errors.message);
  }
  return decoding;
}

// The buffer must have room for count times rowBytes bytes. After a failure the rows may be partly
// filled.
void decodePngRows(PngDecoding& decoding, int count, void* rows) {
  if (!readPngRows(decoding, static_cast<unsigned char*>(rows), count)) {
    throw std::runtime_error(decoding.path + ": damaged or truncated: " + decoding.errors.message);
  }
}

bool pngWriterTakes(const ImageHeader& source, StoredSampleType type) {
  if (source.metadata || (type != StoredSampleType::UInt8 && type != StoredSampleType::UInt16)) return false;
  if (source.channels < 1 || source.channels > 4) return false;
  const bool alphaLast = source.channels == 2 || source.channels == 4;
  // Alpha may be absent or the last of 2 or 4 channels. With 3 channels an alphaIndex of 2 is
  // refused, since PNG has no such layout.
  if (source.alphaIndex != -1 && !(alphaLast && source.alphaIndex == source.channels - 1)) return false;
  std::vector<HeaderAttribute> seen;
  for (const HeaderAttribute& attribute : source.attributes) {
    const auto* text = std::get_if<std::string>(&attribute.value);
    // The module's PNG writer records neither the PNM attributes nor the
    // bits per sample (dropped for another format).
    if (attribute.name == kColourSpaceKey && text && (*text == "sRGB" || *text == "Rec709")) continue;
    if (attribute.name == "pnm:binary" || attribute.name == "oiio:BitsPerSample") continue;
    // Numbers and reserved names end here. An image read with a pHYs chunk is therefore declined
    // as well, because its "ResolutionUnit" is a reserved name.
    if (!text || !textKeyOf(attribute.name) || !isPlainText(*text) || hasNameLike(seen, attribute.name)) return false;
    seen.push_back(attribute);
  }
  return true;
}

// The output is borrowed and must outlive the encoding. The offset at is shared by both stages:
// libpng's header chunks move it on, and the image data starts from it. As with PngDecoding,
// libpng holds pointers into the object, so it must not move.
struct PngEncoding {
  DescriptorWrites* out = nullptr;
  std::int64_t at = 0;
  std::string name;
  std::size_t rowBytes = 0;
  PngErrors errors;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngImageData data;  // after libpng's header chunks
  ~PngEncoding() { png_destroy_write_struct(&png, &info); }
};

namespace {

void writePngBytes(png_structp png, png_bytep bytes, std::size_t size) {
  auto* encoding = static_cast<PngEncoding*>(png_get_io_ptr(png));
  // A failed write is not raised through libpng; encodePngRows and finishPngEncoding look at
  // out->error instead.
  writeNext(*encoding->out, bytes, size, encoding->at);
}

// Empty but needed: given a null flush function, libpng would use its own, which treats the io
// pointer as a FILE.
void flushPngBytes(png_structp) {}

struct TextChunk {
  std::string key, text;
};

struct PngLayout {
  int channels;
  int bitDepth;
  bool srgb = false;
  std::vector<TextChunk> texts;
};

bool writePngInfo(PngEncoding& encoding, const ImageHeader& source, const PngLayout& layout) {
  // Indexed by channels - 1, which relies on pngWriterTakes having limited the channels to 1 to 4.
  static constexpr int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGB_ALPHA};
  if (setjmp(png_jmpbuf(encoding.png))) return false;
  png_set_IHDR(encoding.png, encoding.info, static_cast<png_uint_32>(source.cols), static_cast<png_uint_32>(source.rows),
               layout.bitDepth, kColourTypes[layout.channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The chunks before the image data as the module writes them; the image
  // data itself goes out in pieces (png_image_data.h).
  if (layout.srgb) png_set_sRGB_gAMA_and_cHRM(encoding.png, encoding.info, kAbsoluteColorimetric);
  // Written for every image; takenChunks accepts this zero offset when the file is read again.
  png_set_oFFs(encoding.png, encoding.info, 0, 0, PNG_OFFSET_PIXEL);
  // The source's texts in its order, the colour space's last, as the
  // module writes them.
  std::vector<png_text> texts;
  for (const TextChunk& chunk : layout.texts) {
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    // The casts only satisfy png_text's non-const fields. png_set_text makes its own copies.
    text.key = const_cast<char*>(chunk.key.c_str());
    text.text = const_cast<char*>(chunk.text.c_str());
    text.text_length = chunk.text.size();
    texts.push_back(text);
  }
  if (!texts.empty()) png_set_text(encoding.png, encoding.info, texts.data(), static_cast<int>(texts.size()));
  png_write_info(encoding.png, encoding.info);
  return true;
}

[[noreturn]] void pngWriteFailed(const PngEncoding& encoding) {
  // The system's error comes first, because the message can be empty when only a write failed.
  const std::string reason = encoding.out->error != 0 ? std::strerror(encoding.out->error) : encoding.errors.message;
  throw std::runtime_error(encoding.name + ": write failed: " + reason);
}

}  // namespace

// pngWriterTakes must have accepted the same header and type: the colour space is used below as a
// string without another test.
std::shared_ptr<PngEncoding> startPngEncoding(DescriptorWrites& out, const ImageHeader& source, StoredSampleType type,
                                              const std::string& name, int threads) {
  auto encoding = std::make_shared<PngEncoding>();
  encoding->out = &out;
  encoding->name = name;
  encoding->rowBytes = static_cast<std::size_t>(source.cols) * source.channels * sampleBytes(rowSampleType(type));
  encoding->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &encoding->errors, recordPngError, ignorePngWarning);
  if (encoding->png != nullptr) encoding->info = png_create_info_struct(encoding->png);
  if (encoding->info == nullptr) throw std::runtime_error(name + ": cannot write: out of memory");
  png_set_write_fn(encoding->png, encoding.get(), writePngBytes, flushPngBytes);
  PngLayout layout{source.channels, type == StoredSampleType::UInt16 ? 16 : 8, false, {}};
  std::string colourSpace;
  for (const HeaderAttribute& attribute : source.attributes) {
    const auto* text = std::get_if<std::string>(&attribute.value);
    if (attribute.name == kColourSpaceKey) {
      // Held back from the list so that it can go in last, whatever its place among the
      // attributes.
      colourSpace = *text;
    } else if (const std::optional<std::string> key = text ? textKeyOf(attribute.name) : std::nullopt) {
      layout.texts.push_back({*key, *text});
    }
  }
  // "Rec709" is recorded by its text alone. With no colour space at all, neither the chunks nor
  // the text are written.
  layout.srgb = colourSpace == "sRGB";
  if (!colourSpace.empty()) layout.texts.push_back({std::string(kColourSpaceKey), colourSpace});
  if (!writePngInfo(*encoding, source, layout)) pngWriteFailed(*encoding);
  const bool sixteenBits = layout.bitDepth == 16;
  // Passes the bytes per pixel, 6 for 16-bit RGB and 4 for 8-bit RGBA, and whether samples must be
  // swapped to PNG's byte order. It has to follow writePngInfo, which leaves at just behind the
  // header chunks.
  encoding->data = startPngImageData(out, encoding->at, encoding->rowBytes, source.channels * (sixteenBits ? 2 : 1),
                                     sixteenBits && std::endian::native == std::endian::little, source.rows, threads);
  return encoding;
}

void encodePngRows(PngEncoding& encoding, int count, const void* rows) {
  try {
    addPngRows(encoding.data, static_cast<const unsigned char*>(rows), count);
  } catch (const std::runtime_error& error) {
    // Keeping the text instead of rethrowing sends both kinds of failure through pngWriteFailed,
    // which adds the file name. The message is not cleared, so later calls fail too.
    std::snprintf(encoding.errors.message, sizeof encoding.errors.message, "%s", error.what());
  }
  if (encoding.errors.message[0] != '\0' || encoding.out->error != 0) pngWriteFailed(encoding);
}

// Call it once all rows have been added. It reports errors as encodePngRows does, including a
// write error that has turned up since the last rows.
void finishPngEncoding(PngEncoding& encoding) {
  try {
    finishPngImageData(encoding.data);
  } catch (const std::runtime_error& error) {
    std::snprintf(encoding.errors.message, sizeof encoding.errors.message, "%s", error.what());
  }
  if (encoding.errors.message[0] != '\0' || encoding.out->error != 0) pngWriteFailed(encoding);
}

}  // namespace quorvel

// The built-in PNG and PNM readers and writers against the codec module's
// (OpenImageIO, linked in here): for every file they take, the same header,
// metadata and pixels; for every output they write, a file that reads back
// as the module's own does; files they decline still read through the
// module.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "image_io/direct_codecs.h"
#include "image_io/growing_file.h"
#include "image_io/image_reader.h"
#include "image_io/oiio_backend.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// A folder of this process's own, removed when it ends.
fs::path testFolder() {
  // The process id keeps test programs running at the same time apart. Removal uses the overload
  // with an error code, so a failed removal does not throw out of the destructor.
  struct Folder {
    fs::path path = fs::temp_directory_path() / ("quorvel-direct-codecs-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  // Built on the first call and shared by the tests of this process; its destructor runs at normal
  // exit.
  static const Folder folder;
  return folder.path;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are written out
// before the path is returned to a reader.
std::string fileOf(const std::string& name, const Bytes& bytes) {
  const std::string path = (testFolder() / name).string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A file that cannot be opened gives an empty string, not an error.
Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Most significant byte first, as PNG stores its integers: 258 becomes the bytes 0, 0, 1, 2.
Bytes big32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The length counts the data alone, while the CRC covers the type and the data. A chunk with 9
// bytes of data therefore takes 4 + 4 + 9 + 4 = 21 bytes.
Bytes chunk(const std::string& type, const Bytes& data) {
  const Bytes body = type + data;
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return big32(static_cast<std::uint32_t>(data.size())) + body + big32(static_cast<std::uint32_t>(crc));
}

// Samples that differ from pixel to pixel and channel to channel, in bytes
// as stored (big-endian for 16 bits).
Bytes storedSamples(int rows, int cols, int channels, int bytesPerSample) {
  Bytes samples;
  for (int i = 0; i < rows * cols * channels; ++i) {
    // The product is unsigned and wraps, so large indices are well defined. Index 0 gives 0; index
    // 1 gives 20737779, whose low byte is 243.
    const unsigned value = static_cast<unsigned>(i * 2654435761u >> 7);
    if (bytesPerSample == 2) samples += static_cast<char>(value >> 8);
    samples += static_cast<char>(value);
  }
  return samples;
}

// Cases fill this by position, so the order of the fields matters: rows come before cols, unlike
// in the PNG header. The defaults are an 8-bit RGB image of 7 by 5 pixels.
struct PngShape {
  int rows = 5, cols = 7, bitDepth = 8, colourType = 2, interlace = 0;
};

// Types 0, 4 and 2 are grey, grey with alpha and RGB; the rest counts as RGBA. A palette image
// would wrongly get 4 here, so pngFile handles type 3 before calling.
int pngChannels(int colourType) { return colourType == 0 ? 1 : colourType == 4 ? 2 : colourType == 2 ? 3 : 4; }

// A PNG with these chunks before the image data.
Bytes pngFile(const PngShape& s, const std::vector<Bytes>& chunks = {}) {
  // Width precedes height in this chunk. The two zeros before the interlace flag are the
  // compression and filter methods, for which PNG defines only 0.
  const Bytes ihdr = big32(s.cols) + big32(s.rows) + Bytes{static_cast<char>(s.bitDepth), static_cast<char>(s.colourType),
                                                          0, 0, static_cast<char>(s.interlace)};
  const int channels = s.colourType == 3 ? 1 : pngChannels(s.colourType);
  // Rounds up to whole bytes, since each row starts on a byte: 7 grey pixels of 2 bits are 14 bits
  // and take 2 bytes.
  const int rowBytes = (s.cols * channels * s.bitDepth + 7) / 8;
  // Here the generator only supplies bytes: each row is treated as rowBytes columns of one
  // single-byte channel, whatever the bit depth.
  const Bytes samples = storedSamples(s.rows, rowBytes, 1, 1);
  Bytes raw;
  // Each row starts with its filter type; 0 means the bytes follow unfiltered.
  for (int row = 0; row < s.rows; ++row) raw += '\0' + samples.substr(static_cast<std::size_t>(row) * rowBytes, rowBytes);
  // Room for the worst case; compress then sets size to what it really used, and the string is cut
  // to that length.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(size);
  Bytes file = Bytes("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
  for (const Bytes& extra : chunks) file += extra;
  return file + chunk("IDAT", packed) + chunk("IEND", "");
}

// The head must state the same size and depth as the other arguments, since nothing here compares
// them. A case can thus also pair a head with samples of its choice.
Bytes pnmFile(const std::string& head, int rows, int cols, int channels, int bytesPerSample) {
  return head + storedSamples(rows, cols, channels, bytesPerSample);
}

// Horizontal and vertical pixels per unit, then the unit: 1 is the metre, 0 leaves it unknown so
// that only the ratio of the two counts.
Bytes pHYs(std::uint32_t x, std::uint32_t y, char unit) { return chunk("pHYs", big32(x) + big32(y) + Bytes(1, unit)); }

// A NUL parts the key from the value, and the value has no terminator, its end being the end of
// the chunk.
Bytes text(const std::string& key, const std::string& value) { return chunk("tEXt", key + '\0' + value); }

const Bytes kSrgb = chunk("sRGB", Bytes(1, '\0'));
// PNG stores gamma times 100000, so this is 1/2.2, the value that goes with an sRGB chunk.
const Bytes kSrgbGamma = chunk("gAMA", big32(45455));

// What OpenImageIO itself writes for an image of this type and metadata.
Bytes writtenByLibrary(const std::string& extension, int channels, OIIO::TypeDesc type,
                       const std::vector<std::pair<std::string, std::string>>& attributes = {}) {
  // Calls with the same extension overwrite one file, so the result is handed back as bytes and
  // not as a path.
  const std::string path = (testFolder() / ("library." + extension)).string();
  // ImageSpec takes the width first: 9 columns by 6 rows. The samples below are generated with
  // rows first, and the two must stay in step.
  OIIO::ImageSpec spec(9, 6, channels, type);
  for (const auto& [name, value] : attributes) {
    // This attribute is set as an integer, the others as text; the value given in the pair is not
    // used for it.
    if (name == "jpeg:progressive") {
      spec.attribute(name, 1);
    } else {
      spec.attribute(name, value);
    }
  }
  if (channels == 2 || channels == 4) spec.alpha_channel = channels - 1;
  // Declares that the colours are not multiplied by alpha, so the library need not convert them
  // and the samples are stored as generated.
  spec.attribute("oiio:UnassociatedAlpha", 1);
  const Bytes samples = storedSamples(6, 9, channels, static_cast<int>(type.size()));
  auto output = OIIO::ImageOutput::create(path);
  // The chain stops at the first step that fails, so a missing or unopened output is not written
  // to.
  EXPECT_TRUE(output && output->open(path, spec) && output->write_image(type, samples.data()) && output->close());
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// One line per attribute with name, type and value, so a failed comparison shows readable text.
// The order of the attributes counts as well, because the vectors are compared element by element.
std::vector<std::string> attributeTexts(const OIIO::ImageSpec& spec) {
  std::vector<std::string> texts;
  for (const OIIO::ParamValue& p : spec.extra_attribs) {
    texts.push_back(p.name().string() + " " + p.type().c_str() + " " + spec.metadata_val(p));
  }
  return texts;
}

std::vector<std::string> attributeTexts(const ImageHeader& header) {
  // The attributes go through an ImageSpec first, so both sides of a comparison are formatted by
  // the same library code and differ only when name, type or value does.
  OIIO::ImageSpec spec;
  for (const HeaderAttribute& a : header.attributes) {
    std::visit([&](const auto& value) { spec.attribute(a.name, value); }, a.value);
  }
  return attributeTexts(spec);
}

// The whole image, rows as the reader hands them out.
template <typename ReadRows>
Bytes allRows(const ImageHeader& header, ReadRows readRows) {
  Bytes pixels(rowBytes(header) * header.rows, '\0');
  // Two rows per call make the reader continue across calls, and an odd height ends on a single
  // row: 5 rows are read as 2, 2 and 1.
  for (int row = 0; row < header.rows; row += 2) readRows(row, std::min(2, header.rows - row), pixels.data() + rowBytes(header) * row);
  return pixels;
}

// A JPEG without its markers of these codes (APPn and the like).
Bytes withoutJpegMarkers(const Bytes& jpeg, const std::vector<int>& codes) {
  // The first two bytes are the start-of-image marker, which has no length field and is kept as it
  // is.
  Bytes kept = jpeg.substr(0, 2);
  std::size_t at = 2;
  // Stops at the start-of-scan marker, 0xda, because the compressed data after it is not divided
  // into segments with lengths.
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at + 1]) != 0xda) {
    // The length is big-endian and counts its own two bytes but not the two of the marker. Bytes
    // 0x00 0x10 give 16, so the whole segment takes 18 bytes, which is why 2 is added below.
    const std::size_t length = static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]);
    const int code = static_cast<unsigned char>(jpeg[at + 1]);
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) kept += jpeg.substr(at, 2 + length);
    at += 2 + length;
  }
  return kept + jpeg.substr(at);
}

// One input file and whether openDirectReader must take it. The name labels failures and also
// becomes the file's name.
struct ReadCase {
  const char* name;
  Bytes bytes;
  bool taken;  // by the built-in readers
};

// The list is built anew on each call, including the files the library has to write. Where a PNG
// case passes an empty shape, the default image is used and only its extra chunks matter.
std::vector<ReadCase> readCases() {
  const OIIO::TypeDesc u8 = OIIO::TypeDesc::UINT8, u16 = OIIO::TypeDesc::UINT16;
  // The same attribute leads to different answers by format: the PNG that carries it is taken, the
  // JPEG declined.
  const std::vector<std::pair<std::string, std::string>> srgb{{"oiio:ColorSpace", "sRGB"}};
  return {
      {"libraryRgb8", writtenByLibrary("png", 3, u8), true},
      {"libraryRgbSrgb8", writtenByLibrary("png", 3, u8, srgb), true},
      {"libraryRgba16", writtenByLibrary("png", 4, u16, srgb), true},
      {"libraryGrey8", writtenByLibrary("png", 1, u8, {{"oiio:ColorSpace", "Rec709"}}), true},
      {"libraryGreyAlpha16", writtenByLibrary("png", 2, u16), true},
      {"plainGrey16", pngFile({5, 7, 16, 0}), true},
      {"srgbWithGamma", pngFile({}, {kSrgb, kSrgbGamma}), true},
      {"pixelsPerMetre", pngFile({}, {pHYs(2835, 3780, 1)}), true},
      {"pixelsUnitless", pngFile({}, {pHYs(3, 2, 0)}), true},
      {"pixelsSquare", pngFile({}, {pHYs(3779, 3779, 1)}), true},
      {"libraryPpm8", writtenByLibrary("ppm", 3, u8), true},
      {"ppm8", pnmFile("P6\n7 5\n255\n", 5, 7, 3, 1), true},
      {"pgm", pnmFile("P5 7 5 255\n", 5, 7, 1, 1), true},
      {"pgmStartingWithNewline", Bytes("P5\n2 1\n255\n\n ", 13), true},
      {"jpeg420", writtenByLibrary("jpg", 3, u8), true},
      {"jpeg444", writtenByLibrary("jpg", 3, u8, {{"jpeg:subsampling", "4:4:4"}}), true},
      {"jpeg422", writtenByLibrary("jpg", 3, u8, {{"jpeg:subsampling", "4:2:2"}}), true},
      {"jpeg411", writtenByLibrary("jpg", 3, u8, {{"jpeg:subsampling", "4:1:1"}}), true},
      {"jpegProgressive", writtenByLibrary("jpg", 3, u8, {{"jpeg:progressive", "1"}}), true},
      {"jpegGrey", writtenByLibrary("jpg", 1, u8), true},
      {"jpegWithoutJfifOrExif", withoutJpegMarkers(writtenByLibrary("jpg", 3, u8), {0xe0, 0xe1}), true},
      // Declined: the module reads them.
      {"jpegExif", writtenByLibrary("jpg", 3, u8, srgb), false},
      {"jpegIptc", writtenByLibrary("jpg", 3, u8, {{"Software", "s"}}), false},
      {"jpegDensity", writtenByLibrary("jpg", 3, u8, {{"ResolutionUnit", "in"}}), false},
      {"interlaced", pngFile({1, 1, 8, 2, 1}), false},  // one pixel: one pass, as if not interlaced
      {"pgm16", pnmFile("P5\n7 5\n65535\n", 5, 7, 1, 2), false},
      {"palette", pngFile({5, 7, 8, 3}, {chunk("PLTE", Bytes(768, '\x40'))}), false},
      {"twoBitGrey", pngFile({5, 7, 2, 0}), false},
      {"texts", pngFile({}, {text("Software", "quorvel 1"), text("Title", "t"), text("Author", "a"),
                              text("Description", "two\nlines"), text("Exif:ImageHistory", "h"), text("oiio:Gamma", "2")}),
       true},
      {"textsAndPixelsPerMetre", pngFile({}, {pHYs(2835, 2835, 1), text("Comment", "c"), text("oiio:ColorSpace", "Rec709")}),
       true},
      {"lowerCaseRenamedKey", pngFile({}, {text("description", "d")}), false},
      {"repeatedKey", pngFile({}, {text("Comment", "1"), text("comment", "2")}), false},
      {"xmp", pngFile({}, {text("XML:com.adobe.xmp", "<x/>")}), false},
      {"exifProfile", pngFile({}, {text("Raw profile type exif", "\nexif\n 0\n")}), false},
      {"textTime", pngFile({}, {text("DateTime", "2020:01:02 03:04:05")}), false},
      {"latin1Text", pngFile({}, {text("Comment", "caf\xe9")}), false},
      {"time", pngFile({}, {chunk("tIME", Bytes("\x07\xe4\x01\x02\x03\x04\x05", 7))}), false},
      {"compressedText", pngFile({}, {chunk("zTXt", Bytes("Comment\0\0x\x9c\x03\0\0\0\0\x01", 17))}), false},
      {"gammaAlone", pngFile({}, {kSrgbGamma}), false},
      {"otherGammaBesideSrgb", pngFile({}, {kSrgb, chunk("gAMA", big32(100000))}), false},
      {"placed", pngFile({}, {chunk("oFFs", big32(3) + big32(4) + Bytes(1, '\0'))}), false},
      {"damagedPhysicalChunk", pngFile({}, {pHYs(1, 1, 1).substr(0, 20) + "\xff"}), false},
      {"pgmMaximum1000", pnmFile("P5\n7 5\n1000\n", 5, 7, 1, 2), false},
      {"ppmComment", pnmFile("P6\n# made here\n7 5\n255\n", 5, 7, 3, 1), false},
      {"asciiPgm", "P2\n2 1\n255\n1 2\n", false},
      {"ppmWithTrailingBytes", pnmFile("P6\n7 5\n255\n", 5, 7, 3, 1) + "more", false},
  };
}

// The header and metadata as OpenImageIO reads them, alpha unassociated.
OIIO::ImageSpec librarySpec(const std::string& path) {
  // Passed to open as a configuration, this asks the library not to multiply colours by alpha
  // while reading.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(path, &config);
  // EXPECT_TRUE records a failure but lets the function go on, so the null input still has to be
  // caught before it is used.
  EXPECT_TRUE(input) << OIIO::geterror();
  if (!input) return {};
  OIIO::ImageSpec spec = input->spec();
  spec.erase_attribute("oiio:UnassociatedAlpha");  // the hint asked for, which no writer keeps
  return spec;
}

// Describes a file on disk with its true size and the default pixel limit; tests that need a
// tighter limit change the result afterwards.
ReaderOpening openingOf(const std::string& path) {
  ReaderOpening opening;
  opening.path = path;
  opening.fileBytes = fs::file_size(path);
  opening.maxPixels = kDefaultMaxPixels;
  return opening;
}

// For each case the module's reading is the reference. The built-in reader must accept or decline
// as listed, and the general reader must give the same pixels either way. Only accepted files go
// on to the comparison of headers and metadata.
TEST(DirectReaders, GiveWhatTheModuleGivesOrDecline) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    // The extension is .img for every case, so it tells nothing about the format and the content
    // has to decide.
    const std::string path = fileOf(std::string(c.name) + ".img", c.bytes);
    const OpenedReader module = oiioImageIoBackend().openReader(openingOf(path));
    const Bytes expected =
        allRows(module.header, [&](int row, int n, char* into) { oiioImageIoBackend().readRows(*module.reader, row, n, into); });
    std::optional<OpenedDirectReader> direct = openDirectReader(openingOf(path));
    // A wrong answer ends the whole test here, so the cases after it are not run.
    ASSERT_EQ(direct.has_value(), c.taken);
    // Whichever takes it, the programs' reader gives the module's pixels.
    ImageReader reader = openImageReader(path);
    // Checked before the early continue, so declined files are covered too.
    EXPECT_EQ(allRows(reader.header, [&](int, int n, char* into) { readImageRows(reader, into, n); }), expected);
    if (!direct) continue;
    const ImageHeader& h = direct->header;
    // Metadata is compared with the library's own spec and not with the module's header, so a loss
    // in the module's conversion would not go unnoticed.
    const OIIO::ImageSpec spec = librarySpec(path);
    EXPECT_EQ(h.rows, module.header.rows);
    EXPECT_EQ(h.cols, module.header.cols);
    EXPECT_EQ(h.channels, module.header.channels);
    EXPECT_EQ(h.alphaIndex, module.header.alphaIndex);
    EXPECT_EQ(h.sampleType, module.header.sampleType);
    EXPECT_EQ(h.channelNames, module.header.channelNames);
    EXPECT_EQ(h.formatName, module.header.formatName);
    EXPECT_EQ(attributeTexts(h), attributeTexts(spec));
    EXPECT_EQ(allRows(h, [&](int row, int n, char* into) { readDirectRows(*direct->reader, row, n, into); }), expected);
  }
}

// A damaged file is an error naming it, from whichever reader takes it.
TEST(DirectReaders, DamagedFilesAreErrorsNamingThem) {
  const Bytes png = pngFile({40, 30, 8, 2});
  // Offset of the chunk's type. Its length lies in the 4 bytes before it, and its data begins 4
  // bytes after it.
  const std::size_t idat = png.find("IDAT");
  Bytes flipped = png;
  // Changes byte 16 of the compressed data. The exclusive or with a non-zero value is sure to
  // alter it, whatever it was.
  flipped[idat + 20] = static_cast<char>(flipped[idat + 20] ^ 0x55);  // the CRC no longer matches
  Bytes recoded = png;  // damaged deflate data under a matching CRC
  // What is left of the file after the type, less the 4-byte CRC and the 12 bytes of the empty
  // IEND chunk, is the length of the data.
  const std::uint32_t idatLength = static_cast<std::uint32_t>(png.size() - idat - 4 - 4 - 12);
  // Starts two bytes into the data and so spares the zlib header; the damage lies in the deflate
  // stream behind it.
  for (std::size_t at = idat + 6; at < idat + 4 + idatLength; ++at) recoded[at] = '\xff';
  recoded.replace(idat + 4 + idatLength, 4,
                  big32(static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(recoded.data() + idat),
                                                         idatLength + 4))));
  const Bytes ppm = pnmFile("P6\n7 5\n255\n", 5, 7, 3, 1);
  const Bytes jpeg = writtenByLibrary("jpg", 3, OIIO::TypeDesc::UINT8);
  Bytes scrambled = jpeg;
  // Overwrites the last 38 bytes of the scan but leaves the final two, the end-of-image marker, so
  // the file still looks complete.
  for (std::size_t at = scrambled.size() - 40; at < scrambled.size() - 2; ++at) scrambled[at] = '\x55';
  // The files are damaged in their compressed data, cut short, or lack image data altogether, and
  // between them cover PNG, JPEG and PPM.
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"cutJpeg.jpg", jpeg.substr(0, jpeg.size() - 60)},
      {"scrambledJpeg.jpg", scrambled},
      {"jpegHeaderOnly.jpg", jpeg.substr(0, jpeg.find("\xff\xda"))},
      {"crcMismatch.png", flipped},
      {"badDeflate.png", recoded},
      {"noImageData.png", png.substr(0, idat - 4) + chunk("IEND", "")},
      {"cutInData.png", png.substr(0, idat + 30)},
      {"cutPpm.ppm", ppm.substr(0, ppm.size() - 10)},
      {"cutPpmHeader.ppm", "P6\n7 5"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = fileOf(name, bytes);
    // Opening and reading share one try block, because damage may show in the header or only once
    // rows are decoded.
    try {
      ImageReader reader = openImageReader(path);
      allRows(reader.header, [&](int, int n, char* into) { readImageRows(reader, into, n); });
      ADD_FAILURE() << "read without an error";
    } catch (const std::runtime_error& error) {
      // The path with a colon must come first in the message, so an error that merely mentions the
      // file somewhere does not pass.
      EXPECT_TRUE(std::string(error.what()).starts_with(path + ": ")) << error.what();
    }
  }
}

TEST(DirectReaders, StandardInputsBytesReadAsTheFile) {
  const Bytes png = writtenByLibrary("png", 4, OIIO::TypeDesc::UINT16, {{"oiio:ColorSpace", "sRGB"}});
  // The opening only points to this vector, so it is kept alive for the rest of the test.
  const std::vector<unsigned char> bytes(png.begin(), png.end());
  ReaderOpening opening;
  opening.path = "-";
  opening.bytes = &bytes;
  // Set by hand here, while openings made from a path leave the format at its default.
  opening.format = "png";
  opening.fileBytes = bytes.size();
  opening.maxPixels = kDefaultMaxPixels;
  std::optional<OpenedDirectReader> fromMemory = openDirectReader(opening);
  ASSERT_TRUE(fromMemory);
  const std::string path = fileOf("stream.png", png);
  std::optional<OpenedDirectReader> fromFile = openDirectReader(openingOf(path));
  ASSERT_TRUE(fromFile);
  // Both readers decode the same 16-bit RGBA bytes, so a difference can only come from the way the
  // bytes are supplied.
  EXPECT_EQ(allRows(fromMemory->header, [&](int r, int n, char* into) { readDirectRows(*fromMemory->reader, r, n, into); }),
            allRows(fromFile->header, [&](int r, int n, char* into) { readDirectRows(*fromFile->reader, r, n, into); }));
}

TEST(DirectReaders, RefuseClaimedSizesAsTheModuleDoes) {
  // 1000 x 1000 pixels cannot come from so few bytes of deflate.
  const Bytes claims = pngFile({1000, 1000, 8, 2}).substr(0, 33) + chunk("IDAT", "x") + chunk("IEND", "");
  // The 33 bytes kept are the 8-byte signature and the 25-byte IHDR chunk. The header with its CRC
  // is thus valid, and only the single byte of image data contradicts the claimed size.
  const std::string path = fileOf("claims.png", claims);
  ReaderOpening opening = openingOf(path);
  EXPECT_THROW(openDirectReader(opening), std::runtime_error);
  opening = openingOf(fileOf("big.ppm", pnmFile("P6\n7 5\n255\n", 5, 7, 3, 1)));
  // The image has 7 x 5 = 35 pixels, one more than this limit allows.
  opening.maxPixels = 34;
  try {
    openDirectReader(opening);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    // The message is searched for the limit, so that an unrelated error does not pass as the
    // refusal.
    EXPECT_NE(std::string(error.what()).find("exceed --max-pixels 34"), std::string::npos) << error.what();
  }
}

// Names and sample types answered without the module, as the module answers them.
TEST(DirectWriters, KnowFormatsAndSampleTypesAsTheModuleDoes) {
  // Mixes upper and lower case, bare format names, a path whose last part is a format name, a name
  // that is nothing but an extension, and formats outside PNG, PNM and JPEG.
  for (const char* name : {"a.png", "B.PNG", "c.Jpg", "d.jpeg", "e.jpe", "f.jfif", "g.ppm", "h.pgm", "i.pbm", "j.pnm",
                           "png", "pnm", "jpeg", "jpg", "ppm", "dir/png", "PNG", ".png", "k.pfm", "l.tif"}) {
    SCOPED_TRACE(name);
    const std::optional<std::string> direct = directWriterFormat(name);
    // No answer is accepted, since the module is then asked; an answer that is given has to be the
    // module's.
    if (direct) {
      EXPECT_EQ(*direct, oiioImageIoBackend().writerFormat(name));
    }
    // The condition on direct keeps the loop from running for names the built-in writers do not
    // know.
    for (int channels = 1; direct && channels <= 4; ++channels) {
      for (StoredSampleType type : {StoredSampleType::UInt8, StoredSampleType::UInt16, StoredSampleType::Half,
                                    StoredSampleType::Float32}) {
        EXPECT_EQ(directSettledSampleType(name, channels, type),
                  oiioImageIoBackend().settledSampleType(name, channels, type))
            << channels << " channels of " << storedSampleName(type);
      }
    }
  }
}

// OpenImageIO's reading of a written file: header, metadata and pixels.
struct ReadBack {
  std::string format;
  int channels = 0, alpha = -1;
  std::vector<std::string> names, attributes;
  std::string type;
  Bytes pixels;
  // Compares every field, so the order of the channel names and attributes counts too.
  bool operator==(const ReadBack&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. Pixels
// appear only as a byte count, so when just the pixels differ, both sides print the same text.
void PrintTo(const ReadBack& back, std::ostream* out) {
  *out << back.format << " " << back.type << " " << back.channels << " channels, alpha " << back.alpha << ",";
  for (const std::string& name : back.names) *out << " " << name;
  for (const std::string& attribute : back.attributes) *out << "; " << attribute;
  *out << "; " << back.pixels.size() << " bytes of pixels";
}

ReadBack readBack(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(path, &config);
  if (!input) {
    ADD_FAILURE() << OIIO::geterror();
    return {};
  }
  const OIIO::ImageSpec& spec = input->spec();
  // Filled by position: the first empty braces are the channel names, added below, and the last
  // are the pixels, read once their size is known.
  ReadBack back{input->format_name(), spec.nchannels, spec.alpha_channel, {}, attributeTexts(spec), spec.format.c_str(), {}};
  for (const auto& name : spec.channelnames) back.names.push_back(name);
  // The TIFF writer stamps the time of writing.
  std::erase_if(back.attributes, [](const std::string& text) { return text.starts_with("DateTime "); });
  // The size is in the file's own sample type, which is also the type asked for in the read, so no
  // conversion hides a difference in depth.
  back.pixels.resize(spec.image_bytes());
  EXPECT_TRUE(input->read_image(0, 0, 0, spec.nchannels, spec.format, back.pixels.data()));
  return back;
}

// Writes rows of `type` for `source` to `name` through the built-in writer
// (which must take it) or the module's; returns the file.
// `samples` as stored, storedSamples' by default; `threads` for the PNG writer.
std::string writeOutput(bool direct, const ImageHeader& source, StoredSampleType type, const std::string& name,
                        std::optional<int> quality = {}, bool fullChroma = false, int threads = 1,
                        const Bytes* samples = nullptr) {
  // The prefix keeps the two writers' files apart when a test writes both under one name.
  const std::string path = (testFolder() / ((direct ? "direct-" : "module-") + name)).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  WriterOpening opening;
  // Name, format and file all come from one path, so the extension given in name selects the
  // output format.
  opening.name = opening.formatPath = opening.file = path;
  opening.fd = fd;
  // The opening keeps only a pointer to the header, which belongs to the caller.
  opening.source = &source;
  opening.sampleType = type;
  opening.quality = quality;
  opening.fullChroma = fullChroma;
  opening.threads = threads;
  // Every type other than UInt16 counts as one byte here, so a wider type may only be used with
  // samples of its own.
  const int bytes = type == StoredSampleType::UInt16 ? 2 : 1;
  const Bytes rows = samples != nullptr ? *samples : storedSamples(source.rows, source.cols, source.channels, bytes);
  if (direct) {
    std::shared_ptr<DirectWriter> writer = openDirectWriter(opening);
    EXPECT_TRUE(writer);
    // The failure is already recorded; the guard keeps the test program from using a null writer.
    if (writer) {
      writeDirectRows(*writer, 0, source.rows, rows.data());
      closeDirectWriter(*writer);
      // Runs after the writer is closed, so the check sees the finished file.
      verifyDirectReadable(path, directWriterFormat(name).value(), path, source.rows, source.cols, source.channels);
    }
  } else {
    const ImageIoBackend& module = oiioImageIoBackend();
    std::shared_ptr<BackendWriter> writer = module.openWriter(opening);
    module.writeRows(*writer, 0, source.rows, rows.data());
    module.closeWriter(*writer);
  }
  ::close(fd);
  return path;
}

// A source header as the built-in readers give it for these bytes.
ImageHeader directHeader(const std::string& name, const Bytes& bytes) {
  std::optional<OpenedDirectReader> opened = openDirectReader(openingOf(fileOf(name, bytes)));
  EXPECT_TRUE(opened) << name;
  // A declined file gives an empty header after the recorded failure, so the calling test
  // continues without dereferencing an empty optional.
  return opened ? opened->header : ImageHeader{};
}

// An image with no metadata (from an array): shape and channel names only.
ImageHeader bareHeader(int channels, int rows = 6, int cols = 9) {
  ImageHeader header;
  header.rows = rows;
  header.cols = cols;
  header.channels = channels;
  // With 2 or 4 channels the last one is alpha; otherwise -1 stands for none.
  header.alphaIndex = channels == 2 || channels == 4 ? channels - 1 : -1;
  static const std::vector<std::string> kNames[] = {{"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
  // Indexed by the number of channels less one, so channels must lie between 1 and 4.
  header.channelNames = kNames[channels - 1];
  return header;
}

// One output to write: the header it derives from, a file name whose extension picks the format,
// and the sample type. The defaults let cases that are not about JPEG settings stop after the
// type.
struct WriteCase {
  const char* name;
  ImageHeader source;
  const char* output;
  StoredSampleType type;
  std::optional<int> quality = {};
  bool fullChroma = false;
};

TEST(DirectWriters, WriteWhatReadsBackAsTheModulesOutput) {
  const OIIO::TypeDesc u8 = OIIO::TypeDesc::UINT8, u16 = OIIO::TypeDesc::UINT16;
  // The source headers come from the built-in readers, so metadata such as the colour space passes
  // from a real file into the output.
  const ImageHeader rgba16 = directHeader("rgba16.png", writtenByLibrary("png", 4, u16, {{"oiio:ColorSpace", "sRGB"}}));
  const ImageHeader grey8 = directHeader("grey8.png", writtenByLibrary("png", 1, u8));
  const ImageHeader ppm8 = directHeader("source.ppm", writtenByLibrary("ppm", 3, u8));
  const ImageHeader grey16 = directHeader("grey16.png", writtenByLibrary("png", 1, u16));
  const ImageHeader greyAlpha8 = directHeader("ga.png", writtenByLibrary("png", 2, u8, {{"oiio:ColorSpace", "Rec709"}}));
  const ImageHeader rgb8 = directHeader("rgb8.png", writtenByLibrary("png", 3, u8, {{"oiio:ColorSpace", "sRGB"}}));
  const ImageHeader jpeg422 = directHeader("422.jpg", writtenByLibrary("jpg", 3, u8, {{"jpeg:subsampling", "4:2:2"}}));
  const ImageHeader texts = directHeader(
      "texts.png", pngFile({6, 9, 8, 2}, {text("Software", "s"), text("Description", "d"), text("Title", "t"),
                                          text("Author", "a"), text("Comment", "c"), text("oiio:ColorSpace", "Rec709")}));
  const StoredSampleType k8 = StoredSampleType::UInt8, k16 = StoredSampleType::UInt16;
  // Samples are generated for the output's type, not the source's. A 16-bit source written to 8
  // bits therefore tests the header and metadata, not a conversion of the pixels.
  const std::vector<WriteCase> cases{
      {"srgbPng16", rgba16, "a.png", k16},       {"srgbPngTo8", rgba16, "b.png", k8},
      {"greyPng", grey8, "c.png", k8},           {"greyPngToPgm", grey8, "d.pgm", k8},
      {"ppmToPng", ppm8, "e.png", k8},           {"ppmToPpm", ppm8, "f.ppm", k8},
      {"grey16Png", grey16, "g.png", k16},       {"grey16PngToPgm", grey16, "h.pgm", k8},
      {"greyAlphaPng", greyAlpha8, "i.png", k8}, {"bareRgbaPng", bareHeader(4), "j.png", k16},
      {"bareGreyPnm", bareHeader(1), "k.pnm", k8}, {"bareRgbPpm", bareHeader(3), "l.ppm", k8},
      {"textsPng", texts, "m.png", k8},          {"textsPpm", texts, "n.ppm", k8},
      {"srgbJpeg", rgb8, "o.jpg", k8},           {"srgbJpegQuality75", rgb8, "p.jpg", k8, 75},
      {"srgbJpegQuality10", rgb8, "q.jpeg", k8, 10}, {"srgbJpegFullChroma", rgb8, "r.jpg", k8, {}, true},
      {"ppmToJpeg", ppm8, "s.jpg", k8},          {"greyJpeg", grey8, "t.jpg", k8},
      {"jpeg422", jpeg422, "u.jpg", k8},         {"jpeg422FullChroma", jpeg422, "v.jpg", k8, 90, true},
      {"bareJpeg", bareHeader(3), "w.jpg", k8},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The two files are compared as the library decodes them, so their encoded bytes are free to
    // differ.
    EXPECT_EQ(readBack(writeOutput(true, c.source, c.type, c.output, c.quality, c.fullChroma)),
              readBack(writeOutput(false, c.source, c.type, c.output, c.quality, c.fullChroma)));
  }
}

// PNGs of more than one deflated piece: rows that repeat every few rows, so
// that the deflate streams refer back across the pieces' edges. The file
// reads back as the module's does, and its bytes do not depend on the
// number of threads that compressed it.
TEST(DirectWriters, PngPiecesMakeOneImageWhateverTheThreads) {
  struct PieceCase {
    const char* name;
    int channels, rows, cols;
    StoredSampleType type;
  };
  const StoredSampleType k8 = StoredSampleType::UInt8, k16 = StoredSampleType::UInt16;
  // The first image holds 500 x 1500 x 3 = 2250000 bytes of samples and the second 1000 x 300 x 8
  // = 2400000. The last has only 40, the small extreme.
  const std::vector<PieceCase> cases{
      {"rgb8", 3, 500, 1500, k8}, {"rgba16", 4, 1000, 300, k16}, {"oneColumn", 1, 40, 1, k8}};
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageHeader source = bareHeader(c.channels, c.rows, c.cols);
    const int bytes = c.type == k16 ? 2 : 1;
    // Seven distinct rows from which the whole image is put together.
    const Bytes period = storedSamples(7, c.cols, c.channels, bytes);
    Bytes samples;
    for (int r = 0; r < c.rows; ++r) {
      const std::size_t row = period.size() / 7;
      // The squares modulo 7 run 0, 1, 4, 2, 2, 4, 1 and then repeat, so only four of the seven
      // rows are used and equal rows lie at uneven distances.
      samples += period.substr(row * static_cast<std::size_t>((r * r) % 7), row);
    }
    const std::string name = std::string(c.name) + ".png";
    const std::string one = writeOutput(true, source, c.type, "1-" + name, {}, false, 1, &samples);
    const std::string four = writeOutput(true, source, c.type, "4-" + name, {}, false, 4, &samples);
    // Compares the raw files, which is stricter than comparing pixels: the thread count may not
    // change a single byte.
    EXPECT_EQ(readBytes(one), readBytes(four));
    EXPECT_EQ(readBack(one), readBack(writeOutput(false, source, c.type, name, {}, false, 1, &samples)));
  }
}

// A file read back while its writer still writes it: the reader waits for
// the bytes as they come and takes the whole image; a file whose writer
// stops halfway reads back short, and its reader waits no longer.
TEST(DirectWriters, AReadBackBesideTheWritingWaitsForItsBytes) {
  struct FollowCase {
    const char* output;
    int rows, cols;
  };
  // The first element names its type, which lets the compiler deduce the list; the others are then
  // converted to it.
  for (const FollowCase& c : {FollowCase{"follow.png", 500, 1500}, {"follow.jpg", 300, 200}, {"follow.ppm", 40, 30}}) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.output) + (whole ? ", whole" : ", stopped halfway"));
      const ImageHeader source = bareHeader(3, c.rows, c.cols);
      const Bytes samples = storedSamples(c.rows, c.cols, 3, 1);
      // The whole and the halved run use separate files, so neither finds bytes left by the other.
      const std::string path = (testFolder() / ((whole ? "whole-" : "half-") + std::string(c.output))).string();
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      WriterOpening opening;
      opening.name = opening.formatPath = opening.file = path;
      opening.fd = fd;
      opening.source = &source;
      opening.threads = 4;
      GrowingFile file;  // outlives the writer, which tells it of its writes
      std::shared_ptr<DirectWriter> writer = openDirectWriter(opening);
      ASSERT_TRUE(writer);
      // Connected before the first row is written, so that the writer's progress is reported from
      // the start.
      followDirectWriter(*writer, file);
      std::optional<std::string> failure;
      // Started before any rows are handed over, so the read-back has to wait for data that does
      // not exist yet.
      std::thread reader([&] {
        failure = directReadBackFailure(path, directWriterFormat(path).value(), c.rows, c.cols, 3, &file);
      });
      // In the stopped case 500 rows become 250, while the reader is still told to expect all 500.
      const int rows = whole ? c.rows : c.rows / 2;
      const std::size_t rowBytes = samples.size() / static_cast<std::size_t>(c.rows);
      // Seven rows at a time, with a shorter last call where the count does not divide: 500 rows
      // end on a call of 3.
      for (int r = 0; r < rows; r += 7) {
        writeDirectRows(*writer, r, std::min(7, rows - r), samples.data() + rowBytes * static_cast<std::size_t>(r));
      }
      // A writer stopped halfway is deliberately left unclosed, so its file lacks whatever closing
      // would add.
      if (whole) closeDirectWriter(*writer);
      // Called in both cases and before the join: a reader still waiting for bytes must be told
      // that no more will come, or the join would not return.
      endFile(file);
      reader.join();
      // Read only after the join, so the two threads do not touch it at once. An empty value means
      // the read-back succeeded.
      EXPECT_EQ(failure.has_value(), !whole) << failure.value_or("");
      // Destroys the writer while its descriptor is still open and the GrowingFile it reports to
      // still exists.
      writer.reset();
      ::close(fd);
    }
  }
}

TEST(DirectWriters, DeclineWhatTheyCannotWriteAsTheModuleDoes) {
  const ImageHeader perMetre = directHeader("perMetre.png", pngFile({6, 9, 8, 2}, {pHYs(2835, 3780, 1)}));
  // An otherwise bare RGB header that takes over the metadata of a TIFF read through the library;
  // that metadata is its only difference from a header the writers accept.
  ImageHeader fromLibrary = bareHeader(3);
  fromLibrary.metadata = openImageReader(fileOf("meta.tif", writtenByLibrary("tif", 3, OIIO::TypeDesc::UINT8)))
                             .header.metadata;
  const std::vector<WriteCase> cases{
      {"resolution", perMetre, "a.png", StoredSampleType::UInt8},
      {"libraryMetadata", fromLibrary, "b.png", StoredSampleType::UInt8},
      {"alphaToPnm", bareHeader(4), "c.ppm", StoredSampleType::UInt8},
      {"textsToJpeg", directHeader("t.png", pngFile({6, 9, 8, 2}, {text("Software", "s")})), "d.jpg",
       StoredSampleType::UInt8},
      {"alphaToJpeg", bareHeader(4), "e.jpg", StoredSampleType::UInt8},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No descriptor is set and no file is created, since the writers are expected to decline from
    // the name and the source header alone.
    WriterOpening opening;
    opening.name = opening.formatPath = opening.file = c.output;
    opening.source = &c.source;
    opening.sampleType = c.type;
    EXPECT_FALSE(openDirectWriter(opening));
  }
}

// The module writing an image the built-in readers read gives the file it
// writes for the same image read by its own reader (the demo's PPM to TIFF).
TEST(DirectReaders, HeadersCarryTheMetadataTheModuleWrites) {
  for (const ReadCase& c : readCases()) {
    // Skipping the declined cases is also what makes it valid to dereference the optional below
    // without a check.
    if (!c.taken) continue;
    SCOPED_TRACE(c.name);
    const std::string path = fileOf(std::string(c.name) + ".img", c.bytes);
    const ImageHeader direct = openDirectReader(openingOf(path))->header;
    // The header is copied out, so the module's reader is already gone when the outputs are
    // written.
    const ImageHeader module = oiioImageIoBackend().openReader(openingOf(path)).header;
    for (const char* output : {"out.tif", "out.exr", "out.png"}) {
      SCOPED_TRACE(output);
      const StoredSampleType type = module.sampleType;
      // Both files are written by the module, as the first argument is false. Type and samples are
      // the same too, so the source header is the only thing that can make them differ. The extra
      // prefix in the name keeps the second file from overwriting the first.
      const std::string fromDirect = writeOutput(false, direct, type, std::string("direct-") + output);
      EXPECT_EQ(readBack(fromDirect), readBack(writeOutput(false, module, type, output)));
    }
  }
}

}  // namespace
}  // namespace quorvel

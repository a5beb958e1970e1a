/*
 * Recognises binary 8-bit PGM and PPM files, reads their rows and builds the header text for
 * writing them. takenPnmLayout parses the header and accepts it only if the file size matches
 * exactly; its dataOffset tells where the samples begin, and readPnmRows takes rows from a source
 * already placed at the first one wanted. A declined header comes back as nullopt, while a short
 * read of the samples throws.
 */
#include "image_io/pnm_codec.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quorvel {
namespace {

constexpr std::size_t kLongestHeader = 64;

bool isPnmSpace(unsigned char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// A decimal field after at least one space; false on anything else.
bool readField(const unsigned char* text, std::size_t size, std::size_t& at, std::uint32_t& value) {
  const std::size_t start = at;
  while (at < size && isPnmSpace(text[at])) ++at;
  if (at == start) return false;
  const std::size_t digits = at;
  value = 0;
  while (at < size && std::isdigit(text[at]) != 0 && at - digits < 9) value = value * 10 + (text[at++] - '0');
  // Nine digits at most keep the value within int, so the later casts hold; a tenth digit fails
  // here. A byte after the number is also required, which lets takenPnmLayout look at text[at].
  return at > digits && at < size && !std::isdigit(text[at]);
}

}  // namespace

std::optional<PnmLayout> takenPnmLayout(ByteSource& source, std::uintmax_t fileBytes) {
  unsigned char text[kLongestHeader];
  const std::size_t size = readBytes(source, text, sizeof text);
  if (size < 2 || text[0] != 'P' || (text[1] != '5' && text[1] != '6')) return std::nullopt;
  std::size_t at = 2;
  std::uint32_t width = 0, height = 0, maximum = 0;
  if (!readField(text, size, at, width) || !readField(text, size, at, height) || !readField(text, size, at, maximum)) {
    return std::nullopt;
  }
  // One space ends the header; the samples follow.
  // 16-bit files go to the module: its reader takes 1 from every sample
  // above 32768, which is not done here.
  if (!isPnmSpace(text[at]) || width == 0 || height == 0 || maximum != 255) return std::nullopt;
  PnmLayout layout;
  layout.dataOffset = at + 1;
  ImageHeader& header = layout.header;
  header.rows = static_cast<int>(height);
  header.cols = static_cast<int>(width);
  header.channels = text[1] == '5' ? 1 : 3;
  header.sampleType = StoredSampleType::UInt8;
  header.formatName = "pnm";
  header.channelNames = header.channels == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
  header.attributes = {{"pnm:binary", 1},
                       {"oiio:BitsPerSample", 8.0f},
                       {"oiio:ColorSpace", std::string("Rec709")}};
  // Doubles avoid integer overflow for huge claimed sizes. At one byte per sample, a 640 x 480 P6
  // file with a 15-byte header must have 15 + 921600 = 921615 bytes; trailing bytes decline it
  // too.
  const double samples = static_cast<double>(width) * height * header.channels;
  if (static_cast<double>(layout.dataOffset) + samples * sampleBytes(rowSampleType(header.sampleType)) !=
      static_cast<double>(fileBytes)) {
    return std::nullopt;
  }
  return layout;
}

void readPnmRows(ByteSource& source, const ImageHeader& header, int count, void* rows, const std::string& path) {
  const std::size_t bytes = rowBytes(header) * static_cast<std::size_t>(count);
  if (readBytes(source, rows, bytes) != bytes) {
    throw std::runtime_error(path + ": damaged or truncated: the file ends early");
  }
}

// Columns come before rows, as the format has them; a channel count other than 1 gives P6.
std::string pnmHeaderText(int rows, int cols, int channels) {
  return std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(cols) + " " + std::to_string(rows) +
         "\n255\n";
}

}  // namespace quorvel

// The image readers and writers on OpenImageIO.
#include "image_io/oiio_backend.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "image_io/claimed_size.h"
#include "image_io/descriptor_writes.h"

namespace quorvel {

struct ImageMetadata {
  OIIO::ImageSpec spec;  // as read: sample type, channel names, attributes
};

struct BackendReader {
  std::unique_ptr<OIIO::ImageInput> input;
  std::unique_ptr<OIIO::Filesystem::IOMemReader> memory;
  std::string path;
  OIIO::TypeDesc rowType;
  std::size_t rowBytes = 0;
  // Tiled files are read a row of tiles at a time.
  std::vector<unsigned char> band;
  int bandFirst = 0;
  int bandRows = 0;
};

namespace {

std::string firstLine(std::string text) {
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

OIIO::TypeDesc typeOf(StoredSampleType type) {
  switch (type) {
    case StoredSampleType::UInt8: return OIIO::TypeDesc::UINT8;
    case StoredSampleType::UInt16: return OIIO::TypeDesc::UINT16;
    case StoredSampleType::Half: return OIIO::TypeDesc::HALF;
    case StoredSampleType::Float32: return OIIO::TypeDesc::FLOAT;
    case StoredSampleType::Float64: return OIIO::TypeDesc::DOUBLE;
  }
  return OIIO::TypeDesc::FLOAT;
}

// Types the denoiser has no rows for are read as the nearest it has.
StoredSampleType storedTypeOf(OIIO::TypeDesc type) {
  switch (type.basetype) {
    case OIIO::TypeDesc::UINT8: return StoredSampleType::UInt8;
    case OIIO::TypeDesc::UINT16: return StoredSampleType::UInt16;
    case OIIO::TypeDesc::HALF: return StoredSampleType::Half;
    case OIIO::TypeDesc::FLOAT: return StoredSampleType::Float32;
    default: return StoredSampleType::Float64;
  }
}

OIIO::TypeDesc rowTypeOf(StoredSampleType type) {
  switch (rowSampleType(type)) {
    case SampleType::UInt8: return OIIO::TypeDesc::UINT8;
    case SampleType::UInt16: return OIIO::TypeDesc::UINT16;
    case SampleType::Float32: return OIIO::TypeDesc::FLOAT;
    case SampleType::Float64: return OIIO::TypeDesc::DOUBLE;
  }
  return OIIO::TypeDesc::DOUBLE;
}

// Position of the alpha channel, or -1. Headers that do not flag it still
// name it "A".
int alphaChannelOf(const OIIO::ImageSpec& spec) {
  if (spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels) return spec.alpha_channel;
  for (int ch = 0; ch < spec.nchannels && ch < static_cast<int>(spec.channelnames.size()); ++ch) {
    if (spec.channelnames[ch] == "A" || spec.channelnames[ch] == "Alpha") return ch;
  }
  return -1;
}

// The largest number of pixels a file of the format can claim per byte it
// holds, where the format bounds it: uncompressed samples, or the best
// ratio the coding can reach (deflate 1032:1, LZW under 4096:1, PackBits
// and run lengths 64:1). 0 where nothing bounds it (JPEG, wavelets, ...).
double samplesPerByteBound(const OIIO::ImageSpec& spec, const std::string& formatName) {
  std::string coding = spec.get_string_attribute("compression");
  std::transform(coding.begin(), coding.end(), coding.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const int bits = std::max(1, spec.get_int_attribute("oiio:BitsPerSample", static_cast<int>(spec.format.size()) * 8));
  const double perByte = 8.0 / bits;  // uncompressed samples per byte
  if (formatName == "pnm") return perByte;
  if (formatName == "png") return perByte * 1032.0;
  if (formatName != "tiff" && formatName != "openexr") return 0.0;
  if (coding.empty() || coding == "none") return perByte;
  if (coding == "zip" || coding == "zips" || coding == "deflate" || coding == "adobedeflate") return perByte * 1032.0;
  if (coding == "lzw") return perByte * 4096.0;
  if (coding == "packbits" || coding == "rle") return perByte * 64.0;
  return 0.0;
}

// Readers fill what a truncated or damaged file lacks and may only flag it.
void checkRead(OIIO::ImageInput& input, bool read, const std::string& path) {
  // The header has been read: rows that fail are damage.
  if (!read || input.has_error()) {
    throw std::runtime_error(path + ": damaged or truncated: " + firstLine(input.geterror()));
  }
}

// Rows [first, first + count) of the first subimage into `buffer`, packed.
bool readScanlines(OIIO::ImageInput& input, int first, int count, OIIO::TypeDesc type, void* buffer) {
  const OIIO::ImageSpec& spec = input.spec();
  return input.read_scanlines(0, 0, spec.y + first, spec.y + first + count, spec.z, 0, spec.nchannels, type, buffer);
}

// Asks a reader of its own: readers sent to another image and back (GIF
// among them) can crash or scribble over memory when they read.
bool holdsMoreImages(const ReaderOpening& opening, const OIIO::ImageSpec& config) {
  std::unique_ptr<OIIO::ImageInput> probe;
  std::unique_ptr<OIIO::Filesystem::IOMemReader> stream;
  if (opening.bytes != nullptr) {
    probe = OIIO::ImageInput::create(opening.format);
    if (!probe) return false;
    stream = std::make_unique<OIIO::Filesystem::IOMemReader>(opening.bytes->data(), opening.bytes->size());
    probe->set_ioproxy(stream.get());
    OIIO::ImageSpec opened;
    if (!probe->open(opening.path, opened, config)) return false;
  } else {
    probe = OIIO::ImageInput::open(opening.path, &config);
    if (!probe) return false;
  }
  return probe->seek_subimage(1, 0);
}

OpenedReader openFileReader(const ReaderOpening& opening) {
  const std::string& path = opening.path;
  // Raw stored values: without this, alpha formats hand colour back
  // premultiplied, which would not survive a round trip.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto reader = std::make_shared<BackendReader>();
  reader->path = path;
  if (opening.bytes != nullptr) {
    reader->input = OIIO::ImageInput::create(opening.format);
    if (!reader->input || !reader->input->supports("ioproxy")) {
      throw std::runtime_error("-: " + opening.format + " cannot be read from standard input; give a file");
    }
    reader->memory = std::make_unique<OIIO::Filesystem::IOMemReader>(opening.bytes->data(), opening.bytes->size());
    reader->input->set_ioproxy(reader->memory.get());
    OIIO::ImageSpec opened;
    if (!reader->input->open(path, opened, config)) reader->input.reset();
  } else {
    reader->input = OIIO::ImageInput::open(path, &config);
  }
  if (!reader->input) {
    const std::string reason = firstLine(OIIO::geterror());
    throw std::runtime_error(path + ": cannot read as an image" + (reason.empty() ? "" : ": " + reason));
  }
  OIIO::ImageInput& input = *reader->input;
  const OIIO::ImageSpec spec = input.spec();
  OpenedReader opened;
  opened.header.formatName = input.format_name();
  if (spec.deep) throw std::runtime_error(path + ": deep images are not supported");
  if (spec.depth > 1) throw std::runtime_error(path + ": volume images are not supported");
  checkClaimedSize(spec.width, spec.height, spec.nchannels, samplesPerByteBound(spec, opened.header.formatName),
                   opened.header.formatName, opening.fileBytes, path, opening.maxPixels);

  ImageHeader& header = opened.header;
  header.rows = spec.height;
  header.cols = spec.width;
  header.channels = spec.nchannels;
  header.alphaIndex = alphaChannelOf(spec);
  header.sampleType = storedTypeOf(spec.format);
  header.channelNames.assign(spec.channelnames.begin(), spec.channelnames.end());
  header.orientation = spec.get_int_attribute("Orientation", 1);
  header.metadata = std::make_shared<const ImageMetadata>(ImageMetadata{spec});
  opened.moreImages = holdsMoreImages(opening, config);
  reader->rowType = rowTypeOf(header.sampleType);
  reader->rowBytes = rowBytes(header);
  opened.reader = std::move(reader);
  return opened;
}

void readTiledRows(BackendReader& reader, int first, int count, unsigned char* buffer) {
  OIIO::ImageInput& input = *reader.input;
  const OIIO::ImageSpec& spec = input.spec();
  while (count > 0) {
    if (first < reader.bandFirst || first >= reader.bandFirst + reader.bandRows) {
      reader.bandFirst = first - first % spec.tile_height;
      reader.bandRows = std::min(spec.tile_height, spec.height - reader.bandFirst);
      reader.band.resize(reader.rowBytes * reader.bandRows);
      const bool read = input.read_tiles(0, 0, spec.x, spec.x + spec.width, spec.y + reader.bandFirst,
                                         spec.y + reader.bandFirst + reader.bandRows, spec.z, spec.z + 1, 0,
                                         spec.nchannels, reader.rowType, reader.band.data());
      checkRead(input, read, reader.path);
    }
    const int from = first - reader.bandFirst;
    const int take = std::min(count, reader.bandRows - from);
    std::memcpy(buffer, reader.band.data() + reader.rowBytes * from, reader.rowBytes * take);
    buffer += reader.rowBytes * take;
    first += take;
    count -= take;
  }
}

void readFileRows(BackendReader& reader, int first, int count, void* buffer) {
  OIIO::ImageInput& input = *reader.input;
  if (input.spec().tile_width > 0) {
    readTiledRows(reader, first, count, static_cast<unsigned char*>(buffer));
    return;
  }
  checkRead(input, readScanlines(input, first, count, reader.rowType, buffer), reader.path);
}

// The readers size their buffers from what a file claims: a damaged file
// can make the library's containers throw a logic error (std::length_error).
// That is the file's fault, reported as such, naming it.
template <typename Read>
auto asFileError(const std::string& path, Read&& read) {
  try {
    return read();
  } catch (const std::logic_error& error) {
    throw std::runtime_error(path + ": cannot read as an image: damaged (" + error.what() + ")");
  }
}

OpenedReader openReader(const ReaderOpening& opening) {
  return asFileError(opening.path, [&] { return openFileReader(opening); });
}

void readRows(BackendReader& reader, int first, int count, void* buffer) {
  asFileError(reader.path, [&] { readFileRows(reader, first, count, buffer); });
}

// The encoded bytes straight into the output's file (checked writes).
struct DescriptorOutput final : OIIO::Filesystem::IOProxy {
  DescriptorOutput(const std::string& name, int fd) : IOProxy(name, Write), out{fd} {}
  const char* proxytype() const override { return "quorvel-descriptor"; }
  std::size_t write(const void* buf, std::size_t size) override {
    const std::size_t done = pwrite(buf, size, m_pos);
    m_pos += static_cast<std::int64_t>(done);
    return done;
  }
  std::size_t pwrite(const void* buf, std::size_t size, std::int64_t offset) override {
    writeAt(out, buf, size, offset);
    return size;
  }
  std::size_t size() const override { return static_cast<std::size_t>(out.end); }
  DescriptorWrites out;
};

}  // namespace

struct BackendWriter {
  // Declared first so that it outlives the writer, whose end may still write.
  std::unique_ptr<DescriptorOutput> descriptor;
  std::unique_ptr<OIIO::ImageOutput> output;
  std::string name;
  OIIO::TypeDesc rowType;
  int originY = 0;
  // Writers that take tiles only (IFF): the rows are kept and written
  // whole when the writer is closed.
  bool tilesOnly = false;
  std::size_t rowBytes = 0;
  std::vector<unsigned char> keptRows;
};

namespace {

std::string writerFormat(const std::string& path) {
  std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create(path);
  if (!output) {
    OIIO::geterror();  // clear the library's message; the caller's says it
    return "";
  }
  return output->format_name();
}

std::vector<std::string> readableExtensions() {
  std::vector<std::string> extensions;
  const std::string list = OIIO::get_string_attribute("extension_list");
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = std::min(list.find(';', at), list.size());
    const std::string entry = list.substr(at, end - at);
    const std::size_t colon = entry.find(':');
    std::size_t from = colon == std::string::npos ? 0 : colon + 1;
    while (from < entry.size()) {
      const std::size_t comma = std::min(entry.find(',', from), entry.size());
      std::string extension = entry.substr(from, comma - from);
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      extensions.push_back("." + extension);
      from = comma + 1;
    }
    at = end + 1;
  }
  return extensions;
}

// Tried on a one-pixel image in memory; the requested type when it cannot be.
StoredSampleType settledSampleType(const std::string& path, int channels, StoredSampleType requested) {
  std::unique_ptr<OIIO::ImageOutput> trial = OIIO::ImageOutput::create(path);
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput memory(bytes);
  if (!trial || !trial->supports("ioproxy") || !trial->set_ioproxy(&memory)) {
    OIIO::geterror();
    return requested;
  }
  OIIO::ImageSpec pixel(1, 1, channels, typeOf(requested));
  if (!trial->open(path, pixel)) {
    trial->geterror();
    return requested;
  }
  const StoredSampleType settled = storedTypeOf(trial->spec().format);
  const std::vector<float> zeros(static_cast<std::size_t>(channels), 0.0f);
  trial->write_image(OIIO::TypeDesc::FLOAT, zeros.data());
  trial->close();
  trial->geterror();
  return settled;
}

// Metadata that describes how the source was encoded rather than what it
// shows; a different format or sample type must not inherit it.
void dropEncodingAttributes(OIIO::ImageSpec& spec, bool sameFormat, bool sameType) {
  if (!sameType || !sameFormat) spec.erase_attribute("oiio:BitsPerSample");
  if (!sameFormat) {
    for (const char* name : {"compression", "Compression", "planarconfig", "tiff:RowsPerStrip", "tiff:Compression",
                             "tiff:PhotometricInterpretation", "tiff:PlanarConfiguration"}) {
      spec.erase_attribute(name);
    }
  }
  spec.erase_attribute("oiio:UnassociatedAlpha");
}

// What this library's reader gives for a file the built-in readers read.
OIIO::ImageSpec specOfHeader(const ImageHeader& header) {
  OIIO::ImageSpec spec(header.cols, header.rows, header.channels, typeOf(header.sampleType));
  if (static_cast<int>(header.channelNames.size()) == header.channels) {
    spec.channelnames.assign(header.channelNames.begin(), header.channelNames.end());
  }
  spec.alpha_channel = header.alphaIndex;
  for (const HeaderAttribute& attribute : header.attributes) {
    std::visit([&](const auto& value) { spec.attribute(attribute.name, value); }, attribute.value);
  }
  return spec;
}

std::shared_ptr<BackendWriter> openWriter(const WriterOpening& opening) {
  const ImageHeader& source = *opening.source;
  auto writer = std::make_shared<BackendWriter>();
  writer->name = opening.name;
  writer->output = OIIO::ImageOutput::create(opening.formatPath);
  if (!writer->output) throw std::runtime_error(opening.name + ": cannot write: " + firstLine(OIIO::geterror()));
  const std::string format = writer->output->format_name();
  const OIIO::TypeDesc type = typeOf(opening.sampleType);
  OIIO::ImageSpec spec = source.metadata ? source.metadata->spec : specOfHeader(source);
  const OIIO::TypeDesc sourceType = spec.format;
  spec.set_format(type);
  spec.channelformats.clear();
  dropEncodingAttributes(spec, source.formatName == format, type == sourceType);
  spec.tile_width = spec.tile_height = spec.tile_depth = 0;
  if (source.alphaIndex >= 0) {
    spec.alpha_channel = source.alphaIndex;
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  if (opening.quality) {
    spec.attribute("Compression", format + ":" + std::to_string(*opening.quality));
    spec.attribute("CompressionQuality", *opening.quality);
  }
  if (opening.fullChroma && format == "jpeg") spec.attribute("jpeg:subsampling", "4:4:4");
  // Straight into the file's descriptor where the writer allows it. Not
  // TIFF: that writer on a proxy drops the main directory of an image with
  // Exif metadata; libtiff reports write errors itself.
  if (format != "tiff" && writer->output->supports("ioproxy")) {
    writer->descriptor = std::make_unique<DescriptorOutput>(opening.file, opening.fd);
    if (!writer->output->set_ioproxy(writer->descriptor.get())) writer->descriptor.reset();
  }
  if (!writer->output->open(opening.file, spec)) {
    throw std::runtime_error(opening.name + ": cannot write: " + firstLine(writer->output->geterror()));
  }
  writer->rowType = rowTypeOf(opening.sampleType);
  writer->originY = spec.y;
  writer->tilesOnly = writer->output->spec().tile_width > 0;
  writer->rowBytes = static_cast<std::size_t>(spec.width) * spec.nchannels * writer->rowType.size();
  return writer;
}

void writeFailed(BackendWriter& writer) {
  const std::string reason = writer.descriptor && writer.descriptor->out.error != 0
                                 ? std::strerror(writer.descriptor->out.error)
                                 : firstLine(writer.output->geterror());
  throw std::runtime_error(writer.name + ": write failed: " + reason);
}

void writeRows(BackendWriter& writer, int first, int count, const void* rows) {
  if (writer.tilesOnly) {
    const auto* bytes = static_cast<const unsigned char*>(rows);
    writer.keptRows.insert(writer.keptRows.end(), bytes, bytes + writer.rowBytes * count);
    return;
  }
  const bool ok = writer.output->write_scanlines(writer.originY + first, writer.originY + first + count, 0,
                                                 writer.rowType, rows);
  if (!ok || (writer.descriptor && writer.descriptor->out.error != 0)) writeFailed(writer);
}

void closeWriter(BackendWriter& writer) {
  if (writer.tilesOnly && !writer.output->write_image(writer.rowType, writer.keptRows.data())) writeFailed(writer);
  const bool ok = writer.output->close();
  if (!ok || (writer.descriptor && writer.descriptor->out.error != 0)) writeFailed(writer);
}

// Writers need not report a short write (a full disk): an image counts as
// written only when it reads back whole.
void verifyReadable(const std::string& file, const std::string& format, const std::string& name, int rows, int cols,
                    int channels) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  // The writer's own format: the temporary's name says none.
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create(format);
  OIIO::ImageSpec opened;
  if (input && !input->open(file, opened, config)) input.reset();
  bool whole = input && input->spec().width == cols && input->spec().height == rows &&
               input->spec().nchannels == channels;
  if (whole) {
    constexpr int kRowsAtOnce = 64;
    const bool tiled = input->spec().tile_width > 0;
    std::vector<float> pixels(static_cast<std::size_t>(cols) * channels * (tiled ? rows : kRowsAtOnce));
    if (tiled) {
      whole = input->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, pixels.data());
    }
    for (int row = 0; !tiled && whole && row < rows; row += kRowsAtOnce) {
      whole = readScanlines(*input, row, std::min(kRowsAtOnce, rows - row), OIIO::TypeDesc::FLOAT, pixels.data());
    }
    whole = whole && !input->has_error();
  }
  const std::string reason = firstLine(input ? input->geterror() : OIIO::geterror());
  if (!whole) {
    struct stat info {};
    const bool known = ::stat(file.c_str(), &info) == 0;
    throw std::runtime_error(name + ": write failed: the file did not read back whole" +
                             (known ? " (" + std::to_string(info.st_size) + " bytes written" +
                                          (reason.empty() ? ")" : "; " + reason + ")")
                                    : ""));
  }
}

const ImageIoBackend kBackend{OIIO_VERSION_STRING, writerFormat,  readableExtensions, settledSampleType, openReader,
                              readRows,            openWriter,    writeRows,          closeWriter,       verifyReadable};

}  // namespace

const ImageIoBackend& oiioImageIoBackend() { return kBackend; }

}  // namespace quorvel

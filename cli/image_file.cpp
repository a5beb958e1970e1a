#include "cli/image_file.h"

#include <OpenImageIO/filesystem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>

#include "cli/cli_errors.h"
#include "cli/output_files.h"
#include "cli/reader_guards.h"
#include "cli/standard_streams.h"
#include "denoise/interleaved_image.h"

namespace quorvel {
namespace {

std::string firstLine(std::string text) {
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string systemError() { return std::strerror(errno); }

// libjpeg's limit on either side.
constexpr int kLargestJpegSide = 65500;

// Position of the alpha channel, or -1. Headers that do not flag it still
// name it "A".
int alphaChannelOf(const OIIO::ImageSpec& spec) {
  if (spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels) return spec.alpha_channel;
  for (int ch = 0; ch < spec.nchannels && ch < static_cast<int>(spec.channelnames.size()); ++ch) {
    if (spec.channelnames[ch] == "A" || spec.channelnames[ch] == "Alpha") return ch;
  }
  return -1;
}

// The file's samples as stored (half widened to float), interleaved.
template <typename Sample>
std::vector<Sample> readSamples(OIIO::ImageInput& input, const std::string& path, OIIO::TypeDesc type) {
  const OIIO::ImageSpec& spec = input.spec();
  std::vector<Sample> samples(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
  const bool read = withStandardErrorSilenced(
      [&] { return input.read_image(0, 0, 0, spec.nchannels, type, samples.data()); });
  if (!read) {
    throw std::runtime_error(path + ": cannot read pixels: " + firstLine(input.geterror()));
  }
  // Readers fill what a truncated or damaged file lacks and only flag it.
  if (input.has_error()) throw std::runtime_error(path + ": damaged or truncated: " + firstLine(input.geterror()));
  return samples;
}

template <typename Sample>
ImagePlanes readPlanes(OIIO::ImageInput& input, const std::string& path, OIIO::TypeDesc type, SampleType sampleType,
                       int alphaIndex) {
  const std::vector<Sample> samples = readSamples<Sample>(input, path, type);
  const OIIO::ImageSpec& spec = input.spec();
  return planesFromPixels({samples.data(), spec.height, spec.width, spec.nchannels, 0, sampleType}, alphaIndex);
}

// The colour planes and alpha as `Sample`s of the writer's type.
template <typename Sample>
std::vector<Sample> pixelsOf(const ImageFile& source, const std::vector<double>& colour, int channels,
                             SampleType sampleType) {
  const ImageShape shape = source.colour.shape;
  std::vector<Sample> samples(static_cast<std::size_t>(shape.rows) * shape.cols * channels);
  pixelsFromPlanes(shape, colour, source.alpha, source.alphaIndex,
                   {samples.data(), shape.rows, shape.cols, channels, 0, sampleType});
  return samples;
}

// Writers need not report a short write (a full disk): an image counts as
// written only when it reads back whole, from the file or, for a stream,
// from the bytes about to be sent.
void verifyReadable(const std::string& temporary, const std::vector<unsigned char>* bytes, const std::string& format,
                    const std::string& path, const OIIO::ImageSpec& spec) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  // The writer's own format: the temporary's name says none.
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create(format);
  OIIO::Filesystem::IOMemReader memory(bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0);
  OIIO::ImageSpec opened;
  if (input && !((!bytes || input->set_ioproxy(&memory)) && input->open(bytes ? path : temporary, opened, config))) {
    input.reset();
  }
  bool whole = input && input->spec().width == spec.width && input->spec().height == spec.height &&
               input->spec().nchannels == spec.nchannels;
  if (whole) {
    std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
    whole = withStandardErrorSilenced(
                [&] { return input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()); }) &&
            !input->has_error();
  }
  const std::string reason = firstLine(input ? input->geterror() : OIIO::geterror());
  if (!whole) {
    struct stat info {};
    const bool known = bytes != nullptr || ::stat(temporary.c_str(), &info) == 0;
    const std::size_t size = bytes ? bytes->size() : static_cast<std::size_t>(info.st_size);
    throw std::runtime_error(path + ": write failed: the file did not read back whole" +
                             (known ? " (" + std::to_string(size) + " bytes written" +
                                          (reason.empty() ? ")" : "; " + reason + ")")
                                    : ""));
  }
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

// Opens `output` on `target` and writes the pixels, converted to the sample
// type the writer settled on; returns that type.
OIIO::TypeDesc encodeImage(OIIO::ImageOutput& output, const std::string& target, const std::string& path,
                           const OIIO::ImageSpec& spec, const ImageFile& source, const std::vector<double>& colour,
                           const OutputSettings& settings) {
  const OIIO::stride_t any = OIIO::AutoStride;
  const auto write = [&](OIIO::TypeDesc type, const void* samples) {
    return output.write_image(type, samples, any, any, any, settings.progress, settings.progressContext);
  };
  if (!output.open(target, spec)) throw std::runtime_error(path + ": cannot write: " + firstLine(output.geterror()));
  const OIIO::TypeDesc writtenType = output.spec().format;
  const int channels = spec.nchannels;
  bool ok = false;
  switch (writtenType.basetype) {
    case OIIO::TypeDesc::UINT8:
      ok = write(OIIO::TypeDesc::UINT8, pixelsOf<std::uint8_t>(source, colour, channels, SampleType::UInt8).data());
      break;
    case OIIO::TypeDesc::UINT16:
      ok = write(OIIO::TypeDesc::UINT16, pixelsOf<std::uint16_t>(source, colour, channels, SampleType::UInt16).data());
      break;
    case OIIO::TypeDesc::DOUBLE:
      ok = write(OIIO::TypeDesc::DOUBLE, pixelsOf<double>(source, colour, channels, SampleType::Float64).data());
      break;
    default:
      ok = write(OIIO::TypeDesc::FLOAT, pixelsOf<float>(source, colour, channels, SampleType::Float32).data());
      break;
  }
  ok = output.close() && ok;
  if (!ok) throw std::runtime_error(path + ": write failed: " + firstLine(output.geterror()));
  return writtenType;
}

// The sample type the writer of `path` settles on for `spec`, tried on a
// one-pixel image in memory; the requested one when it cannot be tried.
OIIO::TypeDesc trialSampleType(const std::string& path, const OIIO::ImageSpec& spec) {
  std::unique_ptr<OIIO::ImageOutput> trial = OIIO::ImageOutput::create(path);
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput memory(bytes);
  if (!trial || !trial->supports("ioproxy") || !trial->set_ioproxy(&memory)) return spec.format;
  OIIO::ImageSpec pixel(1, 1, spec.nchannels, spec.format);
  pixel.channelnames = spec.channelnames;
  pixel.alpha_channel = spec.alpha_channel;
  if (!trial->open(path, pixel)) {
    trial->geterror();
    return spec.format;
  }
  const OIIO::TypeDesc settled = trial->spec().format;
  const std::vector<float> zeros(static_cast<std::size_t>(spec.nchannels), 0.0f);
  trial->write_image(OIIO::TypeDesc::FLOAT, zeros.data());
  trial->close();
  trial->geterror();
  return settled;
}

// Float samples for a format without them go to 16 bits where it has those,
// rather than to the 8 bits writers fall back on.
OIIO::TypeDesc sampleTypeFor(const std::string& path, const OIIO::ImageSpec& spec) {
  const OIIO::TypeDesc settled = trialSampleType(path, spec);
  const bool wide = spec.format.basetype == OIIO::TypeDesc::HALF || spec.format.basetype == OIIO::TypeDesc::FLOAT ||
                    spec.format.basetype == OIIO::TypeDesc::DOUBLE;
  if (wide && settled.basetype == OIIO::TypeDesc::UINT8) {
    OIIO::ImageSpec sixteen = spec;
    sixteen.set_format(OIIO::TypeDesc::UINT16);
    return trialSampleType(path, sixteen);
  }
  return settled;
}

// The format a stream's first bytes announce, for a reader that cannot go
// by a name; empty when none is recognised.
std::string formatOfBytes(const std::vector<unsigned char>& bytes) {
  auto startsWith = [&](std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (startsWith("\x89PNG\r\n\x1a\n"sv)) return "png";
  if (startsWith("\xff\xd8\xff"sv)) return "jpeg";
  if (startsWith("II*\0"sv) || startsWith("MM\0*"sv)) return "tiff";
  if (startsWith("\x76\x2f\x31\x01"sv)) return "openexr";
  if (bytes.size() >= 2 && bytes[0] == 'P' && std::strchr("123456fF", bytes[1]) != nullptr && bytes[1] != 0) return "pnm";
  if (startsWith("BM"sv)) return "bmp";
  if (startsWith("GIF87a"sv) || startsWith("GIF89a"sv)) return "gif";
  if (startsWith("RIFF"sv) && startsWith("WEBP"sv, 8)) return "webp";
  if (startsWith("#?"sv)) return "hdr";
  if (startsWith("SDPX"sv) || startsWith("XPDS"sv)) return "dpx";
  return "";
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

std::string sizeText(const OIIO::ImageSpec& spec) {
  return std::to_string(spec.width) + " x " + std::to_string(spec.height);
}

// Refuses a claimed size the limit or the file cannot hold, before any
// pixel is allocated.
void checkClaimedSize(const OIIO::ImageSpec& spec, const std::string& formatName, std::uintmax_t fileBytes,
                      const std::string& path, const ReadLimits& limits) {
  const std::int64_t pixels = static_cast<std::int64_t>(spec.width) * spec.height;
  if (spec.width <= 0 || spec.height <= 0) throw std::runtime_error(path + ": claims an empty image (" + sizeText(spec) + ")");
  if (pixels > limits.maxPixels) {
    throw std::runtime_error(path + ": " + sizeText(spec) + " pixels exceed --max-pixels " +
                             std::to_string(limits.maxPixels) + "; raise it to read this image");
  }
  const double perByte = samplesPerByteBound(spec, formatName);
  const double samples = static_cast<double>(pixels) * spec.nchannels;
  if (perByte > 0.0 && samples / perByte > static_cast<double>(fileBytes) + 1.0) {
    throw std::runtime_error(path + ": claims " + sizeText(spec) + " pixels, which " + std::to_string(fileBytes) +
                             " bytes of " + formatName + " cannot hold; the file is damaged or truncated");
  }
}

void warn(const std::string& message) { std::fprintf(stderr, "quorvel: %s\n", message.c_str()); }

std::size_t standardInputLimit(const ReadLimits& limits) {
  return static_cast<std::size_t>(std::min<std::int64_t>(limits.maxPixels, INT64_MAX / 64) * 32);
}

// Asks a reader of its own: readers sent to another image and back (GIF
// among them) can crash or scribble over memory when they read.
bool holdsMoreImages(const std::string& path, bool standardInput, const OIIO::ImageSpec& config) {
  std::unique_ptr<OIIO::ImageInput> probe;
  std::unique_ptr<OIIO::Filesystem::IOMemReader> stream;
  if (standardInput) {
    const std::vector<unsigned char>& bytes = standardInputBytes(0);  // read already
    probe = OIIO::ImageInput::create(formatOfBytes(bytes));
    if (!probe) return false;
    stream = std::make_unique<OIIO::Filesystem::IOMemReader>(bytes.data(), bytes.size());
    probe->set_ioproxy(stream.get());
    OIIO::ImageSpec opened;
    if (!withStandardErrorSilenced([&] { return probe->open(path, opened, config); })) return false;
  } else {
    probe = withStandardErrorSilenced([&] { return OIIO::ImageInput::open(path, &config); });
    if (!probe) return false;
  }
  return withStandardErrorSilenced([&] { return probe->seek_subimage(1, 0); });
}

}  // namespace

ImageFile readImageFile(const std::string& path, const ReadLimits& limits) {
  // Raw stored values: without this, alpha formats hand colour back
  // premultiplied, which would not survive a round trip.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  std::unique_ptr<OIIO::ImageInput> input;
  std::unique_ptr<OIIO::Filesystem::IOMemReader> stream;
  std::uintmax_t fileBytes = 0;
  const bool standardInput = isStandardStream(path);
  if (standardInput) {
    const std::vector<unsigned char>& bytes = standardInputBytes(standardInputLimit(limits));
    fileBytes = bytes.size();
    const std::string format = formatOfBytes(bytes);
    if (format.empty()) throw std::runtime_error("-: standard input holds no image quorvel can read from a stream");
    input = OIIO::ImageInput::create(format);
    if (!input || !input->supports("ioproxy")) {
      throw std::runtime_error("-: " + format + " cannot be read from standard input; give a file");
    }
    stream = std::make_unique<OIIO::Filesystem::IOMemReader>(bytes.data(), bytes.size());
    input->set_ioproxy(stream.get());
    OIIO::ImageSpec opened;
    if (!withStandardErrorSilenced([&] { return input->open(path, opened, config); })) input.reset();
  } else {
    // A FIFO or device would block or never end: only regular files.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      throw std::runtime_error(path + (errno == ENOENT ? ": no such file" : ": cannot read: " + systemError()));
    }
    if (S_ISDIR(info.st_mode)) throw std::runtime_error(path + ": is a folder, not an image file");
    if (!S_ISREG(info.st_mode)) throw std::runtime_error(path + ": is not a regular file (a pipe, device or socket)");
    fileBytes = static_cast<std::uintmax_t>(info.st_size);
    refuseFilesReadersCannotTake(path);
    input = withStandardErrorSilenced([&] { return OIIO::ImageInput::open(path, &config); });
  }
  if (!input) {
    const std::string reason = firstLine(OIIO::geterror());
    throw std::runtime_error(path + ": cannot read as an image" + (reason.empty() ? "" : ": " + reason));
  }
  ImageFile file;
  file.spec = input->spec();
  file.formatName = input->format_name();
  const OIIO::ImageSpec& spec = file.spec;
  if (spec.deep) throw std::runtime_error(path + ": deep images are not supported");
  if (spec.depth > 1) throw std::runtime_error(path + ": volume images are not supported");
  checkClaimedSize(spec, file.formatName, fileBytes, path, limits);

  file.alphaIndex = alphaChannelOf(spec);
  const int colourChannels = spec.nchannels - (file.alphaIndex >= 0 ? 1 : 0);
  if (colourChannels != 1 && colourChannels != 3) {
    throw std::runtime_error(path + ": has " + std::to_string(spec.nchannels) + " channels" +
                             (file.alphaIndex >= 0 ? " with alpha" : " without alpha") +
                             "; supported are grayscale or RGB, each optionally with alpha (1 to 4 channels)");
  }
  const int rows = spec.height;
  const int cols = spec.width;
  const int channels = spec.nchannels;
  try {
    ImagePlanes planes;
    switch (spec.format.basetype) {
      case OIIO::TypeDesc::UINT8:
        planes = readPlanes<std::uint8_t>(*input, path, OIIO::TypeDesc::UINT8, SampleType::UInt8, file.alphaIndex);
        break;
      case OIIO::TypeDesc::UINT16:
        planes = readPlanes<std::uint16_t>(*input, path, OIIO::TypeDesc::UINT16, SampleType::UInt16, file.alphaIndex);
        break;
      case OIIO::TypeDesc::HALF:
      case OIIO::TypeDesc::FLOAT:
        planes = readPlanes<float>(*input, path, OIIO::TypeDesc::FLOAT, SampleType::Float32, file.alphaIndex);
        break;
      default:
        planes = readPlanes<double>(*input, path, OIIO::TypeDesc::DOUBLE, SampleType::Float64, file.alphaIndex);
        break;
    }
    file.colour = std::move(planes.colour);
    file.alpha = std::move(planes.alpha);
  } catch (const std::bad_alloc&) {
    const double mebibytes = static_cast<double>(rows) * cols * channels * 16.0 / (1024.0 * 1024.0);
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.0f", mebibytes);
    throw std::runtime_error(path + ": not enough memory to read its " + sizeText(spec) + " pixels of " +
                             std::to_string(channels) + " channels (about " + amount + " MiB)");
  }
  if (holdsMoreImages(path, standardInput, config)) warn(path + ": holds more than one image; only the first is read");
  return file;
}

OIIO::TypeDesc parseDepth(std::string_view name) {
  if (name == "uint8" || name == "8") return OIIO::TypeDesc::UINT8;
  if (name == "uint16" || name == "16") return OIIO::TypeDesc::UINT16;
  if (name == "half") return OIIO::TypeDesc::HALF;
  if (name == "float") return OIIO::TypeDesc::FLOAT;
  throw UsageError("--depth: unknown sample type '" + std::string(name) + "'; allowed: uint8, uint16, half, float");
}

std::string depthName(OIIO::TypeDesc type) {
  switch (type.basetype) {
    case OIIO::TypeDesc::UINT8: return "8";
    case OIIO::TypeDesc::UINT16: return "16";
    case OIIO::TypeDesc::HALF: return "half";
    case OIIO::TypeDesc::FLOAT: return "float";
    default: return type.c_str();
  }
}

std::string outputFormatFor(const std::string& path, std::string_view argument) {
  std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create(path);
  if (!output) {
    OIIO::geterror();  // clear the library's message; ours says it
    const std::string extension = std::filesystem::path(path).extension().string();
    throw UsageError(std::string(argument) + ": no image format is known for '" + path + "'" +
                     (extension.empty() ? " (the name has no extension)" : " (extension " + extension + ")"));
  }
  return output->format_name();
}

void checkOutputSettings(const std::string& path, std::string_view argument, const OutputSettings& settings) {
  const std::string format = outputFormatFor(path, argument);
  if (settings.quality && format != "jpeg" && format != "webp") {
    throw UsageError("--quality: only JPEG and WebP outputs take a quality; " + path + " is " + format);
  }
  if (settings.depth) {
    const OIIO::ImageSpec spec(1, 1, 3, *settings.depth);
    if (trialSampleType(path, spec) != *settings.depth) {
      throw UsageError("--depth: " + format + " cannot hold " + settings.depth->c_str() + " samples (" + path + ")");
    }
  }
}

OIIO::TypeDesc writeImageOutput(OutputFile& target, const ImageFile& source, const std::vector<double>& colour,
                                const OutputSettings& settings) {
  const bool toStream = isStandardStream(target.given);
  // Standard output takes the source's format; a file's name selects it.
  const std::string formatPath = toStream ? source.formatName : target.given;
  const std::string& path = target.given;
  checkOutputSettings(formatPath, path, settings);
  std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create(formatPath);
  const std::string format = output->format_name();
  // libjpeg ends the process on what it cannot encode; refuse it first.
  if (format == "jpeg" && std::max(source.spec.width, source.spec.height) > kLargestJpegSide) {
    throw std::runtime_error(path + ": JPEG holds at most " + std::to_string(kLargestJpegSide) + " pixels a side, the image is " +
                             sizeText(source.spec));
  }
  const OIIO::TypeDesc requested = settings.depth ? *settings.depth : source.spec.format;
  OIIO::ImageSpec spec = source.spec;
  spec.set_format(requested);
  spec.channelformats.clear();
  spec.set_format(sampleTypeFor(formatPath, spec));
  dropEncodingAttributes(spec, source.formatName == format, spec.format == source.spec.format);
  spec.tile_width = spec.tile_height = spec.tile_depth = 0;
  if (source.alphaIndex >= 0) {
    spec.alpha_channel = source.alphaIndex;
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  if (settings.quality) {
    spec.attribute("Compression", format + ":" + std::to_string(*settings.quality));
    spec.attribute("CompressionQuality", *settings.quality);
  }

  // Encoded in memory where the writer allows it: a full disk is then a
  // failed write of ours, never the codec's (libjpeg would end the process,
  // libpng print its own line). Not TIFF: that writer in memory drops the
  // main directory of an image with Exif metadata; libtiff reports write
  // errors itself. Such writers write standard output's image into a spool
  // temporary first.
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput memory(bytes);
  const bool inMemory = format != "tiff" && output->supports("ioproxy") && output->set_ioproxy(&memory);
  TemporaryFile spool;
  try {
    if (toStream && !inMemory) {
      spool = createTemporaryBeside((std::filesystem::temp_directory_path() / ("standard-output." + format)).string());
    }
    const std::string& file = toStream ? spool.path : target.temporary.path;
    const OIIO::TypeDesc writtenType = withStandardErrorSilenced(
        [&] { return encodeImage(*output, inMemory ? formatPath : file, path, spec, source, colour, settings); });
    output.reset();
    if (inMemory && toStream) {
      verifyReadable("", &bytes, format, path, spec);
    } else if (inMemory) {
      writeAllBytes(target.temporary.fd, bytes.data(), bytes.size(), path);
    }
    if (!toStream && ::fsync(target.temporary.fd) != 0) {
      throw std::runtime_error(path + ": write failed: " + systemError());
    }
    if (!inMemory || !toStream) verifyReadable(file, nullptr, format, path, spec);
    if (toStream) {
      if (!inMemory) {
        std::ifstream written(spool.path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>());
      }
      writeAllBytes(claimStandardOutput(), bytes.data(), bytes.size(), path);
    }
    discardTemporary(spool);
    return writtenType;
  } catch (...) {
    discardTemporary(spool);
    throw;
  }
}

}  // namespace quorvel

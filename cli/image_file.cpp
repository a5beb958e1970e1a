#include "cli/image_file.h"

#include <OpenImageIO/filesystem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "cli/cli_errors.h"
#include "cli/reader_guards.h"

namespace quorvel {
namespace {

std::string firstLine(std::string text) {
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string systemError() { return std::strerror(errno); }

// Position of the alpha channel, or -1. Headers that do not flag it still
// name it "A".
int alphaChannelOf(const OIIO::ImageSpec& spec) {
  if (spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels) return spec.alpha_channel;
  for (int ch = 0; ch < spec.nchannels && ch < static_cast<int>(spec.channelnames.size()); ++ch) {
    if (spec.channelnames[ch] == "A" || spec.channelnames[ch] == "Alpha") return ch;
  }
  return -1;
}

template <typename Sample>
void readSamples(OIIO::ImageInput& input, const std::string& path, OIIO::TypeDesc type, double scale,
                 std::vector<double>& values) {
  std::vector<Sample> samples(values.size());
  if (!input.read_image(0, 0, 0, input.spec().nchannels, type, samples.data())) {
    throw std::runtime_error(path + ": cannot read pixels: " + firstLine(input.geterror()));
  }
  for (std::size_t t = 0; t < samples.size(); ++t) values[t] = static_cast<double>(samples[t]) * scale;
}

// Integer samples as the writer stores them: clipped to [0, 1], rounded.
template <typename Sample>
std::vector<Sample> quantized(const std::vector<double>& interleaved, double maximum) {
  std::vector<Sample> samples(interleaved.size());
  for (std::size_t t = 0; t < interleaved.size(); ++t) {
    const double v = interleaved[t];
    const double clipped = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    samples[t] = static_cast<Sample>(std::lround(clipped * maximum));
  }
  return samples;
}

std::string temporaryNameBeside(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string name = "." + target.filename().string() + ".quorvel-" + std::to_string(::getpid()) + ".tmp";
  return (target.parent_path() / name).string();
}

void verifyReadable(const std::string& temporary, const std::string& path, const OIIO::ImageSpec& spec) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(temporary, &config);
  bool whole = input && input->spec().width == spec.width && input->spec().height == spec.height &&
               input->spec().nchannels == spec.nchannels;
  if (whole) {
    std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
    whole = input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data());
  }
  const std::string reason = firstLine(input ? input->geterror() : OIIO::geterror());
  if (!whole) {
    struct stat info {};
    const bool known = ::stat(temporary.c_str(), &info) == 0;
    throw std::runtime_error(path + ": write failed: the file did not read back whole" +
                             (known ? " (" + std::to_string(info.st_size) + " bytes written" +
                                          (reason.empty() ? ")" : "; " + reason + ")")
                                    : ""));
  }
}

// Existing files keep their permissions when replaced.
void copyModeOfExisting(int fd, const std::string& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
}

void finishFile(int fd, const std::string& temporary, const std::string& path) {
  copyModeOfExisting(fd, path);
  if (::fsync(fd) != 0) {
    const std::string reason = systemError();
    ::close(fd);
    throw std::runtime_error(path + ": write failed: " + reason);
  }
  if (::close(fd) != 0) throw std::runtime_error(path + ": write failed: " + systemError());
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    throw std::runtime_error(path + ": cannot move the finished file into place: " + systemError());
  }
}

int createExclusive(const std::string& temporary, const std::string& path) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(path + ": cannot create the output: " + systemError());
  return fd;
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
                           const OIIO::ImageSpec& spec, const ImageFile& source, const std::vector<double>& colour) {
  if (!output.open(target, spec)) throw std::runtime_error(path + ": cannot write: " + firstLine(output.geterror()));
  const OIIO::TypeDesc writtenType = output.spec().format;
  const int rows = source.colour.shape.rows;
  const int cols = source.colour.shape.cols;
  const int channels = spec.nchannels;
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  std::vector<double> interleaved(plane * channels);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double* pixel = interleaved.data() + (static_cast<std::size_t>(r) * cols + c) * channels;
      const std::size_t at = r + static_cast<std::size_t>(rows) * c;
      int k = 0;
      for (int ch = 0; ch < channels; ++ch) {
        pixel[ch] = ch == source.alphaIndex ? source.alpha[at] : colour[at + plane * k++];
      }
    }
  }
  bool ok = false;
  switch (writtenType.basetype) {
    case OIIO::TypeDesc::UINT8:
      ok = output.write_image(OIIO::TypeDesc::UINT8, quantized<std::uint8_t>(interleaved, 255.0).data());
      break;
    case OIIO::TypeDesc::UINT16:
      ok = output.write_image(OIIO::TypeDesc::UINT16, quantized<std::uint16_t>(interleaved, 65535.0).data());
      break;
    case OIIO::TypeDesc::DOUBLE: ok = output.write_image(OIIO::TypeDesc::DOUBLE, interleaved.data()); break;
    default: {
      const std::vector<float> samples(interleaved.begin(), interleaved.end());
      ok = output.write_image(OIIO::TypeDesc::FLOAT, samples.data());
      break;
    }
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

}  // namespace

ImageFile readImageFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw std::runtime_error(path + ": is a folder, not an image file");
  if (!std::filesystem::exists(path, ec)) throw std::runtime_error(path + ": no such file");
  refuseFilesReadersCannotTake(path);
  // Raw stored values: without this, alpha formats hand colour back
  // premultiplied, which would not survive a round trip.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(path, &config);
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
  // Damaged headers can claim sizes of zero or below.
  if (spec.width < 1 || spec.height < 1 || spec.nchannels < 1) {
    throw std::runtime_error(path + ": the header claims " + std::to_string(spec.width) + " x " +
                             std::to_string(spec.height) + " pixels of " + std::to_string(spec.nchannels) +
                             " channels, not an image size");
  }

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
  std::vector<double> interleaved(static_cast<std::size_t>(rows) * cols * channels);
  switch (spec.format.basetype) {
    case OIIO::TypeDesc::UINT8: readSamples<std::uint8_t>(*input, path, OIIO::TypeDesc::UINT8, 1.0 / 255.0, interleaved); break;
    case OIIO::TypeDesc::UINT16: readSamples<std::uint16_t>(*input, path, OIIO::TypeDesc::UINT16, 1.0 / 65535.0, interleaved); break;
    case OIIO::TypeDesc::HALF:
    case OIIO::TypeDesc::FLOAT: readSamples<float>(*input, path, OIIO::TypeDesc::FLOAT, 1.0, interleaved); break;
    default: readSamples<double>(*input, path, OIIO::TypeDesc::DOUBLE, 1.0, interleaved); break;
  }

  file.colour.shape = {rows, cols, colourChannels};
  file.colour.values.resize(static_cast<std::size_t>(rows) * cols * colourChannels);
  if (file.alphaIndex >= 0) file.alpha.resize(static_cast<std::size_t>(rows) * cols);
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const double* pixel = interleaved.data() + (static_cast<std::size_t>(r) * cols + c) * channels;
      const std::size_t at = r + static_cast<std::size_t>(rows) * c;
      int k = 0;
      for (int ch = 0; ch < channels; ++ch) {
        if (ch == file.alphaIndex) {
          file.alpha[at] = pixel[ch];
        } else {
          file.colour.values[at + plane * k++] = pixel[ch];
        }
      }
    }
  }
  return file;
}

OIIO::TypeDesc parseDepth(std::string_view name) {
  if (name == "8") return OIIO::TypeDesc::UINT8;
  if (name == "16") return OIIO::TypeDesc::UINT16;
  if (name == "half") return OIIO::TypeDesc::HALF;
  if (name == "float") return OIIO::TypeDesc::FLOAT;
  throw UsageError("--depth: unknown sample type '" + std::string(name) + "'; allowed: 8, 16, half, float");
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

OIIO::TypeDesc writeImageFile(const std::string& path, const ImageFile& source, const std::vector<double>& colour,
                              std::optional<OIIO::TypeDesc> depth) {
  std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create(path);
  if (!output) {
    OIIO::geterror();
    throw UsageError(path + ": no image format is known for this name");
  }
  const OIIO::TypeDesc requested = depth ? *depth : source.spec.format;
  OIIO::ImageSpec spec = source.spec;
  spec.set_format(requested);
  spec.channelformats.clear();
  spec.set_format(sampleTypeFor(path, spec));
  dropEncodingAttributes(spec, source.formatName == output->format_name(), spec.format == source.spec.format);
  spec.tile_width = spec.tile_height = spec.tile_depth = 0;
  if (source.alphaIndex >= 0) {
    spec.alpha_channel = source.alphaIndex;
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }

  const std::string temporary = temporaryNameBeside(path);
  ::close(createExclusive(temporary, path));
  try {
    const OIIO::TypeDesc writtenType = encodeImage(*output, temporary, path, spec, source, colour);
    output.reset();
    // Writers need not report a short write (a full disk): the file counts
    // as written only when it reads back whole.
    verifyReadable(temporary, path, spec);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path + ": write failed: " + systemError());
    finishFile(fd, temporary, path);
    return writtenType;
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace quorvel

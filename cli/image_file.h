#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "denoise/image_utils.h"

namespace quorvel {

// An image file as the commands see it: the grayscale or RGB channels as
// planes of doubles (integer samples scaled to [0, 1], floating-point ones as
// stored), the alpha channel apart, and the header with its metadata.
struct ImageFile {
  PlanarImage colour;         // 1 or 3 channels
  std::vector<double> alpha;  // rows*cols values, empty without alpha
  int alphaIndex = -1;        // position of alpha among the file's channels
  OIIO::ImageSpec spec;       // as read: sample type, channel names, metadata
  std::string formatName;     // "png", "tiff", "openexr", ...
};

struct OutputFile;

// Larger images are refused before their pixels are allocated (--max-pixels).
constexpr std::int64_t kDefaultMaxPixels = 1'000'000'000;

struct ReadLimits {
  std::int64_t maxPixels = kDefaultMaxPixels;  // width x height
};

// Reads the first subimage of a regular file, or of standard input for "-"
// (a format recognised by its first bytes). Before any pixel is allocated,
// the claimed size is checked against `limits` and, where the format bounds
// its compression, against the file's size. A read the library flags as
// damaged (a truncated file) fails. Further subimages are announced on
// stderr and left out. Throws std::runtime_error naming the file.
ImageFile readImageFile(const std::string& path, const ReadLimits& limits = {});

// --depth: oiiotool's names uint8, uint16, half, float, or 8 and 16;
// throws UsageError otherwise.
OIIO::TypeDesc parseDepth(std::string_view name);
std::string depthName(OIIO::TypeDesc type);

// The format the name's extension selects; throws UsageError naming the
// argument when no reader or writer knows it.
std::string outputFormatFor(const std::string& path, std::string_view argument);

struct OutputSettings {
  std::optional<OIIO::TypeDesc> depth;  // default: the source's, as far as the format allows
  std::optional<int> quality;           // JPEG and WebP, 1 to 100
  // Hears how far the encoding is (portion in [0, 1]), where the writer tells.
  OIIO::ProgressCallback progress = nullptr;
  void* progressContext = nullptr;
};

// What can be checked of an output before the work: its format is known,
// takes the quality given and holds the depth asked for. Throws UsageError
// naming `argument`.
void checkOutputSettings(const std::string& path, std::string_view argument, const OutputSettings& settings);

// Writes `colour` (planes as in `source.colour`, same shape) with the source's
// alpha and metadata, in the depth asked for or else the source's sample
// type, as far as the output format allows. Integer samples are clipped to
// [0, 1] and rounded; floating-point ones are written as they are. The image
// goes into the output's temporary (reserved), is synced and read back
// whole; or, for "-", to standard output in the source's format. Every codec
// failure is a std::runtime_error naming the output. Returns the sample type
// written.
OIIO::TypeDesc writeImageOutput(OutputFile& output, const ImageFile& source, const std::vector<double>& colour,
                                const OutputSettings& settings);

}  // namespace quorvel

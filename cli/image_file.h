#pragma once

#include <OpenImageIO/imageio.h>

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

// Reads the first subimage; throws std::runtime_error naming the file.
ImageFile readImageFile(const std::string& path);

// --depth: "8", "16", "half" or "float"; throws UsageError otherwise.
OIIO::TypeDesc parseDepth(std::string_view name);
std::string depthName(OIIO::TypeDesc type);

// The format the name's extension selects; throws UsageError naming the
// argument when no reader or writer knows it.
std::string outputFormatFor(const std::string& path, std::string_view argument);

// Writes `colour` (planes as in `source.colour`, same shape) with the source's
// alpha and metadata, in `depth` or else the source's sample type, as far as
// the output format allows. Integer samples are clipped to [0, 1] and
// rounded; floating-point ones are written as they are. The file appears
// only complete: it is written beside `path` under a temporary name and
// renamed into place. Returns the sample type written. `progress` (with
// its context) hears how far the encoding is, where the writer tells.
OIIO::TypeDesc writeImageFile(const std::string& path, const ImageFile& source, const std::vector<double>& colour,
                              std::optional<OIIO::TypeDesc> depth, OIIO::ProgressCallback progress = nullptr,
                              void* progressContext = nullptr);

}  // namespace quorvel

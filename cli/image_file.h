#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "denoise/image_utils.h"
#include "image_io/image_reader.h"
#include "image_io/image_writer.h"

namespace quorvel {

// An image file as the commands see it whole: the grayscale or RGB channels
// as planes of doubles (integer samples scaled to [0, 1], floating-point
// ones as stored), the alpha channel apart, and the header with its
// metadata.
struct ImageFile {
  PlanarImage colour;         // 1 or 3 channels
  std::vector<double> alpha;  // rows*cols values, empty without alpha
  int alphaIndex = -1;        // position of alpha among the file's channels
  ImageHeader header;         // as read: sample type, channel names, metadata
  std::string formatName;     // "png", "tiff", "openexr", ...
};

struct OutputFile;

// Reads the whole first subimage of a regular file, or of standard input
// for "-", as openImageReader does. Throws std::runtime_error naming the
// file.
ImageFile readImageFile(const std::string& path, const ReadLimits& limits = {});

// The whole image of an open reader, from its first row (rewound if need be).
ImageFile readRemainingImage(ImageReader& reader);

std::string depthName(StoredSampleType type);

// The format the name's extension selects; throws UsageError naming the
// argument when no reader or writer knows it.
std::string outputFormatFor(const std::string& path, std::string_view argument);

// What can be checked of an output before the work: its format is known,
// takes the quality given and holds the depth asked for. Throws UsageError
// naming `argument`.
void checkOutputSettings(const std::string& path, std::string_view argument, const OutputSettings& settings);

// The writer of one output of the source's kind: checks the settings
// against the format it gets (standard output: the source's), then opens
// the writer on the output's temporary.
ImageWriter openOutputWriter(OutputFile& output, const ImageHeader& source, const OutputSettings& settings);

// Writes `colour` (planes as in `source.colour`, same shape) with the source's
// alpha and metadata through openOutputWriter. Integer samples are clipped to
// [0, 1] and rounded; floating-point ones are written as they are. Returns
// the sample type written.
StoredSampleType writeImageOutput(OutputFile& output, const ImageFile& source, const std::vector<double>& colour,
                                  const OutputSettings& settings);

}  // namespace quorvel

#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "denoise/interleaved_image.h"

namespace quorvel {

// Samples as a file stores them.
enum class StoredSampleType { UInt8, UInt16, Half, Float32, Float64 };

// "8", "16", "half", "float", "double".
const char* storedSampleName(StoredSampleType type);

bool isFloatingPoint(StoredSampleType type);

// The type rows are handed out and taken in: half widened to Float32.
SampleType rowSampleType(StoredSampleType type);

// The reader's own description of the file (metadata, colour space,
// compression, ...), carried unchanged from a reader to the writers.
struct ImageMetadata;

// A metadata attribute under the codec library's name ("oiio:ColorSpace",
// "XResolution", ...), as the built-in readers report it.
struct HeaderAttribute {
  std::string name;
  std::variant<int, float, std::string> value;
  bool operator==(const HeaderAttribute&) const = default;
};

struct ImageHeader {
  int rows = 0;
  int cols = 0;
  int channels = 0;     // counting alpha
  int alphaIndex = -1;  // position of alpha among the channels, -1 for none
  StoredSampleType sampleType = StoredSampleType::UInt8;
  std::vector<std::string> channelNames;
  std::string formatName;  // "png", "tiff", "openexr", ...
  std::shared_ptr<const ImageMetadata> metadata;  // null: nothing beyond the above and `attributes`
  // Read by the built-in readers (no `metadata`), in the library's order:
  // what its reader reports for the same file.
  std::vector<HeaderAttribute> attributes;
};

// Bytes of one packed row of the header's channels in its row sample type.
std::size_t rowBytes(const ImageHeader& header);

}  // namespace quorvel

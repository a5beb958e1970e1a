#pragma once

#include <memory>
#include <optional>
#include <string>

#include "image_io/byte_source.h"
#include "image_io/image_header.h"

namespace quorvel {

// JPEG on libjpeg, for reading the files whose markers the codec module's
// reader takes without metadata of their own.
struct JpegDecoding;

// The header of a JPEG the built-in reader takes, from its markers before
// the image data (`source` at the file's start); nullopt when declined:
// Exif, ICC profiles, comments and other application markers, Adobe
// (CMYK) files, arithmetic coding, chroma sampling other than 4:4:4,
// 4:2:2, 4:2:0 and 4:1:1.
std::optional<ImageHeader> takenJpegHeader(ByteSource& source);

// Decodes `source` (at the file's start) row by row, with the library's
// default upsampling and DCT, as the module does.
std::shared_ptr<JpegDecoding> startJpegDecoding(ByteSource source, const ImageHeader& header, const std::string& path);
void decodeJpegRows(JpegDecoding& decoding, int count, void* rows);

}  // namespace quorvel

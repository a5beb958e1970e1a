#pragma once

#include <memory>
#include <optional>
#include <string>

#include "image_io/byte_source.h"
#include "image_io/descriptor_writes.h"
#include "image_io/image_header.h"

namespace quorvel {

// JPEG on libjpeg, for the files whose markers the codec module's reader
// takes without metadata of their own, and the outputs it writes with the
// metadata known here.
struct JpegDecoding;
struct JpegEncoding;

// The header of a JPEG the built-in reader takes, from its markers before
// the image data (`source` at the file's start); nullopt when declined:
// Exif, ICC profiles, comments and other application markers, Adobe
// (CMYK) files, arithmetic coding, chroma sampling other than 4:4:4,
// 4:2:2, 4:2:0 and 4:1:1.
// With `anyMarkers` (reading back a written file) every application
// marker is passed over.
std::optional<ImageHeader> takenJpegHeader(ByteSource& source, bool anyMarkers = false);

// Decodes `source` (at the file's start) row by row, with the library's
// default upsampling and DCT, as the module does.
std::shared_ptr<JpegDecoding> startJpegDecoding(ByteSource source, const ImageHeader& header, const std::string& path);
void decodeJpegRows(JpegDecoding& decoding, int count, void* rows);

// Whether the built-in writer writes `source` as the module would: 8-bit
// grey or RGB whose metadata is at most the colour space (sRGB, Rec709)
// and the chroma subsampling.
bool jpegWriterTakes(const ImageHeader& source, StoredSampleType type);

// Quality 1 to 100 (none: the module's default, 98); `fullChroma` for 4:4:4, else
// the source's subsampling or 4:2:0.
std::shared_ptr<JpegEncoding> startJpegEncoding(DescriptorWrites& out, const ImageHeader& source,
                                                std::optional<int> quality, bool fullChroma, const std::string& name);
void encodeJpegRows(JpegEncoding& encoding, int count, const void* rows);
void finishJpegEncoding(JpegEncoding& encoding);

}  // namespace quorvel

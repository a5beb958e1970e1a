#pragma once

#include <memory>
#include <optional>
#include <string>

#include "image_io/byte_source.h"
#include "image_io/descriptor_writes.h"
#include "image_io/image_header.h"

namespace quorvel {

// PNG on libpng, for the files whose header and metadata the codec
// module's reader and writer treat in a way known here.
struct PngDecoding;
struct PngEncoding;

// The header of a PNG the built-in reader takes, from the chunks before
// its image data (`source` at the file's start); nullopt when declined.
std::optional<ImageHeader> takenPngHeader(ByteSource& source);

// Decodes `source` (at the file's start) of this header, row by row.
std::shared_ptr<PngDecoding> startPngDecoding(ByteSource source, const ImageHeader& header, const std::string& path);
void decodePngRows(PngDecoding& decoding, int count, void* rows);

// Whether the built-in writer writes `source` as the module would.
bool pngWriterTakes(const ImageHeader& source, StoredSampleType type);

// The image data is deflated on up to `threads` threads (0: every core);
// the file's bytes are the same for every count.
std::shared_ptr<PngEncoding> startPngEncoding(DescriptorWrites& out, const ImageHeader& source, StoredSampleType type,
                                              const std::string& name, int threads = 1);
void encodePngRows(PngEncoding& encoding, int count, const void* rows);
void finishPngEncoding(PngEncoding& encoding);

}  // namespace quorvel

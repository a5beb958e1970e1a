#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image_io/byte_source.h"
#include "image_io/descriptor_writes.h"
#include "image_io/image_header.h"

namespace quorvel {

// Binary PGM and PPM (P5, P6) of 8 bits.
struct PnmLayout {
  ImageHeader header;
  std::size_t dataOffset = 0;  // where the samples start
};

// The header of a binary PNM the built-in reader takes (`source` at the
// file's start, `fileBytes` long); nullopt when declined: other kinds,
// comments, a maximum other than 255, a size other than the samples need.
std::optional<PnmLayout> takenPnmLayout(ByteSource& source, std::uintmax_t fileBytes);

// `count` rows from `source` (at the row).
void readPnmRows(ByteSource& source, const ImageHeader& header, int count, void* rows, const std::string& path);

// The header the module's PNM writer writes for an 8-bit image of 1 or 3
// channels.
std::string pnmHeaderText(int rows, int cols, int channels);

}  // namespace quorvel

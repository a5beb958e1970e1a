#pragma once

#include <cstddef>
#include <vector>

#include "denoise/image_utils.h"
#include "image_io/image_header.h"

namespace quorvel {

// Bands of rows spread evenly over an image (the whole image when it is
// small), kept as the file's rows pass by in order: the sample that the
// noise estimate and the check of a given sigma take.
struct RowSampler {
  std::vector<int> bandStarts;
  int bandRows = 0;
  std::size_t bytesPerRow = 0;
  std::size_t band = 0;  // the first band not yet left behind
  std::vector<unsigned char> rows;
  int rowCount = 0;
};

// A sampler of at most `sampledPixels` pixels of the header's image.
RowSampler rowSamplerFor(const ImageHeader& header, long long sampledPixels);

// Keeps those of the file's rows firstRow ... firstRow + count - 1 (as read,
// bytesPerRow each) that lie in a band. Calls come in row order.
void sampleRows(RowSampler& sampler, const unsigned char* rows, int firstRow, int count);

// The kept rows stacked, the colour channels as planes (alpha left out).
PlanarImage sampledImage(const RowSampler& sampler, const ImageHeader& header);

}  // namespace quorvel

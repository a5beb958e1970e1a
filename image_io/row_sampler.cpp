#include "image_io/row_sampler.h"

#include <algorithm>

#include "denoise/interleaved_image.h"

namespace quorvel {
namespace {

// Rows per sampled band: tall enough that few patches of the estimate
// straddle two bands.
constexpr int kBandRows = 64;

// First rows of `bands` bands of kBandRows spread evenly from the top to
// the bottom of the image (apart, since rows > bands * kBandRows); a single
// band over all rows when they would cover the image.
std::vector<int> sampledBandStarts(int rows, int bands) {
  if (static_cast<long long>(bands) * kBandRows >= rows) return {0};
  std::vector<int> starts;
  for (int band = 0; band < bands; ++band) {
    starts.push_back(bands == 1 ? (rows - kBandRows) / 2
                                : static_cast<int>(static_cast<long long>(band) * (rows - kBandRows) / (bands - 1)));
  }
  return starts;
}

}  // namespace

RowSampler rowSamplerFor(const ImageHeader& header, long long sampledPixels) {
  const long long bands = std::max<long long>(1, sampledPixels / (static_cast<long long>(header.cols) * kBandRows));
  RowSampler sampler;
  sampler.bandStarts = sampledBandStarts(header.rows, static_cast<int>(std::min<long long>(bands, header.rows)));
  const bool whole = sampler.bandStarts.size() == 1 && sampler.bandStarts.front() == 0;
  sampler.bandRows = whole ? header.rows : kBandRows;
  sampler.bytesPerRow = rowBytes(header);
  return sampler;
}

void sampleRows(RowSampler& sampler, const unsigned char* rows, int firstRow, int count) {
  const std::vector<int>& starts = sampler.bandStarts;
  for (int r = 0; r < count; ++r) {
    const int row = firstRow + r;
    while (sampler.band < starts.size() && row >= starts[sampler.band] + sampler.bandRows) ++sampler.band;
    if (sampler.band == starts.size() || row < starts[sampler.band]) continue;
    const unsigned char* from = rows + sampler.bytesPerRow * static_cast<std::size_t>(r);
    sampler.rows.insert(sampler.rows.end(), from, from + sampler.bytesPerRow);
    ++sampler.rowCount;
  }
}

PlanarImage sampledImage(const RowSampler& sampler, const ImageHeader& header) {
  return planesFromPixels({sampler.rows.data(), sampler.rowCount, header.cols, header.channels, 0,
                           rowSampleType(header.sampleType)},
                          header.alphaIndex)
      .colour;
}

}  // namespace quorvel

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "image_io/row_sampler.h"

namespace quorvel {
namespace {

// One grey 8-bit column of rows 0 ... rows - 1, each row's value its index
// (mod 256), handed to the sampler `chunk` rows at a time.
std::vector<int> sampledRowValues(int rows, int cols, long long sampledPixels, int chunk) {
  ImageHeader header;
  header.rows = rows;
  header.cols = cols;
  header.channels = 1;
  RowSampler sampler = rowSamplerFor(header, sampledPixels);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(r) * cols, cols, r % 256);
  for (int r = 0; r < rows; r += chunk) {
    sampleRows(sampler, pixels.data() + static_cast<std::ptrdiff_t>(r) * cols, r, std::min(chunk, rows - r));
  }
  const PlanarImage sample = sampledImage(sampler, header);
  std::vector<int> values;
  for (int r = 0; r < sample.shape.rows; ++r) values.push_back(static_cast<int>(sample.values[r] * 255.0 + 0.5));
  return values;
}

// The sample is the same rows however the reads cut the image: bands of 64
// rows from the top to the bottom, or every row of a small image.
TEST(RowSampler, KeepsTheSameBandsWhateverTheChunks) {
  std::vector<int> twoBands;
  for (int r = 0; r < 64; ++r) twoBands.push_back(r);
  for (int r = 236; r < 300; ++r) twoBands.push_back(r % 256);
  for (const int chunk : {1, 7, 16, 64, 300}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(sampledRowValues(300, 10, 2 * 64 * 10, chunk), twoBands);
    const std::vector<int> whole = sampledRowValues(100, 10, 1 << 20, chunk);
    ASSERT_EQ(whole.size(), 100u);
    for (int r = 0; r < 100; ++r) EXPECT_EQ(whole[r], r);
  }
}

}  // namespace
}  // namespace quorvel

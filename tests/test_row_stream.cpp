#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/argument_error.h"
#include "denoise/denoise.h"
#include "denoise/image_utils.h"
#include "denoise/interleaved_image.h"
#include "denoise/row_stream.h"

namespace quorvel {
namespace {

// A noisy 8-bit RGB image, interleaved and packed.
std::vector<std::uint8_t> noisyPixels(ImageShape& shape) {
  const PlanarImage clean = readNetpbm(std::string(QUORVEL_FIXTURE_DIR) + "/astronaut_crop48x40.ppm");
  shape = clean.shape;
  const std::vector<double> noisy = addGaussianNoise(clean.values, 20.0 / 255.0, 11);
  const std::size_t plane = static_cast<std::size_t>(shape.rows) * shape.cols;
  std::vector<std::uint8_t> pixels(plane * 3);
  for (int r = 0; r < shape.rows; ++r) {
    for (int c = 0; c < shape.cols; ++c) {
      for (int k = 0; k < 3; ++k) {
        const double v = std::clamp(noisy[r + static_cast<std::size_t>(shape.rows) * c + plane * k], 0.0, 1.0);
        pixels[(static_cast<std::size_t>(r) * shape.cols + c) * 3 + k] = static_cast<std::uint8_t>(std::lround(v * 255));
      }
    }
  }
  return pixels;
}

// Hands out the pixels `rowsPerCall` rows at a time (fewer when asked).
RowSource sourceOf(const std::vector<std::uint8_t>& pixels, ImageShape shape, int rowsPerCall, int& next) {
  RowSource source;
  source.rows = shape.rows;
  source.cols = shape.cols;
  source.channels = 3;
  source.readRows = [&pixels, shape, rowsPerCall, &next](void* buffer, int maxRows) {
    const int count = std::min({rowsPerCall, maxRows, shape.rows - next});
    const std::size_t rowBytes = static_cast<std::size_t>(shape.cols) * 3;
    std::memcpy(buffer, pixels.data() + rowBytes * next, rowBytes * count);
    next += count;
    return count;
  };
  return source;
}

// Collects what the run hands out, checking that rows come in order.
RowSink sinkInto(std::vector<std::uint8_t>& out, ImageShape shape, int& nextRow) {
  RowSink sink;
  sink.sampleType = SampleType::UInt8;
  sink.writeRows = [&out, shape, &nextRow](const void* rows, int firstRow, int count) {
    ASSERT_EQ(firstRow, nextRow);
    const std::size_t rowBytes = static_cast<std::size_t>(shape.cols) * 3;
    const auto* bytes = static_cast<const std::uint8_t*>(rows);
    out.insert(out.end(), bytes, bytes + rowBytes * count);
    nextRow += count;
  };
  return sink;
}

TEST(RowStream, EqualsTheWholeImageRunForAnyRowsPerCall) {
  ImageShape shape;
  const std::vector<std::uint8_t> pixels = noisyPixels(shape);
  std::vector<std::uint8_t> expected(pixels.size());
  const InterleavedImageView image{pixels.data(), shape.rows, shape.cols, 3};
  DenoiseOptions options;
  options.keepBasicEstimate = true;
  const DenoiseResult whole = denoise(image, {expected.data(), shape.rows, shape.cols, 3}, 20.0, options);
  std::vector<std::uint8_t> expectedBasic(pixels.size());
  pixelsFromPlanes({shape.rows, shape.cols, 3}, whole.basicEstimate, {}, -1,
                   {expectedBasic.data(), shape.rows, shape.cols, 3});

  for (int rowsPerCall : {1, 7, shape.rows}) {
    SCOPED_TRACE(rowsPerCall);
    int next = 0, nextFinal = 0, nextBasic = 0;
    std::vector<std::uint8_t> final, basic;
    const RowSink finalSink = sinkInto(final, shape, nextFinal);
    const RowSink basicSink = sinkInto(basic, shape, nextBasic);
    const DenoiseResult streamed =
        denoiseRows(sourceOf(pixels, shape, rowsPerCall, next), finalSink, 20.0, {}, &basicSink);
    EXPECT_EQ(final, expected);
    EXPECT_EQ(basic, expectedBasic);
    EXPECT_EQ(streamed.thrVariant, whole.thrVariant);
    EXPECT_TRUE(streamed.estimate.empty());
  }
}

TEST(RowStream, RejectsBadSourcesNamingThem) {
  ImageShape shape;
  const std::vector<std::uint8_t> pixels = noisyPixels(shape);
  std::vector<std::uint8_t> out;
  int next = 0, nextRow = 0;
  const RowSink sink = sinkInto(out, shape, nextRow);

  RowSource endsEarly = sourceOf(pixels, shape, 4, next);
  endsEarly.readRows = [](void*, int) { return 0; };
  RowSource floatWithoutMaximum = sourceOf(pixels, shape, 4, next);
  floatWithoutMaximum.sampleType = SampleType::Float32;
  RowSource noChannels = sourceOf(pixels, shape, 4, next);
  noChannels.channels = 0;
  for (const RowSource* source : {&endsEarly, &floatWithoutMaximum, &noChannels}) {
    try {
      denoiseRows(*source, sink, 20.0);
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), "source");
    }
  }
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorvel

/*
 * Checks that denoising interleaved pixels gives the same samples as denoising planes, and that
 * converting between the two layouts loses nothing. The tests build padded pixel buffers with
 * makeBuffer, fill and read them through sampleAt, storeSample and loadSample, and compare bytes
 * or exact doubles. Those helpers restate the library's conversion rules independently, so a
 * change of rounding or scaling there has to be matched here. The last test feeds malformed views
 * and checks which argument the error names.
 */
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

namespace quorvel {
namespace {

// A nonzero fill makes a stray write into the row padding show up, even a write of zeros.
constexpr unsigned char kPadding = 0xA5;

// Interleaved samples of a given type in a buffer with `padBytes` after
// every row, filled from values in [0, 1] the way a camera or file would
// hold them.
struct PixelBuffer {
  std::vector<unsigned char> bytes;
  // Points into bytes. Moving a PixelBuffer keeps the heap block and so the view, but a copy's
  // view would still point at the source's bytes.
  InterleavedView<void> view;
};

PixelBuffer makeBuffer(int rows, int cols, int channels, SampleType type, int padBytes) {
  PixelBuffer buffer;
  // Stride in bytes. Five columns of four one-byte channels with 3 bytes of padding give 5 * 4 * 1
  // + 3 = 23.
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) * channels * sampleBytes(type) + padBytes;
  buffer.bytes.assign(static_cast<std::size_t>(stride) * rows, kPadding);
  // Packed buffers state a stride of 0 instead of the real one, so the cases without padding also
  // exercise that shorthand.
  buffer.view = {buffer.bytes.data(), rows, cols, channels, padBytes == 0 ? 0 : stride, type};
  return buffer;
}

// Address of one sample, with a stride of 0 read as packed rows. Passing c equal to cols gives the
// first padding byte of row r, which the padding check relies on.
unsigned char* sampleAt(const PixelBuffer& buffer, int r, int c, int ch) {
  const InterleavedView<void>& v = buffer.view;
  const std::ptrdiff_t stride = v.rowStride != 0 ? v.rowStride : static_cast<std::ptrdiff_t>(v.cols) * v.channels * sampleBytes(v.sampleType);
  return static_cast<unsigned char*>(v.data) + r * stride + (static_cast<std::size_t>(c) * v.channels + ch) * sampleBytes(v.sampleType);
}

// Writes one sample the way the library is expected to: integers clip to [0, 1] and round, floats
// keep values outside that range. The denoise test also uses it to turn expected estimates into
// bytes.
void storeSample(unsigned char* at, SampleType type, double value) {
  const double clipped = std::clamp(value, 0.0, 1.0);
  switch (type) {
    case SampleType::UInt8: *at = static_cast<std::uint8_t>(std::lround(clipped * 255.0)); break;
    case SampleType::UInt16: {
      const auto s = static_cast<std::uint16_t>(std::lround(clipped * 65535.0));
      // Padding of an odd number of bytes can leave wider samples unaligned, so they are copied
      // bytewise rather than written through a typed pointer.
      std::memcpy(at, &s, sizeof s);
      break;
    }
    case SampleType::Float32: {
      const auto s = static_cast<float>(value);
      std::memcpy(at, &s, sizeof s);
      break;
    }
    case SampleType::Float64: std::memcpy(at, &value, sizeof value); break;
  }
}

// Inverse of storeSample. Integers are multiplied by the reciprocal, not divided, because the
// plane test compares doubles exactly and the two can differ in the last bit.
double loadSample(const unsigned char* at, SampleType type) {
  switch (type) {
    case SampleType::UInt8: return *at * (1.0 / 255.0);
    case SampleType::UInt16: {
      std::uint16_t s;
      std::memcpy(&s, at, sizeof s);
      return s * (1.0 / 65535.0);
    }
    case SampleType::Float32: {
      float s;
      std::memcpy(&s, at, sizeof s);
      return s;
    }
    case SampleType::Float64: {
      double s;
      std::memcpy(&s, at, sizeof s);
      return s;
    }
  }
  return 0.0;
}

struct DenoiseCase {
  const char* name;
  SampleType type;
  // Counts alpha when there is one, so gray with alpha is 2.
  int channels;
  bool alpha;
  ChannelOrder order;
  int padBytes;
  NoiseModel model;
};

// The interleaved call against the planar one on the same values: the
// colour channels are compared after the documented rounding, alpha must
// come back as it went in, and the row padding must stay untouched.
TEST(InterleavedDenoise, EqualsThePlanarDenoiseBitForBit) {
  const PlanarImage clean = readNetpbm(std::string(QUORVEL_FIXTURE_DIR) + "/astronaut_crop48x40.ppm");
  // Planes are column-major: row r, column c of channel k is at r + rows * c + plane * k. Pixels
  // are row-major, so the loops below translate between the two.
  const std::vector<double> noisy = addGaussianNoise(clean.values, 20.0 / 255.0, 7);
  const int rows = clean.shape.rows;
  const int cols = clean.shape.cols;
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  const DenoiseCase cases[] = {
      {"rgb8", SampleType::UInt8, 3, false, ChannelOrder::Rgb, 0, NoiseModel::Gaussian},
      {"bgra8 padded", SampleType::UInt8, 4, true, ChannelOrder::Bgr, 13, NoiseModel::Gaussian},
      {"gray16 padded", SampleType::UInt16, 1, false, ChannelOrder::Rgb, 6, NoiseModel::Gaussian},
      {"graya16", SampleType::UInt16, 2, true, ChannelOrder::Rgb, 0, NoiseModel::Gaussian},
      {"rgba float", SampleType::Float32, 4, true, ChannelOrder::Rgb, 4, NoiseModel::Gaussian},
      {"rgb float sensor noise", SampleType::Float32, 3, false, ChannelOrder::Rgb, 0, NoiseModel::PoissonGaussian},
  };
  for (const DenoiseCase& test : cases) {
    SCOPED_TRACE(test.name);
    const int colourChannels = test.channels - (test.alpha ? 1 : 0);
    PixelBuffer input = makeBuffer(rows, cols, test.channels, test.type, test.padBytes);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const std::size_t at = r + static_cast<std::size_t>(rows) * c;
        for (int k = 0; k < colourChannels; ++k) {
          // Here k counts red, green, blue, while channel is the position inside the pixel. In BGR
          // order red, k = 0, sits at position 2; alpha keeps its last place.
          const int channel = test.order == ChannelOrder::Bgr ? 2 - k : k;
          storeSample(sampleAt(input, r, c, channel), test.type, noisy[at + plane * std::min(k, 2)]);
        }
        // Alpha gets a noise-free pattern of its own, so an alpha that was filtered or mixed up
        // with a colour channel would differ from the input.
        if (test.alpha) storeSample(sampleAt(input, r, c, test.channels - 1), test.type, clean.values[at] * 0.8);
      }
    }
    input.view.order = test.order;

    // The planar call on the same values, RGB order, alpha last.
    PlanarImage planar{{rows, cols, test.channels}, std::vector<double>(plane * test.channels)};
    // The planar input is read back from the stored pixels rather than taken from noisy, so both
    // calls see the same quantized values. In 8 bits 0.5 is stored as 128 and comes back as about
    // 0.50196.
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        for (int k = 0; k < test.channels; ++k) {
          const int channel = k < colourChannels && test.order == ChannelOrder::Bgr ? 2 - k : k;
          planar.values[r + static_cast<std::size_t>(rows) * c + plane * k] =
              loadSample(sampleAt(input, r, c, channel), test.type);
        }
      }
    }
    DenoiseOptions options;
    options.alphaChannel = test.alpha;
    options.noiseModel = test.model;
    // The Poisson-Gaussian case takes its noise from these options and calls the overload without
    // a sigma.
    if (test.model == NoiseModel::PoissonGaussian) options.sensorNoise = {{0.2, 0.05}};
    const DenoiseResult expected =
        test.model == NoiseModel::Gaussian ? denoise(planar, 20.0, options) : denoise(planar, options);

    PixelBuffer output = makeBuffer(rows, cols, test.channels, test.type, test.padBytes);
    output.view.order = test.order;
    const InterleavedImageView in{input.view.data, rows, cols, test.channels, input.view.rowStride, test.type, test.order};
    const DenoiseResult result =
        test.model == NoiseModel::Gaussian ? denoise(in, output.view, 20.0, options) : denoise(in, output.view, options);
    // The pixels went to the output view, so the result carries only the metadata and no planes.
    EXPECT_TRUE(result.estimate.empty());
    EXPECT_EQ(result.shape.channels, test.channels);

    // Mismatches are counted so that a broken case reports one number instead of a failure for
    // each sample.
    int differences = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        for (int k = 0; k < test.channels; ++k) {
          const int channel = k < colourChannels && test.order == ChannelOrder::Bgr ? 2 - k : k;
          const std::size_t bytes = sampleBytes(test.type);
          std::vector<unsigned char> want(bytes);
          storeSample(want.data(), test.type, expected.estimate[r + static_cast<std::size_t>(rows) * c + plane * k]);
          const bool isAlpha = test.alpha && k == test.channels - 1;
          // Alpha is compared with the input's own bytes, not with the planar result: it has to
          // pass through without any conversion loss.
          const unsigned char* wanted = isAlpha ? sampleAt(input, r, c, channel) : want.data();
          differences += std::memcmp(sampleAt(output, r, c, channel), wanted, bytes) != 0;
        }
      }
      if (test.padBytes > 0) {
        const unsigned char* pad = sampleAt(output, r, cols, 0);
        differences += std::any_of(pad, pad + test.padBytes, [](unsigned char b) { return b != kPadding; });
      }
    }
    EXPECT_EQ(differences, 0);
  }
}

// The CLI's files put alpha anywhere; every sample type makes the round
// trip unchanged, and BGR pixels give planes in RGB order. The larger image
// spans several conversion tiles, the last ones partial.
TEST(InterleavedPlanes, RoundTripEverySampleTypeWithAlphaAnywhere) {
  struct Size {
    int rows;
    int cols;
  };
  for (const Size size : {Size{3, 5}, Size{70, 45}}) {
    const int rows = size.rows;
    const int cols = size.cols;
    for (SampleType type : {SampleType::UInt8, SampleType::UInt16, SampleType::Float32, SampleType::Float64}) {
      for (int alphaIndex : {-1, 0, 1, 3}) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " type " +
                     std::to_string(static_cast<int>(type)) + " alpha " + std::to_string(alphaIndex));
        // Colour stays at three channels; alpha adds a fourth at alphaIndex and pushes the colour
        // samples after it up by one.
        const int channels = alphaIndex < 0 ? 3 : 4;
        PixelBuffer input = makeBuffer(rows, cols, channels, type, 3);
        input.view.order = ChannelOrder::Bgr;
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < cols; ++c) {
            for (int ch = 0; ch < channels; ++ch) {
              // Values run from 0 to 76/77 and change with row, column and channel, so nothing is
              // clipped and most swaps of position show.
              storeSample(sampleAt(input, r, c, ch), type, ((r * 20 + c * 4 + ch) % 77) / 77.0);
            }
          }
        }
        const InterleavedImageView view{input.view.data, rows, cols, channels, input.view.rowStride, type,
                                        ChannelOrder::Bgr};
        // Alpha is taken out before the BGR order is reversed. With alpha at 1 the colour samples
        // sit at 0, 2 and 3, and red comes from position 3.
        const ImagePlanes planes = planesFromPixels(view, alphaIndex);
        ASSERT_EQ(planes.colour.shape.channels, 3);
        const std::size_t plane = static_cast<std::size_t>(rows) * cols;
        ASSERT_EQ(planes.alpha.size(), alphaIndex < 0 ? 0u : plane);
        // Red is the last colour channel of the BGR pixel, and plane 0.
        const int red = alphaIndex == 3 || alphaIndex < 0 ? 2 : 3;
        int misplaced = 0;
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < cols; ++c) {
            misplaced += planes.colour.values[r + static_cast<std::size_t>(rows) * c] !=
                         loadSample(sampleAt(input, r, c, red), type);
            if (alphaIndex >= 0) {
              misplaced += planes.alpha[r + static_cast<std::size_t>(rows) * c] !=
                           loadSample(sampleAt(input, r, c, alphaIndex), type);
            }
          }
        }
        EXPECT_EQ(misplaced, 0);
        PixelBuffer output = makeBuffer(rows, cols, channels, type, 3);
        output.view.order = ChannelOrder::Bgr;
        pixelsFromPlanes(planes.colour.shape, std::span<const double>(planes.colour.values), planes.alpha, alphaIndex,
                         output.view);
        // Whole buffers are compared, padding included. Both start out filled with kPadding, so a
        // write past a row's last pixel fails here too.
        EXPECT_EQ(output.bytes, input.bytes);
      }
    }
  }
}

TEST(InterleavedPlanes, IntegerSamplesClipAndRoundHalfAwayFromZero) {
  // Times 255, the second value is just above 0.5 and rounds to 1, and 0.5 becomes 127.5 and
  // rounds to 128. The values outside the range go to 0 and 255, and NaN goes to 0.
  const std::vector<float> values = {-0.5f, 0.5f / 255.0f + 1e-6f, 0.5f, 1.5f, std::nanf("")};
  std::vector<std::uint8_t> bytes(values.size());
  pixelsFromPlanes({static_cast<int>(values.size()), 1, 1}, values, {}, -1,
                   {bytes.data(), static_cast<int>(values.size()), 1, 1, 0, SampleType::UInt8});
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 1, 128, 255, 0}));
}

TEST(InterleavedDenoise, BadViewsAreArgumentErrorsNamingTheView) {
  // Room for 16 x 16 pixels of four channels, 1024 bytes. The five-channel case drops to 8 rows,
  // 640 bytes, so its view still fits the buffer.
  std::vector<unsigned char> pixels(16 * 16 * 4);
  std::vector<unsigned char> out(pixels.size());
  const InterleavedImageView good{pixels.data(), 16, 16, 3, 0, SampleType::UInt8};
  const MutableInterleavedImageView goodOut{out.data(), 16, 16, 3, 0, SampleType::UInt8};
  struct Case {
    const char* name;
    InterleavedImageView image;
    MutableInterleavedImageView output;
    const char* argument;
  };
  // Copies the valid view and applies one change, so a case differs from a good call only in what
  // its name says.
  auto image = [&](auto change) {
    InterleavedImageView v = good;
    change(v);
    return v;
  };
  auto output = [&](auto change) {
    MutableInterleavedImageView v = goodOut;
    change(v);
    return v;
  };
  // A packed row is 16 * 3 = 48 bytes, so a stride of 47 is one too few. The five-channel case
  // alters both views alike; otherwise the mismatch could be reported against the output instead.
  const Case cases[] = {
      {"null data", image([](auto& v) { v.data = nullptr; }), goodOut, "image"},
      {"no rows", image([](auto& v) { v.rows = 0; }), goodOut, "image"},
      {"stride under a row", image([](auto& v) { v.rowStride = 47; }), goodOut, "image"},
      {"unknown sample type", image([](auto& v) { v.sampleType = static_cast<SampleType>(9); }), goodOut, "image"},
      {"five channels", image([](auto& v) { v.channels = 5; v.rows = 8; }), output([](auto& v) { v.channels = 5; v.rows = 8; }), "image"},
      {"output of other channels", good, output([](auto& v) { v.channels = 4; }), "output"},
      {"output of other cols", good, output([](auto& v) { v.cols = 15; }), "output"},
      {"output null", good, output([](auto& v) { v.data = nullptr; }), "output"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    try {
      denoise(test.image, test.output, 20.0);
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), test.argument) << error.what();
    }
  }
  // Three channels have indices 0 to 2, so an alpha index of 3 is out of range.
  EXPECT_THROW(planesFromPixels(good, 3), ArgumentError);
}

}  // namespace
}  // namespace quorvel

/*
 * Converts interleaved pixel buffers to the column-major planes the denoiser takes and back, and
 * runs denoise on such buffers directly. A view is checked first, then a small table maps each
 * channel of a pixel to its colour plane or to alpha, and the samples travel as doubles scaled to
 * the unit range through small tiles. The run-time sample type is turned into a template argument
 * once per row stretch, so the inner loops have no type switch. Alpha is split off before
 * denoising and merged back from the saved plane afterwards. The single-row functions share the
 * same row loops but make no checks of their own.
 */
#include "denoise/interleaved_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/argument_error.h"

namespace quorvel {
namespace {

template <typename Data>
std::string shapeText(const InterleavedView<Data>& view) {
  return std::to_string(view.rows) + " x " + std::to_string(view.cols) + " x " + std::to_string(view.channels);
}

// Rejects a view before its memory is touched. The order matters: the sizes and the sample type
// are checked before the row length is computed from them, because sampleBytes gives 0 for an
// unknown type and the stride test would then accept nearly anything.
template <typename Data>
void checkView(const InterleavedView<Data>& view, std::string_view argument) {
  const std::string name(argument);
  if (view.data == nullptr) throwArgumentError(name, name + " has no data (a null pointer)");
  if (view.rows < 1 || view.cols < 1 || view.channels < 1) {
    throwArgumentError(name, name + " must have at least one row, column and channel, got " + shapeText(view) +
                                 " (rows x cols x channels)");
  }
  if (view.sampleType != SampleType::UInt8 && view.sampleType != SampleType::UInt16 &&
      view.sampleType != SampleType::Float32 && view.sampleType != SampleType::Float64) {
    throwArgumentError(name, name + " has an unknown sample type value " +
                                 std::to_string(static_cast<int>(view.sampleType)));
  }
  if (view.order != ChannelOrder::Rgb && view.order != ChannelOrder::Bgr) {
    throwArgumentError(name, name + " has an unknown channel order value " +
                                 std::to_string(static_cast<int>(view.order)));
  }
  // Computed in ptrdiff_t, so the product is not limited to int. Five columns of three UInt16
  // channels need 5 * 3 * 2 = 30 bytes.
  const std::ptrdiff_t packed =
      static_cast<std::ptrdiff_t>(view.cols) * view.channels * static_cast<std::ptrdiff_t>(sampleBytes(view.sampleType));
  // A larger stride means padding at the end of each row. Negative strides, as used for bottom-up
  // images, are refused here too.
  if (view.rowStride != 0 && view.rowStride < packed) {
    throwArgumentError(name, name + ": rowStride must be 0 (rows packed) or at least one row's " +
                                 std::to_string(packed) + " bytes, got " + std::to_string(view.rowStride));
  }
}

// Distance in bytes, not samples, from one row's start to the next; a stride of 0 stands for
// packed rows.
template <typename Data>
std::ptrdiff_t rowStrideOf(const InterleavedView<Data>& view) {
  return view.rowStride != 0 ? view.rowStride
                             : static_cast<std::ptrdiff_t>(view.cols) * view.channels *
                                   static_cast<std::ptrdiff_t>(sampleBytes(view.sampleType));
}

// For each channel of the pixel: the colour plane it belongs to, or -1 for
// alpha. BGR pixels fill the planes in RGB order.
std::array<int, 4> planeOfChannel(int channels, int alphaIndex, ChannelOrder order) {
  std::array<int, 4> plane{};
  // Alpha does not count as a colour, so BGRA has three colour channels and is reversed like BGR.
  const int colourChannels = channels - (alphaIndex >= 0 ? 1 : 0);
  int k = 0;
  for (int ch = 0; ch < channels && ch < 4; ++ch) {
    if (ch == alphaIndex) {
      plane[ch] = -1;
    } else {
      // k counts the colour channels met so far, which lets alpha sit anywhere. BGRA with alpha at
      // 3 gives {2, 1, 0, -1}; with alpha first, ABGR gives {-1, 2, 1, 0}. Pixels without exactly
      // three colours keep their order whatever the view says.
      plane[ch] = order == ChannelOrder::Bgr && colourChannels == 3 ? 2 - k : k;
      ++k;
    }
  }
  return plane;
}

void checkAlphaIndex(int alphaIndex, int channels, std::string_view argument) {
  if (alphaIndex < -1 || alphaIndex >= channels) {
    throwArgumentError("alphaIndex", "must be -1 (no alpha) or a channel of the " + std::string(argument) + "'s " +
                                         std::to_string(channels) + ", got " + std::to_string(alphaIndex));
  }
}

// Integer samples are divided by their type's maximum, 255 or 65535, so that full scale becomes 1.
// Floating-point samples have factor 1 and keep their values, including those outside [0, 1].
template <typename Sample>
constexpr double kScaleToUnit = std::is_integral_v<Sample> ? 1.0 / static_cast<double>(std::numeric_limits<Sample>::max()) : 1.0;

template <typename Sample>
double readSample(const unsigned char* at) {
  Sample sample;
  // Copied bytewise because a caller's stride need not keep samples aligned for their type. The
  // bytes are taken in the machine's own order.
  std::memcpy(&sample, at, sizeof sample);
  return static_cast<double>(sample) * kScaleToUnit<Sample>;
}

template <typename Sample>
void writeSample(unsigned char* at, double value) {
  Sample sample;
  if constexpr (std::is_integral_v<Sample>) {
    // NaN is tested first because std::clamp would let it through and lround has no defined result
    // for it; it is stored as 0. Clipping keeps the rounded value within the integer type: 0.5
    // becomes 128 as UInt8, and 1.2 becomes 255.
    const double clipped = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    sample = static_cast<Sample>(std::lround(clipped * static_cast<double>(std::numeric_limits<Sample>::max())));
  } else {
    // Floating-point output is neither clipped nor rescaled, so images above [0, 1] keep their
    // range.
    sample = static_cast<Sample>(value);
  }
  std::memcpy(at, &sample, sizeof sample);
}

// The colour and alpha pointers address column 0 of this row in each plane, and their strides
// count doubles from one column to the next, while the pixel row is addressed in bytes. The alpha
// pointer is used just for channels mapped to -1, so it may be null when the table has none.
template <typename Sample>
void splitRow(const unsigned char* row, int cols, int channels, const std::array<int, 4>& planeOf,
              double* const* colour, std::ptrdiff_t colourStride, double* alpha, std::ptrdiff_t alphaStride) {
  for (std::ptrdiff_t c = 0; c < cols; ++c) {
    for (int ch = 0; ch < channels; ++ch) {
      const double value = readSample<Sample>(row + (c * channels + ch) * static_cast<std::ptrdiff_t>(sizeof(Sample)));
      if (planeOf[ch] < 0) {
        alpha[c * alphaStride] = value;
      } else {
        colour[planeOf[ch]][c * colourStride] = value;
      }
    }
  }
}

// Picks the splitRow instantiation for the sample type. A type outside the four matches no case
// and leaves the planes unwritten, which is why checked entry points reject it beforehand.
void splitRowOf(SampleType type, const unsigned char* row, int cols, int channels, const std::array<int, 4>& planeOf,
                double* const* colour, std::ptrdiff_t colourStride, double* alpha, std::ptrdiff_t alphaStride) {
  switch (type) {
    case SampleType::UInt8: splitRow<std::uint8_t>(row, cols, channels, planeOf, colour, colourStride, alpha, alphaStride); break;
    case SampleType::UInt16: splitRow<std::uint16_t>(row, cols, channels, planeOf, colour, colourStride, alpha, alphaStride); break;
    case SampleType::Float32: splitRow<float>(row, cols, channels, planeOf, colour, colourStride, alpha, alphaStride); break;
    case SampleType::Float64: splitRow<double>(row, cols, channels, planeOf, colour, colourStride, alpha, alphaStride); break;
  }
}

// Mirror of splitRow. Plane is the element type of the colour planes, float for the denoiser's
// estimate or double, while alpha stays double as it was read.
template <typename Sample, typename Plane>
void mergeRow(const Plane* const* colour, std::ptrdiff_t colourStride, const double* alpha, std::ptrdiff_t alphaStride,
              const std::array<int, 4>& planeOf, int cols, int channels, unsigned char* row) {
  for (std::ptrdiff_t c = 0; c < cols; ++c) {
    for (int ch = 0; ch < channels; ++ch) {
      const double value =
          planeOf[ch] < 0 ? alpha[c * alphaStride] : static_cast<double>(colour[planeOf[ch]][c * colourStride]);
      writeSample<Sample>(row + (c * channels + ch) * static_cast<std::ptrdiff_t>(sizeof(Sample)), value);
    }
  }
}

template <typename Plane>
void mergeRowOf(SampleType type, const Plane* const* colour, std::ptrdiff_t colourStride, const double* alpha,
                std::ptrdiff_t alphaStride, const std::array<int, 4>& planeOf, int cols, int channels,
                unsigned char* row) {
  switch (type) {
    case SampleType::UInt8: mergeRow<std::uint8_t>(colour, colourStride, alpha, alphaStride, planeOf, cols, channels, row); break;
    case SampleType::UInt16: mergeRow<std::uint16_t>(colour, colourStride, alpha, alphaStride, planeOf, cols, channels, row); break;
    case SampleType::Float32: mergeRow<float>(colour, colourStride, alpha, alphaStride, planeOf, cols, channels, row); break;
    case SampleType::Float64: mergeRow<double>(colour, colourStride, alpha, alphaStride, planeOf, cols, channels, row); break;
  }
}

// Pixel rows against plane columns go through a tile of kTileRows by
// kTileColumns pixels, each plane's column stretch of the tile contiguous
// there, so that the planes are written (or read) a whole stretch at a
// time. Sample by sample, row by row, the samples of one row went each to
// a page of its own, and on images of a power of two rows to the same
// cache sets: a 2048-row image converted at 20 ns a sample.
constexpr std::size_t kTileRows = 32;
constexpr std::size_t kTileColumns = 32;
// 1024 values, so one plane's tile takes 8 KB as doubles.
constexpr std::size_t kTileValues = kTileRows * kTileColumns;

// Calls convert(firstRow, endRow, firstColumn, endColumn) tile by tile.
template <typename Convert>
void forEachTile(std::size_t rows, std::size_t cols, Convert&& convert) {
  for (std::size_t r0 = 0; r0 < rows; r0 += kTileRows) {
    for (std::size_t c0 = 0; c0 < cols; c0 += kTileColumns) {
      // Tiles at the lower and right edges are cut short: 70 rows give the ranges 0-32, 32-64 and
      // 64-70.
      convert(r0, std::min(rows, r0 + kTileRows), c0, std::min(cols, c0 + kTileColumns));
    }
  }
}

// Expects planes already sized by planesFromPixels; a non-empty alpha plane is the sign that
// planeOf holds a -1. Each tile is filled row by row from the pixels, then emptied column by
// column into the planes.
void splitPixels(const InterleavedImageView& image, const std::array<int, 4>& planeOf, ImagePlanes& planes) {
  const std::size_t rows = static_cast<std::size_t>(image.rows);
  const std::size_t plane = rows * static_cast<std::size_t>(image.cols);
  const std::ptrdiff_t stride = rowStrideOf(image);
  const std::size_t pixelBytes = static_cast<std::size_t>(image.channels) * sampleBytes(image.sampleType);
  const auto* bytes = static_cast<const unsigned char*>(image.data);
  const int colourChannels = planes.colour.shape.channels;
  const bool withAlpha = !planes.alpha.empty();
  // Colour planes 0 ... 3, alpha last.
  std::vector<double> tile(5 * kTileValues);
  forEachTile(rows, static_cast<std::size_t>(image.cols), [&](std::size_t r0, std::size_t r1, std::size_t c0,
                                                               std::size_t c1) {
    for (std::size_t r = r0; r < r1; ++r) {
      std::array<double*, 4> colour{};
      // Within the tile a step down a row is 1 and a step to the next column is kTileRows, even in
      // tiles cut short at an edge. That fixed spacing is the stride passed to splitRowOf.
      for (int k = 0; k < colourChannels; ++k) colour[k] = tile.data() + kTileValues * k + (r - r0);
      splitRowOf(image.sampleType, bytes + static_cast<std::ptrdiff_t>(r) * stride + c0 * pixelBytes,
                 static_cast<int>(c1 - c0), image.channels, planeOf, colour.data(), kTileRows,
                 tile.data() + 4 * kTileValues + (r - r0), kTileRows);
    }
    for (std::size_t c = c0; c < c1; ++c) {
      // With 100 rows, the tile starting at row 32 puts column 40 at 32 + 100 * 40 = 4032 in its
      // plane. In the tile, that column starts at (40 - 32) * 32 = 256.
      const std::size_t at = r0 + rows * c;
      const double* column = tile.data() + (c - c0) * kTileRows;
      for (int k = 0; k < colourChannels; ++k) {
        std::copy_n(column + kTileValues * k, r1 - r0, planes.colour.values.data() + plane * k + at);
      }
      // Alpha keeps the fifth slot however many colour planes there are, matching the pointer
      // given to splitRowOf above.
      if (withAlpha) std::copy_n(column + 4 * kTileValues, r1 - r0, planes.alpha.data() + at);
    }
  });
}

// Reverse of splitPixels: plane columns are gathered into the tile first, then written out as
// pixel rows. The sizes must have been checked by mergeInto. Bytes of row padding in the output
// are left as they were.
template <typename Plane>
void mergePlanes(std::span<const Plane> colour, std::span<const double> alpha, int colourChannels,
                 const std::array<int, 4>& planeOf, const MutableInterleavedImageView& output) {
  const std::size_t rows = static_cast<std::size_t>(output.rows);
  const std::size_t plane = rows * static_cast<std::size_t>(output.cols);
  const std::ptrdiff_t stride = rowStrideOf(output);
  const std::size_t pixelBytes = static_cast<std::size_t>(output.channels) * sampleBytes(output.sampleType);
  auto* bytes = static_cast<unsigned char*>(output.data);
  const bool withAlpha = !alpha.empty();
  std::vector<Plane> colourTile(4 * kTileValues);
  // Alpha has its own tile since its values are doubles even when the colour planes are floats.
  std::vector<double> alphaTile(withAlpha ? kTileValues : 0);
  forEachTile(rows, static_cast<std::size_t>(output.cols), [&](std::size_t r0, std::size_t r1, std::size_t c0,
                                                                std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t at = r0 + rows * c;
      const std::size_t to = (c - c0) * kTileRows;
      for (int k = 0; k < colourChannels; ++k) {
        std::copy_n(colour.data() + plane * k + at, r1 - r0, colourTile.data() + kTileValues * k + to);
      }
      if (withAlpha) std::copy_n(alpha.data() + at, r1 - r0, alphaTile.data() + to);
    }
    for (std::size_t r = r0; r < r1; ++r) {
      std::array<const Plane*, 4> planes{};
      for (int k = 0; k < colourChannels; ++k) planes[k] = colourTile.data() + kTileValues * k + (r - r0);
      // The null pointer is not read, because without alpha the table has no -1 entry.
      const double* alphaRow = withAlpha ? alphaTile.data() + (r - r0) : nullptr;
      mergeRowOf(output.sampleType, planes.data(), kTileRows, alphaRow, kTileRows, planeOf,
                 static_cast<int>(c1 - c0), output.channels, bytes + static_cast<std::ptrdiff_t>(r) * stride + c0 * pixelBytes);
    }
  });
}

// Does the checks for both pixelsFromPlanes overloads, so nothing is written to the output unless
// the shape, the alpha index and the plane sizes agree.
template <typename Plane>
void mergeInto(ImageShape shape, std::span<const Plane> colour, std::span<const double> alpha, int alphaIndex,
               const MutableInterleavedImageView& output) {
  checkView(output, "output");
  const int alphaChannels = alpha.empty() ? 0 : 1;
  if (output.rows != shape.rows || output.cols != shape.cols || output.channels != shape.channels + alphaChannels) {
    throwArgumentError("output", "output is " + shapeText(output) + " (rows x cols x channels), the image " +
                                     std::to_string(shape.rows) + " x " + std::to_string(shape.cols) + " x " +
                                     std::to_string(shape.channels + alphaChannels));
  }
  // The channel table has four entries and the tile four colour slots.
  if (output.channels > 4) throwArgumentError("output", "output has " + std::to_string(output.channels) + " channels; at most 4");
  // Without an alpha plane the index has no meaning, so whatever the caller passed is ignored
  // rather than rejected.
  if (alphaChannels == 0) alphaIndex = -1;
  checkAlphaIndex(alphaIndex, output.channels, "output");
  const std::size_t plane = static_cast<std::size_t>(shape.rows) * shape.cols;
  // A 10 x 20 RGBA output needs 600 colour and 200 alpha values. An alpha plane given with index
  // -1 also fails, as there would be no channel to put it in.
  if (colour.size() != plane * shape.channels || (alphaChannels == 1 && (alpha.size() != plane || alphaIndex < 0))) {
    throwArgumentError("colour", "holds " + std::to_string(colour.size()) + " values and alpha " +
                                     std::to_string(alpha.size()) + " at channel " + std::to_string(alphaIndex) +
                                     "; the shape asks for " + std::to_string(plane * shape.channels) + " and " +
                                     std::to_string(alphaChannels * plane));
  }
  const std::array<int, 4> planeOf = planeOfChannel(output.channels, alphaIndex, output.order);
  mergePlanes<Plane>(colour, alpha, shape.channels, planeOf, output);
}

// Alpha is the last channel of 2- and 4-channel images when the option is set; for other counts
// the option has no effect.
int alphaIndexFor(const InterleavedImageView& image, const DenoiseOptions& options) {
  return options.alphaChannel && (image.channels == 2 || image.channels == 4) ? image.channels - 1 : -1;
}

// The sample type, channel order and stride may differ from the image's, so a run can, for
// example, read UInt8 BGR and write Float32 RGB.
void checkOutputShape(const InterleavedImageView& image, const MutableInterleavedImageView& output) {
  checkView(output, "output");
  if (output.rows != image.rows || output.cols != image.cols || output.channels != image.channels) {
    throwArgumentError("output", "output is " + shapeText(output) + " (rows x cols x channels), the image " +
                                     shapeText(image) + "; they must be equal");
  }
}

// Shared body of the two interleaved denoise overloads; denoisePlanes runs the planar one. Both
// views are checked before the planes are made, so a mismatched output fails before any filtering
// time is spent.
template <typename Denoise>
DenoiseResult denoiseInterleaved(const InterleavedImageView& image, const MutableInterleavedImageView& output,
                                 const DenoiseOptions& options, Denoise&& denoisePlanes) {
  checkView(image, "image");
  checkOutputShape(image, output);
  const int alphaIndex = alphaIndexFor(image, options);
  // Copies everything needed from the image, alpha included. The pixels are not read again after
  // this, so the output is written from the planes alone.
  const ImagePlanes planes = planesFromPixels(image, alphaIndex);
  DenoiseOptions colourOptions = options;
  // Alpha has already been taken out, so the planar call must treat each channel it gets as
  // colour.
  colourOptions.alphaChannel = false;
  DenoiseResult result = denoisePlanes(planes.colour, colourOptions);
  pixelsFromPlanes(planes.colour.shape, result.estimate, planes.alpha, alphaIndex, output);
  // The planar result counts colour channels only; this puts alpha back into the reported shape.
  result.shape = {image.rows, image.cols, image.channels};
  // The estimate now lives in the output buffer, so its memory is given up and callers get it back
  // empty. A basic estimate that was asked for stays in the result as planes.
  result.estimate.clear();
  result.estimate.shrink_to_fit();
  return result;
}

}  // namespace

std::size_t sampleBytes(SampleType type) {
  switch (type) {
    case SampleType::UInt8: return 1;
    case SampleType::UInt16: return 2;
    case SampleType::Float32: return 4;
    case SampleType::Float64: return 8;
  }
  // Reached for values outside the enumeration; checkView refuses those before the size is used.
  return 0;
}

// Returns colour planes in RGB order for either channel order, with the alpha plane empty when
// alphaIndex is -1. RGBA pixels with alphaIndex 3 give three colour planes and one alpha plane.
ImagePlanes planesFromPixels(const InterleavedImageView& image, int alphaIndex) {
  checkView(image, "image");
  if (image.channels > 4) throwArgumentError("image", "image has " + std::to_string(image.channels) + " channels; at most 4");
  checkAlphaIndex(alphaIndex, image.channels, "image");
  const std::size_t plane = static_cast<std::size_t>(image.rows) * image.cols;
  const int colourChannels = image.channels - (alphaIndex >= 0 ? 1 : 0);
  ImagePlanes planes;
  planes.colour.shape = {image.rows, image.cols, colourChannels};
  planes.colour.values.resize(plane * colourChannels);
  if (alphaIndex >= 0) planes.alpha.resize(plane);
  const std::array<int, 4> planeOf = planeOfChannel(image.channels, alphaIndex, image.order);
  splitPixels(image, planeOf, planes);
  return planes;
}

// Converts one row for callers that hold their own planes. It uses neither the row count nor the
// stride of the view, and checks nothing: the caller must ensure at most four channels, a valid
// alphaIndex, and a non-null alpha pointer when there is an alpha channel.
void splitPixelRow(const InterleavedImageView& row, int alphaIndex, double* const* colour,
                   std::ptrdiff_t colourStride, double* alpha, std::ptrdiff_t alphaStride) {
  const std::array<int, 4> planeOf = planeOfChannel(row.channels, alphaIndex, row.order);
  splitRowOf(row.sampleType, static_cast<const unsigned char*>(row.data), row.cols, row.channels, planeOf, colour,
             colourStride, alpha, alphaStride);
}

// Has the same preconditions as splitPixelRow, with strides counted in values. Integer samples are
// clipped and rounded on the way out.
void mergePixelRow(const float* const* colour, std::ptrdiff_t colourStride, const double* alpha,
                   std::ptrdiff_t alphaStride, int alphaIndex, const MutableInterleavedImageView& row) {
  const std::array<int, 4> planeOf = planeOfChannel(row.channels, alphaIndex, row.order);
  mergeRowOf(row.sampleType, colour, colourStride, alpha, alphaStride, planeOf, row.cols, row.channels,
             static_cast<unsigned char*>(row.data));
}

void pixelsFromPlanes(ImageShape shape, std::span<const float> colour, std::span<const double> alpha, int alphaIndex,
                      const MutableInterleavedImageView& output) {
  mergeInto(shape, colour, alpha, alphaIndex, output);
}

// Taking doubles directly lets Float64 output keep full precision, where the float overload
// carries just single precision.
void pixelsFromPlanes(ImageShape shape, std::span<const double> colour, std::span<const double> alpha, int alphaIndex,
                      const MutableInterleavedImageView& output) {
  mergeInto(shape, colour, alpha, alphaIndex, output);
}

DenoiseResult denoise(const InterleavedImageView& image, const MutableInterleavedImageView& output, double sigma255,
                      const DenoiseOptions& options) {
  return denoiseInterleaved(image, output, options, [&](const PlanarImage& planes, const DenoiseOptions& colourOptions) {
    // The PlanarImage argument selects the planar overload, so this does not call itself.
    return denoise(planes, sigma255, colourOptions);
  });
}

// Without sigma255 the call goes to the planar overload for Poisson-Gaussian noise. Since alpha is
// split off first, noise pairs given per channel are matched with the colour channels.
DenoiseResult denoise(const InterleavedImageView& image, const MutableInterleavedImageView& output,
                      const DenoiseOptions& options) {
  return denoiseInterleaved(image, output, options, [](const PlanarImage& planes, const DenoiseOptions& colourOptions) {
    return denoise(planes, colourOptions);
  });
}

}  // namespace quorvel

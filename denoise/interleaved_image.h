#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "denoise/denoise.h"
#include "denoise/image_utils.h"

namespace quorvel {

// Type of one sample. Integer samples stand for [0, 1] (value / 255,
// value / 65535); floating-point samples are taken as they are.
enum class SampleType { UInt8, UInt16, Float32, Float64 };

// Order of the colour channels of a three-colour pixel: RGB, or BGR as
// OpenCV keeps it. Alpha, when there is one, stays where it is.
enum class ChannelOrder { Rgb, Bgr };

// rows x cols pixels of `channels` (1 to 4) interleaved samples each, row-major: row
// r starts rowStride bytes after row r - 1 (0: rows packed, cols * channels
// samples apart). Samples need no alignment. `Data` is `const void` for an
// input, `void` for a buffer the library writes.
template <typename Data>
struct InterleavedView {
  Data* data = nullptr;
  int rows = 0;
  int cols = 0;
  int channels = 0;
  std::ptrdiff_t rowStride = 0;
  SampleType sampleType = SampleType::UInt8;
  ChannelOrder order = ChannelOrder::Rgb;
};
using InterleavedImageView = InterleavedView<const void>;
using MutableInterleavedImageView = InterleavedView<void>;

std::size_t sampleBytes(SampleType type);

// Denoises interleaved pixels into `output`, a buffer of the same rows, cols
// and channels (any sample type, row stride and channel order; it may be the
// input itself). Equal bit for bit to denoise() on the planes
// planesFromPixels gives, written back by pixelsFromPlanes. With
// options.alphaChannel the last channel of a 2- or 4-channel image is alpha,
// copied to the output unchanged (converted when the sample types differ).
// The result's estimate is empty (it is in `output`); its basicEstimate,
// when asked for, holds the colour channels' planes. Throws ArgumentError
// naming "image" or "output" for a bad view, before any stage runs, and as
// denoise() does for the other arguments.
DenoiseResult denoise(const InterleavedImageView& image, const MutableInterleavedImageView& output, double sigma255,
                      const DenoiseOptions& options = {});
// Poisson-Gaussian noise (options.noiseModel PoissonGaussian), as
// denoise(const PlanarImage&, const DenoiseOptions&).
DenoiseResult denoise(const InterleavedImageView& image, const MutableInterleavedImageView& output,
                      const DenoiseOptions& options);

// An image's colour channels as the stages' planes (RGB order whatever the
// view's order) and its alpha channel apart.
struct ImagePlanes {
  PlanarImage colour;
  std::vector<double> alpha;  // rows * cols values, column-major; empty without alpha
};

// The one conversion from pixels to planes. alphaIndex: the alpha channel's
// position among the channels, or -1 for none. Integer samples are scaled by
// 1.0 / 255.0 or 1.0 / 65535.0 (multiplied), floating ones widened.
ImagePlanes planesFromPixels(const InterleavedImageView& image, int alphaIndex = -1);

// The way back: colour planes (RGB, `shape`) and alpha (rows * cols values,
// or empty) into `output`, whose channels are shape.channels plus alpha at
// alphaIndex. Integer samples are clipped to [0, 1] (NaN to 0), scaled and
// rounded half away from zero; floating ones converted to nearest.
void pixelsFromPlanes(ImageShape shape, std::span<const float> colour, std::span<const double> alpha, int alphaIndex,
                      const MutableInterleavedImageView& output);
void pixelsFromPlanes(ImageShape shape, std::span<const double> colour, std::span<const double> alpha, int alphaIndex,
                      const MutableInterleavedImageView& output);

// The same conversions for one packed row of pixels (`row.data`, its cols,
// channels, sample type and order; rows not read), to and from values
// `stride` apart: pixel c of colour channel k (RGB order) at
// colour[k][c * colourStride], its alpha at alpha[c * alphaStride].
void splitPixelRow(const InterleavedImageView& row, int alphaIndex, double* const* colour,
                   std::ptrdiff_t colourStride, double* alpha, std::ptrdiff_t alphaStride);
void mergePixelRow(const float* const* colour, std::ptrdiff_t colourStride, const double* alpha,
                   std::ptrdiff_t alphaStride, int alphaIndex, const MutableInterleavedImageView& row);

}  // namespace quorvel

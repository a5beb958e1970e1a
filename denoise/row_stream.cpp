#include "denoise/row_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/argument_error.h"

namespace quorvel {
namespace {

bool floatingPoint(SampleType type) { return type == SampleType::Float32 || type == SampleType::Float64; }

void checkSource(const RowSource& source) {
  if (source.rows < 1 || source.cols < 1 || source.channels < 1 || source.channels > 4) {
    throwArgumentError("source", "must declare at least one row and column and 1 to 4 channels, got " +
                                     std::to_string(source.rows) + " x " + std::to_string(source.cols) + " x " +
                                     std::to_string(source.channels) + " (rows x cols x channels)");
  }
  if (!source.readRows) throwArgumentError("source", "has no readRows function");
  if (floatingPoint(source.sampleType)) {
    if (!source.maximum || !std::isfinite(*source.maximum)) {
      throwArgumentError("source", "of floating-point samples must declare the image's largest sample (maximum)");
    }
  } else if (source.maximum) {
    throwArgumentError("source", "of integer samples takes no maximum (its samples stand for [0, 1])");
  }
}

void checkSink(const RowSink& sink, std::string_view argument) {
  if (!sink.writeRows) throwArgumentError(std::string(argument), std::string(argument) + " has no writeRows function");
}

template <typename Sample>
double largestSample(const void* data, std::size_t count) {
  const Sample* samples = static_cast<const Sample*>(data);
  double largest = -std::numeric_limits<double>::infinity();
  for (std::size_t t = 0; t < count; ++t) largest = std::max(largest, static_cast<double>(samples[t]));
  return largest;
}

// The whole image in one buffer, filled from the source in its own pieces.
std::vector<std::uint8_t> readAllRows(const RowSource& source) {
  const std::size_t rowBytes = static_cast<std::size_t>(source.cols) * source.channels * sampleBytes(source.sampleType);
  std::vector<std::uint8_t> pixels(rowBytes * source.rows);
  int rowsRead = 0;
  while (rowsRead < source.rows) {
    const int maxRows = source.rows - rowsRead;
    const int got = source.readRows(pixels.data() + rowBytes * rowsRead, maxRows);
    if (got < 1 || got > maxRows) {
      throwArgumentError("source", "readRows returned " + std::to_string(got) + " rows after " +
                                       std::to_string(rowsRead) + " of " + std::to_string(source.rows) +
                                       "; it must return 1 to " + std::to_string(maxRows));
    }
    rowsRead += got;
  }
  if (floatingPoint(source.sampleType)) {
    const std::size_t count = pixels.size() / sampleBytes(source.sampleType);
    const double largest = source.sampleType == SampleType::Float32 ? largestSample<float>(pixels.data(), count)
                                                                    : largestSample<double>(pixels.data(), count);
    if (largest > *source.maximum) {
      throwArgumentError("source", "declared its largest sample as " + formatNumber(*source.maximum) +
                                       " but holds " + formatNumber(largest));
    }
  }
  return pixels;
}

void writeAllRows(const RowSink& sink, const std::vector<std::uint8_t>& pixels, std::size_t rowBytes, int rows) {
  // A few rows at a time, as a streaming run hands them out.
  constexpr int kRowsPerCall = 16;
  for (int row = 0; row < rows; row += kRowsPerCall) {
    sink.writeRows(pixels.data() + rowBytes * row, row, std::min(kRowsPerCall, rows - row));
  }
}

int alphaIndexOf(int channels, const DenoiseOptions& options) {
  return options.alphaChannel && (channels == 2 || channels == 4) ? channels - 1 : -1;
}

}  // namespace

DenoiseResult denoiseRows(const RowSource& source, const RowSink& output, double sigma255,
                          const DenoiseOptions& options, const RowSink* basicOutput) {
  checkSource(source);
  checkSink(output, "output");
  if (basicOutput != nullptr) checkSink(*basicOutput, "basicOutput");

  const std::vector<std::uint8_t> input = readAllRows(source);
  const InterleavedImageView image{input.data(), source.rows, source.cols, source.channels, 0, source.sampleType,
                                   source.order};
  const std::size_t outRowBytes = static_cast<std::size_t>(source.cols) * source.channels * sampleBytes(output.sampleType);
  std::vector<std::uint8_t> estimate(outRowBytes * source.rows);
  const MutableInterleavedImageView estimateView{estimate.data(), source.rows, source.cols, source.channels, 0,
                                                 output.sampleType, output.order};
  DenoiseOptions runOptions = options;
  runOptions.keepBasicEstimate = basicOutput != nullptr;
  DenoiseResult result = denoise(image, estimateView, sigma255, runOptions);
  writeAllRows(output, estimate, outRowBytes, source.rows);

  if (basicOutput != nullptr) {
    const int alphaIndex = alphaIndexOf(source.channels, options);
    const ImagePlanes planes = planesFromPixels(image, alphaIndex);
    const std::size_t basicRowBytes =
        static_cast<std::size_t>(source.cols) * source.channels * sampleBytes(basicOutput->sampleType);
    std::vector<std::uint8_t> basic(basicRowBytes * source.rows);
    pixelsFromPlanes(planes.colour.shape, result.basicEstimate, planes.alpha, alphaIndex,
                     {basic.data(), source.rows, source.cols, source.channels, 0, basicOutput->sampleType,
                      basicOutput->order});
    writeAllRows(*basicOutput, basic, basicRowBytes, source.rows);
  }
  result.basicEstimate.clear();
  result.basicEstimate.shrink_to_fit();
  return result;
}

std::size_t denoiseRowsPeakBytes(int rows, int cols, int channels, SampleType sampleType, double /*sigma255*/,
                                 const DenoiseOptions& options) {
  // The whole image is held: the source's samples, the planes, the colour
  // space copy, both estimates and the stages' weight planes.
  const std::size_t pixels = static_cast<std::size_t>(rows) * cols;
  const std::size_t samples = pixels * channels;
  const std::size_t perSample = sampleBytes(sampleType) + 2 * sizeof(double) + 4 * sizeof(float) +
                                (options.keepBasicEstimate ? sizeof(float) : 0) + sampleBytes(SampleType::Float32);
  return samples * perSample;
}

}  // namespace quorvel

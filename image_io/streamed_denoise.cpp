#include "image_io/streamed_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "image_io/output_files.h"
#include "core/stage_plan.h"
#include "denoise/row_stream.h"

namespace quorvel {
namespace {

// Rows read or handed on at a time.
constexpr int kRowsPerRead = 16;
// Rows per sampled band: tall enough that few patches of the estimate
// straddle two bands.
constexpr int kBandRows = 64;

// The maximum leaves alpha out: it sets the colour channels' value scale.
template <typename Sample>
void scanSamples(const unsigned char* rows, std::size_t count, int channels, int alphaIndex, RowPass& pass) {
  const Sample* samples = reinterpret_cast<const Sample*>(rows);
  double largest = pass.maximum.value_or(-INFINITY);
  for (std::size_t t = 0; t < count; ++t) {
    const double value = static_cast<double>(samples[t]);
    if (!(std::fabs(value) <= kLargestSampleMagnitude)) pass.samplesValid = false;
    if (static_cast<int>(t % channels) != alphaIndex) largest = std::max(largest, value);
  }
  pass.maximum = largest;
}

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

RowPass passOverRows(ImageReader& reader, bool wantSample, std::stop_token stop, long long sampledPixels) {
  const ImageHeader& header = reader.header;
  const std::size_t bytesPerRow = rowBytes(header);
  const SampleType type = rowSampleType(header.sampleType);
  const long long bands = std::max<long long>(1, sampledPixels / (static_cast<long long>(header.cols) * kBandRows));
  const std::vector<int> starts = sampledBandStarts(header.rows, static_cast<int>(std::min<long long>(bands, header.rows)));
  const int bandRows = starts.size() == 1 && starts.front() == 0 ? header.rows : kBandRows;
  std::size_t band = 0;
  RowPass pass;
  std::vector<unsigned char> chunk(bytesPerRow * kRowsPerRead);
  std::vector<unsigned char> sampled;
  int sampledRows = 0;
  for (int row = 0; row < header.rows; row += kRowsPerRead) {
    if (stop.stop_requested()) {
      pass.stopped = true;
      return pass;
    }
    const int count = std::min(kRowsPerRead, header.rows - row);
    readImageRows(reader, chunk.data(), count);
    const std::size_t samples = bytesPerRow * count / sampleBytes(type);
    if (type == SampleType::Float32) scanSamples<float>(chunk.data(), samples, header.channels, header.alphaIndex, pass);
    if (type == SampleType::Float64) scanSamples<double>(chunk.data(), samples, header.channels, header.alphaIndex, pass);
    if (!wantSample) continue;
    for (int r = 0; r < count; ++r) {
      while (band < starts.size() && row + r >= starts[band] + bandRows) ++band;
      if (band == starts.size() || row + r < starts[band]) continue;
      sampled.insert(sampled.end(), chunk.begin() + static_cast<std::ptrdiff_t>(bytesPerRow * r),
                     chunk.begin() + static_cast<std::ptrdiff_t>(bytesPerRow * (r + 1)));
      ++sampledRows;
    }
  }
  if (wantSample) {
    pass.sample = planesFromPixels({sampled.data(), sampledRows, header.cols, header.channels, 0, type},
                                   header.alphaIndex).colour;
  }
  return pass;
}

DenoiseResult denoiseFileRows(ImageReader& reader, std::optional<double> maximum, double sigma255,
                              const DenoiseOptions& options, std::vector<OutputFile>& outputs, bool saveBasic,
                              const OutputWriterOpener& openWriter, StoredSampleType& written) {
  const ImageHeader& header = reader.header;
  RowSource source;
  source.rows = header.rows;
  source.cols = header.cols;
  source.channels = header.channels;
  source.sampleType = rowSampleType(header.sampleType);
  source.maximum = maximum;
  source.readRows = [&reader](void* buffer, int maxRows) {
    const int count = std::min(maxRows, kRowsPerRead);
    readImageRows(reader, buffer, count);
    return count;
  };
  std::vector<ImageWriter> writers;
  auto sinkOf = [](ImageWriter& writer) {
    RowSink sink;
    sink.sampleType = rowSampleType(writer.header.sampleType);
    sink.writeRows = [&writer](const void* rows, int firstRow, int count) {
      if (firstRow != writer.nextRow) throw std::logic_error(writer.name + ": rows handed on out of order");
      writeImageRows(writer, rows, count);
    };
    return sink;
  };
  DenoiseOptions runOptions = options;
  runOptions.alphaChannel = header.alphaIndex >= 0;
  try {
    writers.reserve(2);
    writers.push_back(openWriter(outputs.back(), header));
    if (saveBasic) writers.push_back(openWriter(outputs.front(), header));
    const RowSink estimate = sinkOf(writers.front());
    const RowSink basic = saveBasic ? sinkOf(writers.back()) : RowSink{};
    DenoiseResult result = denoiseRows(source, estimate, sigma255, runOptions, saveBasic ? &basic : nullptr);
    for (ImageWriter& writer : writers) finishImageWriter(writer);
    written = writers.front().header.sampleType;
    return result;
  } catch (...) {
    for (ImageWriter& writer : writers) abandonImageWriter(writer);
    throw;
  }
}

}  // namespace quorvel

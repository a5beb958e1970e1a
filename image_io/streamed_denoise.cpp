/*
 * Runs a file through in small chunks of rows, so the whole image need not be held at once. A
 * first pass checks floating-point samples, finds their maximum and may collect a sample of rows.
 * The denoising run then pulls rows from the reader through a source callback and pushes results
 * to one or two writers through sinks. Rows must reach a writer in order, and on an exception the
 * writers opened so far are abandoned.
 */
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

// The maximum leaves alpha out: it sets the colour channels' value scale.
template <typename Sample>
void scanSamples(const unsigned char* rows, std::size_t count, int channels, int alphaIndex, RowPass& pass) {
  const Sample* samples = reinterpret_cast<const Sample*>(rows);
  // Carries the maximum over from earlier chunks; the first chunk starts below every finite value.
  double largest = pass.maximum.value_or(-INFINITY);
  for (std::size_t t = 0; t < count; ++t) {
    const double value = static_cast<double>(samples[t]);
    // The negated comparison also catches NaN, for which a plain "greater than" would be false.
    if (!(std::fabs(value) <= kLargestSampleMagnitude)) pass.samplesValid = false;
    // Samples are interleaved, so t modulo channels is the channel: with 4 channels, t = 7 is
    // channel 3. An alphaIndex of -1 matches none. A NaN does not replace the maximum, since
    // std::max then keeps its first argument.
    if (static_cast<int>(t % channels) != alphaIndex) largest = std::max(largest, value);
  }
  pass.maximum = largest;
}

}  // namespace

RowPass passOverRows(ImageReader& reader, bool wantSample, std::stop_token stop, long long sampledPixels) {
  const ImageHeader& header = reader.header;
  const std::size_t bytesPerRow = rowBytes(header);
  const SampleType type = rowSampleType(header.sampleType);
  RowSampler sampler = rowSamplerFor(header, sampledPixels);
  RowPass pass;
  std::vector<unsigned char> chunk(bytesPerRow * kRowsPerRead);
  for (int row = 0; row < header.rows; row += kRowsPerRead) {
    if (stop.stop_requested()) {
      pass.stopped = true;
      return pass;
    }
    // The last chunk may be short: 40 rows are read as 16, 16 and 8.
    const int count = std::min(kRowsPerRead, header.rows - row);
    readImageRows(reader, chunk.data(), count);
    const std::size_t samples = bytesPerRow * count / sampleBytes(type);
    // Integer files match neither branch, so their maximum stays unset.
    if (type == SampleType::Float32) scanSamples<float>(chunk.data(), samples, header.channels, header.alphaIndex, pass);
    if (type == SampleType::Float64) scanSamples<double>(chunk.data(), samples, header.channels, header.alphaIndex, pass);
    if (wantSample) sampleRows(sampler, chunk.data(), row, count);
  }
  if (wantSample) pass.sample = sampledImage(sampler, header);
  return pass;
}

DenoiseResult denoiseFileRows(ImageReader& reader, std::optional<double> maximum, double sigma255,
                              const DenoiseOptions& options, std::vector<OutputFile>& outputs, bool saveBasic,
                              const OutputWriterOpener& openWriter, StoredSampleType& written,
                              RowSampler* sampler) {
  const ImageHeader& header = reader.header;
  RowSource source;
  source.rows = header.rows;
  source.cols = header.cols;
  source.channels = header.channels;
  source.sampleType = rowSampleType(header.sampleType);
  source.maximum = maximum;
  source.readRows = [&reader, sampler](void* buffer, int maxRows) {
    const int count = std::min(maxRows, kRowsPerRead);
    // Taken before the read, so that it names the first row in the buffer.
    const int firstRow = reader.nextRow;
    readImageRows(reader, buffer, count);
    if (sampler != nullptr) sampleRows(*sampler, static_cast<const unsigned char*>(buffer), firstRow, count);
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
    // The sinks refer to elements of writers, so they are made after the last push; growing the
    // vector later could leave them dangling.
    const RowSink estimate = sinkOf(writers.front());
    const RowSink basic = saveBasic ? sinkOf(writers.back()) : RowSink{};
    DenoiseResult result = denoiseRows(source, estimate, sigma255, runOptions, saveBasic ? &basic : nullptr);
    for (ImageWriter& writer : writers) finishImageWriter(writer);
    written = writers.front().header.sampleType;
    return result;
  } catch (...) {
    // Also reached when the second writer fails to open or to finish, so the first is not left
    // behind.
    for (ImageWriter& writer : writers) abandonImageWriter(writer);
    throw;
  }
}

}  // namespace quorvel

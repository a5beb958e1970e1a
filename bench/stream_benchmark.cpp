// Streamed run against the run on the whole image, on a synthetic noisy
// 16-bit RGB image whose rows the source computes as they are asked for.
//
//   quorvel_stream_benchmark rows cols threads stream|memory [sigma]
//
// One mode per process, so that the peak resident size is the mode's own.
// Prints seconds, the peak resident size, denoiseRowsPeakBytes for the
// shape, and a hash of the output (equal in both modes).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "denoise/interleaved_image.h"
#include "denoise/row_stream.h"

namespace {

// Pixel row r: a smooth pattern with pseudo-random noise of about sigma.
void patternRow(int r, int cols, double sigma255, std::uint16_t* row) {
  for (int c = 0; c < cols; ++c) {
    for (int k = 0; k < 3; ++k) {
      std::uint64_t h = (static_cast<std::uint64_t>(r) * 0x9E3779B97F4A7C15ULL) ^
                        (static_cast<std::uint64_t>(c * 3 + k) * 0xC2B2AE3D27D4EB4FULL);
      h ^= h >> 29;
      h *= 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 32;
      const double u = static_cast<double>(h >> 11) / 9007199254740992.0 - 0.5;  // uniform, variance 1/12
      const double clean = 0.5 + 0.3 * std::sin(0.013 * r + 0.021 * c + k) * std::cos(0.007 * c - 0.011 * r);
      const double v = clean + u * std::sqrt(12.0) * sigma255 / 255.0;
      row[c * 3 + k] = static_cast<std::uint16_t>(std::lround(std::fmin(std::fmax(v, 0.0), 1.0) * 65535.0));
    }
  }
}

std::uint64_t hashBytes(std::uint64_t h, const void* data, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t t = 0; t < bytes; ++t) h = (h ^ p[t]) * 1099511628211ULL;
  return h;
}

double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s rows cols threads stream|memory [sigma]\n", argv[0]);
    return 2;
  }
  const int rows = std::atoi(argv[1]);
  const int cols = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const std::string mode = argv[4];
  const double sigma255 = argc > 5 ? std::atof(argv[5]) : 25.0;
  quorvel::DenoiseOptions options;
  options.threads = threads;
  const std::size_t rowSamples = static_cast<std::size_t>(cols) * 3;
  std::uint64_t hash = 1469598103934665603ULL;

  const auto start = std::chrono::steady_clock::now();
  if (mode == "stream") {
    quorvel::RowSource source;
    source.rows = rows;
    source.cols = cols;
    source.channels = 3;
    source.sampleType = quorvel::SampleType::UInt16;
    int next = 0;
    source.readRows = [&](void* buffer, int maxRows) {
      auto* out = static_cast<std::uint16_t*>(buffer);
      for (int t = 0; t < maxRows; ++t) patternRow(next + t, cols, sigma255, out + rowSamples * t);
      next += maxRows;
      return maxRows;
    };
    quorvel::RowSink sink;
    sink.sampleType = quorvel::SampleType::UInt16;
    sink.writeRows = [&](const void* data, int, int count) {
      hash = hashBytes(hash, data, rowSamples * sizeof(std::uint16_t) * static_cast<std::size_t>(count));
    };
    quorvel::denoiseRows(source, sink, sigma255, options);
  } else {
    std::vector<std::uint16_t> pixels(rowSamples * static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) patternRow(r, cols, sigma255, pixels.data() + rowSamples * r);
    std::vector<std::uint16_t> output(pixels.size());
    quorvel::denoise(quorvel::InterleavedImageView{pixels.data(), rows, cols, 3, 0, quorvel::SampleType::UInt16},
                     {output.data(), rows, cols, 3, 0, quorvel::SampleType::UInt16}, sigma255, options);
    hash = hashBytes(hash, output.data(), output.size() * sizeof(std::uint16_t));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t figure =
      quorvel::denoiseRowsPeakBytes(rows, cols, 3, quorvel::SampleType::UInt16, sigma255, options);
  std::printf(
      "%s rows %d cols %d threads %d: %.2f s, %.1f ns/pixel, peak RSS %.1f MiB, peak bytes %.1f MiB "
      "(%.0f per column), hash %016llx\n",
      mode.c_str(), rows, cols, threads, seconds, 1e9 * seconds / (static_cast<double>(rows) * cols), peakResidentMiB(),
      static_cast<double>(figure) / 1048576.0, static_cast<double>(figure) / cols,
      static_cast<unsigned long long>(hash));
  return 0;
}

/*
 * Loads binary netpbm images into column-major planes of doubles, writes planes back as 8-bit
 * files, adds repeatable noise and scores an estimate. File pixels are interleaved row by row, so
 * reader and writer both transpose between that order and the planes. The noise comes from a local
 * generator whose state is a single integer started at the seed, so the order of the draws is part
 * of the result.
 */
#include "denoise/image_utils.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace quorvel {
namespace {

int readHeaderNumber(std::istream& in, const std::string& path) {
  in >> std::ws;
  while (in.peek() == '#') {
    std::string comment;
    std::getline(in, comment);
    in >> std::ws;
  }
  int value = -1;
  // A failed extraction or a minus sign both end in the error, so callers get values of zero or
  // more and check for zero themselves.
  if (!(in >> value) || value < 0) throw std::runtime_error(path + ": malformed netpbm header");
  return value;
}

// splitmix64: a small generator whose output is fixed for a seed everywhere.
std::uint64_t nextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double uniformOpen(std::uint64_t& state) {
  // The top 53 bits plus a half keep the result above 0: the smallest is 2^-54, so its logarithm
  // in addGaussianNoise stays finite.
  return (static_cast<double>(nextRandom(state) >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

}  // namespace

PlanarImage readNetpbm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  std::string magic;
  in >> magic;
  if (magic != "P6" && magic != "P5") throw std::runtime_error(path + ": not a binary PPM or PGM file");
  const int channels = magic == "P6" ? 3 : 1;
  // Netpbm headers give the width before the height.
  const int cols = readHeaderNumber(in, path);
  const int rows = readHeaderNumber(in, path);
  const int maxValue = readHeaderNumber(in, path);
  if (maxValue != 255 || rows == 0 || cols == 0) throw std::runtime_error(path + ": only 8-bit images are read");
  // Takes just the one whitespace byte that ends the header; skipping more could swallow pixel
  // bytes that happen to equal a space or newline.
  in.get();
  std::vector<unsigned char> bytes(static_cast<std::size_t>(rows) * cols * channels);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    throw std::runtime_error(path + ": truncated pixel data");
  }
  PlanarImage image{{rows, cols, channels}, std::vector<double>(bytes.size())};
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      for (int k = 0; k < channels; ++k) {
        // For 2 rows by 3 columns of RGB, r = 1, c = 2, k = 1 reads byte 16 and fills value 11.
        image.values[r + static_cast<std::size_t>(rows) * c + plane * k] =
            bytes[(static_cast<std::size_t>(r) * cols + c) * channels + k] / 255.0;
      }
    }
  }
  return image;
}

void writeNetpbm(const std::string& path, ImageShape shape, const float* values) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error(path + ": cannot create");
  out << (shape.channels == 3 ? "P6" : "P5") << "\n" << shape.cols << " " << shape.rows << "\n255\n";
  const std::size_t plane = static_cast<std::size_t>(shape.rows) * shape.cols;
  for (int r = 0; r < shape.rows; ++r) {
    for (int c = 0; c < shape.cols; ++c) {
      for (int k = 0; k < shape.channels; ++k) {
        const double v = values[r + static_cast<std::size_t>(shape.rows) * c + plane * k];
        const double clipped = std::isnan(v) ? 0.0 : std::fmin(1.0, std::fmax(0.0, v));
        out.put(static_cast<char>(static_cast<unsigned char>(std::lround(clipped * 255.0))));
      }
    }
  }
  if (!out) throw std::runtime_error(path + ": write failed");
}

std::vector<double> addGaussianNoise(const std::vector<double>& clean, double sigma, std::uint64_t seed) {
  std::vector<double> noisy(clean.size());
  std::uint64_t state = seed;
  // Each pair of draws gives two noise values, cosine then sine; with an odd count the last sine
  // is dropped.
  for (std::size_t t = 0; t < clean.size(); t += 2) {
    const double radius = std::sqrt(-2.0 * std::log(uniformOpen(state)));
    const double angle = 2.0 * std::numbers::pi * uniformOpen(state);
    noisy[t] = clean[t] + sigma * radius * std::cos(angle);
    if (t + 1 < clean.size()) noisy[t + 1] = clean[t + 1] + sigma * radius * std::sin(angle);
  }
  return noisy;
}

template <typename Sample>
double psnr(const std::vector<double>& reference, const Sample* estimate) {
  double squared = 0.0;
  for (std::size_t t = 0; t < reference.size(); ++t) {
    const double e = reference[t] - static_cast<double>(estimate[t]);
    squared += e * e;
  }
  // This is 10 log10(1 / MSE): a mean squared error of 0.01 gives 20 dB, and identical inputs give
  // infinity.
  return 10.0 * std::log10(static_cast<double>(reference.size()) / squared);
}

// The template body is here, so these are the sample types other sources can link against.
template double psnr<float>(const std::vector<double>&, const float*);
template double psnr<double>(const std::vector<double>&, const double*);

}  // namespace quorvel

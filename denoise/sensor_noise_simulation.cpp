/*
 * Makes synthetic data for the sensor noise model: a smooth clean image, and noise on given values
 * drawn from one seeded engine in index order, so that a value's noise also depends on the draws
 * before it.
 */
#include "denoise/sensor_noise_simulation.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace quorvel {

std::vector<double> addSensorNoise(std::span<const double> clean, const SensorNoise& noise, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> read(0.0, 1.0);
  std::vector<double> noisy(clean.size());
  for (std::size_t t = 0; t < clean.size(); ++t) {
    const double mean = std::max(clean[t], 0.0) / noise.gain;
    // The distribution needs a positive mean, so a value at or below zero skips this draw and gets
    // read noise alone.
    const double counts = mean > 0.0 ? static_cast<double>(std::poisson_distribution<long long>(mean)(engine)) : 0.0;
    noisy[t] = noise.gain * counts + noise.readSigma * read(engine);
  }
  return noisy;
}

PlanarImage sensorNoiseRamp(int rows, int cols, int channels) {
  PlanarImage image{{rows, cols, channels}, std::vector<double>(static_cast<std::size_t>(rows) * cols * channels)};
  for (int k = 0; k < channels; ++k) {
    for (int c = 0; c < cols; ++c) {
      for (int r = 0; r < rows; ++r) {
        const double ramp = static_cast<double>(c) / (cols - 1);
        const double wave = 0.1 * std::sin(6.283 * r / rows + k);
        // Column-major, one plane after another: with 4 rows and 5 columns, r = 1, c = 2, k = 1
        // lands at 1 + 4 * (2 + 5) = 29.
        image.values[r + static_cast<std::size_t>(rows) * (c + static_cast<std::size_t>(cols) * k)] =
            std::clamp(ramp * (0.9 + wave), 0.0, 1.0);
      }
    }
  }
  return image;
}

}  // namespace quorvel

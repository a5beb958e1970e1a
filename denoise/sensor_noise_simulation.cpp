#include "denoise/sensor_noise_simulation.h"

#include <algorithm>
#include <random>

namespace quorvel {

std::vector<double> addSensorNoise(std::span<const double> clean, const SensorNoise& noise, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> read(0.0, 1.0);
  std::vector<double> noisy(clean.size());
  for (std::size_t t = 0; t < clean.size(); ++t) {
    const double mean = std::max(clean[t], 0.0) / noise.gain;
    const double counts = mean > 0.0 ? static_cast<double>(std::poisson_distribution<long long>(mean)(engine)) : 0.0;
    noisy[t] = noise.gain * counts + noise.readSigma * read(engine);
  }
  return noisy;
}

}  // namespace quorvel

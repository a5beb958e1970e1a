// Error of the sensor-noise estimator alone: fits (a, b) to Poisson-Gaussian
// noise on a synthetic ramp without texture (512x512, black to white with a
// slow wave, several seeds) or on the given clean images, and prints per
// peak and read noise the mean and largest absolute relative error of a and b
// over all channels and seeds, the mean standard error of b that the levels'
// own scatter allows where they give the pair (of the weighted line through
// them, for Gaussian noise alone: the scene's texture only adds to it), how
// many fits came from the photon lattice and the largest residual.
//
//   quorvel_noise_model_error [--peaks 5,20,100,1000] [--read-percent 0.5,1,2]
//       [--seeds 10] [IMAGE...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "bench/comma_numbers.h"
#include "cli/image_file.h"
#include "denoise/noise_model_estimate.h"
#include "denoise/sensor_noise_simulation.h"

namespace {

// The standard error of the intercept of the weighted least-squares line
// through the fitted levels, each of variance 2 line^2 / freedom.
double interceptStandardError(const quorvel::SensorNoiseFit& fit) {
  double s0 = 0, s1 = 0, s2 = 0;
  const double b = fit.noise.readSigma * fit.noise.readSigma;
  for (const quorvel::NoiseLevel& level : fit.levels) {
    if (!level.fitted) continue;
    const double line = std::max(fit.noise.gain * level.mean + b, 1e-3 * level.variance);
    const double w = level.freedom / (2.0 * line * line);
    s0 += w;
    s1 += w * level.mean;
    s2 += w * level.mean * level.mean;
  }
  return std::sqrt(s2 / (s0 * s2 - s1 * s1));
}

std::string formatPercent(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * fraction);
  return text;
}

struct Errors {
  double sumA = 0, maxA = 0, sumB = 0, maxB = 0, maxResidual = 0, sumStandardErrorB = 0;
  int count = 0, lattice = 0;
  void add(const quorvel::SensorNoiseFit& fit, const quorvel::SensorNoise& truth) {
    const quorvel::SensorNoise& fitted = fit.noise;
    maxResidual = std::max(maxResidual, fit.residual);
    lattice += fit.fromPhotonLattice ? 1 : 0;
    const double a = std::fabs(fitted.gain / truth.gain - 1.0);
    const double trueB = truth.readSigma * truth.readSigma;
    const double b = std::fabs(fitted.readSigma * fitted.readSigma / trueB - 1.0);
    if (!fit.fromPhotonLattice) sumStandardErrorB += interceptStandardError(fit) / trueB;
    sumA += a;
    sumB += b;
    maxA = std::max(maxA, a);
    maxB = std::max(maxB, b);
    ++count;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> peaks = {5, 20, 100, 1000};
  std::vector<double> readPercents = {0.5, 1, 2};
  int seeds = 10;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--peaks" && hasValue) peaks = commaSeparatedNumbers(argv[++i]);
    else if (arg == "--read-percent" && hasValue) readPercents = commaSeparatedNumbers(argv[++i]);
    else if (arg == "--seeds" && hasValue) seeds = std::stoi(argv[++i]);
    else paths.push_back(arg);
  }
  try {
    std::vector<quorvel::PlanarImage> images;
    if (paths.empty()) images.push_back(quorvel::sensorNoiseRamp(512, 512, 3));
    for (const std::string& path : paths) images.push_back(quorvel::readImageFile(path).colour);
    if (!paths.empty()) seeds = 1;
    std::printf("| peak (photons at white) | read sigma (%% of range) | mean abs error a | max error a | "
                "mean abs error b | max error b | standard error b from the levels | from the photon lattice | "
                "largest residual |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    for (double readPercent : readPercents) {
      for (double peak : peaks) {
        const quorvel::SensorNoise truth{1.0 / peak, readPercent / 100.0};
        Errors errors;
        for (std::size_t n = 0; n < images.size(); ++n) {
          for (int seed = 0; seed < seeds; ++seed) {
            const quorvel::PlanarImage& clean = images[n];
            const quorvel::PlanarImage noisy{clean.shape,
                                             quorvel::addSensorNoise(clean.values, truth, 2026 + n + 1000 * seed)};
            for (const quorvel::SensorNoiseFit& fit : quorvel::estimateSensorNoise(noisy, clean.shape.channels)) {
              errors.add(fit, truth);
            }
          }
        }
        const int fromVariances = errors.count - errors.lattice;
        const std::string standardErrorB =
            fromVariances > 0 ? formatPercent(errors.sumStandardErrorB / fromVariances) : "-";
        std::printf("| %g | %g | %.1f %% | %.1f %% | %.1f %% | %.1f %% | %s | %d of %d | %.2f |\n", peak,
                    readPercent, 100.0 * errors.sumA / errors.count, 100.0 * errors.maxA,
                    100.0 * errors.sumB / errors.count, 100.0 * errors.maxB, standardErrorB.c_str(),
                    errors.lattice, errors.count, errors.maxResidual);
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel_noise_model_error: %s\n", error.what());
    return 1;
  }
  return 0;
}

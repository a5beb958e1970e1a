// Sensor-noise quality: adds seeded Poisson-Gaussian noise (counts scaled to
// a peak of P photons at white, plus Gaussian read noise; double, unclipped)
// to clean images and prints, per peak and read noise, the mean RGB PSNR of
// the noisy image, of the Gaussian mode with the estimated sigma (as
// `--sigma auto`), of the stabilised mode with the true (a, b) and with the
// estimated (a, b), and the estimator's mean absolute error on a and b.
//
//   quorvel_sensor_noise_bench [--peaks 5,20,100,1000] [--read-percent 1]
//       [--threads N] [--seed N] [--write-noisy DIR] IMAGE...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/comma_numbers.h"
#include "cli/image_file.h"
#include "image_io/output_files.h"
#include "denoise/noise_estimate.h"
#include "denoise/denoise.h"
#include "denoise/noise_model_estimate.h"
#include "denoise/sensor_noise_simulation.h"

namespace {

// PSNR in dB over the samples of all channels together, with white at 1. The estimate is clipped
// to 0..1 first, since the noisy image is made unclipped and would otherwise be charged for values
// no display shows. An error of 0.1 on every sample gives a mean square of 0.01 and so 20 dB;
// equal images give infinity.
double psnr(const std::vector<double>& clean, const std::vector<float>& estimate) {
  double squares = 0.0;
  for (std::size_t t = 0; t < clean.size(); ++t) {
    const double e = std::clamp(static_cast<double>(estimate[t]), 0.0, 1.0) - clean[t];
    squares += e * e;
  }
  return 10.0 * std::log10(static_cast<double>(clean.size()) / squares);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> peaks = {5, 20, 100, 1000};
  std::vector<double> readPercents = {1.0};
  int threads = 0;
  // A fixed default seed, so that two runs with the same arguments meet the same noise.
  std::uint64_t seed = 2026;
  std::string noisyDir;
  std::vector<std::string> images;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option counts only when a word follows it; any other word goes to the list of images.
    const bool hasValue = i + 1 < argc;
    if (arg == "--peaks" && hasValue) peaks = commaSeparatedNumbers(argv[++i]);
    else if (arg == "--read-percent" && hasValue) readPercents = commaSeparatedNumbers(argv[++i]);
    else if (arg == "--threads" && hasValue) threads = std::stoi(argv[++i]);
    else if (arg == "--seed" && hasValue) seed = std::stoull(argv[++i]);
    else if (arg == "--write-noisy" && hasValue) noisyDir = argv[++i];
    else images.push_back(arg);
  }
  if (images.empty()) {
    std::fprintf(stderr, "usage: quorvel_sensor_noise_bench [--peaks 5,20,100,1000] [--read-percent 1] "
                         "[--threads N] [--seed N] [--write-noisy DIR] IMAGE...\n");
    return 2;
  }
  try {
    std::printf("| peak | read sigma | noisy | gaussian, sigma auto | stabilised, true (a, b) | stabilised, "
                "estimated (a, b) | error a | error b |\n|---|---|---|---|---|---|---|---|\n");
    for (double readPercent : readPercents) {
      for (double peak : peaks) {
        // A peak of 20 gives a gain of 0.05, and a read percent of 1 gives a read sigma of 0.01,
        // which the table shows as 2.55 on the 0-255 scale.
        const quorvel::SensorNoise truth{1.0 / peak, readPercent / 100.0};  // image units
        // In the order of the table's columns: noisy, Gaussian mode, stabilised with the true
        // pair, stabilised with the estimated pair.
        double sums[4] = {0, 0, 0, 0};
        double errorA = 0.0, errorB = 0.0;
        int channelsSeen = 0;
        for (std::size_t n = 0; n < images.size(); ++n) {
          const quorvel::ImageFile file = quorvel::readImageFile(images[n]);
          const quorvel::PlanarImage& clean = file.colour;
          // Each image has a seed of its own, but keeps it for every peak and read noise, so the
          // rows of the table differ by noise level and not by the draw.
          quorvel::PlanarImage noisy{clean.shape, quorvel::addSensorNoise(clean.values, truth, seed + n)};
          if (!noisyDir.empty()) {
            const std::string name = std::filesystem::path(images[n]).stem().string() + "_peak" +
                                     std::to_string(static_cast<int>(peak)) + ".tif";
            std::vector<quorvel::OutputFile> outputs(1);
            outputs[0].given = (std::filesystem::path(noisyDir) / name).string();
            // The last argument allows an existing file to be replaced, so the bench can run again
            // into the same folder.
            outputs[0].target = quorvel::checkedOutputTarget(outputs[0].given, "--write-noisy", true);
            quorvel::reserveOutput(outputs[0]);
            quorvel::OutputSettings settings;
            // Float samples spare the noisy values the rounding to an integer depth.
            settings.depth = quorvel::StoredSampleType::Float32;
            quorvel::writeImageOutput(outputs[0], file, noisy.values, settings);
            quorvel::commitOutputs(outputs);
          }
          quorvel::DenoiseOptions options;
          options.threads = threads;
          const double sigma = quorvel::estimateNoise(noisy).sigma255;
          // Narrowed to float so that the noisy image goes through the same PSNR as the estimates.
          std::vector<float> noisyFloat(noisy.values.begin(), noisy.values.end());
          sums[0] += psnr(clean.values, noisyFloat);
          // One options object serves all three runs and is changed between them, so their order
          // matters: this run must come before the noise model is switched.
          sums[1] += psnr(clean.values, quorvel::denoise(noisy, sigma, options).estimate);
          options.noiseModel = quorvel::NoiseModel::PoissonGaussian;
          options.sensorNoise = {truth};
          options.sensorNoiseInImageUnits = true;
          sums[2] += psnr(clean.values, quorvel::denoise(noisy, options).estimate);
          // With no pair given, the stabilised mode estimates its own and returns it in the
          // result.
          options.sensorNoise.clear();
          const quorvel::DenoiseResult estimated = quorvel::denoise(noisy, options);
          sums[3] += psnr(clean.values, estimated.estimate);
          // The model's b is a variance, so read sigmas are squared before they are compared. An
          // estimate of 0.011 against a true 0.01 is an error of 21 %, not 10 %.
          const double b = truth.readSigma * truth.readSigma;
          for (const quorvel::SensorNoise& e : estimated.sensorNoise) {
            errorA += std::fabs(e.gain / truth.gain - 1.0);
            errorB += std::fabs(e.readSigma * e.readSigma / b - 1.0);
            ++channelsSeen;
          }
        }
        // The PSNR columns are means of the images' dB values, while the errors are means over the
        // estimated pairs, of which an image may give several.
        const double count = static_cast<double>(images.size());
        std::printf("| %g | %.2f (%g %%) | %.2f | %.2f | %.2f | %.2f | %.1f %% | %.1f %% |\n", peak,
                    2.55 * readPercent, readPercent, sums[0] / count, sums[1] / count, sums[2] / count,
                    sums[3] / count, 100.0 * errorA / channelsSeen, 100.0 * errorB / channelsSeen);
        // Each row takes several denoising runs per image, so it is shown as soon as it is ready,
        // even through a pipe.
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel_sensor_noise_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}

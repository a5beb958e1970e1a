// Writes the cases of the Octave sensor-noise test: values and pairs (image
// units) with their C++ forward and inverse transforms, and a noisy crop
// with the quorvel::denoise Poisson-Gaussian results (final and basic,
// singles) for pairs on the 0-255 scale. Raw doubles, column-major.
// Usage: sensor_noise_reference_cases OUTPUT_DIR
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "denoise/denoise.h"
#include "denoise/image_utils.h"
#include "denoise/noise_model_estimate.h"
#include "denoise/sensor_noise_simulation.h"

namespace {

// The file gets no header or element count, so a reader has to know the sample type and derive the
// length from the file size. Binary mode keeps newline bytes inside the samples from being
// translated on platforms that do so.
template <typename Sample>
void writeRaw(const std::filesystem::path& path, const std::vector<Sample>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(Sample)));
  // A failed open leaves the stream in a failed state and the write then does nothing, so this one
  // check reports both an unopenable path and a failed write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sensor_noise_reference_cases OUTPUT_DIR\n");
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // Values below the domain, at zero, at low and at high counts.
    std::vector<double> values = {-1.0, -0.05, -1e-3, 0.0, 1e-4, 0.003, 0.02, 0.1, 0.37, 1.0, 3.5, 1e3};
    // An even grid from -0.02 to 1.1939 that crosses zero between i = 3 (-0.0017) and i = 4
    // (0.0044). With the 12 values above it makes 212 per pair.
    for (int i = 0; i < 200; ++i) values.push_back(-0.02 + 0.0061 * i);
    const std::vector<quorvel::SensorNoise> pairs = {{0.05, 0.0}, {0.01, 0.004}, {1.0 / 255, 3.0 / 255}, {2.0, 1.5}};
    std::vector<double> pairValues, stabilised, inverseInput, inverse;
    // These inputs lie on the stabilised scale, not in image units: 400 steps from -0.5 to 14.263.
    for (int i = 0; i < 400; ++i) inverseInput.push_back(-0.5 + 0.037 * i);
    // Results are appended pair by pair, so read column-major, "stabilised" is a 212 by 4 matrix
    // and "inverse" a 400 by 4 one, with a column for each pair. Reordering the loops would
    // transpose both files.
    for (const quorvel::SensorNoise& noise : pairs) {
      pairValues.push_back(noise.gain);
      pairValues.push_back(noise.readSigma);
      for (double z : values) stabilised.push_back(quorvel::stabilise(z, noise));
      for (double d : inverseInput) inverse.push_back(quorvel::unstabilise(d, noise));
    }
    writeRaw(dir / "pairs", pairValues);
    writeRaw(dir / "values", values);
    writeRaw(dir / "stabilised", stabilised);
    writeRaw(dir / "inverse_input", inverseInput);
    writeRaw(dir / "inverse", inverse);

    const quorvel::PlanarImage clean = quorvel::readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut_crop48x40.ppm");
    // One pair per channel on the 0-255 scale, handed to denoise unchanged and divided by 255 for
    // the simulation.
    const std::vector<quorvel::SensorNoise> noise255 = {{255.0 / 20, 2.0}, {255.0 / 30, 3.0}, {255.0 / 15, 1.0}};
    quorvel::PlanarImage noisy = clean;
    // The cast comes before the product so that it is formed in std::size_t, not in int.
    const std::size_t plane = static_cast<std::size_t>(clean.shape.rows) * clean.shape.cols;
    std::vector<double> noiseValues;
    for (int k = 0; k < 3; ++k) {
      const quorvel::SensorNoise n = noise255[k];
      // Channel k is the contiguous block from plane * k to plane * (k + 1), so the fixture must
      // hold at least three planes. Dividing by 255 brings the pair to image units: the first one,
      // {12.75, 2.0}, becomes {0.05, 0.00784}.
      const std::vector<double> channel = quorvel::addSensorNoise(
          std::span(clean.values).subspan(plane * k, plane), {n.gain / 255.0, n.readSigma / 255.0}, 31 + k);
      std::copy(channel.begin(), channel.end(), noisy.values.begin() + plane * k);
      noiseValues.push_back(n.gain);
      noiseValues.push_back(n.readSigma);
    }
    quorvel::DenoiseOptions options;
    options.noiseModel = quorvel::NoiseModel::PoissonGaussian;
    options.sensorNoise = noise255;
    options.keepBasicEstimate = true;
    const quorvel::DenoiseResult result = quorvel::denoise(noisy, options);
    writeRaw(dir / "image_pairs", noiseValues);
    writeRaw(dir / "image_noisy", noisy.values);
    writeRaw(dir / "image_final", result.estimate);
    writeRaw(dir / "image_basic", result.basicEstimate);
    // One pair in image units for all channels, first stage only.
    options.sensorNoise = {{0.04, 0.01}};
    // This flag changes how the pair is read: 0.04 and 0.01 in image units correspond to 10.2 and
    // 2.55 on the scale used for noise255.
    options.sensorNoiseInImageUnits = true;
    options.firstStageOnly = true;
    writeRaw(dir / "image_first_stage", quorvel::denoise(noisy, options).estimate);

    // The model estimated from a larger crop, and its denoise.
    const quorvel::PlanarImage larger = quorvel::readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut_crop96x80.ppm");
    const quorvel::PlanarImage largerNoisy{larger.shape,
                                           quorvel::addSensorNoise(larger.values, {1.0 / 25, 0.01}, 41)};
    std::vector<double> fitted;
    // Each fit adds three doubles in the order gain, read sigma, residual, so "estimated_fit"
    // reads as a matrix with three rows.
    for (const quorvel::SensorNoiseFit& fit : quorvel::estimateSensorNoise(largerNoisy, 3)) {
      fitted.push_back(fit.noise.gain);
      fitted.push_back(fit.noise.readSigma);
      fitted.push_back(fit.residual);
    }
    // The reset drops the fixed pair, its unit flag and the first-stage restriction. No pair is
    // set afterwards, so the fitted values above are not passed in.
    options = {};
    options.noiseModel = quorvel::NoiseModel::PoissonGaussian;
    writeRaw(dir / "estimated_noisy", largerNoisy.values);
    writeRaw(dir / "estimated_fit", fitted);
    writeRaw(dir / "estimated_final", quorvel::denoise(largerNoisy, options).estimate);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sensor_noise_reference_cases: %s\n", error.what());
    return 1;
  }
}

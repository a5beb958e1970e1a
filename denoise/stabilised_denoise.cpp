/*
 * Denoises an image whose noise grows with its values by turning that noise into nearly uniform
 * noise first. Each colour channel gets a gain and read sigma, given or estimated; its values are
 * stabilised and then mapped into [0, 1] with one offset and range shared by the channels. The
 * Gaussian denoiser runs on that image, and its estimates go back through the same mapping and the
 * unbiased inverse. Alpha takes no part and is appended unchanged at the end.
 */
#include "denoise/stabilised_denoise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/argument_error.h"
#include "denoise/noise_model_estimate.h"
#include "denoise/value_scale.h"

namespace quorvel {
namespace {

// Stabilised noise has unit variance; a narrower stabilised range would give
// the stages noise above 255 on the 0-255 scale.
constexpr double kSmallestStabilisedRange = 1.0;

// The pair of each colour channel in image units, from the options or
// estimated; `result` gets them in the options' units (and the fit's
// residuals when estimated).
std::vector<SensorNoise> channelNoise(const PlanarImage& colour, const DenoiseOptions& options,
                                      DenoiseResult& result) {
  const int channels = colour.shape.channels;
  // Pairs count on the 0-255 scale unless the options say otherwise: a gain of 2.55 becomes 0.01
  // here. Dividing by the same factor brings estimated pairs into the options' units.
  const double toImageUnits = options.sensorNoiseInImageUnits ? 1.0 : 1.0 / 255.0;
  std::vector<SensorNoise> noise;
  if (options.sensorNoise.empty()) {
    for (const SensorNoiseFit& fit : estimateSensorNoise(colour, channels)) {
      // Written as a negation so that a NaN gain is refused too; stabilise divides by the gain.
      if (!(fit.noise.gain > 0.0)) {
        throwArgumentError("sensorNoise", "the image's noise does not grow with its values (fitted gain " +
                                              formatNumber(fit.noise.gain / toImageUnits) +
                                              "): use the gaussian model, or give gain and readSigma");
      }
      noise.push_back(fit.noise);
      result.sensorFitResidual.push_back(fit.residual);
    }
    result.sensorNoiseEstimated = true;
    for (const SensorNoise& n : noise) result.sensorNoise.push_back({n.gain / toImageUnits, n.readSigma / toImageUnits});
    return noise;
  }
  const std::size_t given = options.sensorNoise.size();
  if (given != 1 && given != static_cast<std::size_t>(channels)) {
    throwArgumentError("sensorNoise", "must hold one pair for all channels or one per channel (" +
                                          std::to_string(channels) + "), got " + std::to_string(given));
  }
  for (int k = 0; k < channels; ++k) {
    const SensorNoise& n = options.sensorNoise[given == 1 ? 0 : k];
    // Checked before scaling, so that an error shows the number in the caller's own units.
    checkSensorNoise(n, "sensorNoise");
    result.sensorNoise.push_back(n);
    noise.push_back({n.gain * toImageUnits, n.readSigma * toImageUnits});
  }
  return noise;
}

// Undoes the mapping to [0, 1] and then the stabilisation. The estimate must hold exactly one
// plane per entry of `noise`, since the channel of a value is found as t / plane.
std::vector<float> unstabilised(const std::vector<float>& estimate, const std::vector<SensorNoise>& noise,
                                double offset, double range, double ceiling) {
  const std::size_t plane = estimate.size() / noise.size();
  std::vector<float> out(estimate.size());
  for (std::size_t t = 0; t < estimate.size(); ++t) {
    const double d = offset + static_cast<double>(estimate[t]) * range;
    out[t] = static_cast<float>(std::min(unstabilise(d, noise[t / plane]), ceiling));
  }
  return out;
}

}  // namespace

DenoiseResult denoiseStabilised(const PlanarImage& image, const DenoiseOptions& options) {
  const ImageShape shape = image.shape;
  // Only 2 or 4 channels can include alpha; with 1 or 3 the option changes nothing here.
  const bool alpha = options.alphaChannel && (shape.channels == 2 || shape.channels == 4);
  const ImageShape colourShape{shape.rows, shape.cols, alpha ? shape.channels - 1 : shape.channels};
  const std::size_t colourValues = static_cast<std::size_t>(shape.rows) * shape.cols * colourShape.channels;
  // Planes follow one another with alpha last, so the colour values are a prefix of the image.
  const PlanarImage colour{colourShape,
                           std::vector<double>(image.values.begin(), image.values.begin() + colourValues)};

  // Kept apart from `result`, which the denoise call replaces as a whole; its fields are copied
  // over at the end.
  DenoiseResult sensor;
  const std::vector<SensorNoise> noise = channelNoise(colour, options, sensor);

  // An image in [0, 1] plus the noise it has at 1 is clipped to [0, 1].
  double noiseAtOne = 0.0;
  // The variance at value 1 is gain + readSigma^2, and the noisiest channel decides. A gain of
  // 0.01 without read noise gives 0.1, so a maximum up to 1 + 4 * 0.1 = 1.4 still counts as an
  // image in [0, 1].
  for (const SensorNoise& n : noise) noiseAtOne = std::max(noiseAtOne, std::sqrt(n.gain + n.readSigma * n.readSigma));
  const double ceiling =
      valueScaleOf(colour.values, 255.0 * noiseAtOne) == 1.0 ? 1.0 : std::numeric_limits<double>::infinity();

  const std::size_t plane = static_cast<std::size_t>(shape.rows) * shape.cols;
  PlanarImage stabilised{colourShape, std::vector<double>(colourValues)};
  for (std::size_t t = 0; t < colourValues; ++t) stabilised.values[t] = stabilise(colour.values[t], noise[t / plane]);
  const auto [lowest, highest] = std::minmax_element(stabilised.values.begin(), stabilised.values.end());
  const double offset = *lowest;
  // The lower bound also keeps a constant image from dividing by zero below.
  const double range = std::max(*highest - *lowest, kSmallestStabilisedRange);
  for (double& v : stabilised.values) v = (v - offset) / range;

  DenoiseOptions gaussian = options;
  // The stabilised image has plain Gaussian noise and no alpha plane, so the sensor settings and
  // the alpha option must not reach this run.
  gaussian.noiseModel = NoiseModel::Gaussian;
  gaussian.alphaChannel = false;
  gaussian.sensorNoise.clear();
  // The unit noise shrinks with the range: a range of 51 gives 255 / 51 = 5. The bound on the
  // range keeps this at 255 or less.
  const double sigma255 = 255.0 / range;
  DenoiseResult result;
  try {
    result = denoise(stabilised, sigma255, gaussian);
  } catch (const ArgumentError& error) {
    // The caller never gave this sigma, so an error about it is restated in terms of the sensor
    // pair; errors about other arguments pass through unchanged.
    if (error.argument() != "noiseSigma") throw;
    // A gain far below the image's values stretches the stabilised range
    // until the unit noise is too small for the stages.
    throwArgumentError("sensorNoise", std::string(sensor.sensorNoiseEstimated ? "the estimated" : "the given") +
                                          " pair leaves the stabilised image a noise of " + formatNumber(sigma255) +
                                          " on the 0-255 scale, too small for the stages (a gain far too small for "
                                          "the image's values, or an image without noise): " + error.what());
  }

  result.estimate = unstabilised(result.estimate, noise, offset, range, ceiling);
  if (!result.basicEstimate.empty()) result.basicEstimate = unstabilised(result.basicEstimate, noise, offset, range, ceiling);
  if (alpha) {
    const auto alphaValues = image.values.begin() + colourValues;
    // Alpha must come after unstabilised, which would otherwise work out a wrong plane size from
    // the longer vector.
    result.estimate.insert(result.estimate.end(), alphaValues, image.values.end());
    if (options.keepBasicEstimate) result.basicEstimate.insert(result.basicEstimate.end(), alphaValues, image.values.end());
  }
  result.shape = shape;
  result.noiseModel = NoiseModel::PoissonGaussian;
  result.sensorNoise = sensor.sensorNoise;
  result.sensorNoiseEstimated = sensor.sensorNoiseEstimated;
  result.sensorFitResidual = sensor.sensorFitResidual;
  result.stabilisedSigma255 = sigma255;
  return result;
}

}  // namespace quorvel

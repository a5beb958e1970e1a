#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "core/argument_error.h"
#include "denoise/denoise.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

namespace quorvel {

// The arrays a stage's parameters point into.
struct StageArrays {
  std::vector<float> forward;
  std::vector<float> inverse;
  std::vector<float> thresholdWeights;
  std::vector<double> window;
};

// Everything a Gaussian run of both stages decides before it sees a pixel:
// the settings fitted to the shape, the colour transform, the stages'
// parameters and arrays. The parameters point into the structure, so it
// stays where it was prepared.
struct DenoiseSetup {
  DenoiseResult result;  // shape, profile and settings as run
  double valueScale = 1.0;
  double stageSigma255 = 0.0;
  double ceiling = 1.0;
  bool colour = false;
  ColorTransform transform;
  std::vector<double> noiseScale;
  StageArrays thrStorage;
  StageArrays wienerStorage;
  ThrColorParameters thr;
  WienerColorParameters wiener;
  int thrRows = 0;
  int wienerRows = 0;

  DenoiseSetup() = default;
  DenoiseSetup(const DenoiseSetup&) = delete;
  DenoiseSetup& operator=(const DenoiseSetup&) = delete;
};

// What denoise() accepts as a sample: finite and within
// +-kLargestSampleMagnitude.
inline bool sampleAccepted(double v) { return std::isfinite(v) && std::fabs(v) <= kLargestSampleMagnitude; }
[[noreturn]] void throwBadSample(double value, std::size_t row, std::size_t col, std::size_t channel);

// The checks of sigma255 and of the options' names, as denoise() makes them
// before it looks at the image.
void checkGaussianArguments(double sigma255, const DenoiseOptions& options);

// Fills `setup` for an image of `shape` (colour channels only) whose values
// the stages see divided by valueScale (valueScaleOf).
void prepareDenoise(DenoiseSetup& setup, ImageShape shape, double sigma255, double valueScale,
                    const DenoiseOptions& options);

// Calls plan() (the stages' planners) and turns a noise level too small for
// a scaled image into an error naming sigma255.
template <typename Plan>
void planStages(const DenoiseSetup& setup, double sigma255, Plan&& plan);

// rgbToColorSpace of one pixel.
inline void colorSpaceOfPixel(const ColorTransform& t, double r, double g, double b, double* out) {
  for (int k = 0; k < 3; ++k) {
    const double y = t.forward[3 * k] * r + t.forward[3 * k + 1] * g + t.forward[3 * k + 2] * b;
    out[k] = (y - t.minimum[k]) / t.range[k];
  }
}

// colorSpaceToRgb of one pixel, clipped to [0, ceiling].
inline void rgbOfPixel(const ColorTransform& t, float c0, float c1, float c2, double ceiling, float* out) {
  const std::array<float, 3> channels{c0, c1, c2};
  std::array<double, 3> y;
  for (int k = 0; k < 3; ++k) y[k] = channels[k] * t.range[k] + t.minimum[k];
  for (int c = 0; c < 3; ++c) {
    const double x = t.inverse[3 * c] * y[0] + t.inverse[3 * c + 1] * y[1] + t.inverse[3 * c + 2] * y[2];
    out[c] = static_cast<float>(std::clamp(x, 0.0, ceiling));
  }
}

// A value of a channel that is not colour-transformed, clipped as denoise()
// clips it.
inline float clippedValue(float v, double ceiling) {
  return static_cast<float>(std::clamp(static_cast<double>(v), 0.0, ceiling));
}

// Back from the stages' scale.
inline float unscaledValue(float v, double valueScale) { return static_cast<float>(v * valueScale); }

[[noreturn]] void throwScaledNoiseError(const DenoiseSetup& setup, double sigma255, const std::exception& error);

template <typename Plan>
void planStages(const DenoiseSetup& setup, double sigma255, Plan&& plan) {
  try {
    plan();
  } catch (const ArgumentError& error) {
    if (error.argument() != "noiseSigma" || setup.valueScale == 1.0) throw;
    throwScaledNoiseError(setup, sigma255, error);
  }
}

}  // namespace quorvel

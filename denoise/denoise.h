#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/processing_variant.h"
#include "core/stage_plan.h"
#include "denoise/image_utils.h"
#include "denoise/variance_stabilisation.h"

namespace quorvel {

// Named parameter sets. Normal suits sigma255 up to kHighProfileSigma255 and
// High stronger noise; Auto takes the one that suits, falling back to Normal
// for images smaller than High's blocks. Fast follows sigma255 the same way
// and is about three times quicker, for 0.15-0.25 dB less.
enum class DenoiseProfile { Auto, Normal, High, Fast };

// Space the three channels of an RGB image are filtered in. Opponent and
// YCbCr (BT.601) put luminance in channel 0, which drives the matching; Rgb
// filters the channels as they are, matching on red.
enum class ColorSpace { Opponent, YCbCr, Rgb };

// Noise the image carries: white Gaussian of one sigma, or Poisson-Gaussian
// sensor noise (variance gain * y + readSigma^2), filtered through a
// variance-stabilising transform.
enum class NoiseModel { Gaussian, PoissonGaussian };

// 2-D block transform of the first stage.
enum class ThrBlockTransform { BiorTwoLevel, BiorThreeLevel, Dct };

inline constexpr double kHighProfileSigma255 = 40.0;

// Kaiser windows of larger beta have corner entries too small for the
// stages' single-precision weights (about 1e-35 for 8x8 blocks).
inline constexpr double kLargestKaiserBeta = 40.0;

// Names as the command line spells them; parse errors list the allowed names.
DenoiseProfile parseProfile(std::string_view name);
ColorSpace parseColorSpace(std::string_view name);
NoiseModel parseNoiseModel(std::string_view name);
std::string_view profileName(DenoiseProfile profile);
std::string_view colorSpaceName(ColorSpace space);
std::string_view noiseModelName(NoiseModel model);

// Scan and matching parameters of one stage; thresholds on the 0-255 scale.
struct StageTuning {
  int blockSize = 8;
  int refStep = 3;
  int maxGroupSize = 16;
  int searchHalfWidth = 19;  // reduced to the image's block rows when larger
  int predictiveHalfWidth = 0;
  int fullSearchPeriod = 1;
  double matchThreshold255 = 2500.0;  // tau: mean squared block distance on the 0-255 scale
  double kaiserBeta = 2.0;
};

struct ProfileSettings {
  StageTuning thr;
  StageTuning wiener;
  double hardThresholdFactor = 2.7;
  int wideStepCount = 8;
  ThrBlockTransform thrTransform = ThrBlockTransform::BiorTwoLevel;
};

// The named profile denoise runs for `profile` on an image of this shape:
// Auto is Normal up to kHighProfileSigma255 and High above, except for images
// smaller than the high profile's blocks, which get Normal.
DenoiseProfile resolveProfile(DenoiseProfile profile, double sigma255, ImageShape shape);

// The settings of a named profile; Auto resolves on sigma255 as denoise does
// for an image large enough for the high profile's blocks.
ProfileSettings profileSettings(DenoiseProfile profile, double sigma255);

struct DenoiseOptions {
  DenoiseProfile profile = DenoiseProfile::Auto;
  ColorSpace colorSpace = ColorSpace::Opponent;
  bool firstStageOnly = false;
  bool keepBasicEstimate = false;
  // Replaces the profile's settings (benchmarks, tuning).
  std::optional<ProfileSettings> settings;
  // Called after every block row of each stage that runs, with the rows done
  // so far and the rows of all those stages together.
  ProgressReport progress;
  // Threads of each stage: 1 the calling thread alone, 0 every core (at
  // most one per block row and kMaxStageThreads). The result is the same
  // bit for bit for every count.
  int threads = 1;
  // A 2- or 4-channel image's last channel is alpha: grayscale or RGB plus
  // alpha, the alpha handed back as it is (in single precision). Other
  // channel counts are unaffected.
  bool alphaChannel = false;
  // PoissonGaussian: sensorNoise holds one pair for every channel, one per
  // channel (alpha excluded), or none to estimate them from the image. Gain
  // and readSigma are on the 0-255 scale of one unit of the values (a peak
  // of P photons at value 1 has gain 255 / P), or in the values' own units
  // when sensorNoiseInImageUnits.
  NoiseModel noiseModel = NoiseModel::Gaussian;
  std::vector<SensorNoise> sensorNoise;
  bool sensorNoiseInImageUnits = false;
};

struct DenoiseResult {
  ImageShape shape;
  // The final estimate, or the basic one when only the first stage ran; in
  // the input's channels and clipped to [0, 1], or only below 0 for an
  // image above [0, 1] (valueScaleOf).
  std::vector<float> estimate;
  // The first stage's estimate mapped back the same way, when asked for.
  std::vector<float> basicEstimate;
  // The named profile that ran (Auto resolved); empty for caller settings.
  std::optional<DenoiseProfile> profile;
  ProfileSettings settings;  // as run, search widths fitted to the image
  ProcessingVariant thrVariant = ProcessingVariant::HaarGeneric;
  std::optional<ProcessingVariant> wienerVariant;
  double thrSeconds = 0.0;
  double wienerSeconds = 0.0;
  // PoissonGaussian: the pair of each channel as run (given or estimated, in
  // the units of the options), the fit's residual per channel when
  // estimated, and the noise level the stages saw (0-255 scale).
  NoiseModel noiseModel = NoiseModel::Gaussian;
  std::vector<SensorNoise> sensorNoise;
  bool sensorNoiseEstimated = false;
  std::vector<double> sensorFitResidual;
  double stabilisedSigma255 = 0.0;
};

// Denoises an M x N x K image with values about [0, 1] (noisy values outside
// are fine) and Gaussian noise of standard deviation sigma255 on the 0-255
// scale of one unit of the values, whatever the image's bit depth. Images
// above [0, 1] keep their range (valueScaleOf; profiles are chosen on the
// noise the stages see). K = 3 is RGB and is filtered in options.colorSpace;
// other K are filtered channel by channel as given, unless
// options.alphaChannel. Values must be finite and within
// +-kLargestSampleMagnitude, kaiserBeta within [0, kLargestKaiserBeta].
// Throws ArgumentError for bad arguments, before any stage runs.
DenoiseResult denoise(const PlanarImage& image, double sigma255, const DenoiseOptions& options = {});

// Denoises an image with Poisson-Gaussian noise (options.noiseModel must be
// PoissonGaussian): each channel is stabilised (stabilise), all channels
// are mapped into [0, 1] by one offset and scale (the lowest and highest
// stabilised value, the scale at least 1), denoised as above with the unit
// noise so scaled, and mapped back by the unbiased inverse (unstabilise),
// clipped to [0, 1] unless the image lies above [0, 1] plus its noise.
DenoiseResult denoise(const PlanarImage& image, const DenoiseOptions& options);

// Linear map of RGB to a luminance-chrominance space, each output channel
// shifted and scaled so that the RGB cube maps onto [0, 1].
struct ColorTransform {
  std::array<double, 9> forward{};   // row-major 3x3
  std::array<double, 9> inverse{};   // row-major 3x3, inverse of forward
  std::array<double, 3> minimum{};   // lowest value of each row over the cube
  std::array<double, 3> range{};     // highest minus lowest
  // Noise of standard deviation s in each RGB channel becomes noise of
  // s * channelNoiseScale[k] in channel k.
  std::array<double, 3> channelNoiseScale{};
};

ColorTransform colorTransform(ColorSpace space);

// Both take three column-major planes of `rgb.size() / 3` pixels.
std::vector<double> rgbToColorSpace(const ColorTransform& transform, std::span<const double> rgb);
// The inverse, clipped to [0, ceiling].
std::vector<float> colorSpaceToRgb(const ColorTransform& transform, std::span<const float> channels,
                                   double ceiling = 1.0);

}  // namespace quorvel

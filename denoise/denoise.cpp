/*
 * Denoises a planar, column-major image in two stages, the first one's estimate serving as pilot
 * for the Wiener stage. The main denoise checks its arguments, divides out a value scale where
 * needed, has prepareDenoise turn a profile or the caller's settings into stage parameters, lays
 * the planes out for the stages, plans both, runs them in order and maps the estimate back. One
 * DenoiseSetup carries parameters, arrays and result through these steps. An alpha channel is
 * split off before this path and put back after it, while the Poisson-Gaussian model goes to
 * denoiseStabilised.
 */
#include "denoise/denoise.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "core/argument_error.h"
#include "core/bior8.h"
#include "core/huge_pages.h"
#include "core/stage_limits.h"
#include "denoise/denoise_setup.h"
#include "denoise/parallel_for.h"
#include "denoise/stabilised_denoise.h"
#include "denoise/transform_matrices.h"
#include "denoise/value_scale.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

namespace quorvel {
namespace {

// These lists drive the parse functions, the "allowed" part of error messages and the check of
// enum values in checkGaussianArguments. A new enumerator must be added here as well as to its
// name function, or it is refused as unknown.
constexpr std::array<DenoiseProfile, 4> kProfiles = {DenoiseProfile::Auto, DenoiseProfile::Normal,
                                                     DenoiseProfile::High, DenoiseProfile::Fast};
constexpr std::array<ColorSpace, 3> kColorSpaces = {ColorSpace::Opponent, ColorSpace::YCbCr, ColorSpace::Rgb};
constexpr std::array<NoiseModel, 2> kNoiseModels = {NoiseModel::Gaussian, NoiseModel::PoissonGaussian};

// Takes the name function as a pointer, so a message lists exactly the strings the matching parse
// function compares with.
template <typename Enum, std::size_t Count>
std::string allowedNames(const std::array<Enum, Count>& values, std::string_view (*name)(Enum)) {
  std::string list;
  for (Enum value : values) {
    if (!list.empty()) list += ", ";
    list += name(value);
  }
  return list;
}

// Transpose of the inverse of a column-major n x n matrix, by Gauss-Jordan
// elimination with partial pivoting in double, rounded once to single.
std::vector<float> transposedInverse(const float* matrix, int n) {
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  std::vector<double> inverse(a.size(), 0.0);
  auto at = [n](std::vector<double>& m, int row, int col) -> double& { return m[row + static_cast<std::size_t>(n) * col]; };
  for (std::size_t t = 0; t < a.size(); ++t) a[t] = matrix[t];
  for (int k = 0; k < n; ++k) at(inverse, k, k) = 1.0;
  for (int col = 0; col < n; ++col) {
    // The largest remaining entry of the column becomes the pivot, which keeps the factors below
    // at most 1 in size and limits rounding error. The matrix must be invertible, since the pivot
    // is divided by without a test.
    int pivot = col;
    for (int row = col + 1; row < n; ++row) {
      if (std::fabs(at(a, row, col)) > std::fabs(at(a, pivot, col))) pivot = row;
    }
    for (int c = 0; c < n; ++c) {
      std::swap(at(a, col, c), at(a, pivot, c));
      std::swap(at(inverse, col, c), at(inverse, pivot, c));
    }
    const double scale = 1.0 / at(a, col, col);
    for (int c = 0; c < n; ++c) {
      at(a, col, c) *= scale;
      at(inverse, col, c) *= scale;
    }
    // Rows above the pivot are cleared as well as those below, so after the last column `a` is the
    // identity and `inverse` is complete without back substitution. Every row operation has to be
    // applied to both matrices alike.
    for (int row = 0; row < n; ++row) {
      if (row == col) continue;
      const double factor = at(a, row, col);
      if (factor == 0.0) continue;
      for (int c = 0; c < n; ++c) {
        at(a, row, c) -= factor * at(a, col, c);
        at(inverse, row, c) -= factor * at(inverse, col, c);
      }
    }
  }
  std::vector<float> result(a.size());
  for (int row = 0; row < n; ++row) {
    // Row and column are swapped on reading, which makes the result the transpose: entry (0, 1) of
    // the result is entry (1, 0) of the inverse.
    for (int col = 0; col < n; ++col) result[row + static_cast<std::size_t>(n) * col] = static_cast<float>(at(inverse, col, row));
  }
  return result;
}

// Builds the first stage's matrices and window from its settings. The inverse is held in
// transposed form, as transposedInverse returns it, so both branches must keep to that convention.
StageArrays thrArrays(const ProfileSettings& settings) {
  const int n1 = settings.thr.blockSize;
  StageArrays arrays;
  if (settings.thrTransform == ThrBlockTransform::Dct) {
    arrays.forward = dctMatrix(n1);
    // The transposed inverse of an orthonormal matrix is the matrix itself, so the DCT serves in
    // both directions. A transform without that property needs transposedInverse, as in the other
    // branch.
    arrays.inverse = arrays.forward;
  } else {
    if (n1 != 8) {
      throwArgumentError("thrTransform", "the biorthogonal block transforms need blockSize 8, got blockSize " +
                                             std::to_string(n1));
    }
    const std::array<float, 64> w = settings.thrTransform == ThrBlockTransform::BiorTwoLevel ? biorTwoLevelMatrix()
                                                                                             : biorThreeLevelMatrix();
    arrays.forward.assign(w.begin(), w.end());
    arrays.inverse = transposedInverse(w.data(), 8);
  }
  // One weight per block coefficient, 64 for 8x8 blocks, all equal, so no coefficient gets a
  // threshold of its own.
  arrays.thresholdWeights.assign(static_cast<std::size_t>(n1) * n1, 1.0f);
  arrays.window = kaiserWindow(n1, settings.thr.kaiserBeta);
  return arrays;
}

StageArrays wienerArrays(const ProfileSettings& settings) {
  StageArrays arrays;
  arrays.forward = dctMatrix(settings.wiener.blockSize);
  arrays.inverse = arrays.forward;
  arrays.window = kaiserWindow(settings.wiener.blockSize, settings.wiener.kaiserBeta);
  return arrays;
}

// Converts settings on the 0-255 scale to the stages' [0, 1] scale and fills what both stages have
// in common; prepareDenoise adds the first stage's own parameters afterwards. Squared distances
// shrink by 255 squared, sigma by 255: a match threshold of 2500 with 8x8 blocks becomes 2500 * 64
// / 65025, about 2.46, and a sigma of 25 about 0.098.
void fillStageParameters(StageParameters& p, const StageTuning& tuning, const StageArrays& arrays, double sigma255,
                         std::span<const double> channelNoiseScale) {
  p.refStep = tuning.refStep;
  p.blockSize = tuning.blockSize;
  p.maxGroupSize = tuning.maxGroupSize;
  // The stages sum squared differences over the N1^2 pixels of [0, 1] images.
  p.matchThreshold =
      static_cast<float>(tuning.matchThreshold255 * tuning.blockSize * tuning.blockSize / (255.0 * 255.0));
  p.searchHalfWidth = tuning.searchHalfWidth;
  p.noiseSigma = static_cast<float>(sigma255 / 255.0);
  p.forwardMatrix = arrays.forward;
  p.inverseMatrix = arrays.inverse;
  p.channelNoiseScale = channelNoiseScale;
  p.aggregationWindow = arrays.window;
  p.predictiveHalfWidth = tuning.predictiveHalfWidth;
  p.fullSearchPeriod = tuning.fullSearchPeriod;
}

// Block larger than the image: an error naming the profile's block size.
// Search half-widths larger than the image's block rows shrink to fit.
void fitToImage(StageTuning& tuning, ImageShape shape, std::string_view stage, std::string_view profile) {
  const int smaller = std::min(shape.rows, shape.cols);
  // Tested before the comparison with the image, which a block size of 0 or less would pass.
  if (tuning.blockSize < 1) {
    throwArgumentError("blockSize", "of the " + std::string(stage) + " stage with the " + std::string(profile) +
                                        " must be at least 1, got " + std::to_string(tuning.blockSize));
  }
  if (tuning.blockSize > smaller) {
    throwArgumentError("image", std::to_string(shape.rows) + "x" + std::to_string(shape.cols) +
                                    " is smaller than the " + std::to_string(tuning.blockSize) + "x" +
                                    std::to_string(tuning.blockSize) + " blocks of the " + std::string(stage) +
                                    " stage with the " + std::string(profile) +
                                    "; rows and columns must be at least " +
                                    std::to_string(tuning.blockSize));
  }
  // rows - blockSize + 1 is the number of vertical block positions: with 20 rows and 8x8 blocks
  // that is 13, so a half-width of 19 becomes 13. The change goes into the settings returned with
  // the result.
  tuning.searchHalfWidth = std::min(tuning.searchHalfWidth, shape.rows - tuning.blockSize + 1);
}

// Tests dimensions first, then the value count, then each value, because each step relies on the
// one before: the count is not computed until the product is known to fit, and the values are not
// indexed by plane until the count agrees.
void checkImage(const PlanarImage& image, int threads = 1) {
  const ImageShape s = image.shape;
  if (s.rows < 1 || s.cols < 1 || s.channels < 1) {
    throwArgumentError("image", "is empty: dimensions " + std::to_string(s.rows) + "x" + std::to_string(s.cols) +
                                    "x" + std::to_string(s.channels) + ", each must be at least 1");
  }
  const std::int64_t plane = static_cast<std::int64_t>(s.rows) * s.cols;  // below 2^62
  // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing;
  // channels is at least 1 here.
  if (plane > std::numeric_limits<std::int64_t>::max() / s.channels) {
    throwArgumentError("image", "dimensions " + std::to_string(s.rows) + "x" + std::to_string(s.cols) + "x" +
                                    std::to_string(s.channels) + " are too large");
  }
  const std::int64_t expected = plane * s.channels;
  if (static_cast<std::int64_t>(image.values.size()) != expected) {
    throwArgumentError("image", "must hold rows*cols*channels = " + std::to_string(expected) + " values for " +
                                    std::to_string(s.rows) + "x" + std::to_string(s.cols) + "x" +
                                    std::to_string(s.channels) + ", got " + std::to_string(image.values.size()));
  }
  // The first refused value of each range; the first of all is reported.
  const std::size_t count = image.values.size();
  // One slot per range, rounded up so a short last range has its own, and `count` meaning nothing
  // refused. Each range writes just its own slot, so the threads need no lock, and the minimum
  // names the same value however the ranges were scheduled. This needs every range to start at a
  // multiple of kRangeLength.
  std::vector<std::size_t> refused((count + kRangeLength - 1) / kRangeLength, count);
  parallelForRanges(count, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t t = first; t < end; ++t) {
      if (!sampleAccepted(image.values[t])) {
        refused[first / kRangeLength] = t;
        return;
      }
    }
  });
  const std::size_t t = refused.empty() ? count : *std::min_element(refused.begin(), refused.end());
  if (t < count) {
    const std::size_t plane = static_cast<std::size_t>(s.rows) * s.cols;
    // Turns the flat index into row, column and channel of a column-major plane: in a 4x3 image
    // index 17 leaves 5 after one plane of 12, which is row 1, column 1 of channel 1, all counted
    // from 0.
    throwBadSample(image.values[t], (t % plane) % s.rows, (t % plane) / s.rows, t / plane);
  }
}

// Larger betas make the window's corner entries too small for the stages'
// single-precision weights (the stages check the window itself too).
void checkKaiserBeta(const StageTuning& tuning, std::string_view stage) {
  // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
  if (!(tuning.kaiserBeta >= 0.0 && tuning.kaiserBeta <= kLargestKaiserBeta)) {
    throwArgumentError("kaiserBeta", "of the " + std::string(stage) + " stage must be between 0 and " +
                                         formatNumber(kLargestKaiserBeta) + ", got " +
                                         formatNumber(tuning.kaiserBeta));
  }
}

// The last channel of a 2- or 4-channel image as alpha: the others are
// denoised, alpha is handed back as it is.
DenoiseResult denoiseWithAlpha(const PlanarImage& image, double sigma255, const DenoiseOptions& options) {
  const std::size_t plane = static_cast<std::size_t>(image.shape.rows) * image.shape.cols;
  const std::size_t colourValues = plane * static_cast<std::size_t>(image.shape.channels - 1);
  PlanarImage colour{{image.shape.rows, image.shape.cols, image.shape.channels - 1},
                     std::vector<double>(image.values.begin(), image.values.begin() + colourValues)};
  DenoiseOptions colourOptions = options;
  colourOptions.alphaChannel = false;
  DenoiseResult result = denoise(colour, sigma255, colourOptions);
  result.shape = image.shape;
  const auto alpha = image.values.begin() + colourValues;
  result.estimate.insert(result.estimate.end(), alpha, image.values.end());
  if (options.keepBasicEstimate) result.basicEstimate.insert(result.basicEstimate.end(), alpha, image.values.end());
  return result;
}

// Forwards a stage's row reports as progress over all stages that run.
struct ProgressRelay {
  ProgressReport report;
  int rowsBefore = 0;
  int rowsInAll = 0;
};

void relayProgress(void* context, int rowsDone, int /*rowCount*/) {
  const ProgressRelay* relay = static_cast<const ProgressRelay*>(context);
  // With 512 rows and 8x8 blocks in both stages each has 505 rows, so row 100 of the Wiener stage
  // is reported as 605 of 1010.
  relay->report.callback(relay->report.context, relay->rowsBefore + rowsDone, relay->rowsInAll);
}

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The input holds three planes of equal length, and `out` needs room for as many values. Pixels
// are independent of each other, so the ranges can run in any order.
void rgbToColorSpaceInto(const ColorTransform& t, std::span<const double> rgb, double* out, int threads) {
  const std::size_t plane = rgb.size() / 3;
  parallelForRanges(plane, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      double y[3];
      colorSpaceOfPixel(t, rgb[i], rgb[i + plane], rgb[i + 2 * plane], y);
      for (int k = 0; k < 3; ++k) out[i + k * plane] = y[k];
    }
  });
}

// Planes as the stages get them in memory: M rows per column, columns
// `stride` values apart (stride >= M; the values past row M are 0).
struct StagePlanes {
  ImageShape shape;
  std::size_t stride = 0;

  std::size_t plane() const { return stride * static_cast<std::size_t>(shape.cols); }
  std::size_t length() const { return plane() * static_cast<std::size_t>(shape.channels); }
  bool padded() const { return stride != static_cast<std::size_t>(shape.rows); }
};

// Columns of a multiple of 1024 values (4 KiB, one way of the first-level
// cache) would put a block's columns on the same cache sets, and the
// aggregation, which adds each block column by column, would miss on every
// one (a 2048-row image ran 10 % slower per pixel); one cache line more per
// column keeps them apart.
StagePlanes stagePlanesOf(ImageShape shape) {
  const std::size_t rows = static_cast<std::size_t>(shape.rows);
  // A 1024-row image gets columns 1040 values apart. Other row counts keep the image's own layout,
  // which lets denoise skip the copy when there is no colour to convert.
  return StagePlanes{shape, rows % 1024 == 0 ? rows + 16 : rows};
}

// The image's planes (colour converted when `t` is given) laid out as `to`.
void toStagePlanes(const ColorTransform* t, std::span<const double> values, const StagePlanes& to, double* out,
                   int threads) {
  const std::size_t rows = static_cast<std::size_t>(to.shape.rows);
  const std::size_t cols = static_cast<std::size_t>(to.shape.cols);
  const std::size_t plane = rows * cols;
  const int channels = to.shape.channels;
  // Split by columns, so each thread fills whole columns, padding included, in each channel. With
  // 1024 rows and a stride of 1040, row 5 of column 2 is read at 2053 and written at 2085.
  parallelForColumnRanges(cols, rows, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end; ++c) {
      for (int k = 0; k < channels; ++k) {
        double* column = out + to.plane() * static_cast<std::size_t>(k) + to.stride * c;
        // The padding has to be written here because the target array arrives uninitialised, and
        // denoise later checks its samples as part of the stored planes.
        std::fill(column + rows, column + to.stride, 0.0);
      }
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t i = r + rows * c;
        const std::size_t o = r + to.stride * c;
        // With a transform the image must have three channels, which denoise ensures by passing
        // one for 3-channel images alone. Without it any channel count is copied plane by plane.
        if (t != nullptr) {
          double y[3];
          colorSpaceOfPixel(*t, values[i], values[i + plane], values[i + 2 * plane], y);
          for (int k = 0; k < 3; ++k) out[o + to.plane() * static_cast<std::size_t>(k)] = y[k];
        } else {
          for (int k = 0; k < channels; ++k) out[o + to.plane() * static_cast<std::size_t>(k)] = values[i + plane * k];
        }
      }
    }
  });
}

// A stage estimate laid out as `from`, in the image's own layout.
std::vector<float> fromStagePlanes(std::span<const float> estimate, const StagePlanes& from, int threads) {
  const std::size_t rows = static_cast<std::size_t>(from.shape.rows);
  const std::size_t cols = static_cast<std::size_t>(from.shape.cols);
  const std::size_t channels = static_cast<std::size_t>(from.shape.channels);
  std::vector<float> out(rows * cols * channels);
  parallelForColumnRanges(cols, rows, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t k = 0; k < channels; ++k) {
      for (std::size_t c = first; c < end; ++c) {
        const float* column = estimate.data() + from.plane() * k + from.stride * c;
        std::copy(column, column + rows, out.data() + rows * cols * k + rows * c);
      }
    }
  });
  return out;
}

void colorSpaceToRgbInto(const ColorTransform& t, std::span<const float> channels, double ceiling, float* out,
                         int threads) {
  const std::size_t plane = channels.size() / 3;
  parallelForRanges(plane, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      // All three results are held here before any is written, so `out` may be the same memory as
      // `channels`; mappedBack relies on that for padded planes.
      float x[3];
      rgbOfPixel(t, channels[i], channels[i + plane], channels[i + 2 * plane], ceiling, x);
      for (int c = 0; c < 3; ++c) out[i + c * plane] = x[c];
    }
  });
}

// A stage estimate (laid out as `planes`) back in the image's layout and
// space: RGB (or clipped), and the image's value scale.
std::vector<float> mappedBack(const DenoiseSetup& setup, std::span<const float> estimate, const StagePlanes& planes,
                              int threads) {
  std::vector<float> out;
  std::span<const float> values = estimate;
  if (planes.padded()) {
    out = fromStagePlanes(estimate, planes, threads);
    // From here `values` and `out` share memory. That holds only while `out` is not resized and
    // each pass reads a pixel fully before writing it.
    values = out;  // converted in place, pixel by pixel
  } else {
    out.resize(estimate.size());
  }
  if (setup.colour) {
    colorSpaceToRgbInto(setup.transform, values, setup.ceiling, out.data(), threads);
  } else {
    parallelForRanges(out.size(), threads, [&](std::size_t first, std::size_t end) {
      for (std::size_t t = first; t < end; ++t) out[t] = clippedValue(values[t], setup.ceiling);
    });
  }
  if (setup.valueScale != 1.0) {
    parallelForRanges(out.size(), threads, [&](std::size_t first, std::size_t end) {
      for (std::size_t t = first; t < end; ++t) out[t] = unscaledValue(out[t], setup.valueScale);
    });
  }
  return out;
}

}  // namespace

// These strings are also the input parseProfile accepts, compared exactly and with case, so
// changing one changes what callers may pass. The final return serves values cast from outside the
// enumeration.
std::string_view profileName(DenoiseProfile profile) {
  switch (profile) {
    case DenoiseProfile::Auto: return "auto";
    case DenoiseProfile::Normal: return "normal";
    case DenoiseProfile::High: return "high";
    case DenoiseProfile::Fast: return "fast";
  }
  return "unknown";
}

std::string_view colorSpaceName(ColorSpace space) {
  switch (space) {
    case ColorSpace::Opponent: return "opponent";
    case ColorSpace::YCbCr: return "ycbcr";
    case ColorSpace::Rgb: return "rgb";
  }
  return "unknown";
}

std::string_view noiseModelName(NoiseModel model) {
  switch (model) {
    case NoiseModel::Gaussian: return "gaussian";
    case NoiseModel::PoissonGaussian: return "poisson-gaussian";
  }
  return "unknown";
}

NoiseModel parseNoiseModel(std::string_view name) {
  for (NoiseModel model : kNoiseModels) {
    if (name == noiseModelName(model)) return model;
  }
  throwArgumentError("noiseModel", "unknown noise model '" + std::string(name) + "'; allowed: " +
                                       allowedNames(kNoiseModels, noiseModelName));
}

DenoiseProfile parseProfile(std::string_view name) {
  for (DenoiseProfile profile : kProfiles) {
    if (name == profileName(profile)) return profile;
  }
  throwArgumentError("profile", "unknown profile '" + std::string(name) + "'; allowed: " +
                                    allowedNames(kProfiles, profileName));
}

ColorSpace parseColorSpace(std::string_view name) {
  for (ColorSpace space : kColorSpaces) {
    if (name == colorSpaceName(space)) return space;
  }
  throwArgumentError("colorSpace", "unknown colour space '" + std::string(name) + "'; allowed: " +
                                       allowedNames(kColorSpaces, colorSpaceName));
}

// Auto becomes Normal or High; Fast has to be asked for. A profile named by the caller is returned
// as it is, so High on an image smaller than its blocks ends in the error of fitToImage instead of
// a quiet change.
DenoiseProfile resolveProfile(DenoiseProfile profile, double sigma255, ImageShape shape) {
  if (profile != DenoiseProfile::Auto) return profile;
  if (!(sigma255 > kHighProfileSigma255)) return DenoiseProfile::Normal;
  // An image too small for the high profile's blocks still gets denoised.
  const ProfileSettings high = profileSettings(DenoiseProfile::High, sigma255);
  // Both stages' blocks must fit. The high profile uses 8x8 blocks in the first stage and 11x11 in
  // the Wiener stage, so an image with 10 rows gets the normal profile however strong the noise.
  return std::min(shape.rows, shape.cols) < std::max(high.thr.blockSize, high.wiener.blockSize)
             ? DenoiseProfile::Normal
             : DenoiseProfile::High;
}

// Starts from the normal values and lets the high and then the fast profile override some, so the
// order of the two blocks matters.
ProfileSettings profileSettings(DenoiseProfile profile, double sigma255) {
  const bool strongNoise = sigma255 > kHighProfileSigma255;
  ProfileSettings s;
  s.thr = {.blockSize = 8, .refStep = 3, .maxGroupSize = 16, .searchHalfWidth = 19, .predictiveHalfWidth = 0,
           .fullSearchPeriod = 1, .matchThreshold255 = 2500.0, .kaiserBeta = 2.0};
  s.wiener = {.blockSize = 8, .refStep = 3, .maxGroupSize = 32, .searchHalfWidth = 19, .predictiveHalfWidth = 0,
              .fullSearchPeriod = 1, .matchThreshold255 = 400.0, .kaiserBeta = 2.0};
  s.hardThresholdFactor = 2.7;
  s.wideStepCount = 8;
  s.thrTransform = ThrBlockTransform::BiorTwoLevel;
  // Normal keeps its values at any noise level, while Fast takes the high ones under strong noise.
  // It then replaces steps, block size and search width but keeps the match thresholds of 5000 and
  // 3500 and the factor of 2.8.
  const bool high = profile == DenoiseProfile::High || (profile != DenoiseProfile::Normal && strongNoise);
  if (high) {
    // 8x8 biorthogonal blocks in the first stage: as pilot for the Wiener
    // stage they beat 12x12 DCT blocks by 0.25 dB at sigma 50, and run faster.
    s.thr.refStep = 4;
    s.thr.matchThreshold255 = 5000.0;
    s.hardThresholdFactor = 2.8;
    s.wiener.blockSize = 11;
    s.wiener.refStep = 6;
    s.wiener.matchThreshold255 = 3500.0;
  }
  if (profile == DenoiseProfile::Fast) {
    // Sparser references and a smaller full search. A predictive search gave
    // no time back here: its windows around 16 matches cover about as many
    // candidates as a 21x21 full window, and it lost more quality.
    s.thr.refStep = 5;
    s.thr.searchHalfWidth = 10;
    s.wiener.blockSize = 8;  // the fast DCT path; 11x11 blocks cost 3x the time
    s.wiener.refStep = strongNoise ? 5 : 4;
    s.wiener.maxGroupSize = 16;
    s.wiener.searchHalfWidth = 10;
  }
  return s;
}

// Derives everything from the forward matrix, whose rows are the output channels: the least value
// and the range each channel reaches for RGB in [0, 1], its noise scale and the inverse matrix.
ColorTransform colorTransform(ColorSpace space) {
  ColorTransform t;
  switch (space) {
    case ColorSpace::Opponent:
      t.forward = {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0, 0.5, 0.0, -0.5, 0.25, -0.5, 0.25};
      break;
    case ColorSpace::YCbCr: {
      const double kr = 0.299;
      const double kb = 0.114;
      const double kg = 1.0 - kr - kb;
      t.forward = {kr, kg, kb,
                   -0.5 * kr / (1.0 - kb), -0.5 * kg / (1.0 - kb), 0.5,
                   0.5, -0.5 * kg / (1.0 - kr), -0.5 * kb / (1.0 - kr)};
      break;
    }
    case ColorSpace::Rgb:
      t.forward = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
      break;
  }
  const std::array<double, 9>& a = t.forward;
  for (int k = 0; k < 3; ++k) {
    double low = 0.0;
    double high = 0.0;
    double squares = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double v = a[3 * k + c];
      (v < 0.0 ? low : high) += v;
      squares += v * v;
    }
    t.minimum[k] = low;
    t.range[k] = high - low;
    // Independent noise of equal strength adds up in squares, and stretching the channel to unit
    // range divides it by the range. For the opponent row of three thirds this gives sqrt(1/3),
    // about 0.577, so that channel is less noisy than the RGB input.
    t.channelNoiseScale[k] = std::sqrt(squares) / t.range[k];
  }
  // Inverse by the adjugate.
  const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                     a[2] * (a[3] * a[7] - a[4] * a[6]);
  t.inverse = {(a[4] * a[8] - a[5] * a[7]) / det, (a[2] * a[7] - a[1] * a[8]) / det, (a[1] * a[5] - a[2] * a[4]) / det,
               (a[5] * a[6] - a[3] * a[8]) / det, (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
               (a[3] * a[7] - a[4] * a[6]) / det, (a[1] * a[6] - a[0] * a[7]) / det, (a[0] * a[4] - a[1] * a[3]) / det};
  return t;
}

// Single-threaded form that returns its own array; denoise converts through toStagePlanes instead,
// which also handles padding.
std::vector<double> rgbToColorSpace(const ColorTransform& t, std::span<const double> rgb) {
  std::vector<double> out(rgb.size());
  rgbToColorSpaceInto(t, rgb, out.data(), 1);
  return out;
}

std::vector<float> colorSpaceToRgb(const ColorTransform& t, std::span<const float> channels, double ceiling) {
  std::vector<float> out(channels.size());
  colorSpaceToRgbInto(t, channels, ceiling, out.data(), 1);
  return out;
}

void throwBadSample(double value, std::size_t row, std::size_t col, std::size_t channel) {
  throwArgumentError("image", "values must be finite and within +-" + formatNumber(kLargestSampleMagnitude) +
                                  ", got " + formatNumber(value) + " at row " + std::to_string(row) + ", column " +
                                  std::to_string(col) + ", channel " + std::to_string(channel));
}

// Enum values are compared with the lists because a cast integer could hold anything, and the
// message then prints the number since it has no name. The sigma test refuses zero, negatives,
// infinities and NaN.
void checkGaussianArguments(double sigma255, const DenoiseOptions& options) {
  if (!std::isfinite(sigma255) || !(sigma255 > 0.0)) {
    throwArgumentError("sigma255", "must be a positive finite noise level on the 0-255 scale, got " +
                                       formatNumber(sigma255));
  }
  if (options.noiseModel != NoiseModel::Gaussian) {
    throwArgumentError("noiseModel", "the " + std::string(noiseModelName(options.noiseModel)) +
                                         " model takes no sigma255; call denoise(image, options)");
  }
  if (std::find(kProfiles.begin(), kProfiles.end(), options.profile) == kProfiles.end()) {
    throwArgumentError("profile", "unknown profile value " + std::to_string(static_cast<int>(options.profile)) +
                                      "; allowed: " + allowedNames(kProfiles, profileName));
  }
  if (std::find(kColorSpaces.begin(), kColorSpaces.end(), options.colorSpace) == kColorSpaces.end()) {
    throwArgumentError("colorSpace", "unknown colour space value " +
                                         std::to_string(static_cast<int>(options.colorSpace)) +
                                         "; allowed: " + allowedNames(kColorSpaces, colorSpaceName));
  }
}

// Fills the setup in an order later steps depend on: the scaled sigma decides the profile, the
// profile gives the settings, fitting them to the image settles block sizes and search widths, and
// the arrays, parameters and row counts are built from the fitted values.
void prepareDenoise(DenoiseSetup& setup, ImageShape shape, double sigma255, double valueScale,
                    const DenoiseOptions& options) {
  // Above [0, 1] plus noise the stages see the image and sigma divided by a
  // power of two, and the estimate is clipped only below 0.
  setup.valueScale = valueScale;
  // Noise shrinks with the values: sigma 40 at a value scale of 4 reaches the stages as 10, and an
  // automatic profile is chosen for 10, not 40.
  setup.stageSigma255 = sigma255 / valueScale;
  setup.ceiling = valueScale == 1.0 ? 1.0 : std::numeric_limits<double>::infinity();

  DenoiseResult& result = setup.result;
  result.shape = shape;
  std::string settingsName = "caller's settings";
  if (options.settings) {
    result.settings = *options.settings;
  } else {
    const DenoiseProfile profile = resolveProfile(options.profile, setup.stageSigma255, shape);
    result.profile = profile;
    result.settings = profileSettings(profile, setup.stageSigma255);
    settingsName = std::string(profileName(profile)) + " profile";
  }
  ProfileSettings& settings = result.settings;
  fitToImage(settings.thr, shape, "first", settingsName);
  checkKaiserBeta(settings.thr, "first");
  // With the first stage alone, the Wiener settings are neither checked nor fitted, so a Wiener
  // block larger than the image is no error then.
  if (!options.firstStageOnly) {
    fitToImage(settings.wiener, shape, "Wiener", settingsName);
    checkKaiserBeta(settings.wiener, "Wiener");
  }

  // Exactly three channels count as colour. Any other count is filtered without conversion and
  // with a noise scale of 1 per channel, whatever colour space the options name.
  setup.colour = shape.channels == 3;
  setup.transform = colorTransform(setup.colour ? options.colorSpace : ColorSpace::Rgb);
  setup.noiseScale.assign(shape.channels, 1.0);
  if (setup.colour) setup.noiseScale.assign(setup.transform.channelNoiseScale.begin(), setup.transform.channelNoiseScale.end());

  setup.thrStorage = thrArrays(settings);
  fillStageParameters(setup.thr, settings.thr, setup.thrStorage, setup.stageSigma255, setup.noiseScale);
  setup.thr.hardThresholdFactor = static_cast<float>(settings.hardThresholdFactor);
  setup.thr.wideStepCount = settings.wideStepCount;
  setup.thr.thresholdWeights = setup.thrStorage.thresholdWeights;
  if (!options.firstStageOnly) {
    setup.wienerStorage = wienerArrays(settings);
    fillStageParameters(setup.wiener, settings.wiener, setup.wienerStorage, setup.stageSigma255, setup.noiseScale);
  }
  setup.thrRows = shape.rows - settings.thr.blockSize + 1;
  // Zero when the stage does not run, so the progress total then ends at the first stage's rows.
  setup.wienerRows = options.firstStageOnly ? 0 : shape.rows - settings.wiener.blockSize + 1;
}

// Gives both the caller's sigma and the scaled one, since the stage's own message speaks of a
// noise level the caller did not pass.
void throwScaledNoiseError(const DenoiseSetup& setup, double sigma255, const std::exception& error) {
  throwArgumentError("sigma255", "of " + formatNumber(sigma255) + " is too small for an image whose values reach " +
                                     formatNumber(setup.valueScale) + " (the stages see noise of " +
                                     formatNumber(setup.stageSigma255) + " on the 0-255 scale): " + error.what());
}

DenoiseResult denoise(const PlanarImage& image, double sigma255, const DenoiseOptions& options) {
  checkGaussianArguments(sigma255, options);
  checkImage(image, options.threads);
  const ImageShape shape = image.shape;
  // Comes after checkImage, so the alpha plane is known to exist, and before the value scale,
  // which the nested call works out from the colours.
  if (options.alphaChannel && (shape.channels == 2 || shape.channels == 4)) {
    return denoiseWithAlpha(image, sigma255, options);
  }

  const double valueScale = valueScaleOf(image.values, sigma255);
  std::vector<double> scaled;
  if (valueScale != 1.0) {
    scaled.resize(image.values.size());
    for (std::size_t t = 0; t < scaled.size(); ++t) scaled[t] = image.values[t] / valueScale;
  }
  const std::vector<double>& values = valueScale == 1.0 ? image.values : scaled;

  DenoiseSetup setup;
  prepareDenoise(setup, shape, sigma255, valueScale, options);
  DenoiseResult& result = setup.result;
  // The per-pixel passes run on the stages' threads; the arrays the stages
  // write whole (their estimates) are not cleared first.
  // The image itself serves when neither its colours nor its layout change.
  const StagePlanes planes = stagePlanesOf(shape);
  const std::size_t length = planes.length();
  std::unique_ptr<double[]> stageValues;
  if (setup.colour || planes.padded()) {
    stageValues = largeArrayForOverwrite<double>(length);
    toStagePlanes(setup.colour ? &setup.transform : nullptr, values, planes, stageValues.get(), options.threads);
  }
  const std::span<const double> noisy = stageValues != nullptr ? std::span<const double>(stageValues.get(), length)
                                                               : std::span<const double>(values);

  ProgressRelay relay{options.progress, 0, setup.thrRows + setup.wienerRows};
  StageOptions stageOptions;
  stageOptions.threads = options.threads;
  if (options.progress.callback != nullptr) stageOptions.progress = {relayProgress, &relay};
  // Set after the callback, because the assignment above replaces the whole progress object.
  // Cancelling therefore works without a progress callback as well.
  stageOptions.progress.cancelled = options.progress.cancelled;

  // Both stages' arguments are checked before either runs, each once: the
  // noisy values beside the plans, and the Wiener stage's pilot is the first
  // stage's estimate, within [0, 1].
  const std::unique_ptr<float[]> basicStorage = largeArrayForOverwrite<float>(length);
  const std::span<float> basic(basicStorage.get(), length);
  std::unique_ptr<float[]> final;
  StagePlan thrPlan;
  StagePlan wienerPlan;
  planStages(setup, sigma255, [&] {
    // In their stage layout: the padding is zeros, and the message counts
    // rows and columns as the image does.
    thrPlan = planThrColorRows(shape, setup.thr, stageOptions);
    // The stride stands in for the row count so that the shape agrees with the array's length: a
    // 2048-row image is checked as 2064 rows.
    const ImageShape stored{static_cast<int>(planes.stride), shape.cols, shape.channels};
    if (const std::optional<std::string> broken = samplesBroken(noisy, stored)) {
      throwArgumentError("noisyImage", *broken);
    }
    // Points a plan at the noisy planes and gives it their real column and plane distances. Both
    // plans need this, since they are made from the image's shape, which knows nothing of the
    // padding.
    auto inStageLayout = [&](StagePlan& plan) {
      plan.inputs.noisyImage = noisy.data();
      plan.inputs.imageRows = ImageRowLayout{static_cast<std::ptrdiff_t>(planes.stride),
                                             static_cast<std::ptrdiff_t>(planes.plane()), 0};
      plan.weightPlaneFloats = planes.plane();
    };
    inStageLayout(thrPlan);
    if (!options.firstStageOnly) {
      wienerPlan = planWienerColorRows(shape, setup.wiener, basic.data(), stageOptions);
      inStageLayout(wienerPlan);
    }
  });

  auto start = std::chrono::steady_clock::now();
  runWithOwnMemory(thrPlan, [&](const StageBuffers& buffers) {
    runThrColorPlan(thrPlan, buffers, basic.data(), stageOptions);
  });
  result.thrVariant = thrPlan.variant;
  result.thrSeconds = secondsSince(start);

  if (options.firstStageOnly) {
    result.estimate = mappedBack(setup, basic, planes, options.threads);
    if (options.keepBasicEstimate) result.basicEstimate = result.estimate;
    // The result is a member of setup reached through a reference, so returning it without the
    // move would copy its arrays.
    return std::move(result);
  }

  // Must precede the Wiener run, or its reports would start again from the first row.
  relay.rowsBefore = setup.thrRows;
  final = largeArrayForOverwrite<float>(length);
  start = std::chrono::steady_clock::now();
  runWithOwnMemory(wienerPlan, [&](const StageBuffers& buffers) {
    runWienerColorPlan(wienerPlan, buffers, final.get(), stageOptions);
  });
  result.wienerVariant = wienerPlan.variant;
  result.wienerSeconds = secondsSince(start);
  result.estimate = mappedBack(setup, std::span<const float>(final.get(), length), planes, options.threads);
  // Maps the first stage's estimate with the same setup as the final one, so both are in the
  // image's layout, colours and value scale and can be compared directly.
  if (options.keepBasicEstimate) result.basicEstimate = mappedBack(setup, basic, planes, options.threads);
  return std::move(result);
}

// Counterpart of the overload with sigma255: each refuses the other's noise model and names the
// call to use. The image is checked here on one thread before it is handed on.
DenoiseResult denoise(const PlanarImage& image, const DenoiseOptions& options) {
  if (options.noiseModel != NoiseModel::PoissonGaussian) {
    throwArgumentError("sigma255", "the " + std::string(noiseModelName(options.noiseModel)) +
                                       " model needs the noise level: call denoise(image, sigma255, options)");
  }
  checkImage(image);
  return denoiseStabilised(image, options);
}

}  // namespace quorvel

/*
 * Runs the denoiser end to end on small stored crops and checks it against known clean images,
 * against itself under other options, and against the errors it must raise. The usual path is to
 * read a clean crop, add Gaussian noise from a fixed seed, denoise, then compare PSNR with the
 * clean image or compare two estimates bit for bit. Images are planar and column-major: the value
 * at row r, column c, channel k sits at r + rows * (c + cols * k), and the helpers and index
 * arithmetic below depend on that. Noise levels passed to denoise are on the 0-255 scale even
 * though the pixel values are mostly on the unit scale. The colour transform and the power-of-two
 * value scale are also tested alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/argument_error.h"
#include "denoise/denoise.h"
#include "denoise/image_utils.h"
#include "denoise/value_scale.h"

namespace quorvel {
namespace {

// QUORVEL_FIXTURE_DIR has to be defined by the build as a string without a trailing slash, since
// the separator is added here.
PlanarImage fixture(const char* name) { return readNetpbm(std::string(QUORVEL_FIXTURE_DIR) + "/" + name); }

// Takes sigma on the 0-255 scale, like denoise, and converts it to the unit scale of the pixels:
// 25 becomes about 0.098. The fixed seed lets a test rebuild exactly the same noisy image.
PlanarImage withNoise(const PlanarImage& clean, double sigma255, std::uint64_t seed) {
  return {clean.shape, addGaussianNoise(clean.values, sigma255 / 255.0, seed)};
}

// Channel 0 alone, or the first `channels` channels.
PlanarImage firstChannels(const PlanarImage& image, int channels) {
  // Widening before the multiplication keeps the product out of int arithmetic.
  const std::size_t plane = static_cast<std::size_t>(image.shape.rows) * image.shape.cols;
  PlanarImage out{{image.shape.rows, image.shape.cols, channels}, {}};
  // Whole channels lie one after another, so the first channels are simply a prefix of the values.
  out.values.assign(image.values.begin(), image.values.begin() + plane * channels);
  return out;
}

// The first `rows` rows of channel 0.
PlanarImage topRows(const PlanarImage& image, int rows) {
  // The result has its own row count as column stride, so the kept pixels must be copied column by
  // column; a prefix of the source would hold whole columns instead of the top rows.
  PlanarImage out{{rows, image.shape.cols, 1}, {}};
  for (int c = 0; c < image.shape.cols; ++c) {
    for (int r = 0; r < rows; ++r) out.values.push_back(image.values[r + static_cast<std::size_t>(image.shape.rows) * c]);
  }
  return out;
}

// The values must not be empty, because both iterators are dereferenced. Tests that know the
// expected size assert it before calling this.
void expectInUnitRange(const std::vector<float>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  EXPECT_GE(*low, 0.0f);
  EXPECT_LE(*high, 1.0f);
}

// The map is linear up to an offset, so each output channel reaches its extremes at corners of the
// RGB cube; checking eight corners therefore settles the range for every colour inside.
TEST(ColorTransform, RoundTripsAndMapsTheCubeOntoTheUnitRange) {
  for (ColorSpace space : {ColorSpace::Opponent, ColorSpace::YCbCr, ColorSpace::Rgb}) {
    SCOPED_TRACE(std::string(colorSpaceName(space)));
    const ColorTransform t = colorTransform(space);
    // The eight corners of the cube, then a grey and two arbitrary colours.
    std::vector<double> r, g, b;
    // The bits of the corner number are the colour: corner 5 is binary 101, giving r = 1, g = 0, b
    // = 1.
    for (int corner = 0; corner < 8; ++corner) {
      r.push_back(corner & 1);
      g.push_back((corner >> 1) & 1);
      b.push_back((corner >> 2) & 1);
    }
    // The grey must come first here, since the chrominance check below reads it at index 8 of each
    // channel.
    r.insert(r.end(), {0.5, 0.2, 0.9});
    g.insert(g.end(), {0.5, 0.7, 0.1});
    b.insert(b.end(), {0.5, 0.4, 0.3});
    // Joins the three lists into one planar image of n = 11 pixels, so channel k starts at k * n.
    std::vector<double> rgb = r;
    rgb.insert(rgb.end(), g.begin(), g.end());
    rgb.insert(rgb.end(), b.begin(), b.end());
    const std::size_t n = r.size();

    const std::vector<double> y = rgbToColorSpace(t, rgb);
    for (int k = 0; k < 3; ++k) {
      const auto first = y.begin() + k * n;
      // Only the eight corners enter the range check; the three colours after them lie inside the
      // cube.
      const auto [low, high] = std::minmax_element(first, first + 8);
      EXPECT_NEAR(*low, 0.0, 1e-12) << "channel " << k;
      EXPECT_NEAR(*high, 1.0, 1e-12) << "channel " << k;
    }
    if (space != ColorSpace::Rgb) {
      // Grey has no chrominance: both chroma channels sit at the middle.
      EXPECT_NEAR(y[8], 0.5, 1e-12);
      EXPECT_NEAR(y[8 + n], 0.5, 1e-12);
      EXPECT_NEAR(y[8 + 2 * n], 0.5, 1e-12);
    }
    // The forward map works in double but the inverse takes floats, so the round trip includes one
    // narrowing. The tolerance of 2e-7 is a little above the float spacing at 1, about 1.2e-7.
    const std::vector<float> single(y.begin(), y.end());
    const std::vector<float> back = colorSpaceToRgb(t, single);
    for (std::size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(back[i], rgb[i], 2e-7) << "value " << i;
  }
}

// The comparison with 1 is exact because a clipped value is the bound itself, not something
// rounded near it.
TEST(ColorTransform, InverseClipsToTheUnitRange) {
  const ColorTransform t = colorTransform(ColorSpace::Opponent);
  // Full luminance with extreme chrominance lies outside the cube.
  const std::vector<float> outside = {1.0f, 1.0f, 0.0f};
  const std::vector<float> rgb = colorSpaceToRgb(t, outside);
  expectInUnitRange(rgb);
  EXPECT_EQ(rgb[0], 1.0f);
}

// Independent noise of equal sigma in R, G and B leaves a weighted sum with sigma times the length
// of the weight row, and stretching the channel to the unit range divides that by the row's range.
// Three equal weights of 1/3, for example, have length sqrt(3/9) = 0.57735 and range 1. The test
// checks the stored factors against hand-worked values and against noise actually measured.
TEST(ColorTransform, ChannelNoiseScaleIsTheNoiseGainOfEachChannel) {
  struct Case {
    ColorSpace space;
    double scale[3];
  };
  // Row length over row range, worked out by hand.
  const Case cases[] = {
      {ColorSpace::Opponent, {0.57735027, 0.70710678, 0.61237244}},
      {ColorSpace::YCbCr, {0.66855516, 0.62306317, 0.65719937}},
      {ColorSpace::Rgb, {1.0, 1.0, 1.0}},
  };
  // A standard deviation measured from n samples has a relative error near 1 / sqrt(2n), here
  // about 0.0016, so the tolerance of 0.01 below leaves several times that much room.
  const std::size_t pixels = 200000;
  // On a constant image all the variance in a transformed channel comes from the noise.
  const std::vector<double> grey(3 * pixels, 0.5);
  // This sigma is on the unit scale and goes straight to addGaussianNoise, without the division by
  // 255 that withNoise does.
  const double sigma = 0.1;
  const std::vector<double> noisy = addGaussianNoise(grey, sigma, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(colorSpaceName(c.space)));
    const ColorTransform t = colorTransform(c.space);
    const std::vector<double> y = rgbToColorSpace(t, noisy);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(t.channelNoiseScale[k], c.scale[k], 1e-7) << "channel " << k;
      double sum = 0.0, squares = 0.0;
      for (std::size_t i = 0; i < pixels; ++i) {
        sum += y[k * pixels + i];
        squares += y[k * pixels + i] * y[k * pixels + i];
      }
      const double mean = sum / pixels;
      // Variance as the mean of the squares minus the square of the mean.
      const double measured = std::sqrt(squares / pixels - mean * mean);
      EXPECT_NEAR(measured / sigma, t.channelNoiseScale[k], 0.01) << "channel " << k;
    }
  }
}

// Each stage has to earn its place: the basic estimate must gain over 5 dB on the noisy image, and
// the Wiener stage must improve on the basic estimate.
TEST(Denoise, ColourCropImprovesInEveryColourSpace) {
  const PlanarImage clean = fixture("astronaut_crop96x80.ppm");
  const PlanarImage noisy = withNoise(clean, 25.0, 11);
  const double noisyPsnr = psnr(clean.values, noisy.values.data());
  for (ColorSpace space : {ColorSpace::Opponent, ColorSpace::YCbCr, ColorSpace::Rgb}) {
    SCOPED_TRACE(std::string(colorSpaceName(space)));
    DenoiseOptions options;
    options.colorSpace = space;
    // Without this the basic estimate is not handed back and could not be compared.
    options.keepBasicEstimate = true;
    const DenoiseResult result = denoise(noisy, 25.0, options);
    // The sizes are asserted first because psnr receives the second image as a bare pointer and
    // cannot check its length.
    ASSERT_EQ(result.estimate.size(), clean.values.size());
    ASSERT_EQ(result.basicEstimate.size(), clean.values.size());
    expectInUnitRange(result.estimate);
    expectInUnitRange(result.basicEstimate);
    const double basic = psnr(clean.values, result.basicEstimate.data());
    const double final = psnr(clean.values, result.estimate.data());
    EXPECT_GT(basic, noisyPsnr + 5.0);
    EXPECT_GT(final, basic);
    EXPECT_EQ(result.profile, DenoiseProfile::Normal);
    EXPECT_EQ(result.thrVariant, ProcessingVariant::BiorTwoLevel8);
    EXPECT_EQ(result.wienerVariant, ProcessingVariant::Dct8);
    EXPECT_GT(result.thrSeconds, 0.0);
    EXPECT_GT(result.wienerSeconds, 0.0);
  }
}

TEST(Denoise, LuminanceDrivesTheMatchingAndScalesTheNoise) {
  // Filtering in a luminance-chrominance space must clearly beat filtering
  // the RGB channels as they are (by about 1.9 and 1.4 dB here); with the
  // noise level left unscaled per channel the margin falls below 0.5 dB.
  const PlanarImage clean = fixture("astronaut_crop96x80.ppm");
  const PlanarImage noisy = withNoise(clean, 30.0, 5);
  DenoiseOptions rgb;
  rgb.colorSpace = ColorSpace::Rgb;
  // The RGB run is the baseline both other spaces are measured against, on the same noisy image.
  const double plain = psnr(clean.values, denoise(noisy, 30.0, rgb).estimate.data());
  for (ColorSpace space : {ColorSpace::Opponent, ColorSpace::YCbCr}) {
    SCOPED_TRACE(std::string(colorSpaceName(space)));
    DenoiseOptions options;
    options.colorSpace = space;
    // The 0.9 dB margin lies between the smaller gain expected, 1.4 dB, and the 0.5 dB that
    // unscaled noise levels stay under, so it fails if the per-channel scaling is lost.
    EXPECT_GT(psnr(clean.values, denoise(noisy, 30.0, options).estimate.data()), plain + 0.9);
  }
}

// With firstStageOnly the basic estimate becomes the main estimate, and basicEstimate stays empty
// instead of holding a second copy.
TEST(Denoise, FirstStageOnlyReturnsTheBasicEstimate) {
  const PlanarImage clean = fixture("astronaut_crop48x40.ppm");
  const PlanarImage noisy = withNoise(clean, 20.0, 3);
  DenoiseOptions both;
  both.keepBasicEstimate = true;
  DenoiseOptions first;
  first.firstStageOnly = true;
  const DenoiseResult full = denoise(noisy, 20.0, both);
  const DenoiseResult basic = denoise(noisy, 20.0, first);
  EXPECT_FALSE(basic.wienerVariant.has_value());
  EXPECT_EQ(basic.wienerSeconds, 0.0);
  EXPECT_TRUE(basic.basicEstimate.empty());
  // Exact equality requires the first stage to give identical bits for identical input, whether or
  // not a second stage follows.
  EXPECT_EQ(basic.estimate, full.basicEstimate);
  // Guards against a Wiener stage that merely returns its input, which the equality above would
  // not notice.
  EXPECT_NE(basic.estimate, full.estimate);
}

TEST(Denoise, ChannelsOtherThanRgbAreFilteredAsGiven) {
  const PlanarImage colour = fixture("astronaut_crop96x80.ppm");
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const PlanarImage clean = firstChannels(colour, channels);
    const PlanarImage noisy = withNoise(clean, 25.0, 17);
    const DenoiseResult result = denoise(noisy, 25.0);
    EXPECT_EQ(result.shape.channels, channels);
    ASSERT_EQ(result.estimate.size(), clean.values.size());
    expectInUnitRange(result.estimate);
    EXPECT_GT(psnr(clean.values, result.estimate.data()), psnr(clean.values, noisy.values.data()) + 5.0);
  }
  // One channel is filtered alone, whatever the colour space says.
  const PlanarImage grey = withNoise(firstChannels(colour, 1), 25.0, 17);
  // The default run and the YCbCr run must agree bit for bit, which shows that the option has no
  // effect on a single channel.
  DenoiseOptions ycbcr;
  ycbcr.colorSpace = ColorSpace::YCbCr;
  EXPECT_EQ(denoise(grey, 25.0).estimate, denoise(grey, 25.0, ycbcr).estimate);
}

// Values up to 1 + 4 * sigma255 / 255 count as unit-range data with noise on top and keep scale 1.
// Beyond that limit the scale is the smallest power of two not below the maximum.
TEST(ValueScale, PowerOfTwoAtOrAboveTheMaximumOnlyAboveTheUnitRangeAndItsNoise) {
  struct Case {
    std::vector<double> values;
    double sigma255;
    double scale;
  };
  // For sigma 25 the limit is 1 + 100 / 255, about 1.392. The limit itself still gives 1 and the
  // next double above it gives 2. The limit moves with sigma: at sigma 2 it is about 1.031, so a
  // maximum of 1.2 already gives 2.
  const double edge = 1.0 + 4.0 * 25.0 / 255.0;
  const Case cases[] = {
      {{-0.3, 0.5, 1.0}, 25.0, 1.0},
      {{0.2, edge}, 25.0, 1.0},
      {{0.2, std::nextafter(edge, 2.0)}, 25.0, 2.0},
      {{0.2, 1.2}, 2.0, 2.0},
      {{2.0}, 25.0, 2.0},
      {{-7.0, 3.6}, 25.0, 4.0},
      {{255.0}, 25.0, 256.0},
      {{256.0}, 25.0, 256.0},
      {{256.5}, 25.0, 512.0},
  };
  // The last value of each case is its maximum, so printing it identifies the failing case. The
  // large negative value in one of them shows that only the maximum counts, not the magnitude.
  for (const Case& c : cases) EXPECT_EQ(valueScaleOf(c.values, c.sigma255), c.scale) << c.values.back();
}

// An image above [0, 1] (an HDR image up to 3.6, a float image on the 0-255
// scale) keeps its range: the stages see it divided by the power of two and
// the estimate is that run's, multiplied back and clipped only below 0.
TEST(Denoise, FloatImagesAboveTheUnitRangeKeepTheirRange) {
  const PlanarImage clean = fixture("astronaut_crop48x40.ppm");
  for (const double peak : {3.6, 255.0}) {
    SCOPED_TRACE(peak);
    PlanarImage bright = clean;
    for (double& v : bright.values) v *= peak;
    // sigma 20 on the 0-255 scale of one unit of the data.
    const PlanarImage noisy{clean.shape, addGaussianNoise(bright.values, 20.0 / 255.0 * peak, 47)};
    const DenoiseResult result = denoise(noisy, 20.0 * peak);
    // Taken from the noisy values, as noise can lift the maximum past the peak and so into the
    // next power of two.
    const double scale = valueScaleOf(noisy.values, 20.0 * peak);
    ASSERT_GT(scale, peak);

    PlanarImage unit = noisy;
    // Dividing a double by a power of two only changes its exponent, so the unit image keeps every
    // bit. That is what makes the exact comparison below possible.
    for (double& v : unit.values) v /= scale;
    DenoiseOptions asRun;
    // Pins the reference to the settings of the first run; otherwise the much smaller sigma could
    // lead to other ones.
    asRun.settings = result.settings;
    // The reference must not be rescaled itself, or the two runs would no longer differ by exactly
    // one factor.
    ASSERT_EQ(valueScaleOf(unit.values, 20.0 * peak / scale), 1.0);
    const DenoiseResult reference = denoise(unit, 20.0 * peak / scale, asRun);
    // The estimates agree wherever the unit-range run did not clip at 1.
    std::size_t above = 0;
    for (std::size_t t = 0; t < result.estimate.size(); ++t) {
      EXPECT_GE(result.estimate[t], 0.0f);
      // Where the reference was clipped at 1 it no longer tells what the scaled run should hold,
      // so those values are left out.
      if (reference.estimate[t] < 1.0f) {
        ASSERT_EQ(result.estimate[t], static_cast<float>(reference.estimate[t] * scale)) << t;
      }
      if (result.estimate[t] > 1.0f) ++above;
    }
    // Over half the estimate must exceed 1, which an output clipped to the unit range could not
    // do.
    EXPECT_GT(above, result.estimate.size() / 2);
    std::vector<double> cleanUnit = bright.values, estimateUnit(result.estimate.begin(), result.estimate.end());
    // Clean, estimate and noisy image are all divided by the same peak, so the two PSNR values are
    // on the unit scale used in the other tests.
    for (double& v : cleanUnit) v /= peak;
    for (double& v : estimateUnit) v /= peak;
    std::vector<float> estimateFloats(estimateUnit.begin(), estimateUnit.end());
    std::vector<double> noisyUnit = noisy.values;
    for (double& v : noisyUnit) v /= peak;
    EXPECT_GT(psnr(cleanUnit, estimateFloats.data()), psnr(cleanUnit, noisyUnit.data()) + 5.0);
  }
}

// With alphaChannel the last of two or four channels is handed back as it
// is and the others are denoised as a grayscale or RGB image.
TEST(Denoise, AlphaChannelIsPassedThrough) {
  const PlanarImage colour = withNoise(fixture("astronaut_crop48x40.ppm"), 25.0, 53);
  const std::size_t plane = 48 * 40;
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    PlanarImage withAlpha = firstChannels(colour, channels);
    // The shape is raised first and the loop below then appends the missing plane. The alpha plane
    // comes last, so it can later be cut off with end() - plane.
    withAlpha.shape.channels = channels + 1;
    // The alpha values repeat in steps of 1/6 from -0.25 to 0.75. The negative ones show that
    // alpha is neither filtered nor clipped at 0.
    for (std::size_t t = 0; t < plane; ++t) withAlpha.values.push_back(static_cast<double>(t % 7) / 6.0 - 0.25);
    DenoiseOptions options;
    options.alphaChannel = true;
    options.keepBasicEstimate = true;
    const DenoiseResult result = denoise(withAlpha, 25.0, options);
    DenoiseOptions plain;
    plain.keepBasicEstimate = true;
    // The reference run never sees the alpha plane, so equality below shows that alpha has no
    // influence on the colour channels.
    const DenoiseResult colourOnly = denoise(firstChannels(colour, channels), 25.0, plain);
    EXPECT_EQ(result.shape.channels, channels + 1);
    // Converted to float because the estimates are float; the comparison is exact after that one
    // rounding.
    const std::vector<float> alpha(withAlpha.values.end() - plane, withAlpha.values.end());
    for (const auto* values : {&result.estimate, &result.basicEstimate}) {
      ASSERT_EQ(values->size(), withAlpha.values.size());
      EXPECT_EQ(std::vector<float>(values->end() - plane, values->end()), alpha);
    }
    EXPECT_EQ(std::vector<float>(result.estimate.begin(), result.estimate.end() - plane), colourOnly.estimate);
    EXPECT_EQ(std::vector<float>(result.basicEstimate.begin(), result.basicEstimate.end() - plane),
              colourOnly.basicEstimate);
  }
}

// The switch from normal to high lies just above 40: sigma 40 itself still selects normal. The
// same image serves both runs, so only the stated sigma differs.
TEST(Denoise, AutoProfileFollowsSigma) {
  const PlanarImage noisy = withNoise(fixture("astronaut_crop48x40.ppm"), 40.0, 23);
  const DenoiseResult at40 = denoise(noisy, 40.0);
  const DenoiseResult above = denoise(noisy, 40.5);
  EXPECT_EQ(at40.profile, DenoiseProfile::Normal);
  EXPECT_EQ(at40.wienerVariant, ProcessingVariant::Dct8);
  EXPECT_EQ(above.profile, DenoiseProfile::High);
  EXPECT_EQ(above.wienerVariant, ProcessingVariant::Haar11);
  EXPECT_EQ(above.settings.thr.matchThreshold255, 5000.0);

  // Too small for the high profile's 11x11 blocks: auto falls back.
  const DenoiseResult fallback = denoise(topRows(noisy, 10), 50.0);
  EXPECT_EQ(fallback.profile, DenoiseProfile::Normal);
}

// Blocks of 8 have 8 - 8 + 1 = 1 vertical position in eight rows, and both stages are expected to
// reduce their search half-width to 1 and report it in the returned settings.
TEST(Denoise, SearchWidthShrinksToTheImage) {
  // Eight rows: exactly one block row.
  const PlanarImage noisy = topRows(withNoise(fixture("astronaut_crop48x40.ppm"), 25.0, 29), 8);
  const DenoiseResult result = denoise(noisy, 25.0);
  EXPECT_EQ(result.settings.thr.searchHalfWidth, 1);
  EXPECT_EQ(result.settings.wiener.searchHalfWidth, 1);
  expectInUnitRange(result.estimate);
}

TEST(Denoise, FastProfileStaysCloseToNormal) {
  const PlanarImage clean = fixture("astronaut_crop96x80.ppm");
  const PlanarImage noisy = withNoise(clean, 25.0, 31);
  DenoiseOptions fast;
  fast.profile = DenoiseProfile::Fast;
  const DenoiseResult result = denoise(noisy, 25.0, fast);
  EXPECT_EQ(result.profile, DenoiseProfile::Fast);
  const double normal = psnr(clean.values, denoise(noisy, 25.0).estimate.data());
  // Fast may lose at most 0.6 dB against the normal profile on the same noisy image.
  EXPECT_GT(psnr(clean.values, result.estimate.data()), normal - 0.6);
}

// The context must point to exactly this vector type, as the cast is unchecked. The vector must
// also outlive the denoise call that reports into it.
void reportProgress(void* context, int rowsDone, int rowCount) {
  static_cast<std::vector<std::pair<int, int>>*>(context)->push_back({rowsDone, rowCount});
}

TEST(Denoise, ProgressCountsTheRowsOfBothStages) {
  const PlanarImage noisy = withNoise(fixture("astronaut_crop48x40.ppm"), 25.0, 37);
  std::vector<std::pair<int, int>> calls;
  DenoiseOptions options;
  options.progress = {reportProgress, &calls};
  const DenoiseResult result = denoise(noisy, 25.0, options);
  // An image of 40 rows has 33 vertical positions for 8x8 blocks, and the two stages together
  // report 66.
  const int rows = 2 * (40 - 8 + 1);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(rows));
  for (std::size_t t = 0; t < calls.size(); ++t) {
    // The count runs on from the first stage into the second without restarting: the calls go from
    // (1, 66) to (66, 66).
    EXPECT_EQ(calls[t].first, static_cast<int>(t) + 1);
    EXPECT_EQ(calls[t].second, rows);
  }
  // Listening to progress must not change the result.
  EXPECT_EQ(result.estimate, denoise(noisy, 25.0).estimate);
}

// Each case breaks one thing and names the argument the error must carry together with a fragment
// of its message, so the wording of messages is partly fixed by this table.
TEST(Denoise, RejectsBadArguments) {
  const PlanarImage good = withNoise(fixture("astronaut_crop48x40.ppm"), 25.0, 41);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Applies one change to a fresh copy, leaving the good image intact for the other cases.
  auto image = [&](auto change) {
    PlanarImage copy = good;
    change(copy);
    return copy;
  };
  struct Case {
    const char* name;
    PlanarImage image;
    double sigma;
    DenoiseOptions options;
    const char* argument;
    const char* message;
  };
  DenoiseOptions high;
  high.profile = DenoiseProfile::High;
  DenoiseOptions badProfile;
  // A scoped enum can hold any value of its underlying type, so numbers without a name can reach
  // denoise and must be rejected there.
  badProfile.profile = static_cast<DenoiseProfile>(17);
  DenoiseOptions badSpace;
  badSpace.colorSpace = static_cast<ColorSpace>(9);
  DenoiseOptions biorAt12;
  biorAt12.settings = profileSettings(DenoiseProfile::Normal, 25.0);
  // The normal profile's first stage uses the biorthogonal transform on 8x8 blocks, so changing
  // the size alone makes the pair inconsistent. The error is expected to name the transform, not
  // the size.
  biorAt12.settings->thr.blockSize = 12;
  DenoiseOptions negativeBlocks;
  negativeBlocks.settings = profileSettings(DenoiseProfile::Normal, 25.0);
  negativeBlocks.settings->wiener.blockSize = -3;
  DenoiseOptions steepKaiser;
  steepKaiser.settings = profileSettings(DenoiseProfile::Normal, 25.0);
  steepKaiser.settings->wiener.kaiserBeta = 700.0;
  // The product of three such dimensions is near 2^93, so the size check has to notice the
  // overflow rather than compare a wrapped product with the number of values.
  const int most = std::numeric_limits<int>::max();
  // Positions in messages follow the column-major layout: index 1 + 40 * 2 in an image of 40 rows
  // is row 1, column 2. The value 1e15 is accepted in itself, but neighbouring floats there are
  // about 6.7e7 apart, so a sigma of 25 / 255 would vanish.
  const Case cases[] = {
      {"zero sigma", good, 0.0, {}, "sigma255", "positive finite"},
      {"negative sigma", good, -5.0, {}, "sigma255", "got -5"},
      {"NaN sigma", good, nan, {}, "sigma255", "positive finite"},
      {"infinite sigma", good, inf, {}, "sigma255", "positive finite"},
      {"empty image", image([](PlanarImage& p) { p.shape = {0, 0, 3}; p.values.clear(); }), 25.0, {}, "image",
       "is empty"},
      {"wrong length", image([](PlanarImage& p) { p.values.pop_back(); }), 25.0, {}, "image", "must hold"},
      {"NaN value", image([&](PlanarImage& p) { p.values[1 + 40 * 2] = nan; }), 25.0, {}, "image",
       "row 1, column 2, channel 0"},
      {"infinite value", image([&](PlanarImage& p) { p.values.back() = -inf; }), 25.0, {}, "image", "finite"},
      {"smaller than the block", topRows(good, 7), 25.0, {}, "image", "7x48 is smaller than the 8x8 blocks"},
      {"smaller than high's blocks", topRows(good, 10), 50.0, high, "image",
       "11x11 blocks of the Wiener stage with the high profile"},
      {"unknown profile", good, 25.0, badProfile, "profile", "auto, normal, high, fast"},
      {"unknown colour space", good, 25.0, badSpace, "colorSpace", "opponent, ycbcr, rgb"},
      {"biorthogonal blocks of 12", good, 25.0, biorAt12, "thrTransform", "blockSize 8"},
      {"negative block size", good, 25.0, negativeBlocks, "blockSize", "Wiener stage with the caller's settings"},
      {"Kaiser beta 700", good, 25.0, steepKaiser, "kaiserBeta", "between 0 and 40"},
      {"beyond single precision", image([](PlanarImage& p) { p.values[5] = -1e300; }), 25.0, {}, "image",
       "within +-1e+15"},
      {"sigma lost beside values of 1e15", image([](PlanarImage& p) { p.values[5] = 1e15; }), 25.0, {}, "sigma255",
       "too small for an image whose values reach"},
      {"size beyond 64 bits", image([&](PlanarImage& p) { p.shape = {most, most, most}; }), 25.0, {}, "image",
       "are too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      denoise(c.image, c.sigma, c.options);
      // Reached only if denoise returns normally; an exception of another type is not caught here
      // and fails the test through the framework.
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), c.argument);
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// The Wiener stage's arguments are checked before the first stage runs.
TEST(Denoise, RejectsWienerArgumentsBeforeAnyStageRuns) {
  const PlanarImage noisy = withNoise(fixture("astronaut_crop48x40.ppm"), 25.0, 43);
  std::vector<std::pair<int, int>> calls;
  DenoiseOptions options;
  options.progress = {reportProgress, &calls};
  options.settings = profileSettings(DenoiseProfile::Normal, 25.0);
  // Only a Wiener setting is bad and the first stage could run as it is, so a late check would
  // show up as recorded progress calls.
  options.settings->wiener.refStep = 9;
  try {
    denoise(noisy, 25.0, options);
    ADD_FAILURE() << "no error";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.argument(), "refStep");
  }
  // No progress call means that no block row was finished before the error.
  EXPECT_TRUE(calls.empty());
}

// Names are matched with case, so "Normal" is refused although "normal" is allowed. The message
// must quote the refused name and list the allowed ones in this order.
TEST(Denoise, ParsesNamesAndListsTheAllowedOnes) {
  EXPECT_EQ(parseProfile("auto"), DenoiseProfile::Auto);
  EXPECT_EQ(parseProfile("high"), DenoiseProfile::High);
  EXPECT_EQ(parseProfile("fast"), DenoiseProfile::Fast);
  EXPECT_EQ(parseColorSpace("opponent"), ColorSpace::Opponent);
  EXPECT_EQ(parseColorSpace("ycbcr"), ColorSpace::YCbCr);
  EXPECT_EQ(parseColorSpace("rgb"), ColorSpace::Rgb);
  try {
    parseProfile("Normal");
    ADD_FAILURE() << "no error";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.argument(), "profile");
    EXPECT_NE(std::string(error.what()).find("'Normal'; allowed: auto, normal, high, fast"), std::string::npos)
        << error.what();
  }
  try {
    parseColorSpace("lab");
    ADD_FAILURE() << "no error";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.argument(), "colorSpace");
    EXPECT_NE(std::string(error.what()).find("'lab'; allowed: opponent, ycbcr, rgb"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace quorvel

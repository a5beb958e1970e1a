#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "core/argument_error.h"
#include "denoise/denoise.h"
#include "denoise/noise_model_estimate.h"
#include "denoise/sensor_noise_simulation.h"
#include "test_support.h"

namespace quorvel {
namespace {

// A smooth scene from black to white: columns ramp linearly, rows carry a
// slow wave, so every level has flat blocks.
PlanarImage withSensorNoise(const PlanarImage& clean, const std::vector<SensorNoise>& noise255, std::uint64_t seed) {
  PlanarImage noisy = clean;
  const std::size_t plane = static_cast<std::size_t>(clean.shape.rows) * clean.shape.cols;
  for (int k = 0; k < clean.shape.channels; ++k) {
    const SensorNoise n = noise255[k % noise255.size()];
    const std::vector<double> channel = addSensorNoise(
        std::span(clean.values).subspan(plane * k, plane), {n.gain / 255.0, n.readSigma / 255.0}, seed + k);
    std::copy(channel.begin(), channel.end(), noisy.values.begin() + plane * k);
  }
  return noisy;
}

double psnr(const PlanarImage& clean, const std::vector<float>& estimate) {
  double squares = 0.0;
  for (std::size_t t = 0; t < estimate.size(); ++t) {
    const double e = static_cast<double>(estimate[t]) - clean.values[t];
    squares += e * e;
  }
  return 10.0 * std::log10(static_cast<double>(estimate.size()) / squares);
}

DenoiseOptions sensorOptions(std::vector<SensorNoise> noise = {}) {
  DenoiseOptions options;
  options.noiseModel = NoiseModel::PoissonGaussian;
  options.sensorNoise = std::move(noise);
  return options;
}

// Each channel its own pair: peaks of 20, 100 and 1000 photons at white
// (gain 255 / peak), read noise 2 %, 1 % and 0.5 % of the range. At peak 20
// single photons stand out of the read noise and their lattice gives both
// terms closely; at the others b comes from the variances, within the
// errors the estimator shows over many seeds there.
TEST(SensorNoiseEstimate, RecoversGainAndReadNoise) {
  struct Case {
    SensorNoise noise255;
    double aTolerance;
    double bTolerance;
    bool fromLattice;
  };
  const Case cases[] = {{{255.0 / 20, 5.1}, 0.01, 0.05, true},
                        {{255.0 / 100, 2.55}, 0.03, 0.15, false},
                        {{255.0 / 1000, 1.275}, 0.03, 0.1, false}};
  std::vector<SensorNoise> truth;
  for (const Case& c : cases) truth.push_back(c.noise255);
  const PlanarImage noisy = withSensorNoise(sensorNoiseRamp(512, 512, 3), truth, 7);
  const std::vector<SensorNoiseFit> fits = estimateSensorNoise(noisy, 3);
  ASSERT_EQ(fits.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const double a = truth[k].gain / 255.0;
    const double b = truth[k].readSigma * truth[k].readSigma / (255.0 * 255.0);
    const double fittedB = fits[k].noise.readSigma * fits[k].noise.readSigma;
    EXPECT_NEAR(fits[k].noise.gain / a, 1.0, cases[k].aTolerance) << "channel " << k;
    EXPECT_NEAR(fittedB / b, 1.0, cases[k].bTolerance) << "channel " << k;
    EXPECT_EQ(fits[k].fromPhotonLattice, cases[k].fromLattice) << "channel " << k;
    EXPECT_LT(fits[k].residual, kPoorSensorFitResidual) << "channel " << k;
    EXPECT_GE(fits[k].levels.size(), 10u);
  }
}

// A scene of fine texture everywhere, which the variances take for read
// noise: the photon lattice does not see it. An offset of the values (a
// black level left in), values clipped at 0, or values stored in steps of
// a photon (whose own lattice would pass for one without read noise) leave
// the photon lattice out, and the variances are used instead.
TEST(SensorNoiseEstimate, PhotonLatticeIgnoresTextureAndStandsAsideOffTheLattice) {
  PlanarImage texture{{256, 256, 1}, std::vector<double>(256 * 256)};
  for (int c = 0; c < 256; ++c) {
    for (int r = 0; r < 256; ++r) {
      const double grain = 0.05 * std::sin(2.1 * r + 0.3 * c) * std::cos(1.7 * c);
      texture.values[r + 256 * static_cast<std::size_t>(c)] = std::clamp(0.4 * c / 255.0 + grain + 0.05, 0.0, 1.0);
    }
  }
  const SensorNoise truth{255.0 / 20, 2.55};  // peak 20, read noise 1 %
  const PlanarImage noisy = withSensorNoise(texture, {truth}, 3);
  const double b = truth.readSigma * truth.readSigma / (255.0 * 255.0);
  struct Case {
    const char* name;
    double offset;
    bool clipAtZero;
    double step;  // of the stored values; 0: not rounded
    bool fromLattice;
  };
  const double photon = truth.gain / 255.0;
  const Case cases[] = {{"as is", 0.0, false, 0.0, true},
                        {"offset", 0.01, false, 0.0, false},
                        {"clipped", 0.0, true, 0.0, false},
                        {"photon / 8 steps", 0.0, false, photon / 8, true},
                        {"photon steps", 0.0, false, photon, false}};
  for (const Case& c : cases) {
    PlanarImage image = noisy;
    for (double& v : image.values) {
      v = c.clipAtZero ? std::max(v - 0.03, 0.0) : v + c.offset;
      if (c.step > 0.0) v = std::round(v / c.step) * c.step;
    }
    const SensorNoiseFit fit = estimateSensorNoise(image, 1).front();
    EXPECT_EQ(fit.fromPhotonLattice, c.fromLattice) << c.name;
    if (c.fromLattice) {
      EXPECT_NEAR(fit.noise.gain / (truth.gain / 255.0), 1.0, 0.01) << c.name;
      EXPECT_NEAR(fit.noise.readSigma * fit.noise.readSigma / b, 1.0, 0.05) << c.name;
      EXPECT_LT(fit.residual, kPoorSensorFitResidual) << c.name;
    }
  }
}

// Grain of the scene's own (white, of 15 % of the noise variance there) in
// a band of brightness raises those levels a few standard errors above the
// line: they are dropped, where keeping them would pull the gain up.
TEST(SensorNoiseEstimate, GrainedLevelsAboveTheLineAreDropped) {
  PlanarImage clean = sensorNoiseRamp(512, 512, 1);
  const std::vector<double> grain = addSensorNoise(std::vector<double>(clean.values.size(), 0.0), {0.0, 0.0106}, 11);
  for (std::size_t t = 0; t < clean.values.size(); ++t) {
    if (clean.values[t] > 0.55 && clean.values[t] < 0.8) clean.values[t] += grain[t];
  }
  const SensorNoise truth{255.0 / 1000, 2.55};  // peak 1000, read noise 1 %
  const SensorNoiseFit fit = estimateSensorNoise(withSensorNoise(clean, {truth}, 5), 1).front();
  EXPECT_FALSE(fit.fromPhotonLattice);
  EXPECT_NEAR(fit.noise.gain / (truth.gain / 255.0), 1.0, 0.03);  // 5.6 % with the grained levels kept
  EXPECT_NEAR(fit.noise.readSigma * fit.noise.readSigma / std::pow(truth.readSigma / 255.0, 2), 1.0, 0.1);
  int grained = 0;
  int grainedDropped = 0;
  for (const NoiseLevel& level : fit.levels) {
    if (level.mean > 0.6 && level.mean < 0.75) {
      ++grained;
      grainedDropped += level.fitted ? 0 : 1;
    }
  }
  EXPECT_GE(grainedDropped * 4, grained * 3) << grainedDropped << " of " << grained;
}

// Every other block carries one strong fine checker (a single detail of 8
// noise sigmas; none where it would reach below 0): it doubles those
// blocks' detail variance and shows in no row or column mean, but such
// sparse details are not shaped like noise and those blocks are left out.
TEST(SensorNoiseEstimate, BlocksOfSparseTextureAreLeftOut) {
  const SensorNoise truth{255.0 / 100, 2.55};  // peak 100, read noise 1 %
  const double a = truth.gain / 255.0;
  const double b = std::pow(truth.readSigma / 255.0, 2);
  PlanarImage clean = sensorNoiseRamp(512, 512, 1);
  for (int c = 0; c < 512; ++c) {
    for (int r = 0; r < 512; ++r) {
      double& v = clean.values[r + 512 * static_cast<std::size_t>(c)];
      if ((r / 8 + c / 8) % 2 == 0 || v < 0.05) continue;  // nothing below 0
      const double checker =
          std::cos(std::numbers::pi * (r % 8 + 0.5) * 6 / 8) * std::cos(std::numbers::pi * (c % 8 + 0.5) * 6 / 8);
      v += 2.0 * std::sqrt(a * v + b) * checker;
    }
  }
  const SensorNoiseFit fit = estimateSensorNoise(withSensorNoise(clean, {truth}, 9), 1).front();
  EXPECT_FALSE(fit.fromPhotonLattice);
  EXPECT_NEAR(fit.noise.gain / a, 1.0, 0.03);
  EXPECT_NEAR(fit.noise.readSigma * fit.noise.readSigma / b, 1.0, 0.15);
}

// Gamma encoding after the noise bends variance against mean away from a
// line; the residual says so.
TEST(SensorNoiseEstimate, GammaEncodedImageFitsPoorly) {
  PlanarImage image = withSensorNoise(sensorNoiseRamp(256, 256, 1), {{255.0 / 50, 1.0}}, 3);
  for (double& v : image.values) v = std::pow(std::max(v, 0.0), 1.0 / 2.2);
  const SensorNoiseFit fit = estimateSensorNoise(image, 1).front();
  EXPECT_TRUE(fit.residual > kPoorSensorFitResidual || !(fit.noise.gain > 0.0)) << fit.residual;
}

TEST(SensorNoiseEstimate, RejectsImagesWithTooFewBlocksOrValuesNotFinite) {
  EXPECT_THROW(estimateSensorNoise(sensorNoiseRamp(40, 24, 1), 1), ArgumentError);
  PlanarImage image = withSensorNoise(sensorNoiseRamp(128, 128, 1), {{255.0 / 20, 2.55}}, 5);
  image.values[300] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(estimateSensorNoise(image, 1), ArgumentError);
  // A hot pixel far above the rest leaves the lattice's search as it is.
  image.values[300] = 1e15;
  const SensorNoiseFit fit = estimateSensorNoise(image, 1).front();
  EXPECT_TRUE(fit.fromPhotonLattice);
  EXPECT_NEAR(fit.noise.gain / (1.0 / 20), 1.0, 0.01);
}

// Peak 20 photons: the stabilised mode beats one sigma for the whole image
// by a wide margin, with the true pair and with the estimated one.
TEST(SensorNoiseDenoise, StabilisedModeBeatsOneSigmaAtLowCounts) {
  const testing::NoisyFixture fixture = testing::noisyFixture("astronaut_crop96x80.ppm", 0.0, 1);
  const SensorNoise truth{255.0 / 20, 2.55};
  const PlanarImage noisy = withSensorNoise(fixture.clean, {truth}, 11);
  double meanVariance = 0.0;
  for (double y : fixture.clean.values) meanVariance += truth.gain * 255.0 * y + truth.readSigma * truth.readSigma;
  const double flatSigma = std::sqrt(meanVariance / fixture.clean.values.size());
  const double gaussian = psnr(fixture.clean, denoise(noisy, flatSigma).estimate);

  const DenoiseResult given = denoise(noisy, sensorOptions({truth}));
  EXPECT_GT(psnr(fixture.clean, given.estimate), gaussian + 1.0);
  EXPECT_EQ(given.noiseModel, NoiseModel::PoissonGaussian);
  EXPECT_FALSE(given.sensorNoiseEstimated);
  ASSERT_EQ(given.sensorNoise.size(), 3u);
  EXPECT_EQ(given.sensorNoise[2].gain, truth.gain);
  EXPECT_GT(given.stabilisedSigma255, 0.0);
  for (float v : given.estimate) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);

  const DenoiseResult estimated = denoise(noisy, sensorOptions());
  EXPECT_TRUE(estimated.sensorNoiseEstimated);
  EXPECT_EQ(estimated.sensorFitResidual.size(), 3u);
  EXPECT_GT(psnr(fixture.clean, estimated.estimate), gaussian + 0.5);
}

// Parameters in image units give the result of the same parameters on the
// 0-255 scale; threads and an alpha channel change no bit.
TEST(SensorNoiseDenoise, UnitsThreadsAndAlphaLeaveTheResult) {
  const testing::NoisyFixture fixture = testing::noisyFixture("astronaut_crop48x40.ppm", 0.0, 1);
  const std::vector<SensorNoise> noise = {{6.0, 2.0}, {4.0, 1.0}, {8.0, 3.0}};
  const PlanarImage noisy = withSensorNoise(fixture.clean, noise, 5);
  DenoiseOptions options = sensorOptions(noise);
  options.keepBasicEstimate = true;
  const DenoiseResult reference = denoise(noisy, options);

  options.threads = 3;
  EXPECT_EQ(testing::firstBitDifference(denoise(noisy, options).estimate, reference.estimate), -1);

  DenoiseOptions imageUnits = sensorOptions();
  for (const SensorNoise& n : noise) imageUnits.sensorNoise.push_back({n.gain / 255.0, n.readSigma / 255.0});
  imageUnits.sensorNoiseInImageUnits = true;
  const DenoiseResult inImageUnits = denoise(noisy, imageUnits);
  double largest = 0.0;
  for (std::size_t t = 0; t < reference.estimate.size(); ++t) {
    largest = std::max(largest, std::fabs(static_cast<double>(inImageUnits.estimate[t]) - reference.estimate[t]));
  }
  EXPECT_LT(largest, 1e-5);

  PlanarImage withAlpha{{noisy.shape.rows, noisy.shape.cols, 4}, noisy.values};
  for (std::size_t t = 0; t < static_cast<std::size_t>(noisy.shape.rows) * noisy.shape.cols; ++t) {
    withAlpha.values.push_back(0.25 + 1e-4 * static_cast<double>(t % 7));
  }
  options.alphaChannel = true;
  const DenoiseResult alpha = denoise(withAlpha, options);
  ASSERT_EQ(alpha.estimate.size(), withAlpha.values.size());
  EXPECT_EQ(testing::firstBitDifference(std::vector<float>(alpha.estimate.begin(), alpha.estimate.begin() +
                                                                                       reference.estimate.size()),
                                        reference.estimate),
            -1);
  EXPECT_EQ(alpha.estimate.back(), static_cast<float>(withAlpha.values.back()));
  EXPECT_EQ(alpha.basicEstimate.size(), withAlpha.values.size());
}

TEST(SensorNoiseDenoise, RejectsBadArguments) {
  const testing::NoisyFixture fixture = testing::noisyFixture("astronaut_crop48x40.ppm", 0.02, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    DenoiseOptions options;
    std::string argument;
  };
  DenoiseOptions gaussian;
  const Case cases[] = {
      {sensorOptions({{-1.0, 1.0}}), "sensorNoise"},
      {sensorOptions({{nan, 1.0}}), "sensorNoise"},
      {sensorOptions({{1.0, -2.0}}), "sensorNoise"},
      {sensorOptions({{1.0, std::numeric_limits<double>::infinity()}}), "sensorNoise"},
      {sensorOptions({{1.0, 1.0}, {1.0, 1.0}}), "sensorNoise"},
      {sensorOptions({{1e-30, 0.0}}), "sensorNoise"},
      {gaussian, "sigma255"},
  };
  PlanarImage noisy = fixture.clean;
  noisy.values = fixture.noisy;
  for (const Case& c : cases) {
    try {
      denoise(noisy, c.options);
      ADD_FAILURE() << "accepted a case for " << c.argument;
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), c.argument) << error.what();
    }
  }
  EXPECT_THROW(denoise(noisy, 25.0, sensorOptions({{1.0, 1.0}})), ArgumentError);
  noisy.values[17] = nan;
  try {
    denoise(noisy, sensorOptions({{1.0, 1.0}}));
    ADD_FAILURE() << "accepted NaN";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.argument(), "image");
  }
}

}  // namespace
}  // namespace quorvel

// Sensor (Poisson-Gaussian) noise through the executable: the stabilised
// denoise with a given or estimated model, estimate-noise and its plot, and
// the command lines it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "cli/tests/cli_test_support.h"

namespace quorvel::clitest {
namespace {

// Photon counts of `peak` at white plus read noise of readSigma255, unclipped.
TestImage withSensorNoise(const TestImage& clean, double peak, double readSigma255, unsigned seed) {
  // The standard fixes the engine's sequence but not that of the distributions, so another
  // standard library may draw different noise from the same seed; tolerances in the tests have to
  // leave room for that.
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> read(0.0, readSigma255 / 255.0);
  TestImage noisy = clean;
  for (float& v : noisy.pixels) {
    // Dividing the counts by peak gives a value v a variance of v / peak. On the 0-255 scale the
    // gain is therefore 255 / peak: 12.75 for a peak of 20, 2.55 for 100.
    const double counts = static_cast<double>(std::poisson_distribution<int>(std::max(v, 0.0f) * peak)(engine));
    // The read noise is added after the division, so its sigma does not depend on peak. Results
    // can fall below 0 or above 1.
    v = static_cast<float>(counts / peak + read(engine));
  }
  return noisy;
}

using SensorNoise = CliTest;

TEST_F(SensorNoise, DenoiseWithAGivenOrEstimatedModelSaysWhichRan) {
  const TestImage clean = readFixture("astronaut_crop96x80.ppm");
  writeImage(path("clean.png"), clean, OIIO::TypeDesc::UINT8);
  // Stored as float because 8-bit samples would clip the values outside [0, 1] and bend the
  // variance near black and white.
  writeImage(path("noisy.tif"), withSensorNoise(clean, 20.0, 2.55, 3), OIIO::TypeDesc::FLOAT);

  const RunResult given = runQuorvel({"denoise", path("noisy.tif"), "-o", path("given.tif"), "--noise",
                                      "poisson-gaussian", "--gain", "12.75", "--read-sigma", "2.55", "-v"});
  ASSERT_EQ(given.exitCode, 0) << given.err;
  EXPECT_NE(given.out.find("noise model poisson-gaussian (given, 0-255 scale): R gain 12.75 read sigma 2.55, G gain "
                           "12.75"),
            std::string::npos)
      << given.out;
  // With a given model nothing is measured, so the output must not mention an estimate.
  EXPECT_EQ(given.out.find("estimated sigma"), std::string::npos) << given.out;

  const RunResult estimated = runQuorvel({"denoise", path("noisy.tif"), "-o", path("estimated.tif"), "--noise",
                                          "poisson-gaussian", "--reference", path("clean.png"), "--json"});
  ASSERT_EQ(estimated.exitCode, 0) << estimated.err;
  EXPECT_EQ(jsonStringField(estimated.out, "noiseModel"), "poisson-gaussian");
  EXPECT_NE(estimated.out.find("\"sensorNoiseEstimated\": true"), std::string::npos) << estimated.out;
  // Accepts 8.925 to 16.575. A missing field becomes 0.0 and fails.
  EXPECT_NEAR(jsonNumberField(estimated.out, "gain").value_or(0.0), 12.75, 0.3 * 12.75) << estimated.out;
  EXPECT_GT(jsonNumberField(estimated.out, "stabilisedSigma").value_or(0.0), 0.0) << estimated.out;
  // The result must gain more than 5 over the noisy input. The defaults work against a pass:
  // without "final" the test is 0 against the noisy figure plus 5, and without "noisy" the bar is
  // 104.
  EXPECT_GT(jsonNumberField(estimated.out, "final").value_or(0.0),
            jsonNumberField(estimated.out, "noisy").value_or(99.0) + 5.0)
      << estimated.out;

  // No --noise here: --sigma alone must select the gaussian model, even on a file with sensor
  // noise.
  const RunResult gaussian = runQuorvel({"denoise", path("noisy.tif"), "-o", path("g.tif"), "--sigma", "20", "-v"});
  ASSERT_EQ(gaussian.exitCode, 0) << gaussian.err;
  EXPECT_NE(gaussian.out.find("noise model gaussian, sigma 20.00 (given)"), std::string::npos) << gaussian.out;
}

TEST_F(SensorNoise, RefusesCommandLinesThatMixTheModels) {
  writeImage(path("noisy.tif"), withSensorNoise(fixtureCrop(), 50.0, 2.0, 1), OIIO::TypeDesc::FLOAT);
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* message;
  };
  // Exit code 2 goes with a command line refused for its options. The last case has lists of equal
  // length, so it passes the pairing check that "5,4" with "1" fails, and is expected to end with
  // 1 over the number of pairs.
  const Case cases[] = {
      {{"--noise", "poisson-gaussian", "--sigma", "10"}, 2, "--sigma: the poisson-gaussian model"},
      {{"--noise", "poisson-gaussian", "--gain", "5"}, 2, "--gain: give --gain and --read-sigma together"},
      {{"--noise", "poisson-gaussian", "--gain", "5,4", "--read-sigma", "1"}, 2, "--read-sigma: 1 values"},
      {{"--noise", "poisson-gaussian", "--gain", "-5", "--read-sigma", "1"}, 2, "--gain: '-5' is not a positive"},
      {{"--noise", "poisson-gaussian", "--gain", "5", "--read-sigma", "nan"}, 2, "--read-sigma: 'nan'"},
      {{"--gain", "5", "--read-sigma", "1"}, 2, "--gain: needs --noise poisson-gaussian"},
      {{"--noise", "poisson"}, 2, "--noise: unknown noise model 'poisson'; allowed: gaussian, poisson-gaussian"},
      {{"--noise", "poisson-gaussian", "--noise-units", "8"}, 2, "--noise-units: unknown units"},
      {{"--noise", "poisson-gaussian", "--gain", "5,4", "--read-sigma", "1,1"}, 1, "one pair for all channels"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"denoise", path("noisy.tif"), "-o", path("out.tif")};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult run = runQuorvel(arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Nothing deletes out.tif between cases, so if one case writes it, the later ones report it
    // too; look at the first failure.
    EXPECT_FALSE(std::filesystem::exists(path("out.tif"))) << c.message;
  }
}

TEST_F(SensorNoise, EstimateNoisePrintsThePairPerChannelAndPlotsTheFit) {
  const TestImage clean = readFixture("astronaut.ppm");
  writeImage(path("noisy.tif"), withSensorNoise(clean, 100.0, 2.55, 8), OIIO::TypeDesc::FLOAT);
  const RunResult json = runQuorvel({"estimate-noise", path("noisy.tif"), "--json", "--plot", path("fit.png")});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // A peak of 100 makes the gain 2.55, the same number as the read sigma by choice of inputs. The
  // gain may be off by 10% (2.295 to 2.805), the read sigma by 25%.
  EXPECT_NEAR(jsonNumberField(json.out, "gain").value_or(0.0), 2.55, 0.1 * 2.55) << json.out;
  EXPECT_NEAR(jsonNumberField(json.out, "readSigma").value_or(0.0), 2.55, 0.25 * 2.55) << json.out;
  EXPECT_NE(json.out.find("\"photonLattice\": false"), std::string::npos) << json.out;
  EXPECT_EQ(json.err, "");
  const ReadBack plot = readImage(path("fit.png"));
  // These sizes repeat kWidth and kHeight of cli/variance_plot.cpp and must change with them.
  EXPECT_EQ(plot.spec.width, 800);
  EXPECT_EQ(plot.spec.height, 560);
  // Red, green and blue marks on white.
  int coloured = 0;
  for (int y = 0; y < plot.image.height; ++y) {
    for (int x = 0; x < plot.image.width; ++x) {
      // Only the red series passes both limits: white and the light grid have too much green,
      // while black and the other two series have too little red.
      coloured += plot.image.at(x, y, 0) > 0.7f && plot.image.at(x, y, 1) < 0.3f ? 1 : 0;
    }
  }
  EXPECT_GT(coloured, 100);

  const RunResult text = runQuorvel({"estimate-noise", path("noisy.tif"), "--noise-units", "image"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("(image units)"), std::string::npos) << text.out;
  // The gain in image units is 1 / 100. The search matches a prefix, so 0.0104 passes but 0.0099
  // does not.
  EXPECT_NE(text.out.find("  B: gain 0.01"), std::string::npos) << text.out;

  // One plot path cannot serve two inputs, so this is refused as a usage error.
  const RunResult two = runQuorvel({"estimate-noise", path("noisy.tif"), path("noisy.tif"), "--plot", path("x.png")});
  EXPECT_EQ(two.exitCode, 2);
}

// Noise added to linear values, then gamma-encoded and stored as an 8-bit
// JPEG: the warning names what to try.
TEST_F(SensorNoise, GammaEncodedJpegGetsAWarning) {
  TestImage image = withSensorNoise(readFixture("astronaut.ppm"), 30.0, 2.0, 5);
  // The clamp comes first because a negative base with a fractional exponent gives NaN. The curve
  // scales noise by its slope, about 1.6 at 0.1 but 0.45 at 1, so the variance no longer follows a
  // straight line over the mean.
  for (float& v : image.pixels) v = std::pow(std::clamp(v, 0.0f, 1.0f), 1.0f / 2.2f);
  writeImage(path("photo.jpg"), image, OIIO::TypeDesc::UINT8);
  const RunResult run = runQuorvel({"estimate-noise", path("photo.jpg")});
  // The warning is advice only: the estimate still succeeds.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("warning: " + path("photo.jpg")), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("try --noise gaussian"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace quorvel::clitest

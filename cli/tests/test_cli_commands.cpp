// The commands' behaviour through the executable: folders of inputs, the
// reports for scripts, reproducible noise, the noise estimate and the metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "cli/tests/cli_test_support.h"

namespace quorvel::clitest {
namespace {
namespace fs = std::filesystem;

using Batch = CliTest;

// Four files cover the three outcomes: two images are denoised, a file with an image name but no
// image in it fails, and a file not named as an image is skipped. The failure must not stop the
// others.
TEST_F(Batch, WritesOneOutputPerInputAndGoesOnPastAFailure) {
  fs::create_directories(dir / "in");
  writeImage(path("in/a.png"), noisyCopy(fixtureCrop(), 15.0, 1), OIIO::TypeDesc::UINT8);
  writeImage(path("in/b.tif"), noisyCopy(fixtureCrop(), 15.0, 2), OIIO::TypeDesc::UINT16);
  std::ofstream(path("in/broken.png")) << "not an image\n";
  std::ofstream(path("in/notes.txt")) << "not an image and not named like one\n";

  // The out folder is not created here, so the run has to make it. The slash at the end marks the
  // output as a folder.
  const RunResult folder = runQuorvel({"denoise", path("in"), "-o", path("out/"), "--sigma", "15", "--json"});
  // One failed input is enough for exit code 1, even though the other outputs were written.
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_NE(folder.err.find("broken.png: cannot read as an image"), std::string::npos) << folder.err;
  EXPECT_NE(folder.err.find("notes.txt: skipped, not named as an image file"), std::string::npos) << folder.err;
  EXPECT_EQ(filesIn(dir / "out"), (std::vector<std::string>{"a.png", "b.tif"}));
  // Without --depth the output keeps the sample type of its input, here 16 bits.
  EXPECT_EQ(readImage(path("out/b.tif")).spec.format, OIIO::TypeDesc::UINT16);
  // The skipped notes.txt is in neither count: 2 succeeded and 1 failed, out of four files.
  EXPECT_EQ(jsonNumberField(folder.out, "succeeded"), 2.0) << folder.out;
  EXPECT_EQ(jsonNumberField(folder.out, "failed"), 1.0) << folder.out;

  // The same images named one by one instead of by folder. With several inputs --save-basic takes
  // a folder too, filled with the same names as the output folder.
  const RunResult files = runQuorvel({"denoise", path("in/a.png"), path("in/b.tif"), "-o", path("again/"), "--sigma",
                                      "15", "--save-basic", path("basic/")});
  EXPECT_EQ(files.exitCode, 0) << files.err;
  EXPECT_EQ(filesIn(dir / "again"), (std::vector<std::string>{"a.png", "b.tif"}));
  EXPECT_EQ(filesIn(dir / "basic"), (std::vector<std::string>{"a.png", "b.tif"}));
}

// Outputs are named after the input file alone, so x/a.png and y/a.png would both become
// out/a.png. The run has to refuse with the usage code 2 before writing either, rather than let
// the second replace the first.
TEST_F(Batch, RefusesTwoInputsOfOneName) {
  fs::create_directories(dir / "x");
  fs::create_directories(dir / "y");
  writeImage(path("x/a.png"), fixtureCrop(), OIIO::TypeDesc::UINT8);
  writeImage(path("y/a.png"), fixtureCrop(), OIIO::TypeDesc::UINT8);
  const RunResult run = runQuorvel({"denoise", path("x/a.png"), path("y/a.png"), "-o", path("out/"), "--sigma", "5"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("more than one image would be written"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out" / "a.png"));
}

using DenoiseReport = CliTest;

TEST_F(DenoiseReport, JsonNamesSigmaProfileVariantsTimesAndPsnr) {
  const TestImage clean = fixtureCrop();
  writeImage(path("clean.png"), clean, OIIO::TypeDesc::UINT8);
  // Float samples keep the noise that falls outside [0, 1], so the noise in the file really has a
  // deviation of 25.
  writeImage(path("noisy.tif"), noisyCopy(clean, 25.0, 4), OIIO::TypeDesc::FLOAT);
  const RunResult run = runQuorvel({"denoise", path("noisy.tif"), "-o", path("out.tif"), "--sigma", "25",
                                    "--reference", path("clean.png"), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The report is a single line, so a script can read one line and parse it.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_EQ(jsonNumberField(run.out, "sigma"), 25.0);
  EXPECT_EQ(jsonStringField(run.out, "profile"), "normal");
  EXPECT_EQ(jsonStringField(run.out, "colorSpace"), "opponent");
  EXPECT_FALSE(jsonStringField(run.out, "thrVariant").value_or("").empty()) << run.out;
  EXPECT_FALSE(jsonStringField(run.out, "wienerVariant").value_or("").empty()) << run.out;
  // The fallback of -1 makes an absent total fail the check, while a time of zero passes.
  EXPECT_GE(jsonNumberField(run.out, "total").value_or(-1.0), 0.0);
  // The search wants the quoted key with its colon, so the file name noisy.tif in the report
  // cannot match. Noise of sigma 25 alone puts this near 20 log10(255 / 25) = 20.2 dB.
  const double noisy = jsonNumberField(run.out, "noisy").value_or(0.0);
  const double final = jsonNumberField(run.out, "final").value_or(0.0);
  // If both fields were absent they would be 0, and 0 is not above 4, so the check still fails.
  EXPECT_GT(final, noisy + 4.0) << run.out;
  // The reported PSNR is the one of the file written.
  EXPECT_NEAR(final, psnr(clean, readImage(path("out.tif")).image), 1e-3);
}

// The variant names are not written into the test: the JSON run supplies them and the text run
// must print the same ones. Sigma 50 must give the profile high, where the previous test gets
// normal at 25.
TEST_F(DenoiseReport, VerboseNamesTheVariantsTheJsonReportsAndHighSigmaPicksTheHighProfile) {
  const TestImage clean = readFixture("astronaut_crop96x80.ppm");
  writeImage(path("noisy.png"), noisyCopy(clean, 50.0, 6), OIIO::TypeDesc::UINT8);
  const RunResult text = runQuorvel({"denoise", path("noisy.png"), "-o", path("out.png"), "--sigma", "50", "-v"});
  // The text run has already written out.png, so this one needs --overwrite.
  const RunResult json =
      runQuorvel({"denoise", path("noisy.png"), "-o", path("out.png"), "--sigma", "50", "--json", "--overwrite"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(jsonStringField(json.out, "profile"), "high");
  EXPECT_NE(text.out.find("profile high"), std::string::npos) << text.out;
  // The space after the name keeps a variant whose name merely begins with the reported one from
  // matching. If the field is absent, the question mark makes the search fail.
  EXPECT_NE(text.out.find("first stage:  " + jsonStringField(json.out, "thrVariant").value_or("?") + " "),
            std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Wiener stage: " + jsonStringField(json.out, "wienerVariant").value_or("?") + " "),
            std::string::npos) << text.out;
  EXPECT_NE(text.out.find("total"), std::string::npos) << text.out;
}

// The basic estimate must be the same whether a full run saves it on the side or --basic-only
// stops after it. Samples are compared exactly, with no tolerance.
TEST_F(DenoiseReport, BasicOnlyWritesTheBasicEstimateOfAFullRun) {
  writeImage(path("noisy.tif"), noisyCopy(fixtureCrop(), 20.0, 7), OIIO::TypeDesc::FLOAT);
  const RunResult full = runQuorvel({"denoise", path("noisy.tif"), "-o", path("final.tif"), "--sigma", "20",
                                     "--save-basic", path("basic.tif")});
  ASSERT_EQ(full.exitCode, 0) << full.err;
  const RunResult basic = runQuorvel(
      {"denoise", path("noisy.tif"), "-o", path("basic_only.tif"), "--sigma", "20", "--basic-only", "--json"});
  ASSERT_EQ(basic.exitCode, 0) << basic.err;
  // No Wiener stage ran, so its variant is null rather than left out or an empty string.
  EXPECT_NE(basic.out.find("\"wienerVariant\": null"), std::string::npos) << basic.out;
  const TestImage saved = readImage(path("basic.tif")).image;
  EXPECT_EQ(readImage(path("basic_only.tif")).image.pixels, saved.pixels);
  // Shows that the equality above says something: if both stages gave the same image, it would
  // hold for the wrong output as well.
  EXPECT_NE(readImage(path("final.tif")).image.pixels, saved.pixels);
}

// A thread count far beyond what the image can use runs with the threads
// it can use (and their memory), with the one-thread result.
TEST_F(DenoiseReport, HugeThreadCountsRunAsTheImageAllows) {
  writeImage(path("noisy.tif"), noisyCopy(fixtureCrop(), 20.0, 3), OIIO::TypeDesc::FLOAT);
  const RunResult one = runQuorvel({"denoise", path("noisy.tif"), "-o", path("one.tif"), "--sigma", "20", "-j", "1"});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  const RunResult many =
      runQuorvel({"denoise", path("noisy.tif"), "-o", path("many.tif"), "--sigma", "20", "-j", "100000"});
  ASSERT_EQ(many.exitCode, 0) << many.err;
  // Exact equality: the way the work is divided among threads may not change even the last bit of
  // a sample.
  EXPECT_EQ(readImage(path("many.tif")).image.pixels, readImage(path("one.tif")).image.pixels);
}

using AddNoise = CliTest;

TEST_F(AddNoise, SeedReproducesFloatKeepsNoiseUnclippedIntegerClipsAndRounds) {
  // Dark and bright halves, so that clipping has something to clip.
  TestImage clean{48, 40, 3, {}};
  // The values are stored as 5 and 250 of 255. With sigma 25 the nearer limit is only 0.2
  // deviations away, so about 42% of the 5760 samples should leave [0, 1].
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 48; ++x) {
      for (int c = 0; c < 3; ++c) clean.pixels.push_back(x < 24 ? 0.02f : 0.98f);
    }
  }
  writeImage(path("clean.png"), clean, OIIO::TypeDesc::UINT8);
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
  auto addNoise = [&](const std::string& out, const std::string& seed, const std::string& depth) {
    const RunResult run = runQuorvel({"add-noise", path("clean.png"), "-o", path(out), "--sigma", "25", "--seed", seed,
                                      "--depth", depth});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return readImage(path(out)).image;
  };
  const TestImage first = addNoise("a.exr", "42", "float");
  const TestImage again = addNoise("b.exr", "42", "float");
  const TestImage other = addNoise("c.exr", "43", "float");
  const TestImage rounded = addNoise("d.png", "42", "8");
  EXPECT_EQ(first.pixels, again.pixels);
  EXPECT_NE(first.pixels, other.pixels);

  // The noise is measured against the PNG as read back, not against 0.02 and 0.98, because the
  // program saw the rounded values.
  const TestImage stored = readImage(path("clean.png")).image;
  double squares = 0.0;
  int outside = 0;
  int mismatched = 0;
  for (std::size_t t = 0; t < first.pixels.size(); ++t) {
    const double noise = first.pixels[t] - stored.pixels[t];
    squares += noise * noise;
    outside += first.pixels[t] < 0.0f || first.pixels[t] > 1.0f;
    // The 8-bit output must equal the float output of the same seed, first clipped and then
    // rounded: -0.03 gives 0, and 0.5 gives 128 / 255.
    const double expected = std::lround(std::clamp(static_cast<double>(first.pixels[t]), 0.0, 1.0) * 255.0) / 255.0;
    // One 8-bit step is about 0.0039, so 1e-6 forgives float rounding but not a sample that is off
    // by one level.
    mismatched += std::fabs(rounded.pixels[t] - expected) > 1e-6;
  }
  // Over 5760 samples the measured deviation has a standard error of about 25 / sqrt(2 * 5760) =
  // 0.23, so a margin of 1 leaves room for chance but not for a wrong scale.
  EXPECT_NEAR(255.0 * std::sqrt(squares / first.pixels.size()), 25.0, 1.0);
  // About 2400 are expected; 500 is a loose lower bound that clipped float output, with none
  // outside, cannot reach.
  EXPECT_GT(outside, 500);
  EXPECT_EQ(mismatched, 0);
}

using EstimateSigma = CliTest;

// Tolerances from the measured error on CBSD68 (cli/README.md): colour under
// 1% on every image from sigma 15 on, grayscale a few percent on average but
// up to 23% on the most textured image at sigma 15. The sample image holds
// about 2 of grain of its own, so the lowest level tried is 10.
TEST_F(EstimateSigma, FindsTheAddedNoiseInColourAndGray) {
  // The tolerance is a fraction of sigma: 0.03 at sigma 30 accepts 29.1 to 30.9.
  struct EstimateCase {
    const char* file;
    bool gray;
    double sigma;
    double tolerance;
  };
  const TestImage colour = readFixture("astronaut.ppm");
  writeImage(path("clean.png"), colour, OIIO::TypeDesc::UINT8);
  writeImage(path("gray.png"), grayOf(colour), OIIO::TypeDesc::UINT8);
  for (const EstimateCase& c : {EstimateCase{"clean.png", false, 10.0, 0.03}, EstimateCase{"clean.png", false, 30.0, 0.03},
                                EstimateCase{"gray.png", true, 10.0, 0.2}, EstimateCase{"gray.png", true, 40.0, 0.2}}) {
    SCOPED_TRACE(std::string(c.file) + " sigma " + std::to_string(c.sigma));
    const std::string noisy = path("noisy.tif");
    // Float output keeps the noise unclipped; clipping would narrow its spread in dark and bright
    // areas and lower the estimate. Each round reuses noisy.tif, hence --overwrite.
    ASSERT_EQ(runQuorvel({"add-noise", path(c.file), "-o", noisy, "--sigma", std::to_string(c.sigma), "--seed", "3",
                          "--depth", "float", "--overwrite"})
                  .exitCode,
              0);
    const RunResult run = runQuorvel({"estimate-sigma", noisy, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NEAR(jsonNumberField(run.out, "sigma").value_or(0.0), c.sigma, c.tolerance * c.sigma) << run.out;
  }
}

// Leaving out --sigma and giving auto must both lead to the estimate. The text run has to print it
// and the JSON run has to mark it as estimated, within 18 to 22 for noise of 20.
TEST_F(EstimateSigma, DenoiseWithoutSigmaEstimatesAndPrintsIt) {
  const TestImage clean = readFixture("astronaut_crop96x80.ppm");
  writeImage(path("noisy.tif"), noisyCopy(clean, 20.0, 12), OIIO::TypeDesc::FLOAT);
  const RunResult text = runQuorvel({"denoise", path("noisy.tif"), "-o", path("out.png")});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("noisy.tif: estimated sigma "), std::string::npos) << text.out;
  const RunResult json =
      runQuorvel({"denoise", path("noisy.tif"), "-o", path("out.png"), "--sigma", "auto", "--json", "--overwrite"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("\"sigmaEstimated\": true"), std::string::npos) << json.out;
  EXPECT_NEAR(jsonNumberField(json.out, "sigma").value_or(0.0), 20.0, 0.1 * 20.0) << json.out;
}

using Compare = CliTest;

TEST_F(Compare, PsnrAndSsimPerChannelAndOverall) {
  const TestImage clean = fixtureCrop();
  TestImage shifted = clean;
  for (int y = 0; y < clean.height; ++y) {
    for (int x = 0; x < clean.width; ++x) shifted.at(x, y, 1) += 0.1f;  // green only
  }
  writeImage(path("a.tif"), clean, OIIO::TypeDesc::FLOAT);
  writeImage(path("b.tif"), shifted, OIIO::TypeDesc::FLOAT);
  writeImage(path("b8.png"), clean, OIIO::TypeDesc::UINT8);

  const RunResult run = runQuorvel({"compare", path("a.tif"), path("b.tif"), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Red equal (infinite PSNR is 1e999), green off by 0.1 everywhere: 20 dB,
  // and overall the same error over three channels: 20 + 10 log10(3) dB.
  const std::size_t green = run.out.find("\"name\": \"G\"");
  // Fatal, because the substr calls below would throw on a position that was not found.
  ASSERT_NE(green, std::string::npos) << run.out;
  // JSON has no infinity; 1e999 is a valid number that overflows to it in a reader using doubles.
  EXPECT_NE(run.out.find("\"name\": \"R\", \"psnr\": 1e999, \"ssim\": 1"), std::string::npos) << run.out;
  // The text is cut at the green entry because the field search returns the first match, which
  // would be the PSNR of red.
  EXPECT_NEAR(jsonNumberField(run.out.substr(green), "psnr").value_or(0.0), 20.0, 1e-4);
  EXPECT_LT(jsonNumberField(run.out.substr(green), "ssim").value_or(1.0), 1.0);
  // The overall figures come last in the report, so the last psnr key is theirs. A third of the
  // mean squared error, 0.01 / 3, gives 24.77 dB.
  const std::size_t overall = run.out.rfind("\"psnr\"");
  EXPECT_NEAR(jsonNumberField(run.out.substr(overall), "psnr").value_or(0.0), 20.0 + 10.0 * std::log10(3.0), 1e-4);

  // Different sample types compare on one scale: a float copy of an 8-bit
  // image differs by float rounding only.
  const RunResult mixed = runQuorvel({"compare", path("a.tif"), path("b8.png"), "--json"});
  ASSERT_EQ(mixed.exitCode, 0) << mixed.err;
  // 120 dB is a root mean square error of one millionth, far below an 8-bit step. An infinite
  // value passes as well.
  EXPECT_GT(jsonNumberField(mixed.out.substr(mixed.out.rfind("\"psnr\"")), "psnr").value_or(0.0), 120.0) << mixed.out;
  const RunResult table = runQuorvel({"compare", path("a.tif"), path("b.tif")});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  // The spaces are part of the check: they pin the column widths and the two decimals of the PSNR.
  EXPECT_NE(table.out.find("G             20.00"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("R               inf   1.0000"), std::string::npos) << table.out;
}

}  // namespace
}  // namespace quorvel::clitest

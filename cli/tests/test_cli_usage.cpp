// Everyday use: the program's version, a folder of references for a batch,
// the plausibility check of a given sigma, the noise estimate on JPEG files
// as cameras write them, and the progress bar on a terminal.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/tests/cli_test_support.h"

namespace quorvel::clitest {
namespace {
namespace fs = std::filesystem;

using Conventions = CliTest;

TEST_F(Conventions, VersionNamesTheProgram) {
  const RunResult run = runQuorvel({"--version"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("quorvel 1.")) << run.out;
  EXPECT_NE(run.out.find("OpenImageIO"), std::string::npos) << run.out;
}

TEST_F(Conventions, VerboseCountsAlphaAmongTheChannels) {
  const TestImage crop = noisyCopy(fixtureCrop(), 10.0, 1);
  writeImage(path("rgba.png"), withAlpha(crop, std::vector<float>(48 * 40, 0.5f)), OIIO::TypeDesc::UINT8, {}, 3);
  const RunResult run = runQuorvel({"denoise", path("rgba.png"), "-o", path("out.png"), "--sigma", "10", "-v"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find(": 48x40, 4 channels (RGBA), "), std::string::npos) << run.out;
}

TEST_F(Conventions, BatchTakesAFolderOfReferencesByName) {
  const TestImage clean = fixtureCrop();
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "clean");
  writeImage(path("in/a.png"), noisyCopy(clean, 20.0, 1), OIIO::TypeDesc::UINT8);
  writeImage(path("in/b.png"), noisyCopy(clean, 20.0, 2), OIIO::TypeDesc::UINT8);
  writeImage(path("in/c.png"), noisyCopy(clean, 20.0, 3), OIIO::TypeDesc::UINT8);
  writeImage(path("clean/a.png"), clean, OIIO::TypeDesc::UINT8);
  writeImage(path("clean/b.png"), clean, OIIO::TypeDesc::UINT8);  // none for c.png

  const RunResult run = runQuorvel(
      {"denoise", path("in"), "-o", path("out/"), "--sigma", "20", "--reference", path("clean"), "--json"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("clean/c.png: no such file"), std::string::npos) << run.err;
  EXPECT_EQ(filesIn(dir / "out"), (std::vector<std::string>{"a.png", "b.png"}));
  // Each reported PSNR is that of the file written against its reference.
  for (const char* name : {"a.png", "b.png"}) {
    const std::size_t at = run.out.find(std::string("in/") + name + "\"");
    ASSERT_NE(at, std::string::npos) << run.out;
    const double final = jsonNumberField(run.out.substr(at), "final").value_or(0.0);
    EXPECT_NEAR(final, psnr(clean, readImage(path(std::string("out/") + name)).image), 0.01) << name;
  }
}

using SigmaCheck = CliTest;

// The [0, 1] habit (0.098 for 25) and other scales are flagged; a sigma near
// the noise is not. The run goes on either way. PNG is checked beside the
// stages on a second reader, TIFF (and any file at -j 1) on the rows the
// stages read, after them.
TEST_F(SigmaCheck, WarnsWhenTheGivenSigmaIsFarFromTheMeasuredNoise) {
  const auto noisy = noisyCopy(readFixture("astronaut_crop96x80.ppm"), 25.0, 5);
  writeImage(path("noisy.png"), noisy, OIIO::TypeDesc::UINT8);
  writeImage(path("noisy.tif"), noisy, OIIO::TypeDesc::UINT8);
  struct Case {
    const char* sigma;
    bool warns;
  };
  struct Input {
    const char* file;
    const char* threads;
  };
  for (const Input& in : {Input{"noisy.png", "0"}, Input{"noisy.tif", "0"}, Input{"noisy.png", "1"}}) {
    const char* file = in.file;
    for (const Case& c : {Case{"0.098", true}, Case{"25", false}, Case{"12", false}, Case{"100", true}}) {
      SCOPED_TRACE(std::string(file) + " -j " + in.threads + " " + c.sigma);
      const RunResult run = runQuorvel(
          {"denoise", path(file), "-o", path("out.png"), "--sigma", c.sigma, "-j", in.threads, "--overwrite"});
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.err.find("quorvel: warning: " + path(file) + ": --sigma ") != std::string::npos, c.warns)
          << run.err;
      if (c.warns) {
        EXPECT_NE(run.err.find("measures about 2"), std::string::npos) << run.err;
      }
    }
  }
  const RunResult quiet =
      runQuorvel({"denoise", path("noisy.png"), "-o", path("out.png"), "--sigma", "0.098", "-q", "--overwrite"});
  EXPECT_EQ(quiet.err, "");
}

using JpegNoise = CliTest;

// Cameras write 4:2:0 JPEG: the chroma is averaged over 2x2 pixels, so the
// noise is in the luminance only. Quality 75 removes some of the noise
// itself, hence the wider tolerance there. The PNG is clipped at black and
// white like any 8-bit file.
TEST_F(JpegNoise, EstimateHoldsOnSubsampledChromaAndClippedFiles) {
  const TestImage noisy = noisyCopy(readFixture("astronaut.ppm"), 20.0, 7);
  struct Case {
    const char* file;
    const char* subsampling;
    const char* compression;
    double tolerance;
  };
  for (const Case& c : {Case{"noisy.png", "", "", 0.03}, Case{"444_95.jpg", "4:4:4", "jpeg:95", 0.05},
                        Case{"420_95.jpg", "4:2:0", "jpeg:95", 0.1}, Case{"420_75.jpg", "4:2:0", "jpeg:75", 0.25}}) {
    SCOPED_TRACE(c.file);
    std::map<std::string, std::string> metadata;
    if (*c.subsampling) metadata = {{"jpeg:subsampling", c.subsampling}, {"Compression", c.compression}};
    writeImage(path(c.file), noisy, OIIO::TypeDesc::UINT8, metadata);
    const RunResult run = runQuorvel({"estimate-sigma", path(c.file), "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NEAR(jsonNumberField(run.out, "sigma").value_or(0.0), 20.0, c.tolerance * 20.0) << run.out;
  }
}

TEST_F(JpegNoise, AddNoiseWritesFullChromaSoTheNoiseStays) {
  writeImage(path("clean.png"), readFixture("astronaut.ppm"), OIIO::TypeDesc::UINT8);
  const RunResult add = runQuorvel({"add-noise", path("clean.png"), "-o", path("noisy.jpg"), "--sigma", "20", "--seed", "4"});
  ASSERT_EQ(add.exitCode, 0) << add.err;
  EXPECT_EQ(readImage(path("noisy.jpg")).spec.get_string_attribute("jpeg:subsampling"), "4:4:4");
  const RunResult compare = runQuorvel({"compare", path("clean.png"), path("noisy.jpg"), "--json"});
  ASSERT_EQ(compare.exitCode, 0) << compare.err;
  // PSNR of noise of 20 on 255, clipped at black and white: about 22.6 dB.
  // Subsampled chroma left about 25 dB.
  const double overall = jsonNumberField(compare.out.substr(compare.out.rfind("\"psnr\"")), "psnr").value_or(0.0);
  EXPECT_LT(overall, 23.5) << compare.out;
}

using NoiseEstimate = CliTest;

TEST_F(NoiseEstimate, SameForEveryThreadCount) {
  writeImage(path("colour.tif"), noisyCopy(readFixture("astronaut_crop96x80.ppm"), 15.0, 2), OIIO::TypeDesc::FLOAT);
  writeImage(path("gray.tif"), grayOf(noisyCopy(readFixture("astronaut_crop96x80.ppm"), 15.0, 3)),
             OIIO::TypeDesc::FLOAT);
  for (const char* file : {"colour.tif", "gray.tif"}) {
    const RunResult one = runQuorvel({"estimate-sigma", path(file), "-j", "1", "--json"});
    const RunResult many = runQuorvel({"estimate-sigma", path(file), "-j", "5", "--json"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(jsonNumberField(one.out, "sigma"), jsonNumberField(many.out, "sigma")) << file;
  }
}

using Progress = CliTest;

// The image tiled 2 x 2: a run of one thread then lasts well past the
// bar's one-second delay even on a fast machine (512 x 512 alone can end
// before it).
TestImage tiledTwiceEachWay(const TestImage& image) {
  TestImage tiled{2 * image.width, 2 * image.height, image.channels, {}};
  tiled.pixels.resize(static_cast<std::size_t>(tiled.width) * tiled.height * tiled.channels);
  for (int y = 0; y < tiled.height; ++y) {
    for (int x = 0; x < tiled.width; ++x) {
      for (int c = 0; c < image.channels; ++c) tiled.at(x, y, c) = image.at(x % image.width, y % image.height, c);
    }
  }
  return tiled;
}

// Every redraw fits the terminal: the long file name is cut in the middle,
// the stages show the time left and the write of the output has its bar.
TEST_F(Progress, BarsFitTheTerminalWidthAndShowTheTimeLeft) {
  const std::string name = "a_long_name_of_a_photo_taken_on_a_holiday_in_the_mountains_by_the_lake.png";
  writeImage(path(name), noisyCopy(tiledTwiceEachWay(readFixture("astronaut.ppm")), 20.0, 9), OIIO::TypeDesc::UINT8);
  const int columns = 72;
  const RunResult run =
      runQuorvelOnTerminal({"denoise", path(name), "-o", path("out.tif"), "--sigma", "20", "-j", "1"}, columns);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  std::vector<std::string> bars;
  std::string line;
  for (const char ch : run.out + "\n") {
    if (ch != '\r' && ch != '\n') {
      line += ch;
      continue;
    }
    const std::size_t clear = line.find("\x1b[K");
    if (clear != std::string::npos) line.erase(clear);
    if (line.find(" [") != std::string::npos) bars.push_back(line);
    line.clear();
  }
  ASSERT_FALSE(bars.empty()) << run.out;
  bool timeLeft = false, stages = false, writing = false, shortened = false;
  for (const std::string& bar : bars) {
    EXPECT_LT(static_cast<int>(bar.size()), columns) << bar;
    timeLeft = timeLeft || bar.find(" s left") != std::string::npos;
    stages = stages || bar.find("denoising [") != std::string::npos;
    writing = writing || bar.find("writing [") != std::string::npos;
    shortened = shortened || (bar.starts_with("a_long_") && bar.find("...") != std::string::npos &&
                              bar.find("lake.png  ") != std::string::npos);
  }
  EXPECT_TRUE(timeLeft && stages && writing && shortened) << run.out;
}

}  // namespace
}  // namespace quorvel::clitest

// Rows streamed from the file through both stages into the outputs: the same
// files as the whole-image run, and nothing left behind when the source
// fails halfway or a signal ends the run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli/tests/cli_test_support.h"

namespace quorvel::clitest {
namespace {

namespace fs = std::filesystem;

struct StreamCase {
  const char* name;
  const char* extension;
  OIIO::TypeDesc type;
  bool gray;
  bool alpha;
  std::vector<std::string> options;
  int tileHeight = 0;  // > 0: written in tiles, 48 wide, its data window moved off the origin
};

// A tiled file as some scanners and renderers write them, straight through
// OpenImageIO: tiles that do not divide the image, the window at (3, 5).
void writeTiled(const std::string& path, const TestImage& image, OIIO::TypeDesc type, int tileHeight) {
  OIIO::ImageSpec spec(image.width, image.height, image.channels, type);
  spec.tile_width = 48;
  spec.tile_height = tileHeight;
  spec.x = 3;
  spec.y = 5;
  std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(output && output->open(path, spec)) << OIIO::geterror();
  ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, image.pixels.data())) << output->geterror();
  ASSERT_TRUE(output->close());
}

class StreamedRun : public CliTest, public ::testing::WithParamInterface<StreamCase> {};

// Both outputs (the estimate and --save-basic's) equal the in-memory run's
// files byte for byte; the JSON says which way each run went.
TEST_P(StreamedRun, WritesTheFilesOfTheInMemoryRun) {
  const StreamCase& c = GetParam();
  TestImage image = noisyCopy(readFixture("astronaut.ppm"), 20.0, 11);
  if (c.gray) image = grayOf(image);
  int alphaChannel = -1;
  if (c.alpha) {
    std::vector<float> alpha(static_cast<std::size_t>(image.width) * image.height);
    for (std::size_t t = 0; t < alpha.size(); ++t) alpha[t] = static_cast<float>(t % 97) / 96.0f;
    alphaChannel = image.channels;
    image = withAlpha(image, alpha);
  }
  const std::string in = path(std::string("in.") + c.extension);
  if (c.tileHeight > 0) {
    ASSERT_NO_FATAL_FAILURE(writeTiled(in, image, c.type, c.tileHeight));
  } else {
    writeImage(in, image, c.type, {}, alphaChannel);
  }
  for (const bool inMemory : {false, true}) {
    const std::string mode = inMemory ? "memory" : "streamed";
    std::vector<std::string> arguments{"denoise", in, "-o", path(mode + "." + c.extension), "--save-basic",
                                       path(mode + "-basic." + c.extension), "--json", "-j", "2"};
    for (const std::string& option : c.options) arguments.push_back(option);
    if (inMemory) arguments.push_back("--in-memory");
    const RunResult run = runQuorvel(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(inMemory ? "\"streamed\": false" : "\"streamed\": true"), std::string::npos) << run.out;
  }
  for (const std::string& name : {std::string("."), std::string("-basic.")}) {
    const std::string streamed = readBytes(path("streamed" + name + c.extension));
    EXPECT_FALSE(streamed.empty());
    EXPECT_TRUE(streamed == readBytes(path("memory" + name + c.extension))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, StreamedRun,
    ::testing::Values(StreamCase{"tiff16", "tif", OIIO::TypeDesc::UINT16, false, false, {"--sigma", "20"}},
                      StreamCase{"tiffFloatGrayAutoSigma", "tif", OIIO::TypeDesc::FLOAT, true, false, {}},
                      StreamCase{"exrHalfAlpha", "exr", OIIO::TypeDesc::HALF, false, true, {"--sigma", "20"}},
                      StreamCase{"exrFloatFastYcbcr", "exr", OIIO::TypeDesc::FLOAT, false, false,
                                 {"--sigma", "20", "--profile", "fast", "--color", "ycbcr"}},
                      StreamCase{"tiledTiff8", "tif", OIIO::TypeDesc::UINT8, false, false, {"--sigma", "20"}, 48},
                      StreamCase{"tiledExrHalfGray", "exr", OIIO::TypeDesc::HALF, true, false, {"--sigma", "20"}, 32}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

using StreamedFailure = CliTest;

// Integer samples with a given sigma and -q need no first pass: the rows
// run out while both outputs are being written.
TEST_F(StreamedFailure, ASourceCutHalfwayLeavesNoOutputAndNoTemporary) {
  for (const char* extension : {"tif", "png"}) {
    SCOPED_TRACE(extension);
    const std::string cut = path(std::string("cut.") + extension);
    writeImage(cut, noisyCopy(readFixture("astronaut.ppm"), 20.0, 12), OIIO::TypeDesc::UINT8,
               {{"compression", "lzw"}});
    fs::resize_file(cut, fs::file_size(cut) * 3 / 5);
    const RunResult run = runQuorvel({"denoise", cut, "-o", path(std::string("out.") + extension), "--save-basic",
                                      path(std::string("basic.") + extension), "--sigma", "20", "-q", "-j", "2"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("cut." + std::string(extension) + ": "), std::string::npos) << run.err;
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"cut." + std::string(extension)});
    fs::remove(cut);
  }
}

// Both outputs' temporaries are removed whichever of the signals ends a
// streamed run, TIFF (written by libtiff through its own name) and EXR.
TEST_F(StreamedFailure, SignalsLeaveNoTemporaryOfEitherOutput) {
  writeImage(path("in.png"), noisyCopy(readFixture("astronaut.ppm"), 20.0, 13), OIIO::TypeDesc::UINT8);
  for (const int signal : {SIGINT, SIGTERM}) {
    for (const char* extension : {"tif", "exr"}) {
      SCOPED_TRACE(std::to_string(signal) + extension);
      const RunningQuorvel running =
          startQuorvel({"denoise", path("in.png"), "-o", path(std::string("out.") + extension), "--save-basic",
                        path(std::string("basic.") + extension), "--sigma", "20", "-j", "1", "--profile", "high"});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (filesIn(dir).size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(filesIn(dir).size(), 3u);  // the input and both temporaries
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(running.pid, signal);
      const RunResult run = finishQuorvel(running);
      EXPECT_EQ(run.exitCode, 128 + signal) << run.err;
      EXPECT_EQ(filesIn(dir), std::vector<std::string>{"in.png"});
    }
  }
}

}  // namespace
}  // namespace quorvel::clitest

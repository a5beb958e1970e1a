#pragma once

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::clitest {

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the built quorvel binary with these arguments; stdout and stderr go to
// files (never a terminal), stdin comes from `standardInput` (a file) or
// /dev/null. fileSizeLimit > 0 caps the size of any file it writes, as a
// full disk would.
RunResult runQuorvel(const std::vector<std::string>& arguments, long fileSizeLimit = 0,
                     const std::string& standardInput = "");

// The same in two steps, for a test that acts on the running program.
struct RunningQuorvel {
  pid_t pid = -1;
  std::filesystem::path logs;
};
RunningQuorvel startQuorvel(const std::vector<std::string>& arguments, long fileSizeLimit = 0,
                            const std::string& standardInput = "");
RunResult finishQuorvel(const RunningQuorvel& running);

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);

// Runs the binary with stdout and stderr on a terminal of this many columns
// (a pseudo-terminal); `out` holds everything it printed, both streams.
RunResult runQuorvelOnTerminal(const std::vector<std::string>& arguments, int columns);

// Interleaved pixels in [0, 1] (or beyond, for float files), row-major.
struct TestImage {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<float> pixels;
  float& at(int x, int y, int c) { return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c]; }
  float at(int x, int y, int c) const { return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c]; }
};

// The 48x40 RGB crop of the sample image shipped in fixtures/.
TestImage fixtureCrop();
TestImage readFixture(const std::string& name);

// Channel k of `image` only, or its channels followed by an alpha plane.
TestImage grayOf(const TestImage& image);
TestImage withAlpha(const TestImage& image, const std::vector<float>& alpha);

// image + Gaussian noise of sigma255 / 255, not clipped (integer writes clip).
TestImage noisyCopy(const TestImage& image, double sigma255, unsigned seed);

struct ReadBack {
  TestImage image;
  OIIO::ImageSpec spec;
};

// Written and read through OpenImageIO directly, never through quorvel; alpha
// values are stored unassociated.
void writeImage(const std::string& path, const TestImage& image, OIIO::TypeDesc type,
                const std::map<std::string, std::string>& metadata = {}, int alphaChannel = -1,
                const std::vector<std::string>& channelNames = {});
ReadBack readImage(const std::string& path);

// PSNR in dB over the first `channels` channels (all when 0), peak 1.
double psnr(const TestImage& reference, const TestImage& test, int channels = 0);

// The number after "key": in a JSON text, or nullopt when the key is
// missing or its value is not a number.
std::optional<double> jsonNumberField(const std::string& json, const std::string& key);
std::optional<std::string> jsonStringField(const std::string& json, const std::string& key);

std::vector<std::string> filesIn(const std::filesystem::path& folder);

// A fresh scratch folder per test, removed afterwards.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::filesystem::path dir;
};

}  // namespace quorvel::clitest

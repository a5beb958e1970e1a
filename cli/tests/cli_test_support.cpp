/*
 * Runs the quorvel executable in a child process and gives tests the means to build its inputs and
 * judge its outputs. A run goes from startQuorvel, which forks with the streams sent to files in a
 * folder of its own, to finishQuorvel, which waits, reads those files and deletes the folder, so a
 * started run is finished exactly once. Images travel as interleaved floats through OpenImageIO,
 * so that the program is not its own judge. JSON fields are found by plain text search, not by a
 * parser.
 */
#include "cli/tests/cli_test_support.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

namespace quorvel::clitest {
namespace fs = std::filesystem;

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

RunningQuorvel startQuorvel(const std::vector<std::string>& arguments, long fileSizeLimit,
                            const std::string& standardInput) {
  static int runs = 0;
  RunningQuorvel running;
  // The process id keeps test programs running side by side apart, and the counter keeps apart
  // several runs of one program.
  running.logs = fs::temp_directory_path() /
                 ("quorvel_cli_run_" + std::to_string(::getpid()) + "_" + std::to_string(runs++));
  fs::create_directories(running.logs);
  const fs::path outPath = running.logs / "stdout";
  const fs::path errPath = running.logs / "stderr";
  std::vector<std::string> argv{QUORVEL_CLI_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The pointers are taken only once argv is complete: adding a string later could move the others
  // and leave these dangling. execv needs the closing null.
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string inPath = standardInput.empty() ? "/dev/null" : standardInput;

  running.pid = ::fork();
  if (running.pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open(inPath.c_str(), O_RDONLY);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::dup2(in, 0);
    // Both the ignored signal and the limit survive execv, so they hold inside the program under
    // test. The limit covers its two log files as well.
    if (fileSizeLimit > 0) {
      // Writes past the limit fail with EFBIG instead of killing the process.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  return running;
}

RunResult finishQuorvel(const RunningQuorvel& running) {
  int status = 0;
  ::waitpid(running.pid, &status, 0);
  RunResult result;
  // A run ended by a signal gives 128 plus the signal number, so a segmentation fault (11) reads
  // as 139 and cannot pass for the program's own 1 or 2. 127 comes from the child when execv
  // fails.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readBytes(running.logs / "stdout");
  result.err = readBytes(running.logs / "stderr");
  fs::remove_all(running.logs);
  return result;
}

RunResult runQuorvel(const std::vector<std::string>& arguments, long fileSizeLimit, const std::string& standardInput) {
  return finishQuorvel(startQuorvel(arguments, fileSizeLimit, standardInput));
}

// COLUMNS is removed in the child so that the width can only come from the terminal itself. The
// exit code stays -1 when no terminal could be opened, and err stays empty because both streams
// arrive together.
RunResult runQuorvelOnTerminal(const std::vector<std::string>& arguments, int columns) {
  std::vector<std::string> argv{QUORVEL_CLI_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (child == 0) {
    ::unsetenv("COLUMNS");
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  RunResult result;
  if (child < 0) return result;
  char buffer[4096];
  // Reads to the end before waiting: the terminal buffers only a little, so a child with much to
  // print would block on its write while the parent sat in waitpid.
  for (;;) {
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the program has closed its side
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TestImage readFixture(const std::string& name) { return readImage(std::string(QUORVEL_FIXTURE_DIR) + "/" + name).image; }

TestImage fixtureCrop() { return readFixture("astronaut_crop48x40.ppm"); }

TestImage grayOf(const TestImage& image) {
  TestImage gray{image.width, image.height, 1, {}};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // A plain mean, not a weighted luma: (0.3, 0.6, 0.9) gives 0.6. The image needs at least
      // three channels.
      gray.pixels.push_back((image.at(x, y, 0) + image.at(x, y, 1) + image.at(x, y, 2)) / 3.0f);
    }
  }
  return gray;
}

// alpha holds one value per pixel, row by row, so its size must be width * height. Colour is
// copied as it is, not multiplied by alpha.
TestImage withAlpha(const TestImage& image, const std::vector<float>& alpha) {
  TestImage out{image.width, image.height, image.channels + 1, {}};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      for (int c = 0; c < image.channels; ++c) out.pixels.push_back(image.at(x, y, c));
      out.pixels.push_back(alpha[static_cast<std::size_t>(y) * image.width + x]);
    }
  }
  return out;
}

TestImage noisyCopy(const TestImage& image, double sigma255, unsigned seed) {
  TestImage out = image;
  std::mt19937 generator(seed);
  // sigma is given on the 0-255 scale: 25 becomes a deviation of about 0.098 on samples in [0, 1].
  // Equal seeds give equal noise.
  std::normal_distribution<double> noise(0.0, sigma255 / 255.0);
  for (float& v : out.pixels) v = static_cast<float>(v + noise(generator));
  return out;
}

// The assertions leave only this function, so a test goes on after a failed write with its failure
// recorded.
void writeImage(const std::string& path, const TestImage& image, OIIO::TypeDesc type,
                const std::map<std::string, std::string>& metadata, int alphaChannel,
                const std::vector<std::string>& channelNames) {
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out) << path;
  OIIO::ImageSpec spec(image.width, image.height, image.channels, type);
  if (!channelNames.empty()) spec.channelnames = channelNames;
  spec.alpha_channel = alphaChannel;
  // Tells the writer that colour is not multiplied by alpha; otherwise it would take the samples
  // as premultiplied and convert them.
  if (alphaChannel >= 0) spec.attribute("oiio:UnassociatedAlpha", 1);
  for (const auto& [name, value] : metadata) spec.attribute(name, value);
  ASSERT_TRUE(out->open(path, spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, image.pixels.data())) << out->geterror();
  // Closed by hand because some formats finish the file only here, and the destructor could not
  // report an error.
  ASSERT_TRUE(out->close());
}

ReadBack readImage(const std::string& path) {
  ReadBack back;
  OIIO::ImageSpec config;
  // Without this hint OpenImageIO multiplies colour by alpha on reading, and samples would no
  // longer match what was written.
  config.attribute("oiio:UnassociatedAlpha", 1);
  std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    // Not fatal: the caller receives an empty 0 x 0 image.
    ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
    return back;
  }
  back.spec = in->spec();
  back.image = {back.spec.width, back.spec.height, back.spec.nchannels, {}};
  back.image.pixels.resize(static_cast<std::size_t>(back.spec.width) * back.spec.height * back.spec.nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, back.spec.nchannels, OIIO::TypeDesc::FLOAT, back.image.pixels.data()));
  return back;
}

double psnr(const TestImage& reference, const TestImage& test, int channels) {
  if (channels == 0) channels = reference.channels;
  double squared = 0.0;
  std::size_t count = 0;
  for (int y = 0; y < reference.height; ++y) {
    for (int x = 0; x < reference.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const double e = reference.at(x, y, c) - test.at(x, y, c);
        squared += e * e;
        ++count;
      }
    }
  }
  // With peak 1 this is -10 log10 of the mean squared error: an error of 0.1 everywhere gives
  // 0.01, so 20 dB. Equal images divide by zero and give infinity.
  return 10.0 * std::log10(static_cast<double>(count) / squared);
}

namespace {

// Finds the first match at any depth and needs exactly one space after the colon. To reach a later
// object, callers pass the text from that object on.
std::optional<std::size_t> valueStart(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\": ";
  const std::size_t at = json.find(quoted);
  if (at == std::string::npos) return std::nullopt;
  return at + quoted.size();
}

}  // namespace

std::optional<double> jsonNumberField(const std::string& json, const std::string& key) {
  const std::optional<std::size_t> at = valueStart(json, key);
  if (!at) return std::nullopt;
  const char* begin = json.c_str() + *at;
  char* end = nullptr;
  // strtod turns 1e999 into infinity, which is how an infinite PSNR comes through. For null it
  // consumes nothing, so the field counts as having no number.
  const double value = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  return value;
}

std::optional<std::string> jsonStringField(const std::string& json, const std::string& key) {
  const std::optional<std::size_t> at = valueStart(json, key);
  if (!at || json[*at] != '"') return std::nullopt;
  // The value ends at the next quote; escapes are not decoded.
  const std::size_t end = json.find('"', *at + 1);
  return json.substr(*at + 1, end - *at - 1);
}

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), folder).string());
  }
  // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

void CliTest::SetUp() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  // Names of parameterized tests contain slashes, which would otherwise nest folders:
  // Errors/ErrorPaths becomes Errors_ErrorPaths.
  for (char& ch : name) {
    if (ch == '/') ch = '_';
  }
  dir = fs::temp_directory_path() / ("quorvel_cli_" + std::to_string(::getpid())) / name;
  // Clears what an earlier process with the same id may have left behind.
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void CliTest::TearDown() { fs::remove_all(dir); }

}  // namespace quorvel::clitest

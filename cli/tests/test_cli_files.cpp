// How quorvel handles the files it writes: all outputs of a run or none,
// links written through, temporaries that never outlive the program (signals,
// full disks, codec failures), standard streams, and what it says about
// inputs it reads only in part.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "image_io/output_files.h"
#include "cli/tests/cli_test_support.h"

namespace quorvel::clitest {
namespace {
namespace fs = std::filesystem;

bool hasTemporary(const fs::path& dir) {
  for (const std::string& name : filesIn(dir)) {
    if (name.find(".quorvel-") != std::string::npos) return true;
  }
  return false;
}

using AllOrNothing = CliTest;

// The basic estimate (a float TIFF) cannot be written, the output (a small
// JPEG) could: neither replaces anything.
TEST_F(AllOrNothing, AFailedSaveBasicLeavesTheOutputAsItWas) {
  writeImage(path("in.tif"), noisyCopy(fixtureCrop(), 20.0, 1), OIIO::TypeDesc::FLOAT);
  writeBytes(path("out.jpg"), "the previous output");
  const RunResult run = runQuorvel({"denoise", path("in.tif"), "-o", path("out.jpg"), "--save-basic",
                                    path("basic.tif"), "--sigma", "20", "--overwrite"},
                                   12000);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("basic.tif: write failed"), std::string::npos) << run.err;
  EXPECT_EQ(readBytes(path("out.jpg")), "the previous output");
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"in.tif", "out.jpg"}));
}

// A rename that fails puts back what the same commit had replaced: the
// second target is a folder by the time the files move.
TEST_F(AllOrNothing, AFailedRenamePutsBackWhatWasReplaced) {
  for (const bool firstExisted : {true, false}) {
    SCOPED_TRACE(firstExisted ? "first target existed" : "first target was new");
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (firstExisted) writeBytes(path("first.png"), "old first");
    std::vector<OutputFile> outputs{{path("first.png"), path("first.png"), {}}, {path("second.png"), path("second.png"), {}}};
    for (OutputFile& output : outputs) {
      reserveOutput(output);
      writeAllBytes(output.temporary.fd, reinterpret_cast<const unsigned char*>("new"), 3, output.given);
    }
    fs::create_directories(dir / "second.png" / "occupied");
    try {
      commitOutputs(outputs);
      ADD_FAILURE() << "the commit succeeded";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("second.png: cannot move the finished file into place"), std::string::npos) << message;
      EXPECT_NE(message.find(firstExisted ? "first.png put back as it was" : "first.png removed again"),
                std::string::npos) << message;
    }
    EXPECT_EQ(fs::exists(dir / "first.png"), firstExisted);
    if (firstExisted) {
      EXPECT_EQ(readBytes(path("first.png")), "old first");
    }
    EXPECT_FALSE(hasTemporary(dir));
  }
}

using OutputLinks = CliTest;

TEST_F(OutputLinks, ALinkIsWrittenThroughToItsTarget) {
  fs::create_directories(dir / "real");
  writeImage(path("in.png"), noisyCopy(fixtureCrop(), 20.0, 2), OIIO::TypeDesc::UINT8);
  writeBytes(path("real/target.png"), "to be replaced");
  fs::create_symlink("real/target.png", dir / "out.png");
  const RunResult run = runQuorvel({"denoise", path("in.png"), "-o", path("out.png"), "--sigma", "20", "--overwrite"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(dir / "out.png"));
  EXPECT_EQ(readImage(path("real/target.png")).spec.width, 48);
  EXPECT_FALSE(hasTemporary(dir));
}

// A link as output that leads to another input of the run is refused, even
// with --overwrite: that input would be read after being replaced.
TEST_F(OutputLinks, ALinkToAnotherInputIsRefused) {
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "out");
  writeImage(path("in/a.png"), noisyCopy(fixtureCrop(), 20.0, 3), OIIO::TypeDesc::UINT8);
  writeImage(path("in/b.png"), noisyCopy(fixtureCrop(), 20.0, 4), OIIO::TypeDesc::UINT8);
  fs::create_symlink("../in/b.png", dir / "out" / "a.png");
  const std::string before = readBytes(path("in/b.png"));
  const RunResult run = runQuorvel({"denoise", path("in"), "-o", path("out/"), "--sigma", "20", "--overwrite"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("is the input " + path("in/b.png")), std::string::npos) << run.err;
  EXPECT_EQ(readBytes(path("in/b.png")), before);
}

using Temporaries = CliTest;

TEST_F(Temporaries, SignalsRemoveThemAndEndWith128PlusTheSignal) {
  writeImage(path("in.png"), noisyCopy(readFixture("astronaut.ppm"), 20.0, 5), OIIO::TypeDesc::UINT8);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // A long run: the full-size sample image on one thread.
    const RunningQuorvel running = startQuorvel(
        {"denoise", path("in.png"), "-o", path("out.png"), "--sigma", "20", "-j", "1", "--profile", "high"});
    // The temporary exists from before the work until the rename.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!hasTemporary(dir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(hasTemporary(dir));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(running.pid, signal);
    const RunResult run = finishQuorvel(running);
    EXPECT_EQ(run.exitCode, 128 + signal) << run.err;
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"in.png"});
  }
}

// Left by runs that died: removed when unlocked, kept while a live writer
// holds its lock, and only those of the same target.
TEST_F(Temporaries, StaleOnesOfTheTargetGoLockedOnesStay) {
  writeImage(path("in.png"), noisyCopy(fixtureCrop(), 20.0, 6), OIIO::TypeDesc::UINT8);
  const std::vector<std::string> stale{".out.png.quorvel-0123456789abcdef.tmp", ".out.png.quorvel-4242.tmp"};
  for (const std::string& name : stale) writeBytes(path(name), "left over");
  writeBytes(path(".other.png.quorvel-0123456789abcdef.tmp"), "another target's");
  const std::string live = ".out.png.quorvel-fedcba9876543210.tmp";
  writeBytes(path(live), "being written");
  const int fd = ::open(path(live).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const RunResult run = runQuorvel({"denoise", path("in.png"), "-o", path("out.png"), "--sigma", "20"});
  ::close(fd);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{".other.png.quorvel-0123456789abcdef.tmp", live, "in.png", "out.png"}));
}

using FullDisk = CliTest;

// Every format this build writes: a full disk is quorvel's one-line error
// naming the file, and nothing stays behind.
TEST_F(FullDisk, EveryOutputFormatFailsCleanly) {
  const std::string formats = OIIO::get_string_attribute("output_format_list");
  const std::string extensions = OIIO::get_string_attribute("extension_list");
  writeImage(path("in.png"), noisyCopy(readFixture("astronaut_crop96x80.ppm"), 20.0, 7), OIIO::TypeDesc::UINT8);
  int tried = 0;
  std::size_t at = 0;
  while (at < extensions.size()) {
    const std::size_t end = std::min(extensions.find(';', at), extensions.size());
    const std::string entry = extensions.substr(at, end - at);
    at = end + 1;
    const std::string format = entry.substr(0, entry.find(':'));
    const std::string extension = entry.substr(entry.find(':') + 1, entry.find(',') - entry.find(':') - 1);
    if (("," + formats + ",").find("," + format + ",") == std::string::npos || format == "null" || format == "term") {
      continue;
    }
    SCOPED_TRACE(format);
    const std::string output = path("out." + extension);
    // add-noise writes through the same path as denoise, without the wait.
    const std::vector<std::string> write{"add-noise", path("in.png"), "-o", output, "--sigma", "20", "--seed", "1"};
    const bool writes = runQuorvel(write).exitCode == 0;
    // The limit holds for stderr's file too: room for the message.
    const long limit = writes ? static_cast<long>(fs::file_size(output) / 2) : 0;
    fs::remove(output);
    // Formats that cannot take this image at all (no encoder built in, or
    // under the sanitizers an encoder that leaks) are not about full disks.
    if (limit < 1000) continue;
    ++tried;
    const RunResult run = runQuorvel(write, limit);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with("quorvel: " + output + ": write failed")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"in.png"});
  }
  EXPECT_GE(tried, 8);
}

// libjpeg ends the process on a write error; here the batch goes on past it.
TEST_F(FullDisk, ABatchGoesOnPastAJpegThatDoesNotFit) {
  fs::create_directories(dir / "in");
  writeImage(path("in/big.jpg"), noisyCopy(readFixture("astronaut_crop96x80.ppm"), 20.0, 8), OIIO::TypeDesc::UINT8);
  writeImage(path("in/small.jpg"), noisyCopy(fixtureCrop(), 20.0, 9), OIIO::TypeDesc::UINT8);
  ASSERT_EQ(runQuorvel({"denoise", path("in"), "-o", path("sizes/"), "--sigma", "20"}).exitCode, 0);
  const auto big = fs::file_size(dir / "sizes" / "big.jpg");
  const auto small = fs::file_size(dir / "sizes" / "small.jpg");
  ASSERT_LT(small, big);
  const RunResult run = runQuorvel({"denoise", path("in"), "-o", path("out/"), "--sigma", "20"},
                                   static_cast<long>((small + big) / 2));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("big.jpg: write failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Output file write error"), std::string::npos) << run.err;
  EXPECT_EQ(filesIn(dir / "out"), std::vector<std::string>{"small.jpg"});
}

using Streams = CliTest;

TEST_F(Streams, StandardInputToStandardOutputKeepsTheFormatAndTheTextOffIt) {
  const TestImage clean = fixtureCrop();
  writeImage(path("noisy.png"), noisyCopy(clean, 20.0, 10), OIIO::TypeDesc::UINT8);
  const RunResult run = runQuorvel({"denoise", "-", "-o", "-", "--sigma", "20", "--json"}, 0, path("noisy.png"));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("\"sigma\": 20"), std::string::npos) << run.err;  // reports moved to stderr
  writeBytes(path("out.png"), run.out);
  EXPECT_GT(psnr(clean, readImage(path("out.png")).image), psnr(clean, readImage(path("noisy.png")).image) + 3.0);

  const RunResult noise =
      runQuorvel({"add-noise", "-", "-o", path("noisy16.tif"), "--sigma", "5", "--seed", "1", "--depth", "uint16"}, 0,
                 path("noisy.png"));
  ASSERT_EQ(noise.exitCode, 0) << noise.err;
  EXPECT_EQ(readImage(path("noisy16.tif")).spec.format, OIIO::TypeDesc::UINT16);

  // A TIFF with Exif metadata to standard output (its in-memory writer
  // loses the image directory when it keeps the Exif one).
  writeImage(path("exif.tif"), noisyCopy(clean, 20.0, 11), OIIO::TypeDesc::UINT8, {{"Exif:LensModel", "test lens"}});
  const RunResult tiff = runQuorvel({"denoise", path("exif.tif"), "-o", "-", "--sigma", "20"});
  ASSERT_EQ(tiff.exitCode, 0) << tiff.err;
  writeBytes(path("out.tif"), tiff.out);
  EXPECT_EQ(readImage(path("out.tif")).spec.width, clean.width);
}

using Reports = CliTest;

TEST_F(Reports, SecondImagesAreAnnouncedAndJsonIsUtf8ForAnyName) {
  struct MultiCase {
    const char* file;
  };
  for (const MultiCase c : {MultiCase{"pages.tif"}, MultiCase{"frames.gif"}}) {
    SCOPED_TRACE(c.file);
    const TestImage first = noisyCopy(fixtureCrop(), 20.0, 11);
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path(c.file));
    ASSERT_TRUE(out && out->supports("multiimage"));
    const OIIO::ImageSpec spec(first.width, first.height, first.channels, OIIO::TypeDesc::UINT8);
    const OIIO::ImageSpec specs[] = {spec, spec};
    ASSERT_TRUE(out->open(path(c.file), 2, specs));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, first.pixels.data()));
    ASSERT_TRUE(out->open(path(c.file), spec, OIIO::ImageOutput::AppendSubimage));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, first.pixels.data()));
    ASSERT_TRUE(out->close());
    const RunResult run = runQuorvel({"estimate-sigma", path(c.file)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find(std::string(c.file) + ": holds more than one image; only the first is read"),
              std::string::npos) << run.err;
  }

  const std::string odd = path("noisy\xff\xc3.png");  // bytes that are no UTF-8
  writeImage(odd, noisyCopy(fixtureCrop(), 20.0, 12), OIIO::TypeDesc::UINT8);
  const RunResult run = runQuorvel({"compare", odd, odd, "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("noisy\xEF\xBF\xBD\xEF\xBF\xBD.png"), std::string::npos) << run.out;
  // Identical images: infinite PSNR, which JSON parsers read back from 1e999.
  EXPECT_NE(run.out.find("\"psnr\": 1e999"), std::string::npos) << run.out;
}

using Quality = CliTest;

TEST_F(Quality, LowerQualitySmallerAndFurtherFromTheImage) {
  const TestImage clean = readFixture("astronaut_crop96x80.ppm");
  writeImage(path("in.png"), clean, OIIO::TypeDesc::UINT8);
  for (const char* extension : {"jpg", "webp"}) {
    SCOPED_TRACE(extension);
    const std::string low = path(std::string("low.") + extension);
    const std::string high = path(std::string("high.") + extension);
    ASSERT_EQ(runQuorvel({"add-noise", path("in.png"), "-o", low, "--sigma", "0", "--seed", "1", "--quality", "10"}).exitCode, 0);
    ASSERT_EQ(runQuorvel({"add-noise", path("in.png"), "-o", high, "--sigma", "0", "--seed", "1", "--quality", "95"}).exitCode, 0);
    EXPECT_LT(fs::file_size(low) * 2, fs::file_size(high));
    EXPECT_LT(psnr(clean, readImage(low).image) + 5.0, psnr(clean, readImage(high).image));
  }
}

}  // namespace
}  // namespace quorvel::clitest

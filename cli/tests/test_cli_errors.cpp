// Every failure is one line on stderr naming the argument or file, exit code
// 2 for command lines that cannot run and 1 for the rest, and leaves the
// folder as it was: no output, no temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "cli/tests/cli_test_support.h"

namespace quorvel::clitest {
namespace {

std::string bytesOf(const std::filesystem::path& file) {
  return {std::istreambuf_iterator<char>(std::ifstream(file, std::ios::binary).rdbuf()), {}};
}

void setBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string bigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Headers on which the installed readers abort the process or allocate
// gigabytes, each made from a valid file of that format.
void writeHostileHeaders(const std::filesystem::path& dir) {
  const TestImage image = noisyCopy(fixtureCrop(), 10.0, 8);
  // IFF: black fill beside RGB in the TBHD flags (20 bytes after the tag).
  writeImage((dir / "black.iff").string(), image, OIIO::TypeDesc::UINT8);
  std::string iff = bytesOf(dir / "black.iff");
  std::string origin = iff;
  iff[iff.find("TBHD") + 23] |= 0x11;
  setBytes(dir / "black.iff", iff);
  // IFF: the image at x = 512 (32 bytes after the tag); the reader corrupts
  // its heap reading the tiles.
  origin[origin.find("TBHD") + 34] = 2;
  setBytes(dir / "origin.iff", origin);
  // DPX: 1.9 GB of user data (bytes 32-35), and a negative width (772-775).
  writeImage((dir / "userdata.dpx").string(), image, OIIO::TypeDesc::UINT16);
  const std::string dpx = bytesOf(dir / "userdata.dpx");
  const bool bigEndianDpx = dpx.starts_with("SDPX");
  std::string width = bigEndian32(0xFF000000u);
  std::string userData = bigEndian32(0x74000000u);
  if (!bigEndianDpx) {
    std::reverse(width.begin(), width.end());
    std::reverse(userData.begin(), userData.end());
  }
  std::string negative = dpx;
  setBytes(dir / "negative.dpx", negative.replace(772, 4, width));
  std::string claimed = dpx;
  setBytes(dir / "userdata.dpx", claimed.replace(32, 4, userData));
  // PNG: a text chunk of 1.9 GB right after the header chunk.
  writeImage((dir / "chunk.png").string(), image, OIIO::TypeDesc::UINT8);
  std::string png = bytesOf(dir / "chunk.png");
  setBytes(dir / "chunk.png", png.insert(33, bigEndian32(0x72000000u) + "tEXtabc"));
  // OpenEXR: a first header attribute of 1.9 GB.
  writeImage((dir / "attribute.exr").string(), image, OIIO::TypeDesc::HALF);
  std::string exr = bytesOf(dir / "attribute.exr");
  std::string longName = exr;
  setBytes(dir / "attribute.exr", exr.insert(8, std::string("note\0string\0\0\0\0\x70" "abc", 19)));
  // OpenEXR: an attribute name of 40 bytes (31 at most without long names).
  setBytes(dir / "longname.exr", longName.insert(8, std::string(40, 'n') + std::string("\0string\0\3\0\0\0abc", 15)));
}

// Inputs every case can point at: a small RGB image and files that are not
// what their names claim.
void writeInputs(const std::filesystem::path& dir) {
  writeImage((dir / "in.png").string(), noisyCopy(fixtureCrop(), 10.0, 1), OIIO::TypeDesc::UINT8);
  writeImage((dir / "other.png").string(), noisyCopy(fixtureCrop(), 10.0, 2), OIIO::TypeDesc::UINT8);
  writeImage((dir / "in16.tif").string(), noisyCopy(fixtureCrop(), 10.0, 3), OIIO::TypeDesc::UINT16);
  std::ofstream((dir / "text.png").string()) << "not an image\n";
  TestImage tiny{6, 6, 3, std::vector<float>(6 * 6 * 3, 0.5f)};
  writeImage((dir / "tiny.png").string(), noisyCopy(tiny, 10.0, 4), OIIO::TypeDesc::UINT8);
  TestImage speck{3, 3, 3, std::vector<float>(3 * 3 * 3, 0.5f)};
  writeImage((dir / "speck.png").string(), noisyCopy(speck, 10.0, 7), OIIO::TypeDesc::UINT8);
  TestImage flat{48, 40, 3, std::vector<float>(48 * 40 * 3, 0.25f)};
  writeImage((dir / "flat.png").string(), flat, OIIO::TypeDesc::UINT8);
  TestImage five{48, 40, 5, std::vector<float>(48 * 40 * 5, 0.5f)};
  writeImage((dir / "five.tif").string(), noisyCopy(five, 10.0, 5), OIIO::TypeDesc::UINT8);
  TestImage fourNoAlpha{48, 40, 4, std::vector<float>(48 * 40 * 4, 0.5f)};
  writeImage((dir / "rgbz.exr").string(), noisyCopy(fourNoAlpha, 10.0, 6), OIIO::TypeDesc::HALF, {}, -1,
             {"R", "G", "B", "Z"});
  TestImage wide{40, 48, 3, std::vector<float>(40 * 48 * 3, 0.5f)};
  writeImage((dir / "rotated.png").string(), wide, OIIO::TypeDesc::UINT8);
  writeHostileHeaders(dir);
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> arguments;  // "@" prefixes a file of the scratch folder
  int exitCode;
  const char* message;  // part of the one line on stderr
  long fileSizeLimit = 0;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorPaths : public CliTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorPaths, OneLineExitCodeAndNothingWritten) {
  const ErrorCase& c = GetParam();
  writeInputs(dir);
  const std::vector<std::string> before = filesIn(dir);
  std::vector<std::string> arguments;
  for (const std::string& a : c.arguments) arguments.push_back(a.starts_with("@") ? path(a.substr(1)) : a);

  const RunResult run = runQuorvel(arguments, c.fileSizeLimit);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.starts_with("quorvel: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(filesIn(dir), before);
}

const ErrorCase kErrorCases[] = {
    {"missingInput", {"denoise", "@absent.png", "-o", "@out.png", "--sigma", "10"}, 1, "absent.png: no such file"},
    {"notAnImage", {"denoise", "@text.png", "-o", "@out.png", "--sigma", "10"}, 1, "text.png: cannot read as an image"},
    {"iffReaderAborts", {"denoise", "@black.iff", "-o", "@out.png", "--sigma", "10"}, 1,
     "black.iff: IFF header flags black fill"},
    {"iffImageOffTheOrigin", {"denoise", "@origin.iff", "-o", "@out.png", "--sigma", "10"}, 1,
     "origin.iff: IFF header places the image at 512, 0"},
    {"dpxUserDataBeyondTheFile", {"denoise", "@userdata.dpx", "-o", "@out.png", "--sigma", "10"}, 1,
     "userdata.dpx: DPX header claims 1946157056 bytes of user data"},
    {"dpxNegativeWidth", {"denoise", "@negative.dpx", "-o", "@out.png", "--sigma", "10"}, 1,
     "negative.dpx: the header claims -16777216 x 40 pixels"},
    {"pngChunkBeyondTheFile", {"denoise", "@chunk.png", "-o", "@out.png", "--sigma", "10"}, 1,
     "chunk.png: PNG chunk tEXt of 1912602624 bytes runs past the end"},
    {"exrAttributeBeyondTheFile", {"denoise", "@attribute.exr", "-o", "@out.png", "--sigma", "10"}, 1,
     "attribute.exr: OpenEXR header attribute note of 1879048192 bytes runs past the end"},
    {"exrAttributeNameTooLong", {"denoise", "@longname.exr", "-o", "@out.png", "--sigma", "10"}, 1,
     "longname.exr: OpenEXR header attribute name or type longer than 31 bytes"},
    {"unknownOutputFormat", {"denoise", "@in.png", "-o", "@out.xyz", "--sigma", "10"}, 2, "-o: no image format is known"},
    {"negativeSigma", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "-5"}, 2, "--sigma: must be a positive"},
    {"zeroSigma", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "0"}, 2, "--sigma: must be a positive"},
    {"nanSigma", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "nan"}, 2, "--sigma: must be a positive"},
    {"wordSigma", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "high"}, 2, "--sigma: 'high' is not a number"},
    {"imageTooSmall", {"denoise", "@tiny.png", "-o", "@out.png", "--sigma", "10"}, 1, "6x6 is smaller than the 8x8 blocks"},
    {"nothingToEstimate", {"denoise", "@flat.png", "-o", "@out.png"}, 1, "flat.png: no noise measurable"},
    {"fiveChannels", {"denoise", "@five.tif", "-o", "@out.tif", "--sigma", "10"}, 1, "has 5 channels"},
    {"fourChannelsNoAlpha", {"denoise", "@rgbz.exr", "-o", "@out.exr", "--sigma", "10"}, 1, "has 4 channels without alpha"},
    {"overwriteInput", {"denoise", "@in.png", "-o", "@in.png", "--sigma", "10"}, 2, "add --overwrite"},
    {"saveBasicOverInput", {"denoise", "@in.png", "-o", "@out.png", "--save-basic", "@in.png", "--sigma", "10"}, 2,
     "--save-basic: "},
    {"outputFolderMissing", {"denoise", "@in.png", "-o", "@absent/out.png", "--sigma", "10"}, 1, "does not exist"},
    {"severalInputsOneFile", {"denoise", "@in.png", "@other.png", "-o", "@out.png", "--sigma", "10"}, 2,
     "-o: with several inputs"},
    {"unknownProfile", {"denoise", "@in.png", "-o", "@out.png", "--profile", "slow"}, 2, "--profile: unknown profile 'slow'"},
    {"unknownColour", {"denoise", "@in.png", "-o", "@out.png", "--color", "hsv"}, 2, "--color: unknown colour space"},
    {"unknownDepth", {"denoise", "@in.png", "-o", "@out.png", "--depth", "12"}, 2, "--depth: unknown sample type '12'"},
    {"missingOutput", {"denoise", "@in.png", "--sigma", "10"}, 2, "--output is required"},
    {"unknownOption", {"denoise", "@in.png", "-o", "@out.png", "--strength", "3"}, 2, "--strength"},
    {"noCommand", {}, 2, "A subcommand is required"},
    {"diskFull", {"denoise", "@in16.tif", "-o", "@out.tif", "--sigma", "10"}, 1, "out.tif: write failed", 4096},
    {"diskFullAddNoise", {"add-noise", "@in16.tif", "-o", "@noisy.exr", "--sigma", "10", "--depth", "float"}, 1,
     "noisy.exr: write failed", 4096},
    {"referenceOtherShape", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "10", "--reference", "@rotated.png"}, 1,
     "--reference must match"},
    {"addNoiseNegativeSigma", {"add-noise", "@in.png", "-o", "@noisy.png", "--sigma", "-1"}, 2, "--sigma: must be"},
    {"addNoiseBadSeed", {"add-noise", "@in.png", "-o", "@noisy.png", "--sigma", "5", "--seed", "x"}, 2, "--seed"},
    {"compareOtherShape", {"compare", "@in.png", "@rotated.png"}, 1, "only images of one shape compare"},
    {"compareMissing", {"compare", "@in.png", "@absent.png"}, 1, "absent.png: no such file"},
    {"estimateTooSmall", {"estimate-sigma", "@speck.png"}, 1, "too small to estimate"},
};

INSTANTIATE_TEST_SUITE_P(Errors, ErrorPaths, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

using Overwrite = CliTest;

TEST_F(Overwrite, ReplacesTheInputOnlyWhenAsked) {
  const TestImage clean = fixtureCrop();
  writeImage(path("in.png"), noisyCopy(clean, 20.0, 8), OIIO::TypeDesc::UINT8);
  const double before = psnr(clean, readImage(path("in.png")).image);
  const RunResult run = runQuorvel({"denoise", path("in.png"), "-o", path("in.png"), "--sigma", "20", "--overwrite"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"in.png"});
  EXPECT_GT(psnr(clean, readImage(path("in.png")).image), before + 3.0);
}

}  // namespace
}  // namespace quorvel::clitest

// Every failure is one line on stderr naming the argument or file, exit code
// 2 for command lines that cannot run and 1 for the rest, and leaves the
// folder as it was: no output, no temporary file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "cli/tests/cli_test_support.h"

namespace quorvel::clitest {
namespace {

// A TIFF of a few hundred bytes whose header claims width x height: the
// dimension tags of a small uncompressed file, rewritten.
void writeTiffClaiming(const std::string& path, std::uint16_t width, std::uint16_t height) {
  // Uncompressed, so that the file stays plain and a handful of real samples stands behind the
  // large claim.
  TestImage tiny{4, 4, 3, std::vector<float>(4 * 4 * 3, 0.5f)};
  writeImage(path, tiny, OIIO::TypeDesc::UINT8, {{"compression", "none"}});
  std::string bytes = readBytes(path);
  ASSERT_EQ(bytes.substr(0, 2), "II");  // written little-endian on every host we build for
  // Reads the low byte first. The casts to unsigned char matter where char is signed: a byte of
  // 0x80 or more would otherwise turn into a negative number and spoil the upper bits.
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8); };
  // Bytes 4 to 7 of a TIFF header give the offset of the first directory. They are copied straight
  // into an integer, which reads them correctly on a little-endian host, in line with the byte
  // order asserted above.
  std::uint32_t ifd = 0;
  std::memcpy(&ifd, bytes.data() + 4, 4);
  for (int entry = 0; entry < u16(ifd); ++entry) {
    // A directory is a 2-byte count followed by entries of 12 bytes, so entry 3 begins at ifd + 2
    // + 36.
    const std::size_t at = ifd + 2 + 12 * static_cast<std::size_t>(entry);
    const std::uint16_t tag = u16(at);
    // Tag 256 is the width and 257 the height; other entries stay as written.
    if (tag != 256 && tag != 257) continue;
    const std::uint16_t value = tag == 256 ? width : height;
    // The value starts at byte 8 of the entry, low byte first: 20000 is 0x4E20 and is stored as 20
    // 4E. This works for 2-byte and 4-byte values alike, since the old value of 4 left the upper
    // bytes zero.
    bytes[at + 8] = static_cast<char>(value & 0xff);
    bytes[at + 9] = static_cast<char>(value >> 8);
  }
  writeBytes(path, bytes);
}

// The first `fraction` of a file written in full.
void writeTruncated(const std::string& path, const TestImage& image, double fraction,
                    const std::map<std::string, std::string>& metadata = {}) {
  // The file is written whole and then cut, so its beginning is exactly what a valid file has. The
  // cut length rounds down: half of 1001 bytes is 500.
  writeImage(path, image, OIIO::TypeDesc::UINT8, metadata);
  const std::string bytes = readBytes(path);
  writeBytes(path, bytes.substr(0, static_cast<std::size_t>(bytes.size() * fraction)));
}

// Builds the string from four characters rather than from a C string, so zero bytes are kept:
// 0x72000000 becomes 72 00 00 00.
std::string bigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Headers on which the installed readers abort the process or allocate
// gigabytes, each made from a valid file of that format.
void writeHostileHeaders(const std::filesystem::path& dir) {
  // One small image serves the four formats. Each file is first written as a valid one and then
  // changed in a single place, so that the error a case expects can only come from that place.
  const TestImage image = noisyCopy(fixtureCrop(), 10.0, 8);
  // IFF: black fill beside RGB in the TBHD flags (20 bytes after the tag).
  writeImage((dir / "black.iff").string(), image, OIIO::TypeDesc::UINT8);
  std::string iff = readBytes((dir / "black.iff").string());
  // Copied before the first change, so that each IFF file carries one defect and not those of the
  // others as well.
  std::string origin = iff;
  // Sets bits in the last of the four flag bytes (20 to 23 after the tag) and leaves the bits
  // already there, so the file still claims its colour channels.
  iff[iff.find("TBHD") + 23] |= 0x11;
  writeBytes((dir / "black.iff").string(), iff);
  // IFF: the image at x = 512 (32 bytes after the tag); the reader corrupts
  // its heap reading the tiles.
  std::string flags = origin;
  // The position is a big-endian 32-bit number in bytes 32 to 35 after the tag. A 2 in byte 34
  // gives 0x00000200, the 512 that the error message must name.
  origin[origin.find("TBHD") + 34] = 2;
  writeBytes((dir / "origin.iff").string(), origin);
  // IFF: flags beyond colour, alpha and depth (a fuzzed file with these made
  // the reader's RLE decoding write past its buffer).
  flags[flags.find("TBHD") + 22] = 0x4d;
  // With 0x4D in the third flag byte and 1 still in the last, the flags read 0x4D01, which is the
  // 19713 that the error message must name.
  writeBytes((dir / "flags.iff").string(), flags);
  // DPX: 1.9 GB of user data (bytes 32-35), and a negative width (772-775).
  writeImage((dir / "userdata.dpx").string(), image, OIIO::TypeDesc::UINT16);
  const std::string dpx = readBytes((dir / "userdata.dpx").string());
  // DPX files exist in both byte orders; the magic reads SDPX in a big-endian one and reversed in
  // the other.
  const bool bigEndianDpx = dpx.starts_with("SDPX");
  // Read as a signed 32-bit number this is -16777216, the width named in the expected message.
  std::string width = bigEndian32(0xFF000000u);
  // 0x74000000 is 1946157056, the byte count named in the expected message.
  std::string userData = bigEndian32(0x74000000u);
  // Brings both numbers into the byte order of the file. Without this a little-endian header would
  // hold 255 and 116, small positive values that test something else.
  if (!bigEndianDpx) {
    std::reverse(width.begin(), width.end());
    std::reverse(userData.begin(), userData.end());
  }
  std::string negative = dpx;
  // Replaces four bytes by four, so the rest of the header keeps its offsets. The change is made
  // on a copy because the user data file below starts from the valid bytes.
  writeBytes((dir / "negative.dpx").string(), negative.replace(772, 4, width));
  std::string claimed = dpx;
  writeBytes((dir / "userdata.dpx").string(), claimed.replace(32, 4, userData));
  // PNG: a text chunk of 1.9 GB right after the header chunk.
  writeImage((dir / "chunk.png").string(), image, OIIO::TypeDesc::UINT8);
  std::string png = readBytes((dir / "chunk.png").string());
  // 33 is the end of the header chunk: 8 bytes of signature, then 4 for the length, 4 for the
  // type, 13 of data and 4 of checksum. The inserted chunk claims 1912602624 bytes, and three
  // bytes of text follow its type.
  writeBytes((dir / "chunk.png").string(), png.insert(33, bigEndian32(0x72000000u) + "tEXtabc"));
  // OpenEXR: a first header attribute of 1.9 GB.
  writeImage((dir / "attribute.exr").string(), image, OIIO::TypeDesc::HALF);
  std::string exr = readBytes((dir / "attribute.exr").string());
  // Kept before the insert below, which changes exr itself.
  std::string longName = exr;
  // The header attributes start at byte 8, after the magic number and the version. The inserted
  // one is a name, a type and a little-endian size of 0x70000000 = 1879048192. The length 19 is
  // given because the text contains zero bytes, and the literal is split before abc because those
  // letters would otherwise be read as more hex digits of \x70.
  writeBytes((dir / "attribute.exr").string(), exr.insert(8, std::string("note\0string\0\0\0\0\x70" "abc", 19)));
  // OpenEXR: an attribute name of 40 bytes (31 at most without long names).
  const std::string longAttribute = std::string(40, 'n') + std::string("\0string\0\3\0\0\0abc", 15);
  // Apart from its name this attribute is well formed: its size says 3 and three bytes follow. So
  // only the length of the name can be what is refused.
  writeBytes((dir / "longname.exr").string(), longName.insert(8, longAttribute));
}

// Inputs every case can point at: a small RGB image and files that are not
// what their names claim.
void writeInputs(const std::filesystem::path& dir) {
  // Inputs carry noise from different seeds, so no two share their content and an output that
  // replaced another file would show in the comparison of contents.
  writeImage((dir / "in.png").string(), noisyCopy(fixtureCrop(), 10.0, 1), OIIO::TypeDesc::UINT8);
  writeImage((dir / "other.png").string(), noisyCopy(fixtureCrop(), 10.0, 2), OIIO::TypeDesc::UINT8);
  writeImage((dir / "in16.tif").string(), noisyCopy(fixtureCrop(), 10.0, 3), OIIO::TypeDesc::UINT16);
  std::ofstream((dir / "text.png").string()) << "not an image\n";
  // Smaller than an 8x8 block in both directions.
  TestImage tiny{6, 6, 3, std::vector<float>(6 * 6 * 3, 0.5f)};
  writeImage((dir / "tiny.png").string(), noisyCopy(tiny, 10.0, 4), OIIO::TypeDesc::UINT8);
  // Wide enough but not high enough. Unequal sides also show that the message gives the width
  // first.
  TestImage narrow{10, 6, 3, std::vector<float>(10 * 6 * 3, 0.5f)};
  writeImage((dir / "narrow.png").string(), noisyCopy(narrow, 10.0, 8), OIIO::TypeDesc::UINT8);
  // Large enough for 8x8 blocks but under the 30 pixels a side that the noise estimate needs, so
  // it fails only where sigma is to be estimated.
  TestImage small{20, 20, 1, std::vector<float>(20 * 20, 0.5f)};
  writeImage((dir / "small.png").string(), noisyCopy(small, 10.0, 9), OIIO::TypeDesc::UINT8);
  TestImage huge = noisyCopy(fixtureCrop(), 10.0, 10);
  // Finite and within the range of float, but far beyond the bound of 1e15. The nearest float lies
  // just under 1e37, which is why the expected message ends in e+36.
  huge.at(5, 7, 1) = 1e37f;
  writeImage((dir / "huge.tif").string(), huge, OIIO::TypeDesc::FLOAT);
  // Used with estimate-sigma, which must refuse it as too small.
  TestImage speck{3, 3, 3, std::vector<float>(3 * 3 * 3, 0.5f)};
  writeImage((dir / "speck.png").string(), noisyCopy(speck, 10.0, 7), OIIO::TypeDesc::UINT8);
  // The same value everywhere and no noise added, so there is nothing to estimate.
  TestImage flat{48, 40, 3, std::vector<float>(48 * 40 * 3, 0.25f)};
  writeImage((dir / "flat.png").string(), flat, OIIO::TypeDesc::UINT8);
  TestImage five{48, 40, 5, std::vector<float>(48 * 40 * 5, 0.5f)};
  writeImage((dir / "five.tif").string(), noisyCopy(five, 10.0, 5), OIIO::TypeDesc::UINT8);
  // Four channels, none of them marked as alpha and the last one named Z, so it may not be taken
  // for RGB with alpha.
  TestImage fourNoAlpha{48, 40, 4, std::vector<float>(48 * 40 * 4, 0.5f)};
  writeImage((dir / "rgbz.exr").string(), noisyCopy(fourNoAlpha, 10.0, 6), OIIO::TypeDesc::HALF, {}, -1,
             {"R", "G", "B", "Z"});
  // 40 x 48 has as many pixels as the 48 x 40 images, so a comparison of sample counts alone would
  // accept it.
  TestImage wide{40, 48, 3, std::vector<float>(40 * 48 * 3, 0.5f)};
  writeImage((dir / "rotated.png").string(), wide, OIIO::TypeDesc::UINT8);
  writeHostileHeaders(dir);
  ::mkfifo((dir / "fifo.png").c_str(), 0644);
  // The target absent.png is not created by this function, so the link leads nowhere; the cases
  // for an input that does not exist use the same name.
  std::filesystem::create_symlink(dir / "absent.png", dir / "dangling.png");
  // 20000 x 20000 RGB pixels would take 1.2 GB at 8 bits, while the file holds 4 x 4.
  writeTiffClaiming((dir / "bomb.tif").string(), 20000, 20000);
  // The same claim in a PPM header, with 64 bytes of samples behind it.
  writeBytes((dir / "bomb.ppm").string(), "P6\n20000 20000\n255\n" + std::string(64, '\x80'));
  const TestImage photo = noisyCopy(readFixture("astronaut_crop96x80.ppm"), 10.0, 8);
  // LZW: the reader fills the missing strips and only flags it; raw: the
  // header claims more than the file holds.
  writeTruncated((dir / "cut.tif").string(), photo, 0.5, {{"compression", "lzw"}});
  // Without compression the sample data has a known size, so a file cut in half is visibly shorter
  // than its header demands.
  writeTruncated((dir / "cutraw.tif").string(), photo, 0.5, {{"compression", "none"}});
  writeTruncated((dir / "cut.jpg").string(), photo, 0.5);
  writeTruncated((dir / "cut.png").string(), photo, 0.5);
}

// Names and contents of the regular files: a failure changes none.
std::map<std::string, std::string> contentsOf(const std::filesystem::path& dir) {
  std::map<std::string, std::string> contents;
  for (const std::string& name : filesIn(dir)) {
    // The test folder contains a named pipe, and opening one for reading blocks until someone
    // writes to it. Such entries, and the link to nothing, are recorded by name with a fixed text
    // instead of being opened.
    contents[name] = std::filesystem::is_regular_file(dir / name) ? readBytes((dir / name).string()) : "(not a file)";
  }
  return contents;
}

// One command line and how it must fail. The name becomes part of the test name, so it has to be
// unique and made of letters, digits and underscores.
struct ErrorCase {
  const char* name;
  std::vector<std::string> arguments;  // "@" prefixes a file of the scratch folder
  int exitCode;
  const char* message;  // part of the one line on stderr
  // 0 means no limit, so a row gives it only to imitate a full disk.
  long fileSizeLimit = 0;
};

// GoogleTest finds this overload by argument type; without it a failing case would be shown as the
// raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorPaths : public CliTest, public ::testing::WithParamInterface<ErrorCase> {};

// Runs one row of the table. The folder is compared before and after, so a changed input counts as
// much as a leftover output.
TEST_P(ErrorPaths, OneLineExitCodeAndNothingWritten) {
  const ErrorCase& c = GetParam();
  writeInputs(dir);
  // Taken after the inputs are written and before the program starts. The logs of the run are kept
  // in another folder and do not appear here.
  const std::map<std::string, std::string> before = contentsOf(dir);
  std::vector<std::string> arguments;
  // Only an @ at the start is replaced; options, numbers, a lone dash and paths such as /dev/zero
  // pass unchanged. The rest is joined as it stands, so @./other.png reaches the program as a
  // different spelling of other.png, and @out/ keeps the slash that makes it a folder.
  for (const std::string& a : c.arguments) arguments.push_back(a.starts_with("@") ? path(a.substr(1)) : a);

  const RunResult run = runQuorvel(arguments, c.fileSizeLimit);
  // A crash shows here too, as a value of 128 or more.
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.starts_with("quorvel: ")) << run.err;
  // Exactly one newline: neither a second message nor a usage text may follow, and the line must
  // be finished.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  // Compares names and contents, so this catches a partial output, a forgotten temporary file and
  // an input that was overwritten.
  EXPECT_EQ(contentsOf(dir), before);
}

// Exit code 2 stands for a command line that cannot run, such as a bad option value or an output
// that exists; 1 stands for trouble with the files themselves. Messages are fragments, so a row
// pins only the part that matters. Large numbers in them follow from the bytes set in
// writeHostileHeaders. The highest seed is 2^64 - 1, and the row one above it must be refused
// rather than wrap to 0. The full disk rows allow 4096 bytes, while 48 x 40 RGB samples of 16 bits
// take 11520 uncompressed.
const ErrorCase kErrorCases[] = {
    {"missingInput", {"denoise", "@absent.png", "-o", "@out.png", "--sigma", "10"}, 1, "absent.png: no such file"},
    {"notAnImage", {"denoise", "@text.png", "-o", "@out.png", "--sigma", "10"}, 1, "text.png: cannot read as an image"},
    {"iffReaderAborts", {"denoise", "@black.iff", "-o", "@out.png", "--sigma", "10"}, 1,
     "black.iff: IFF header flags black fill"},
    {"iffImageOffTheOrigin", {"denoise", "@origin.iff", "-o", "@out.png", "--sigma", "10"}, 1,
     "origin.iff: IFF header places the image at 512, 0"},
    {"iffUnknownFlags", {"denoise", "@flags.iff", "-o", "@out.png", "--sigma", "10"}, 1,
     "flags.iff: IFF header has unknown flags 19713"},
    {"dpxUserDataBeyondTheFile", {"denoise", "@userdata.dpx", "-o", "@out.png", "--sigma", "10"}, 1,
     "userdata.dpx: DPX header claims 1946157056 bytes of user data"},
    {"dpxNegativeWidth", {"denoise", "@negative.dpx", "-o", "@out.png", "--sigma", "10"}, 1,
     "negative.dpx: claims an empty image (-16777216 x 40)"},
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
    {"imageTooSmall", {"denoise", "@tiny.png", "-o", "@out.png", "--sigma", "10"}, 1, "6x6 (width x height) is smaller than the 8x8 blocks"},
    {"imageTooSmallWidthFirst", {"denoise", "@narrow.png", "-o", "@out.png", "--sigma", "10"}, 1,
     "narrow.png: 10x6 (width x height) is smaller than the 8x8 blocks"},
    {"sigmaAboveRange", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "300"}, 2,
     "--sigma: must be a positive number from 0.01 to 255 on the 0-255 scale, got 300"},
    {"sigmaFarAboveRange", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "1e9"}, 2, "from 0.01 to 255"},
    {"sigmaBelowRange", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "0.001"}, 2, "from 0.01 to 255"},
    {"smallImageAutoSigma", {"denoise", "@small.png", "-o", "@out.png"}, 1,
     "small.png: 20x20 (width x height) is too small to estimate the noise; width and height must be at least 30"},
    // The check of a given sigma and the estimate leave such samples to the
    // error that names the bound.
    {"hugeSampleGivenSigma", {"denoise", "@huge.tif", "-o", "@out.tif", "--sigma", "10"}, 1, "within +-1e+15"},
    {"hugeSampleAutoSigma", {"denoise", "@huge.tif", "-o", "@out.tif"}, 1,
     "e+36; the noise is estimated on finite samples within +-1e+15 only"},
    {"referenceFileInBatch", {"denoise", "@in.png", "@other.png", "-o", "@out/", "--sigma", "10", "--reference", "@in.png"},
     2, "--reference: with several inputs or a folder, give a folder"},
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
    {"unknownCommand", {"denoiz", "@in.png", "-o", "@out.png"}, 2,
     "unknown command 'denoiz'; the commands are denoise, add-noise, compare, estimate-sigma, estimate-noise"},
    {"diskFull", {"denoise", "@in16.tif", "-o", "@out.tif", "--sigma", "10"}, 1, "out.tif: write failed", 4096},
    {"diskFullAddNoise", {"add-noise", "@in16.tif", "-o", "@noisy.exr", "--sigma", "10", "--depth", "float"}, 1,
     "noisy.exr: write failed", 4096},
    {"referenceOtherShape", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "10", "--reference", "@rotated.png"}, 1,
     "--reference must match"},
    {"addNoiseNegativeSigma", {"add-noise", "@in.png", "-o", "@noisy.png", "--sigma", "-1"}, 2, "--sigma: must be"},
    {"addNoiseBadSeed", {"add-noise", "@in.png", "-o", "@noisy.png", "--sigma", "5", "--seed", "x"}, 2, "--seed"},
    {"addNoiseNegativeSeed", {"add-noise", "@in.png", "-o", "@noisy.png", "--sigma", "5", "--seed", "-1"}, 2,
     "--seed: '-1' is not a whole number from 0 to 18446744073709551615"},
    {"addNoiseSeedAboveRange",
     {"add-noise", "@in.png", "-o", "@noisy.png", "--sigma", "5", "--seed", "18446744073709551616"}, 2,
     "--seed: '18446744073709551616' is not a whole number"},
    {"addNoiseSigmaAboveRange", {"add-noise", "@in.png", "-o", "@noisy.png", "--sigma", "1000"}, 2,
     "--sigma: must be a number from 0 to 255"},
    {"compareOtherShape", {"compare", "@in.png", "@rotated.png"}, 1, "only images of one shape compare"},
    {"compareMissing", {"compare", "@in.png", "@absent.png"}, 1, "absent.png: no such file"},
    {"estimateTooSmall", {"estimate-sigma", "@speck.png"}, 1, "too small to estimate"},
    {"estimateSmallNoisy", {"estimate-sigma", "@small.png"}, 1,
     "small.png: 20x20 (width x height) is too small to estimate the noise"},
    // Outputs never replace what the run reads, nor existing files unasked.
    {"existingOutput", {"denoise", "@in.png", "-o", "@other.png", "--sigma", "10"}, 2, "other.png exists; add --overwrite"},
    {"outputIsReference", {"denoise", "@in.png", "-o", "@other.png", "--reference", "@other.png", "--sigma", "10", "--overwrite"},
     2, "other.png is the --reference image"},
    {"saveBasicIsReference", {"denoise", "@in.png", "-o", "@out.png", "--save-basic", "@./other.png", "--reference",
                              "@other.png", "--sigma", "10", "--overwrite"}, 2, "--save-basic: "},
    {"saveBasicIsInputEvenWithOverwrite", {"denoise", "@in.png", "-o", "@out.png", "--save-basic", "@in.png", "--sigma",
                                           "10", "--overwrite"}, 2, "is the input"},
    {"danglingLinkOutput", {"denoise", "@in.png", "-o", "@dangling.png", "--sigma", "10"}, 2, "symbolic link to a missing file"},
    {"addNoiseExistingOutput", {"add-noise", "@in.png", "-o", "@other.png", "--sigma", "5"}, 2, "other.png exists"},
    // Checked before any work: the input named here is not even an image.
    {"outputNameTooLong", {"denoise", "@text.png", "-o", "@" + std::string(300, 'n') + ".png", "--sigma", "10"}, 1,
     "File name too long"},
    {"outputFolderTakesNoFile", {"denoise", "@text.png", "-o", "/proc/quorvel-out.png", "--sigma", "10"}, 1,
     "quorvel-out.png: cannot create the output"},
    {"fifoInput", {"denoise", "@fifo.png", "-o", "@out.png", "--sigma", "10"}, 1, "fifo.png: is not a regular file"},
    {"deviceInput", {"estimate-sigma", "/dev/zero"}, 1, "/dev/zero: is not a regular file"},
    {"stdinInABatch", {"denoise", "-", "@in.png", "-o", "@outs/", "--sigma", "10"}, 2, "standard input"},
    // Damaged and hostile files fail naming the file, before any large allocation.
    {"truncatedTiff", {"denoise", "@cut.tif", "-o", "@out.tif", "--sigma", "10"}, 1, "cut.tif: damaged or truncated"},
    {"truncatedRawTiff", {"denoise", "@cutraw.tif", "-o", "@out.tif", "--sigma", "10"}, 1, "the file is damaged or truncated"},
    {"truncatedJpeg", {"denoise", "@cut.jpg", "-o", "@out.png", "--sigma", "10"}, 1, "cut.jpg: "},
    {"truncatedPng", {"denoise", "@cut.png", "-o", "@out.png", "--sigma", "10"}, 1, "cut.png: "},
    {"tiffClaimingMore", {"denoise", "@bomb.tif", "-o", "@out.png", "--sigma", "10"}, 1, "claims 20000 x 20000 pixels"},
    {"pnmClaimingMore", {"estimate-sigma", "@bomb.ppm"}, 1, "claims 20000 x 20000 pixels"},
    {"overMaxPixels", {"compare", "@in.png", "@other.png", "--max-pixels", "1000"}, 1,
     "in.png: 48 x 40 pixels exceed --max-pixels 1000"},
    // Output settings the format cannot take are usage errors, before the work.
    {"qualityForPng", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "10", "--quality", "80"}, 2,
     "--quality: only JPEG and WebP"},
    {"qualityOutOfRange", {"denoise", "@in.png", "-o", "@out.jpg", "--sigma", "10", "--quality", "101"}, 2, "--quality"},
    {"floatIntoPng", {"denoise", "@in.png", "-o", "@out.png", "--sigma", "10", "--depth", "float"}, 2,
     "--depth: png cannot hold float samples"},
    {"sixteenBitsIntoJpeg", {"add-noise", "@in.png", "-o", "@noisy.jpg", "--sigma", "5", "--depth", "uint16"}, 2,
     "--depth: jpeg cannot hold uint16 samples"},
};

// Makes each row a test of its own, named after it, so that one can be run alone and each gets a
// fresh folder. Two rows of one name would be rejected by GoogleTest.
INSTANTIATE_TEST_SUITE_P(Errors, ErrorPaths, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

using Overwrite = CliTest;

// The counterpart of the overwriteInput row above: the same file as input and output is accepted
// once --overwrite is given.
TEST_F(Overwrite, ReplacesTheInputOnlyWhenAsked) {
  const TestImage clean = fixtureCrop();
  writeImage(path("in.png"), noisyCopy(clean, 20.0, 8), OIIO::TypeDesc::UINT8);
  // Measured before the run, because afterwards the noisy image is gone.
  const double before = psnr(clean, readImage(path("in.png")).image);
  const RunResult run = runQuorvel({"denoise", path("in.png"), "-o", path("in.png"), "--sigma", "20", "--overwrite"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The list must hold in.png alone, so a temporary file used for the replacement may not remain.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"in.png"});
  // Being at least 3 dB closer to the clean image shows that the file was really replaced by the
  // denoised result and not left as it was or damaged.
  EXPECT_GT(psnr(clean, readImage(path("in.png")).image), before + 3.0);
}

}  // namespace
}  // namespace quorvel::clitest

// Image files through `quorvel denoise`: every sample type and channel layout
// comes back in its own kind, denoised, with alpha and metadata intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "cli/tests/cli_test_support.h"

namespace quorvel::clitest {
namespace {

// One row of the round-trip table. The same extension names both input and output, so a row tests
// a format against itself; type is the sample type asked of the writer when the input is made.
struct FormatCase {
  const char* name;
  const char* extension;
  OIIO::TypeDesc::BASETYPE type;
  bool keepsDescription;  // the format stores an ImageDescription
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormatCase. Without it a failing case would be printed as raw bytes, pointers included.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatRoundTrip : public CliTest, public ::testing::WithParamInterface<FormatCase> {};

// Writes a noisy file, denoises it into the same format and compares the result with the input as
// read back from disk. A new format needs just another row in the table below, as long as the
// writer takes three channels.
TEST_P(FormatRoundTrip, KeepsSizeDepthChannelsAndMetadataAndRemovesNoise) {
  const FormatCase& format = GetParam();
  const TestImage clean = fixtureCrop();
  const TestImage noisy = noisyCopy(clean, 20.0, 11);
  const std::string input = path(std::string("noisy.") + format.extension);
  const std::string output = path(std::string("out.") + format.extension);
  writeImage(input, noisy, format.type, {{"ImageDescription", "quorvel round trip"}});
  // Read back before the run, so the baseline already contains what the format itself does to the
  // samples, such as rounding to 8 bits or JPEG loss. The gain measured at the end is then due to
  // the denoiser alone.
  const ReadBack stored = readImage(input);

  const RunResult run = runQuorvel({"denoise", input, "-o", output, "--sigma", "20"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no progress bar when stderr is not a terminal
  // The exact listing also proves that no temporary is left beside the output after a successful
  // run.
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"noisy." + std::string(format.extension),
                                                     "out." + std::string(format.extension)}));

  const ReadBack result = readImage(output);
  EXPECT_EQ(result.spec.width, clean.width);
  EXPECT_EQ(result.spec.height, clean.height);
  EXPECT_EQ(result.spec.nchannels, 3);
  // Compared with the type found in the stored input, not with format.type: the promise is that
  // the run keeps what the file really holds.
  EXPECT_EQ(result.spec.format, stored.spec.format);
  // The description is handed to the writer in every case; formats without a place for it just
  // skip this check.
  if (format.keepsDescription) {
    EXPECT_EQ(result.spec.get_string_attribute("ImageDescription"), "quorvel round trip");
  }
  // A wrong scale for the sample type would wreck this, not just weaken it.
  EXPECT_GT(psnr(clean, result.image), psnr(clean, stored.image) + 4.0);
}

// The last argument turns each row's name into the test's suffix, as in
// Formats/FormatRoundTrip.KeepsSizeDepthChannelsAndMetadataAndRemovesNoise/png8. Names must
// therefore be unique and hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, FormatRoundTrip,
                         ::testing::Values(FormatCase{"png8", "png", OIIO::TypeDesc::UINT8, true},
                                           FormatCase{"png16", "png", OIIO::TypeDesc::UINT16, true},
                                           FormatCase{"tiff16", "tif", OIIO::TypeDesc::UINT16, true},
                                           FormatCase{"tiffFloat", "tif", OIIO::TypeDesc::FLOAT, true},
                                           FormatCase{"exrHalf", "exr", OIIO::TypeDesc::HALF, true},
                                           FormatCase{"exrFloat", "exr", OIIO::TypeDesc::FLOAT, true},
                                           FormatCase{"ppm8", "ppm", OIIO::TypeDesc::UINT8, false},
                                           FormatCase{"jpeg", "jpg", OIIO::TypeDesc::UINT8, true},
                                           // A writer of tiles only: the rows are handed over whole.
                                           FormatCase{"iff8", "iff", OIIO::TypeDesc::UINT8, false}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// OpenImageIO's GIF reader, once sent past its last image, crashes when asked
// for the first one again; a one-image GIF must read whole.
TEST_F(CliTest, GifInputIsDenoised) {
  const TestImage clean = fixtureCrop();
  const std::string input = path("noisy.gif");
  writeImage(input, noisyCopy(clean, 20.0, 11), OIIO::TypeDesc::UINT8);
  const RunResult run = runQuorvel({"denoise", input, "-o", path("out.png"), "--sigma", "20"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const ReadBack result = readImage(path("out.png"));
  EXPECT_EQ(result.spec.width, clean.width);
  EXPECT_EQ(result.spec.height, clean.height);
}

// A photo's orientation stays where the output format has one; elsewhere a
// note says the image is written unturned.
TEST_F(CliTest, OrientationIsKeptOrTheLossNoted) {
  const TestImage noisy = noisyCopy(fixtureCrop(), 20.0, 11);
  const std::string input = path("turned.jpg");
  OIIO::ImageSpec spec(noisy.width, noisy.height, noisy.channels, OIIO::TypeDesc::UINT8);
  // Has to be set before open, since the writer takes its header from the spec handed over there.
  spec.attribute("Orientation", 6);
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(input);
  // The chain stops at the first failing step, so a null writer is not dereferenced and nothing is
  // written to a file that did not open. The samples are floats in memory and are converted to the
  // 8 bits of the spec.
  ASSERT_TRUE(out && out->open(input, spec) && out->write_image(OIIO::TypeDesc::FLOAT, noisy.pixels.data()) &&
              out->close());
  // An orientation of 1, upright, marks the format that loses the tag. It serves twice below: as
  // the expected value and as the sign that a note is due.
  const struct {
    const char* output;
    int orientation;
  } cases[] = {{"out.jpg", 6}, {"out.tif", 6}, {"out.png", 1}};
  for (const auto& c : cases) {
    const RunResult run = runQuorvel({"denoise", input, "-o", path(c.output), "--sigma", "20"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The fallback of 1 makes a missing tag read as upright, so the PNG row passes whether the tag
    // is absent or explicitly 1.
    EXPECT_EQ(readImage(path(c.output)).spec.get_int_attribute("Orientation", 1), c.orientation) << c.output;
    // Comparing two truth values checks both directions: the PNG run must print the note, the JPEG
    // and TIFF runs must not.
    EXPECT_EQ(run.err.find("keeps no orientation") != std::string::npos, c.orientation == 1) << run.err;
  }
}

// One conversion: a file of inputType goes in, and expected is the sample type the output must
// have on disk. Input and output may differ in format as well as in depth.
struct DepthCase {
  const char* name;
  const char* input;
  OIIO::TypeDesc::BASETYPE inputType;
  const char* output;
  const char* depth;  // empty: no --depth
  OIIO::TypeDesc::BASETYPE expected;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class OutputDepth : public CliTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(OutputDepth, FollowsDepthOptionThenOutputFormat) {
  const DepthCase& c = GetParam();
  writeImage(path(c.input), noisyCopy(fixtureCrop(), 10.0, 3), c.inputType);
  std::vector<std::string> arguments{"denoise", path(c.input), "-o", path(c.output), "--sigma", "10"};
  // An empty depth leaves the option out altogether instead of passing an empty value, so those
  // rows test the default choice.
  if (*c.depth != '\0') arguments.insert(arguments.end(), {"--depth", c.depth});
  const RunResult run = runQuorvel(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readImage(path(c.output)).spec.format, OIIO::TypeDesc(c.expected));
}

// Rows with a depth show the option winning: a 16-bit PNG asked for "8" comes back as UINT8. Rows
// without one show the input type carried over where the format can hold it, and otherwise
// replaced: float becomes UINT16 in a PNG, and 16 bits become UINT8 in a JPEG.
INSTANTIATE_TEST_SUITE_P(
    Depths, OutputDepth,
    ::testing::Values(DepthCase{"png16ToTiffKeeps16", "in.png", OIIO::TypeDesc::UINT16, "out.tif", "", OIIO::TypeDesc::UINT16},
                      DepthCase{"png16ToPngAsked8", "in.png", OIIO::TypeDesc::UINT16, "out.png", "8", OIIO::TypeDesc::UINT8},
                      DepthCase{"png8ToExrAskedFloat", "in.png", OIIO::TypeDesc::UINT8, "out.exr", "float", OIIO::TypeDesc::FLOAT},
                      DepthCase{"png8ToTiffAskedUint16", "in.png", OIIO::TypeDesc::UINT8, "out.tif", "uint16", OIIO::TypeDesc::UINT16},
                      DepthCase{"tiff16ToExrAskedHalf", "in.tif", OIIO::TypeDesc::UINT16, "out.exr", "half", OIIO::TypeDesc::HALF},
                      DepthCase{"floatTiffToPngIs16", "in.tif", OIIO::TypeDesc::FLOAT, "out.png", "", OIIO::TypeDesc::UINT16},
                      DepthCase{"png16ToJpegIs8", "in.png", OIIO::TypeDesc::UINT16, "out.jpg", "", OIIO::TypeDesc::UINT8}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

using FloatRange = CliTest;

// Float samples above 1 come back on their own scale: an HDR image up to
// 3.6 is denoised, not clipped to 1, and a float TIFF on the 0-255 scale
// (with noise too faint there to measure a gain) keeps its scale.
TEST_F(FloatRange, ValuesAboveOneKeepTheirRange) {
  // The sigma text and noiseInUnits state the same strength, once for the command line and once
  // for noisyCopy, and must be changed together. For hdr.exr, 72 against a peak of 3.6 is as
  // strong as 72 / 3.6 = 20 against a peak of 1; for scale255.tif, 20 / 255 is about 0.08, hardly
  // any noise.
  struct RangeCase {
    const char* file;
    float peak;
    const char* sigma;  // on the 0-255 scale of one unit of the data
    double noiseInUnits;
    bool measurableGain;
  };
  for (const RangeCase& c : {RangeCase{"hdr.exr", 3.6f, "72", 72.0, true},
                             RangeCase{"scale255.tif", 255.0f, "20", 20.0, false}}) {
    SCOPED_TRACE(c.file);
    TestImage clean = fixtureCrop();
    for (float& v : clean.pixels) v *= c.peak;
    const TestImage noisy = noisyCopy(clean, c.noiseInUnits, 13);
    writeImage(path(c.file), noisy, OIIO::TypeDesc::FLOAT);
    const std::string output = path(std::string("out_") + c.file);
    const RunResult run = runQuorvel({"denoise", path(c.file), "-o", output, "--sigma", c.sigma});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    TestImage result = readImage(output).image;
    // Measured, because the crop need not reach c.peak. A result clipped to 1 fails the next check
    // as soon as the clean peak exceeds 1 / 0.9, about 1.11.
    const float cleanPeak = *std::max_element(clean.pixels.begin(), clean.pixels.end());
    EXPECT_GT(*std::max_element(result.pixels.begin(), result.pixels.end()), 0.9f * cleanPeak);
    EXPECT_GE(*std::min_element(result.pixels.begin(), result.pixels.end()), 0.0f);
    TestImage unitNoisy = noisy;
    // Changes clean and result in place, so the range checks above have to come first. Dividing by
    // the peak undoes the scaling done at the top of the loop.
    for (TestImage* image : {&clean, &result, &unitNoisy}) {
      for (float& v : image->pixels) v /= c.peak;
    }
    if (c.measurableGain) {
      EXPECT_GT(psnr(clean, result), psnr(clean, unitNoisy) + 4.0);
    }
  }
}

// Samples single precision cannot carry through the stages are an error
// naming the file and the bound, not a NaN image.
TEST_F(FloatRange, SamplesBeyondTheBoundAreAnError) {
  TestImage noisy = noisyCopy(fixtureCrop(), 20.0, 13);
  // A single sample in one channel is enough to refuse the image. 1e37 is still a finite float, so
  // a test for infinity or NaN would let it through, yet its square overflows single precision.
  noisy.at(5, 7, 1) = 1e37f;
  writeImage(path("huge.tif"), noisy, OIIO::TypeDesc::FLOAT);
  const RunResult run = runQuorvel({"denoise", path("huge.tif"), "-o", path("out.tif"), "--sigma", "20"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("huge.tif"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("within +-1e+15"), std::string::npos) << run.err;
  // The refused run leaves neither an output nor a temporary.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"huge.tif"});
}

using ChannelLayouts = CliTest;

// The channel count guards against gray being expanded to three channels on the way. Both PSNR
// values come from files read back, so 8-bit rounding affects both sides.
TEST_F(ChannelLayouts, GrayscaleStaysOneChannelAndIsDenoised) {
  const TestImage clean = grayOf(fixtureCrop());
  const TestImage noisy = noisyCopy(clean, 20.0, 5);
  writeImage(path("gray.png"), noisy, OIIO::TypeDesc::UINT8);
  const RunResult run = runQuorvel({"denoise", path("gray.png"), "-o", path("out.png"), "--sigma", "20"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const ReadBack result = readImage(path("out.png"));
  EXPECT_EQ(result.spec.nchannels, 1);
  EXPECT_GT(psnr(clean, result.image), psnr(clean, readImage(path("gray.png")).image) + 3.0);
}

// Alpha from 0 to 1 across the image: premultiplied handling would darken
// the colour where alpha is low and change the alpha samples.
std::vector<float> alphaRamp(const TestImage& image) {
  std::vector<float> alpha;
  for (int y = 0; y < image.height; ++y) {
    // One value per pixel in row order. The ramp restarts every 16 columns: x = 0 gives 0, x = 15
    // gives 1 and x = 16 gives 0 again, so both extremes occur in every row at least 16 pixels
    // wide.
    for (int x = 0; x < image.width; ++x) alpha.push_back(static_cast<float>(x % 16) / 15.0f);
  }
  return alpha;
}

TEST_F(ChannelLayouts, AlphaPassesThroughUnchanged) {
  struct AlphaCase {
    const char* file;
    bool gray;
    OIIO::TypeDesc::BASETYPE type;
  };
  // The rows differ in how alpha is usually stored: PNG keeps colour unmultiplied, while OpenEXR
  // by convention holds it premultiplied. They also cover gray with alpha, where alpha is channel
  // 1 instead of 3.
  for (const AlphaCase& c : {AlphaCase{"rgba.png", false, OIIO::TypeDesc::UINT8},
                             AlphaCase{"graya.tif", true, OIIO::TypeDesc::UINT16},
                             AlphaCase{"rgba.exr", false, OIIO::TypeDesc::HALF}}) {
    SCOPED_TRACE(c.file);
    const TestImage colour = c.gray ? grayOf(fixtureCrop()) : fixtureCrop();
    const TestImage clean = withAlpha(colour, alphaRamp(colour));
    TestImage noisy = noisyCopy(clean, 20.0, 9);
    for (int y = 0; y < noisy.height; ++y) {
      // Puts the clean alpha back over whatever noisyCopy did to it. Channels count from 0, so the
      // number of colour channels is also the index of alpha.
      for (int x = 0; x < noisy.width; ++x) noisy.at(x, y, colour.channels) = clean.at(x, y, colour.channels);
    }
    writeImage(path(c.file), noisy, c.type, {}, colour.channels);
    // Alpha is compared with this copy, not with the ramp: a half float cannot hold 1/15 exactly,
    // so the ramp itself would differ without any fault of the run.
    const ReadBack input = readImage(path(c.file));
    const std::string output = path(std::string("out_") + c.file);
    const RunResult run = runQuorvel({"denoise", path(c.file), "-o", output, "--sigma", "20"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const ReadBack result = readImage(output);
    ASSERT_EQ(result.spec.nchannels, colour.channels + 1);
    EXPECT_EQ(result.spec.alpha_channel, colour.channels);
    int alphaChanged = 0;
    for (int y = 0; y < clean.height; ++y) {
      for (int x = 0; x < clean.width; ++x) {
        // Exact comparison on purpose, as alpha must pass through bit for bit. Counting the
        // differences gives one failure with a total instead of one for each pixel.
        alphaChanged += result.image.at(x, y, colour.channels) != input.image.at(x, y, colour.channels);
      }
    }
    EXPECT_EQ(alphaChanged, 0);
    // The colour channel count is passed so that the untouched alpha does not enter the
    // comparison.
    EXPECT_GT(psnr(clean, result.image, colour.channels), psnr(clean, input.image, colour.channels) + 3.0);
  }
}

}  // namespace
}  // namespace quorvel::clitest

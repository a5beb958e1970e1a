/*
 * Checks that denoiseRows, which pulls rows from a RowSource callback and pushes results to
 * RowSink callbacks, gives the same bytes as denoise on the whole image, for the final and the
 * basic estimate. Test pixels are built in memory, a source hands them out while advancing a
 * shared counter, and a sink appends what arrives and checks the row order. Counters and vectors
 * are captured by reference, so they must outlive the run and be reset before another one. Further
 * tests cover bad sources, errors in mid-stream, progress and cancelling.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/argument_error.h"
#include "denoise/denoise.h"
#include "denoise/image_utils.h"
#include "denoise/interleaved_image.h"
#include "denoise/row_stream.h"

namespace quorvel {
namespace {

// A noisy 8-bit RGB image, interleaved and packed.
std::vector<std::uint8_t> noisyPixels(ImageShape& shape) {
  // Fills shape for the caller, who needs it for the source and sink. The image is column-major
  // planes; the loops below turn it into row-major RGB pixels.
  const PlanarImage clean = readNetpbm(std::string(QUORVEL_FIXTURE_DIR) + "/astronaut_crop48x40.ppm");
  shape = clean.shape;
  const std::vector<double> noisy = addGaussianNoise(clean.values, 20.0 / 255.0, 11);
  const std::size_t plane = static_cast<std::size_t>(shape.rows) * shape.cols;
  std::vector<std::uint8_t> pixels(plane * 3);
  for (int r = 0; r < shape.rows; ++r) {
    for (int c = 0; c < shape.cols; ++c) {
      for (int k = 0; k < 3; ++k) {
        const double v = std::clamp(noisy[r + static_cast<std::size_t>(shape.rows) * c + plane * k], 0.0, 1.0);
        pixels[(static_cast<std::size_t>(r) * shape.cols + c) * 3 + k] = static_cast<std::uint8_t>(std::lround(v * 255));
      }
    }
  }
  return pixels;
}

// Hands out the pixels `rowsPerCall` rows at a time (fewer when asked).
RowSource sourceOf(const std::vector<std::uint8_t>& pixels, ImageShape shape, int rowsPerCall, int& next) {
  RowSource source;
  source.rows = shape.rows;
  source.cols = shape.cols;
  source.channels = 3;
  // Returning fewer rows than maxRows is allowed, and the run has to ask again. The count is also
  // capped by the rows left, so it falls to 0 once next reaches the last row. The buffer is filled
  // with packed rows.
  source.readRows = [&pixels, shape, rowsPerCall, &next](void* buffer, int maxRows) {
    const int count = std::min({rowsPerCall, maxRows, shape.rows - next});
    const std::size_t rowBytes = static_cast<std::size_t>(shape.cols) * 3;
    std::memcpy(buffer, pixels.data() + rowBytes * next, rowBytes * count);
    next += count;
    return count;
  };
  return source;
}

// Collects what the run hands out, checking that rows come in order.
RowSink sinkInto(std::vector<std::uint8_t>& out, ImageShape shape, int& nextRow) {
  RowSink sink;
  sink.sampleType = SampleType::UInt8;
  sink.writeRows = [&out, shape, &nextRow](const void* rows, int firstRow, int count) {
    // ASSERT returns from the lambda on a mismatch, so rows out of order are not appended. It
    // works here because the lambda returns void.
    ASSERT_EQ(firstRow, nextRow);
    const std::size_t rowBytes = static_cast<std::size_t>(shape.cols) * 3;
    const auto* bytes = static_cast<const std::uint8_t*>(rows);
    out.insert(out.end(), bytes, bytes + rowBytes * count);
    nextRow += count;
  };
  return sink;
}

TEST(RowStream, EqualsTheWholeImageRunForAnyRowsPerCall) {
  ImageShape shape;
  const std::vector<std::uint8_t> pixels = noisyPixels(shape);
  std::vector<std::uint8_t> expected(pixels.size());
  const InterleavedImageView image{pixels.data(), shape.rows, shape.cols, 3};
  DenoiseOptions options;
  // The whole-image run returns the basic estimate as planes only when asked. The streamed run
  // below gets default options and hands its basic rows to the second sink instead.
  options.keepBasicEstimate = true;
  const DenoiseResult whole = denoise(image, {expected.data(), shape.rows, shape.cols, 3}, 20.0, options);
  std::vector<std::uint8_t> expectedBasic(pixels.size());
  // Brings the basic planes to 8-bit pixels, the form in which basicSink receives them, so the two
  // can be compared byte for byte.
  pixelsFromPlanes({shape.rows, shape.cols, 3}, whole.basicEstimate, {}, -1,
                   {expectedBasic.data(), shape.rows, shape.cols, 3});

  // One row per call, an odd handful, and the whole image offered at once. The result must not
  // depend on how the source cuts up its rows.
  for (int rowsPerCall : {1, 7, shape.rows}) {
    SCOPED_TRACE(rowsPerCall);
    int next = 0, nextFinal = 0, nextBasic = 0;
    std::vector<std::uint8_t> final, basic;
    const RowSink finalSink = sinkInto(final, shape, nextFinal);
    const RowSink basicSink = sinkInto(basic, shape, nextBasic);
    const DenoiseResult streamed =
        denoiseRows(sourceOf(pixels, shape, rowsPerCall, next), finalSink, 20.0, {}, &basicSink);
    EXPECT_EQ(final, expected);
    EXPECT_EQ(basic, expectedBasic);
    EXPECT_EQ(streamed.thrVariant, whole.thrVariant);
    // The rows have already gone to the sinks, so the result holds no planes.
    EXPECT_TRUE(streamed.estimate.empty());
  }
}

TEST(RowStream, RejectsBadSourcesNamingThem) {
  ImageShape shape;
  const std::vector<std::uint8_t> pixels = noisyPixels(shape);
  std::vector<std::uint8_t> out;
  int next = 0, nextRow = 0;
  const RowSink sink = sinkInto(out, shape, nextRow);

  RowSource endsEarly = sourceOf(pixels, shape, 4, next);
  // Zero rows while the image is still incomplete means the source ended early.
  endsEarly.readRows = [](void*, int) { return 0; };
  RowSource floatWithoutMaximum = sourceOf(pixels, shape, 4, next);
  // A float source has to state its largest value, since the run cannot look ahead for it; this
  // one leaves maximum unset.
  floatWithoutMaximum.sampleType = SampleType::Float32;
  RowSource noChannels = sourceOf(pixels, shape, 4, next);
  noChannels.channels = 0;
  for (const RowSource* source : {&endsEarly, &floatWithoutMaximum, &noChannels}) {
    try {
      denoiseRows(*source, sink, 20.0);
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), "source");
    }
  }
  // None of the three failures may hand a row to the sink first.
  EXPECT_TRUE(out.empty());
}

// One case of the streamed run against the run on the whole image.
struct StreamCase {
  // The cases below use designated initializers, which C++ requires in declaration order, so
  // moving a field here can stop them from compiling. Fields with a default are named only where a
  // case departs from it.
  const char* name;
  int rows;
  int cols;
  int channels;
  SampleType sampleType = SampleType::UInt8;
  // Noise level on a scale where 255 stands for the image's peak.
  double sigma255 = 20.0;
  DenoiseProfile profile = DenoiseProfile::Auto;
  ColorSpace colorSpace = ColorSpace::Opponent;
  int threads = 1;
  // Upper limit on the rows the source gives per call; the run may ask for fewer.
  int rowsPerCall = 1;
  bool alpha = false;
  bool firstStageOnly = false;
  bool narrowSearch = false;  // small search windows: the window slides and the rings wrap on a small image
  double peak = 1.0;          // largest clean value (float images above [0, 1])
  double alphaPeak = 0.0;     // alpha's largest value when it differs from the colour's
};

// A smooth pattern with noise, interleaved, as `type` samples (integers
// clipped to [0, 1]).
std::vector<std::uint8_t> patternPixels(const StreamCase& c) {
  const std::size_t samples = static_cast<std::size_t>(c.rows) * c.cols * c.channels;
  std::vector<double> clean(samples);
  for (std::size_t t = 0; t < samples; ++t) {
    // Samples are interleaved and row-major: t / channels is the pixel, and t % channels the
    // channel within it.
    const std::size_t pixel = t / c.channels;
    const double r = static_cast<double>(pixel / c.cols);
    const double col = static_cast<double>(pixel % c.cols);
    const bool alpha = c.alpha && static_cast<int>(t % c.channels) == c.channels - 1;
    const double peak = alpha && c.alphaPeak > 0.0 ? c.alphaPeak : c.peak;
    // The clean values lie between 0.1 and 0.9 of the peak. The phase moves by 0.9 per channel, so
    // the channels are not copies of each other.
    clean[t] = peak * (0.5 + 0.4 * std::sin(0.21 * r + 0.13 * col + 0.9 * static_cast<double>(t % c.channels)));
  }
  // The noise follows the colour's peak: sigma 20 with a peak of 40 gives 40 * 20 / 255, about
  // 3.14. Alpha gets the same noise even when alphaPeak differs.
  const std::vector<double> noisy = addGaussianNoise(clean, c.peak * c.sigma255 / 255.0, 7);
  std::vector<std::uint8_t> bytes(samples * sampleBytes(c.sampleType));
  for (std::size_t t = 0; t < samples; ++t) {
    const double v = noisy[t];
    // The offset uses the size of the type passed in, so the cast in each case below must match
    // the sample type that sized the buffer.
    auto store = [&](auto sample) { std::memcpy(bytes.data() + t * sizeof sample, &sample, sizeof sample); };
    switch (c.sampleType) {
      case SampleType::UInt8: store(static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255))); break;
      case SampleType::UInt16: store(static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535))); break;
      // Float samples are not clipped, so noise can take them below 0 or above the peak.
      case SampleType::Float32: store(static_cast<float>(v)); break;
      case SampleType::Float64: store(v); break;
    }
  }
  return bytes;
}

// The largest colour sample, alpha left out.
double largestOf(const std::vector<std::uint8_t>& bytes, SampleType type, int channels, bool alpha) {
  double largest = -1e300;
  for (std::size_t t = 0; t < bytes.size() / sampleBytes(type); ++t) {
    if (alpha && static_cast<int>(t % channels) == channels - 1) continue;
    // Anything but Float32 is read as a double, so integer samples must not come here; sourceOf
    // calls this for the two float types only.
    if (type == SampleType::Float32) {
      float v;
      std::memcpy(&v, bytes.data() + t * sizeof v, sizeof v);
      largest = std::max(largest, static_cast<double>(v));
    } else {
      double v;
      std::memcpy(&v, bytes.data() + t * sizeof v, sizeof v);
      largest = std::max(largest, v);
    }
  }
  return largest;
}

// Hands out packed rows of any sample type, `rowsPerCall` at a time.
RowSource sourceOf(const std::vector<std::uint8_t>& bytes, const StreamCase& c, int& next) {
  RowSource source;
  source.rows = c.rows;
  source.cols = c.cols;
  source.channels = c.channels;
  source.sampleType = c.sampleType;
  if (c.sampleType == SampleType::Float32 || c.sampleType == SampleType::Float64) {
    // Measured on the noisy samples, not taken from c.peak: noise can exceed the peak, and a
    // sample above the stated maximum is an error.
    source.maximum = largestOf(bytes, c.sampleType, c.channels, c.alpha);
  }
  const std::size_t rowBytes = static_cast<std::size_t>(c.cols) * c.channels * sampleBytes(c.sampleType);
  // The case's numbers are copied into the lambda, so the StreamCase may go away before the source
  // does. The bytes and next are references and may not.
  source.readRows = [&bytes, rowBytes, rows = c.rows, perCall = c.rowsPerCall, &next](void* buffer, int maxRows) {
    const int count = std::min({perCall, maxRows, rows - next});
    std::memcpy(buffer, bytes.data() + rowBytes * next, rowBytes * count);
    next += count;
    return count;
  };
  return source;
}

// Like sinkInto, but for any sample type: rowBytes is the size of an output row, which can differ
// from the source's. A wrong row order is reported and the rows are still appended.
RowSink collect(std::vector<std::uint8_t>& out, std::size_t rowBytes, SampleType type, int& nextRow) {
  RowSink sink;
  sink.sampleType = type;
  sink.writeRows = [&out, rowBytes, &nextRow](const void* rows, int firstRow, int count) {
    EXPECT_EQ(firstRow, nextRow);
    const auto* bytes = static_cast<const std::uint8_t*>(rows);
    out.insert(out.end(), bytes, bytes + rowBytes * count);
    nextRow += count;
  };
  return sink;
}

DenoiseOptions optionsOf(const StreamCase& c) {
  DenoiseOptions options;
  options.profile = c.profile;
  options.colorSpace = c.colorSpace;
  options.threads = c.threads;
  options.alphaChannel = c.alpha;
  options.firstStageOnly = c.firstStageOnly;
  if (c.narrowSearch) {
    // The narrow settings start from the Normal profile whatever c.profile says, and then shrink
    // both stages' search windows. The smaller windows let short test images reach the code that
    // drops old rows.
    ProfileSettings settings = profileSettings(DenoiseProfile::Normal, c.sigma255);
    settings.thr.searchHalfWidth = 3;
    settings.wiener.searchHalfWidth = 2;
    options.settings = settings;
  }
  return options;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's raw bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamEqualsWholeImage : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamEqualsWholeImage, BitForBitInBothEstimates) {
  const StreamCase& c = GetParam();
  const std::vector<std::uint8_t> pixels = patternPixels(c);
  const DenoiseOptions options = optionsOf(c);
  // Float estimates: every bit of the stages' values shows.
  const SampleType outType = c.sampleType == SampleType::UInt8 ? SampleType::UInt8 : SampleType::Float32;
  // Rows are measured in the output type: UInt16 and Float64 inputs come out as Float32, so their
  // input and output rows have different sizes.
  const std::size_t outRowBytes = static_cast<std::size_t>(c.cols) * c.channels * sampleBytes(outType);

  const InterleavedImageView image{pixels.data(), c.rows, c.cols, c.channels, 0, c.sampleType};
  std::vector<std::uint8_t> expected(outRowBytes * c.rows);
  DenoiseOptions wholeOptions = options;
  // Set on a copy, so the streamed run below works with options that do not ask for the planes.
  wholeOptions.keepBasicEstimate = true;
  const DenoiseResult whole =
      denoise(image, {expected.data(), c.rows, c.cols, c.channels, 0, outType}, c.sigma255, wholeOptions);
  const int alphaIndex = c.alpha ? c.channels - 1 : -1;
  // The basic estimate is passed on with the colour's shape and has no alpha plane, so alpha is
  // taken from the input and put back in its place before comparing.
  const ImagePlanes planes = planesFromPixels(image, alphaIndex);
  std::vector<std::uint8_t> expectedBasic(outRowBytes * c.rows);
  pixelsFromPlanes(planes.colour.shape, whole.basicEstimate, planes.alpha, alphaIndex,
                   {expectedBasic.data(), c.rows, c.cols, c.channels, 0, outType});

  int next = 0, nextFinal = 0, nextBasic = 0;
  std::vector<std::uint8_t> final, basic;
  const RowSink finalSink = collect(final, outRowBytes, outType, nextFinal);
  const RowSink basicSink = collect(basic, outRowBytes, outType, nextBasic);
  const DenoiseResult streamed = denoiseRows(sourceOf(pixels, c, next), finalSink, c.sigma255, options, &basicSink);
  // A plain comparison keeps a failure to one line rather than printing the byte vectors.
  EXPECT_TRUE(final == expected) << "final estimate differs";
  EXPECT_TRUE(basic == expectedBasic) << "basic estimate differs";
  // Equal pixels are not enough: both runs must also report the same variants and profile for the
  // same noise level.
  EXPECT_EQ(streamed.thrVariant, whole.thrVariant);
  EXPECT_EQ(streamed.wienerVariant, whole.wienerVariant);
  EXPECT_EQ(streamed.profile, whole.profile);
}

// Narrow search windows let the planes' window slide and the rings of rows
// wrap on small images (threaded runs keep more rows); the default ones
// (h = 19) do so on a single thread from about 150 rows on.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamEqualsWholeImage,
    testing::Values(
        StreamCase{.name = "narrow_rgb_1thread", .rows = 90, .cols = 27, .channels = 3, .narrowSearch = true},
        StreamCase{.name = "narrow_rgb_2threads_manyRows", .rows = 150, .cols = 27, .channels = 3, .threads = 2,
                   .rowsPerCall = 64, .narrowSearch = true},
        StreamCase{.name = "narrow_rgb_5threads", .rows = 150, .cols = 40, .channels = 3, .threads = 5,
                   .rowsPerCall = 3, .narrowSearch = true},
        StreamCase{.name = "default_tall_1thread", .rows = 190, .cols = 12, .channels = 3},
        StreamCase{.name = "default_tall_5threads", .rows = 190, .cols = 12, .channels = 3, .threads = 5,
                   .rowsPerCall = 7},
        StreamCase{.name = "high_ycbcr_1thread", .rows = 80, .cols = 20, .channels = 3, .sigma255 = 50.0,
                   .colorSpace = ColorSpace::YCbCr},
        StreamCase{.name = "high_ycbcr_5threads", .rows = 80, .cols = 20, .channels = 3, .sigma255 = 50.0,
                   .colorSpace = ColorSpace::YCbCr, .threads = 5},
        StreamCase{.name = "fast_rgb_2threads", .rows = 70, .cols = 24, .channels = 3,
                   .profile = DenoiseProfile::Fast, .colorSpace = ColorSpace::Rgb, .threads = 2, .rowsPerCall = 5},
        StreamCase{.name = "gray_uint16_1thread", .rows = 60, .cols = 22, .channels = 1,
                   .sampleType = SampleType::UInt16, .narrowSearch = true},
        StreamCase{.name = "gray_uint16_5threads", .rows = 60, .cols = 22, .channels = 1,
                   .sampleType = SampleType::UInt16, .threads = 5, .narrowSearch = true},
        StreamCase{.name = "rgba_2threads", .rows = 50, .cols = 20, .channels = 4, .threads = 2, .alpha = true,
                   .narrowSearch = true},
        StreamCase{.name = "gray_alpha_float", .rows = 50, .cols = 20, .channels = 2,
                   .sampleType = SampleType::Float32, .alpha = true, .narrowSearch = true},
        // Alpha above the colour's range scales nothing: the colour is in [0, 1].
        StreamCase{.name = "rgba_float_alpha_above_colour", .rows = 50, .cols = 20, .channels = 4,
                   .sampleType = SampleType::Float32, .alpha = true, .narrowSearch = true, .alphaPeak = 6.0},
        StreamCase{.name = "float_above_one_1thread", .rows = 60, .cols = 20, .channels = 3,
                   .sampleType = SampleType::Float32, .narrowSearch = true, .peak = 40.0},
        StreamCase{.name = "double_above_one_2threads", .rows = 60, .cols = 20, .channels = 3,
                   .sampleType = SampleType::Float64, .threads = 2, .narrowSearch = true, .peak = 40.0},
        StreamCase{.name = "first_stage_only_1thread", .rows = 70, .cols = 20, .channels = 3,
                   .firstStageOnly = true, .narrowSearch = true},
        StreamCase{.name = "first_stage_only_5threads", .rows = 70, .cols = 20, .channels = 3, .threads = 5,
                   .firstStageOnly = true, .narrowSearch = true},
        // Heights of a multiple of 1024 rows: the whole-image run pads its
        // planes' columns.
        StreamCase{.name = "rows_multiple_of_1024_1thread", .rows = 1024, .cols = 10, .channels = 3},
        StreamCase{.name = "gray_rows_multiple_of_1024_3threads", .rows = 1024, .cols = 12, .channels = 1,
                   .threads = 3, .rowsPerCall = 50},
        StreamCase{.name = "first_stage_only_rows_multiple_of_1024", .rows = 2048, .cols = 11, .channels = 3,
                   .threads = 2, .firstStageOnly = true, .narrowSearch = true},
        // ... in ranges of 64 columns on the run's threads (the last one short).
        StreamCase{.name = "rows_multiple_of_1024_several_column_ranges", .rows = 1024, .cols = 130, .channels = 3,
                   .threads = 3, .narrowSearch = true},
        StreamCase{.name = "just_above_one_block", .rows = 9, .cols = 9, .channels = 3},
        StreamCase{.name = "one_block_row", .rows = 8, .cols = 30, .channels = 3, .threads = 2}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// What goes wrong in the middle of a stream: the error of the row or of the
// caller's function, after the rows before it.
TEST(RowStream, ErrorsInTheMiddleOfTheImageStopTheRun) {
  StreamCase c{.name = "", .rows = 80, .cols = 20, .channels = 3, .sampleType = SampleType::Float32,
               .narrowSearch = true};
  std::vector<std::uint8_t> pixels = patternPixels(c);
  // The sinks in this test take UInt8, so a row is three bytes per pixel although the source is
  // Float32.
  const std::size_t outRowBytes = static_cast<std::size_t>(c.cols) * 3;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    c.threads = threads;
    const DenoiseOptions options = optionsOf(c);
    auto run = [&](const RowSource& source, const RowSink& sink) { denoiseRows(source, sink, 20.0, options); };
    int next = 0, nextRow = 0;
    std::vector<std::uint8_t> out;
    const RowSink sink = collect(out, outRowBytes, SampleType::UInt8, nextRow);

    // The NaN goes into a copy, since the later runs need the intact pixels.
    std::vector<std::uint8_t> bad = pixels;
    const float nan = std::nanf("");
    // Sample 50 * 20 * 3 + 4 = 3004 is four samples into row 50: column 1, channel 1, as the
    // message checked below has to say.
    std::memcpy(bad.data() + (static_cast<std::size_t>(50) * c.cols * 3 + 4) * sizeof(float), &nan, sizeof nan);
    try {
      run(sourceOf(bad, c, next), sink);
      ADD_FAILURE() << "no error for a NaN";
    } catch (const ArgumentError& error) {
      // A bad sample is charged to the image, while a broken promise of the source, such as its
      // maximum below, is charged to the source.
      EXPECT_EQ(error.argument(), "image");
      EXPECT_NE(std::string(error.what()).find("row 50, column 1, channel 1"), std::string::npos) << error.what();
    }

    // Each run hands its rows to the sink from row 0 on: the stages run at
    // once, so rows before the error may have gone out already.
    next = 0;
    nextRow = 0;
    // The clean pattern rises to about 0.9, so a stated maximum of 0.5 is exceeded. Setting it
    // through the pointer syntax needs a value to be there, which sourceOf provides for float
    // samples.
    RowSource lowMaximum = sourceOf(pixels, c, next);
    *lowMaximum.maximum = 0.5;
    try {
      run(lowMaximum, sink);
      ADD_FAILURE() << "no error for a sample above the maximum";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), "source");
    }

    next = 0;
    nextRow = 0;
    RowSource failing = sourceOf(pixels, c, next);
    // Wraps a copy of the original reader. Capping the request at 40 - next stops delivery exactly
    // at row 40, so the next call throws after half of the 80 rows were read.
    failing.readRows = [inner = failing.readRows, &next](void* buffer, int maxRows) {
      if (next >= 40) throw std::runtime_error("the file ends at row 40");
      return inner(buffer, std::min(maxRows, 40 - next));
    };
    // The caller's own exception has to reach the caller of denoiseRows, with three threads as
    // well as with one.
    EXPECT_THROW(run(failing, sink), std::runtime_error);

    next = 0;
    RowSink failingSink = sink;
    // The first call, with row 0, succeeds and a later one throws, so the failure comes after
    // output has begun. This sink leaves nextRow alone, so only next is reset.
    failingSink.writeRows = [](const void*, int firstRow, int) {
      if (firstRow > 0) throw std::runtime_error("the disk is full");
    };
    EXPECT_THROW(run(sourceOf(pixels, c, next), failingSink), std::runtime_error);
  }
}

// Progress counts the rows of both stages together, in order, up to all of
// them; a cancel request stops the run.
TEST(RowStream, ReportsProgressOverBothStagesAndStopsWhenCancelled) {
  StreamCase c{.name = "", .rows = 60, .cols = 20, .channels = 3, .narrowSearch = true};
  const std::vector<std::uint8_t> pixels = patternPixels(c);
  const std::size_t outRowBytes = static_cast<std::size_t>(c.cols) * 3;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    c.threads = threads;
    struct Progress {
      // Atomic because the callback sets it while the run's threads may be reading it. The other
      // members are plain, so they rely on callbacks not overlapping.
      std::atomic<bool> cancel{false};
      int last = 0;
      int total = 0;
      int cancelAt = 0;
      bool ordered = true;
    } progress;
    DenoiseOptions options = optionsOf(c);
    // The run gets bare pointers to progress, which therefore has to stay alive until denoiseRows
    // returns or throws.
    options.progress.context = &progress;
    options.progress.cancelled = &progress.cancel;
    options.progress.callback = [](void* context, int done, int total) {
      auto& p = *static_cast<Progress*>(context);
      // Once a count goes backwards, ordered stays false, so a single slip anywhere in the run is
      // still seen at the end. Repeated counts are accepted.
      p.ordered = p.ordered && done >= p.last;
      p.last = done;
      p.total = total;
      // A cancelAt of 0 means never cancel, which the first run uses.
      if (p.cancelAt > 0 && done >= p.cancelAt) p.cancel = true;
    };
    int next = 0, nextRow = 0;
    std::vector<std::uint8_t> out;
    denoiseRows(sourceOf(pixels, c, next), collect(out, outRowBytes, SampleType::UInt8, nextRow), 20.0, options);
    EXPECT_TRUE(progress.ordered);
    // With blocks of 8 rows, 60 rows have 60 - 8 + 1 = 53 block positions. Two stages make a total
    // of 106.
    EXPECT_EQ(progress.total, 2 * (c.rows - 8 + 1));
    EXPECT_EQ(progress.last, progress.total);

    progress.last = 0;
    // Cancels at 20 of 106, well before the end. The flag is still false here because the first
    // run had no cancelAt.
    progress.cancelAt = 20;
    // The source's and the sink's counters must restart together, or the second run would find no
    // rows left and the sink would report a wrong order.
    next = 0;
    nextRow = 0;
    out.clear();
    EXPECT_THROW(denoiseRows(sourceOf(pixels, c, next), collect(out, outRowBytes, SampleType::UInt8, nextRow), 20.0,
                             options),
                 StageCancelled);
    // Some rows may have gone out before the cancel took effect, but not the whole image.
    EXPECT_LT(nextRow, c.rows);
  }
}

}  // namespace
}  // namespace quorvel

#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "denoise/denoise.h"
#include "denoise/interleaved_image.h"

namespace quorvel {

// Where the rows of an image come from: a file, a socket, another library.
// The shape and sample type are declared before the first row, since the
// last reference row, the search widths fitted to the image and the profile
// depend on them.
struct RowSource {
  int rows = 0;
  int cols = 0;
  int channels = 0;  // 1 to 4, counting alpha (DenoiseOptions::alphaChannel)
  SampleType sampleType = SampleType::UInt8;
  ChannelOrder order = ChannelOrder::Rgb;
  // Floating-point sources: the largest colour sample of the whole image
  // (alpha left out; from the file or a first pass), for the rule that keeps
  // images above [0, 1] in their range (valueScaleOf). Integer sources
  // leave it empty.
  std::optional<double> maximum;
  // Writes the next rows, at least one and at most maxRows while rows are
  // left, packed (cols * channels samples of sampleType per row, channels
  // interleaved) into `buffer`, and returns how many it wrote. A source
  // that fails throws; the exception leaves denoiseRows as it is.
  std::function<int(void* buffer, int maxRows)> readRows;
};

// Where the rows of an estimate go, in order from row 0, as soon as they are
// final: `count` packed rows of the source's cols and channels (alpha where
// the source has it, as it came in), samples of sampleType in the sink's
// order. Integer samples are clipped, scaled and rounded as pixelsFromPlanes
// does. A sink that fails throws.
struct RowSink {
  SampleType sampleType = SampleType::Float32;
  ChannelOrder order = ChannelOrder::Rgb;
  std::function<void(const void* rows, int firstRow, int count)> writeRows;
};

// Denoises the image the source hands out into the sink: the same samples,
// bit for bit, as denoise() on the whole image (through planesFromPixels and
// pixelsFromPlanes) gives for every option and thread count. With
// basicOutput the first stage's estimate goes there too. The result holds
// everything denoise() reports except the pixels (estimate and
// basicEstimate are empty). Throws ArgumentError for bad arguments before
// the first row is read, and for a bad sample (not finite, or beyond
// kLargestSampleMagnitude) when its row arrives.
//
// The run streams: rows are read as the first stage's bands need them,
// the first stage's rows go to the Wiener stage as soon as they are final,
// and the final rows go to the sink as soon as they are, so it holds a band
// of rows (denoiseRowsPeakBytes), not the image. A floating-point source's
// maximum sets the value scale as the image's largest colour sample does
// in denoise(): the output is the same when both give the same power of
// two (valueScaleOf). The two stages run at the same time, each on its
// share of options.threads (with one thread they take turns), the first
// on threads of its own: readRows and the sinks' writeRows are called in
// order and never two at the same time, but not always on the caller's
// thread.
// When the run fails (an error of the source, a sink or a row, or a cancel
// request), the rows handed to the sinks before stay handed out.
//
// The Poisson-Gaussian model (options.noiseModel) needs statistics of the
// whole image, its stabilised range and its noise: it reads the whole image
// into memory and runs denoise(image, output, options); sigma255 is then
// not read.
DenoiseResult denoiseRows(const RowSource& source, const RowSink& output, double sigma255,
                          const DenoiseOptions& options = {}, const RowSink* basicOutput = nullptr);

// The most bytes denoiseRows allocates for an image of this shape and
// sample type with these options and noise level (the caller's own buffers
// not counted): both stages' bands (taller in threaded runs), the rings of
// image rows, the windows of rows still open, the working blocks and
// records. It grows with the columns and the threads, hardly with the
// rows. With basicOutput a run needs no more.
std::size_t denoiseRowsPeakBytes(int rows, int cols, int channels, SampleType sampleType, double sigma255,
                                 const DenoiseOptions& options = {});

}  // namespace quorvel

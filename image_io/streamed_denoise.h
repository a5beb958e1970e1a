#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "denoise/denoise.h"
#include "denoise/image_utils.h"
#include "image_io/image_reader.h"
#include "image_io/image_writer.h"
#include "image_io/row_sampler.h"

namespace quorvel {

struct OutputFile;

// What one pass over a file's rows learns before a streamed run.
struct RowPass {
  // Bands of rows spread evenly over the image, stacked (the whole image
  // when it is small), for the noise estimate and the check of a given
  // sigma; empty when not asked for.
  PlanarImage sample;
  std::optional<double> maximum;  // floating-point files: the largest colour sample (alpha left out)
  bool samplesValid = true;       // every sample finite and within the stages' bound
  bool stopped = false;           // `stop` came before the last row: the rest is unset
};

// Pixels at most in the sample of passOverRows for the noise estimate:
// images up to this size are sampled whole, and so estimated exactly as
// when read whole.
constexpr long long kSampledPixels = 1LL << 22;

// Reads every row of `reader` once (it is left at its end), or up to the
// chunk of rows after a request on `stop`; the sample holds at most
// `sampledPixels` pixels.
RowPass passOverRows(ImageReader& reader, bool wantSample, std::stop_token stop = {},
                     long long sampledPixels = kSampledPixels);

// Opens the writer of one output for images of the source's kind.
using OutputWriterOpener = std::function<ImageWriter(OutputFile& output, const ImageHeader& source)>;

// Denoises the rows of `reader` (a file whose alpha, if any, is its last
// channel) into writers `openWriter` opens on `outputs` (the last one the
// estimate; with `saveBasic`, the first one the basic estimate), row by row
// as the stages finish them, then finishes the writers (synced, read back).
// The outputs are not committed. Returns the run's result and sets
// `written` to the estimate's sample type. A `sampler` keeps its sample of
// the rows as the stages read them.
DenoiseResult denoiseFileRows(ImageReader& reader, std::optional<double> maximum, double sigma255,
                              const DenoiseOptions& options, std::vector<OutputFile>& outputs, bool saveBasic,
                              const OutputWriterOpener& openWriter, StoredSampleType& written,
                              RowSampler* sampler = nullptr);

}  // namespace quorvel

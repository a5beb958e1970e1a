/*
 * Binds three operations on image files to Python: denoising one file into another, reading a file
 * into a NumPy array and writing an array to a file. Both writing paths check their arguments
 * first, then reserve temporaries, do the work and commit, with a discard on any exception. Pixel
 * work runs with the interpreter lock released, so Python objects are created before or after
 * those sections and results cross over in plain C++ locals. Requests that cannot be met throw
 * UsageError, while problems found in an input file's content throw std::runtime_error.
 */
#include "python/image_files.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/argument_error.h"
#include "denoise/noise_estimate.h"
#include "denoise/row_stream.h"
#include "image_io/image_reader.h"
#include "image_io/image_writer.h"
#include "image_io/output_files.h"
#include "image_io/standard_streams.h"
#include "image_io/streamed_denoise.h"
#include "image_io/usage_error.h"
#include "python/numpy_image.h"
#include "python/python_progress.h"

namespace quorvel::python {
namespace {

using Clock = std::chrono::steady_clock;

// Below this an estimate is no noise at all, as on the command line.
constexpr double kSmallestUsableEstimate = 0.01;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Files only: the standard streams belong to the interpreter.
void refuseStandardStream(const std::string& path, const char* argument) {
  if (isStandardStream(path)) throw UsageError(std::string(argument) + ": '-' names a standard stream; give a file");
}

// Both settings are optional, and an absent depth leaves the default of OutputSettings in place.
// Quality is checked inclusively: 1 and 100 pass, 0 and 101 throw.
OutputSettings outputSettingsOf(const std::optional<std::string>& depth, std::optional<int> quality) {
  OutputSettings settings;
  if (depth) settings.depth = parseDepth(*depth, "depth");
  if (quality && (*quality < 1 || *quality > 100)) {
    throw UsageError("quality: got " + std::to_string(*quality) + "; allowed: 1 to 100");
  }
  settings.quality = quality;
  return settings;
}

// Nothing is reserved yet: the last member stays empty until writeAllOrNothing runs, so a bad
// second path is refused before work on the first has begun.
OutputFile outputFileOf(const std::string& path, const char* argument, bool overwrite) {
  refuseStandardStream(path, argument);
  if (writerFormatFor(path).empty()) {
    throw UsageError(std::string(argument) + ": no image format is known for '" + path + "'");
  }
  return OutputFile{path, checkedOutputTarget(path, argument, overwrite), {}};
}

// Runs `work` on the reserved outputs and commits them; on any error the
// temporaries are removed and every target stays as it was.
template <typename Work>
void writeAllOrNothing(std::vector<OutputFile>& outputs, Work work) {
  // Reserving happens inside the try, so if the second output cannot be reserved, the first is
  // still discarded. The commit comes last, after the work has returned without throwing.
  try {
    for (OutputFile& output : outputs) reserveOutput(output);
    work();
    commitOutputs(outputs);
  } catch (...) {
    discardOutputs(outputs);
    throw;
  }
}

// An empty sigma means the noise level is estimated from the file, which costs an extra pass over
// its rows before the denoising pass.
py::dict denoiseFile(const std::string& input, const std::string& output, std::optional<double> sigma,
                     const std::string& profile, const std::string& colorSpace, bool firstStageOnly, int threads,
                     bool overwrite, const std::optional<std::string>& depth, std::optional<int> quality,
                     const std::optional<std::string>& saveBasic, const py::object& progressCallable) {
  const Clock::time_point start = Clock::now();
  DenoiseOptions options;
  options.profile = parseProfile(profile);
  options.colorSpace = parseColorSpace(colorSpace);
  options.firstStageOnly = firstStageOnly;
  options.threads = threads;
  OutputSettings settings = outputSettingsOf(depth, quality);
  settings.threads = threads;  // a PNG output is compressed on the same threads
  refuseStandardStream(input, "input");
  std::vector<OutputFile> outputs;
  // The basic estimate goes first when requested. denoiseFileRows receives this vector along with
  // a flag saying whether a basic output was asked for, so the order has to stay in step with it.
  if (saveBasic) outputs.push_back(outputFileOf(*saveBasic, "save_basic", overwrite));
  outputs.push_back(outputFileOf(output, "output", overwrite));

  PythonProgress progress;
  progress.callable = progressCallable;
  options.progress = progressReportOf(progress);
  const bool estimated = !sigma.has_value();
  double sigmaUsed = sigma.value_or(0.0);
  DenoiseResult result;
  StoredSampleType written = StoredSampleType::UInt8;
  double passSeconds = 0.0;
  std::size_t peakBytes = 0;
  // Reserving and committing happen outside withoutGil, the reading and denoising inside it. The
  // inner lambda must not touch Python objects and hands its results back through the captured
  // locals.
  writeAllOrNothing(outputs, [&] {
    withoutGil(progress, [&] {
      ImageReader reader = openImageReader(input);
      const ImageHeader& header = reader.header;
      // A negative index means no alpha. With four channels, index 3 passes and index 0 is
      // refused.
      if (header.alphaIndex >= 0 && header.alphaIndex != header.channels - 1) {
        throw std::runtime_error(input + ": its alpha channel is not the last one; read_image and denoise() take it");
      }
      const bool floating = isFloatingPoint(header.sampleType);
      RowPass pass;
      // Integer samples cannot be NaN or infinite, so an integer file with a given sigma skips
      // this pass. Floating-point files always take it, for the validity check and for the maximum
      // used below.
      if (floating || estimated) {
        pass = passOverRows(reader, estimated);
        if (!pass.samplesValid) {
          throw std::runtime_error(input + ": holds samples that are not finite or beyond the stages' bound");
        }
        // The pass has consumed the rows, and denoising has to start again from the first one.
        rewindImageReader(reader);
      }
      if (estimated) {
        try {
          sigmaUsed = estimateNoise(pass.sample, {.threads = threads}).sigma255;
        } catch (const std::invalid_argument& error) {
          // pybind11 maps std::invalid_argument to ValueError and std::runtime_error to
          // RuntimeError, so the rethrow presents this as a problem of the file and adds its path.
          throw std::runtime_error(input + ": " + error.what());
        }
        // The negated comparison also catches NaN, which a plain less-than would let through. An
        // estimate of 0.005 is refused, 0.01 is accepted.
        if (!(sigmaUsed >= kSmallestUsableEstimate)) {
          char estimate[32];
          std::snprintf(estimate, sizeof estimate, "%.3f", sigmaUsed);
          throw std::runtime_error(input + ": no noise measurable (estimate " + estimate +
                                   " on the 0-255 scale); give sigma");
        }
        // Only the sample is cleared, because pass.maximum is still needed below.
        pass.sample = {};
      }
      // Counted from the start of the call, so it includes argument checks and opening the file
      // even when no pass was made.
      passSeconds = secondsSince(start);
      DenoiseOptions runOptions = options;
      runOptions.alphaChannel = header.alphaIndex >= 0;
      peakBytes = denoiseRowsPeakBytes(header.rows, header.cols, header.channels, rowSampleType(header.sampleType),
                                       sigmaUsed, runOptions);
      // Bytes go to the temporary, while the path as given is passed along with it.
      const OutputWriterOpener openWriter = [&settings](OutputFile& file, const ImageHeader& source) {
        return openImageWriter(file.given, file.temporary, source, settings);
      };
      // The maximum is passed for floating-point input only, even if an integer file was scanned
      // for its noise estimate.
      result = denoiseFileRows(reader, floating ? pass.maximum : std::nullopt, sigmaUsed, options, outputs,
                               saveBasic.has_value(), openWriter, written);
      return 0;
    });
  });
  // The lock is held again here, as building the dictionary requires. Absent optional results
  // become None.
  py::dict info;
  info["sigma"] = sigmaUsed;
  info["sigma_estimated"] = estimated;
  info["profile"] = result.profile ? py::object(py::str(std::string(profileName(*result.profile)))) : py::none();
  info["thr_variant"] = std::string(variantName(result.thrVariant));
  info["wiener_variant"] =
      result.wienerVariant ? py::object(py::str(std::string(variantName(*result.wienerVariant)))) : py::none();
  info["written_depth"] = std::string(storedSampleName(written));
  info["peak_bytes"] = peakBytes;
  info["first_pass_seconds"] = passSeconds;
  info["thr_seconds"] = result.thrSeconds;
  info["wiener_seconds"] = result.wienerSeconds;
  info["total_seconds"] = secondsSince(start);
  return info;
}

py::dtype dtypeOf(SampleType type) {
  switch (type) {
    case SampleType::UInt8: return py::dtype::of<std::uint8_t>();
    case SampleType::UInt16: return py::dtype::of<std::uint16_t>();
    case SampleType::Float32: return py::dtype::of<float>();
    case SampleType::Float64: return py::dtype::of<double>();
  }
  // Reached only for a value outside the four enumerators. Without a default case, compilers can
  // warn when a new one is left unhandled.
  throw std::logic_error("unknown sample type");
}

StoredSampleType storedTypeOf(SampleType type) {
  switch (type) {
    case SampleType::UInt8: return StoredSampleType::UInt8;
    case SampleType::UInt16: return StoredSampleType::UInt16;
    case SampleType::Float32: return StoredSampleType::Float32;
    case SampleType::Float64: return StoredSampleType::Float64;
  }
  throw std::logic_error("unknown sample type");
}

py::tuple readImage(const std::string& path) {
  refuseStandardStream(path, "path");
  // The lock is released just for opening the file and is back when the lambda returns, since
  // allocating the array below needs it.
  ImageReader reader = [&] {
    py::gil_scoped_release released;
    return openImageReader(path);
  }();
  const ImageHeader& header = reader.header;
  // The shape is rows, columns, channels, and the dtype follows the row sample type rather than
  // the stored one.
  py::array pixels(dtypeOf(rowSampleType(header.sampleType)), {header.rows, header.cols, header.channels});
  {
    py::gil_scoped_release released;
    if (header.rows > 0) readImageRows(reader, pixels.mutable_data(), header.rows);
  }
  return py::make_tuple(pixels, header.alphaIndex);
}

std::string writeImage(const std::string& path, const py::array& image, bool alphaChannel, bool overwrite,
                       const std::optional<std::string>& depth, std::optional<int> quality) {
  const SampleType type = sampleTypeOf(image, "array");
  // The view points into this array, so it must stay alive until the last row is written.
  const py::array pixels = packedPixels(image);
  const InterleavedImageView view = viewOf(pixels);
  const OutputSettings settings = outputSettingsOf(depth, quality);
  std::vector<OutputFile> outputs{outputFileOf(path, "path", overwrite)};
  ImageHeader header;
  header.rows = view.rows;
  header.cols = view.cols;
  header.channels = view.channels;
  header.alphaIndex = alphaChannel ? view.channels - 1 : -1;
  header.sampleType = storedTypeOf(type);
  StoredSampleType written = header.sampleType;
  // Declared after pixels and therefore destroyed before it, so the lock is held again when the
  // array reference is dropped, on exceptions too.
  py::gil_scoped_release released;
  writeAllOrNothing(outputs, [&] {
    ImageWriter writer = openImageWriter(path, outputs.front().temporary, header, settings);
    try {
      // The sample type is known only once the writer is open. The rows are passed on as raw bytes
      // without conversion, so a uint8 array given to a uint16 writer would be misread.
      if (rowSampleType(writer.header.sampleType) != type) {
        throw UsageError("array: " + path + " is written as " + storedSampleName(writer.header.sampleType) +
                         " samples; give an array of that dtype (or depth=)");
      }
      const std::size_t bytesPerRow = rowBytes(header);
      // A stride of 0 stands for tightly packed rows. With 10 columns of 3 uint16 channels that is
      // 60 bytes, so row 2 starts at byte 120.
      const std::size_t stride = view.rowStride != 0 ? static_cast<std::size_t>(view.rowStride) : bytesPerRow;
      const auto* bytes = static_cast<const unsigned char*>(view.data);
      for (int row = 0; row < header.rows; ++row) writeImageRows(writer, bytes + stride * row, 1);
      // The file must be finished before the enclosing writeAllOrNothing commits it.
      finishImageWriter(writer);
      written = writer.header.sampleType;
    } catch (...) {
      // The writer is given up first, and the rethrow then lets the outer handler discard the
      // temporary.
      abandonImageWriter(writer);
      throw;
    }
  });
  return storedSampleName(written);
}

}  // namespace

void translateUsageError(const UsageError& error) { PyErr_SetString(PyExc_ValueError, error.what()); }

// No argument has a default, so callers must pass each one. The casters in pybind11/stl.h let None
// stand for an empty optional.
void defineImageFileFunctions(py::module_& m) {
  m.def("denoise_file", &denoiseFile, py::arg("input"), py::arg("output"), py::arg("sigma"), py::arg("profile"),
        py::arg("color_space"), py::arg("first_stage_only"), py::arg("threads"), py::arg("overwrite"), py::arg("depth"),
        py::arg("quality"), py::arg("save_basic"), py::arg("progress"));
  m.def("read_image", &readImage, py::arg("path"));
  m.def("write_image", &writeImage, py::arg("path"), py::arg("array"), py::arg("alpha_channel"), py::arg("overwrite"),
        py::arg("depth"), py::arg("quality"));
}

}  // namespace quorvel::python

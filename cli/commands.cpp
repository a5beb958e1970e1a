/*
 * Carries out the denoise, add-noise, compare and estimate-sigma commands, from the named inputs
 * to the written files and the text or JSON report. A denoise run first expands folders and checks
 * outputs and references against each other, then takes its files one after another. Each file has
 * its outputs reserved, goes through the streamed path or else the in-memory one, and comes back
 * as one outcome from which the report is made. Targets are replaced at the commit, after the
 * writing, and a failure before it discards what was reserved. In a batch a failed file is
 * reported and counted while the others go on; with a single input the error goes to the caller.
 */
#include "cli/commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>

#include "image_io/usage_error.h"
#include "cli/image_file.h"
#include "cli/image_metrics.h"
#include "cli/json_text.h"
#include "denoise/noise_estimate.h"
#include "image_io/output_files.h"
#include "cli/progress_bar.h"
#include "cli/sensor_noise_report.h"
#include "cli/sigma_check.h"
#include "image_io/streamed_denoise.h"
#include "image_io/standard_streams.h"
#include "core/argument_error.h"
#include "core/processing_variant.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Below this an estimate means a clean or synthetic image, not noise level
// worth filtering: 8-bit rounding alone leaves about 0.29.
constexpr double kSmallestUsableEstimate = 0.01;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An infinite value is a normal result here, as the PSNR of two equal images. Text longer than the
// buffer is cut off by snprintf, not written past it.
std::string formatFixed(double value, int decimals) {
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Width comes first, though the shape holds rows first: 480 rows by 640 columns reads 640x480.
std::string sizeText(ImageShape s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }

std::string shapeText(ImageShape s) {
  return std::to_string(s.cols) + "x" + std::to_string(s.rows) + "x" + std::to_string(s.channels);
}

// Turns the bare numbers into 8-bit and 16-bit; other depth names are readable as they are.
std::string depthLabel(StoredSampleType type) {
  const std::string name = depthName(type);
  return name == "8" || name == "16" ? name + "-bit" : name;
}

// Errors go to standard error, so they never mix with the JSON or the image on standard output.
void printError(const std::string& message) { std::fprintf(stderr, "quorvel: %s\n", message.c_str()); }

// Extensions some reader knows, for picking image files out of a folder.
std::set<std::string> readableExtensions() {
  const std::vector<std::string> extensions = readableImageExtensions();
  return {extensions.begin(), extensions.end()};
}

// Files named on the command line, folders replaced by the image files they
// hold (sorted by name). A folder without images is an error of its own.
struct InputList {
  // In the order of the command line, with each folder's files at the folder's place.
  std::vector<std::string> files;
  std::vector<std::string> failures;  // messages for folders that held nothing
  bool hadFolder = false;
};

// Checks nothing about plain files: a missing one stays in the list and fails when it is opened. A
// folder that cannot be listed or holds no image becomes a message in failures, so the other
// inputs can still run.
InputList expandInputs(const std::vector<std::string>& inputs) {
  InputList list;
  std::set<std::string> extensions;
  for (const std::string& input : inputs) {
    std::error_code ec;
    // The error code form answers false for a path that does not exist, which therefore counts as
    // a file.
    if (!fs::is_directory(input, ec)) {
      list.files.push_back(input);
      continue;
    }
    list.hadFolder = true;
    // Looked up at the first folder, so a run on plain files does without it.
    if (extensions.empty()) extensions = readableExtensions();
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(input, ec)) {
      std::string extension = entry.path().extension().string();
      // The extension is compared in lower case, so .TIF matches .tif. The unsigned char matters:
      // tolower is undefined for the negative values a plain char can have.
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      const std::string name = entry.path().filename().string();
      // Hidden entries are passed over without a word; other skipped entries are named.
      if (name.starts_with(".")) continue;
      if (entry.is_regular_file() && extensions.count(extension) > 0) {
        found.push_back(entry.path().string());
      } else {
        printError(entry.path().string() + ": skipped, " +
                   (entry.is_directory() ? "folders inside are not searched" : "not named as an image file"));
      }
    }
    if (ec) list.failures.push_back(input + ": cannot list the folder: " + ec.message());
    // Not said of a folder that could not be listed, so one folder never gives two messages.
    if (found.empty() && !ec) list.failures.push_back(input + ": the folder holds no image files");
    // A directory is listed in no fixed order. Sorting each folder by itself makes runs repeatable
    // and leaves the folders in the order given.
    std::sort(found.begin(), found.end());
    list.files.insert(list.files.end(), found.begin(), found.end());
  }
  return list;
}

// A closing slash is enough, so the name of a folder that does not exist yet counts too;
// runDenoise creates it.
bool isFolderName(const std::string& path) {
  std::error_code ec;
  return (!path.empty() && path.back() == '/') || fs::is_directory(path, ec);
}

// Compares the files behind the names, through links. If they cannot be compared the answer is
// false, which here means that replacing is refused.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// A file's folder must exist before anything long runs.
void checkParentFolder(const std::string& path, const std::string& argument) {
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  // A bare file name has an empty parent, meaning the current folder, and needs no check.
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    throw std::runtime_error(argument + ": the folder " + parent.string() + " does not exist");
  }
}

// The files a run reads, by identity: no output may replace one of them,
// whatever name (a link, ./, another path) it is given by.
struct ReadFiles {
  // Device and inode together identify a file; the inode number alone repeats across file systems.
  std::map<std::pair<dev_t, ino_t>, std::string> byInode;  // the name each was given by
};

// References go in first and try_emplace keeps an existing entry, so a file that is both input and
// reference stays marked as reference and cannot be replaced even with --overwrite. Names that
// cannot be looked up are left out; reading them reports the error.
ReadFiles readFilesOf(const std::vector<std::string>& inputs, const std::vector<std::string>& references) {
  ReadFiles files;
  for (const std::string& reference : references) {
    struct stat info {};
    if (!reference.empty() && ::stat(reference.c_str(), &info) == 0) {
      files.byInode[{info.st_dev, info.st_ino}] = "--reference";
    }
  }
  for (const std::string& input : inputs) {
    struct stat info {};
    if (::stat(input.c_str(), &info) == 0) files.byInode.try_emplace({info.st_dev, info.st_ino}, input);
  }
  return files;
}

// An output may replace its own input with --overwrite (denoising in place),
// never another file the run reads.
void checkNotRead(const ReadFiles& read, const std::string& ownInput, const std::string& target,
                  const std::string& argument, bool mayReplaceOwnInput) {
  struct stat info {};
  // Standard output replaces no file, and neither does a target that does not exist yet.
  if (isStandardStream(target) || ::stat(target.c_str(), &info) != 0) return;
  const auto found = read.byInode.find({info.st_dev, info.st_ino});
  if (found == read.byInode.end()) return;
  // Compared by identity and not by name, because the map keeps just one name for a file given
  // under several.
  if (mayReplaceOwnInput && found->second != "--reference" && sameFile(found->second, ownInput)) return;
  const std::string what = found->second == "--reference" ? "the --reference image" : "the input " + found->second;
  throw UsageError(argument + ": " + target + " is " + what + " of this run; an output may not replace it");
}

// The stages return floats, while the writer and the comparison take doubles.
std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

// Returns a sigma on the 0-255 scale or throws with the file's name in front, since the estimator
// knows only the samples and not where they came from.
double estimatedSigma(const PlanarImage& image, const std::string& path, int threads) {
  double sigma = 0.0;
  try {
    sigma = estimateNoise(image, {.threads = threads}).sigma255;
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
  // Written as a negated comparison so that a NaN is refused as well. An estimate of 0.004 fails
  // here; one of 0.29 passes.
  if (!(sigma >= kSmallestUsableEstimate)) {
    throw std::runtime_error(path + ": no noise measurable (estimate " + formatFixed(sigma, 3) +
                             " on the 0-255 scale); give --sigma");
  }
  return sigma;
}

// One input with its outputs. The names as given are kept for messages and the report, and the
// resolved targets for the writing.
struct DenoiseJob {
  std::string input;
  std::string output;
  std::string basic;  // empty: not saved
  std::string outputTarget, basicTarget;  // the files replaced: links followed
  std::string reference;                  // clean image for PSNR; empty for none
};

// Both stages need a block of the profile's size inside the image.
void checkImageFitsBlocks(ImageShape shape, const std::string& path, double sigma255, DenoiseProfile profile) {
  // The profile is settled from sigma and shape before its block sizes are asked for, so sigma has
  // to be known by now. The larger block of the two stages decides: with blocks of 8 and 11, an
  // image 10 pixels high is refused.
  const DenoiseProfile resolved = resolveProfile(profile, sigma255, shape);
  const ProfileSettings settings = profileSettings(resolved, sigma255);
  const int block = std::max(settings.thr.blockSize, settings.wiener.blockSize);
  if (shape.rows < block || shape.cols < block) {
    throw std::runtime_error(path + ": " + sizeText(shape) + " (width x height) is smaller than the " +
                             std::to_string(block) + "x" + std::to_string(block) + " blocks of profile " +
                             std::string(profileName(resolved)));
  }
}

// The colour channels of a file, alpha left out.
ImageShape colourShape(const ImageHeader& header) {
  // A negative alphaIndex means no alpha. Four channels with alpha at index 3 leave three colour
  // channels.
  return {header.rows, header.cols, header.channels - (header.alphaIndex >= 0 ? 1 : 0)};
}

std::string channelLayoutName(const ImageHeader& header) {
  const bool alpha = header.alphaIndex >= 0;
  if (colourShape(header).channels == 1) return alpha ? "grayscale+alpha" : "grayscale";
  return alpha ? "RGBA" : "RGB";
}

// What a run of denoise on one file did, for its report.
struct DenoiseOutcome {
  ImageHeader header;  // the input's
  StoredSampleType written = StoredSampleType::UInt8;
  double sigma = 0.0;
  bool estimated = false;
  bool streamed = false;
  DenoiseResult result;
  // Empty without --reference; the final one is also empty with --basic-only, whose output is the
  // basic estimate.
  std::optional<double> psnrNoisy, psnrBasic, psnrFinal;
  double readSeconds = 0.0;  // streamed: the first pass over the rows
  double estimateSeconds = 0.0;
  double writeSeconds = 0.0;  // streamed: finishing, reading back and renaming
};

// Maps the request onto the options of the stages. The progress callback is left for the caller to
// set, as it points at objects living in the caller.
DenoiseOptions denoiseOptionsOf(const DenoiseRequest& request, const DenoiseJob& job) {
  DenoiseOptions options;
  options.profile = request.profile;
  options.colorSpace = request.colorSpace;
  options.firstStageOnly = request.basicOnly;
  options.threads = request.threads;
  // The basic estimate costs a second image in memory, so it is kept only to be saved or to be
  // measured against the reference.
  options.keepBasicEstimate = !job.basic.empty() || !job.reference.empty();
  options.noiseModel = request.noiseModel;
  options.sensorNoise = request.sensorNoise;
  options.sensorNoiseInImageUnits = request.noiseInImageUnits;
  return options;
}

// Says nothing with --json, whose standard output must stay one JSON text. The flush shows the
// line before the long stages begin.
void printEstimatedSigma(const DenoiseRequest& request, const std::string& input, double sigma) {
  if (request.json || request.quiet) return;
  std::printf("%s: estimated sigma %s (0-255 scale)\n", input.c_str(), formatFixed(sigma, 2).c_str());
  std::fflush(stdout);
}

void printSigmaWarning(const std::string& input, const std::string& warning) {
  std::fprintf(stderr, "quorvel: warning: %s: %s\n", input.c_str(), warning.c_str());
}

// Prints nothing when the given sigma fits the image; a mismatch is a warning and never stops the
// run.
void warnOnSigmaMismatch(const DenoiseRequest& request, const std::string& input, const PlanarImage& image,
                         double sigma) {
  const std::optional<std::string> warning = sigmaMismatchWarning(image, sigma, request.threads);
  if (warning) printSigmaWarning(input, *warning);
}

// The check of a given sigma on a thread of its own beside the stages, with
// a pass over a second reader of the file: the stages need not wait for it.
// Its warning is printed from the progress report once it is ready (the
// bar's line ended first), or after the stages. Its sample, and that of a
// check on the rows the stages read, is smaller than the estimate's, as it
// is held while the stages run (a factor of 3 is plain on a megapixel).
constexpr long long kSigmaCheckPixels = 1LL << 20;

struct SigmaCheckBeside {
  std::string input;
  ProgressBar* bar = nullptr;
  std::optional<std::string> warning;
  // Set by the thread as its last step. Whoever reads true may read the warning without a lock,
  // since the thread no longer touches it.
  std::atomic<bool> done{false};
  bool printed = false;
  std::jthread thread;  // last: joined (after a stop request) before the rest goes
};

// The thread owns its reader but refers to the check, so the check must stay at its address until
// the thread has ended. The lambda is mutable because passing over the rows changes the reader.
void startSigmaCheckBeside(SigmaCheckBeside& check, ImageReader second, double sigma) {
  check.thread = std::jthread([&check, second = std::move(second), sigma](std::stop_token stop) mutable {
    try {
      const RowPass pass = passOverRows(second, true, stop, kSigmaCheckPixels);
      // A stopped pass has seen only part of the image, so its sample is not judged. The estimate
      // keeps to one thread and leaves the others to the stages.
      if (!pass.stopped) check.warning = sigmaMismatchWarning(pass.sample, sigma, 1);
    } catch (const std::exception&) {
      // The stages read the same file and report what is wrong with it.
    }
    // Reached after an exception too, so done always becomes true. The release order pairs with
    // the acquire in printSigmaCheckIfDone and makes the warning visible along with the flag.
    check.done.store(true, std::memory_order_release);
  });
}

void printSigmaCheckIfDone(SigmaCheckBeside& check) {
  if (check.printed || !check.done.load(std::memory_order_acquire)) return;
  // Marked before looking for a warning, so a check that found nothing is also settled, and later
  // progress calls return at once.
  check.printed = true;
  if (!check.warning) return;
  if (check.bar != nullptr) finishProgress(*check.bar);
  printSigmaWarning(check.input, *check.warning);
}

// The progress report of a run with the check beside it; the context is
// the check.
void reportProgressAndSigmaCheck(void* context, int rowsDone, int rowCount) {
  SigmaCheckBeside& check = *static_cast<SigmaCheckBeside*>(context);
  // The bar is absent when progress is off, yet the check is still looked at on every report.
  if (check.bar != nullptr) reportProgress(check.bar, rowsDone, rowCount);
  printSigmaCheckIfDone(check);
}

// The largest resident size of the process so far, in MiB.
double peakResidentMebibytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The whole image in memory: read, denoised and written whole.
DenoiseOutcome denoiseInMemory(const DenoiseRequest& request, const DenoiseJob& job, ImageReader& reader,
                               std::vector<OutputFile>& outputs) {
  const Clock::time_point start = Clock::now();
  const ImageFile file = readRemainingImage(reader);
  // The reference is checked before the work, so a mismatch writes nothing.
  std::optional<ImageFile> clean;
  if (!job.reference.empty()) {
    clean = readImageFile(job.reference, request.limits);
    const ImageShape a = clean->colour.shape;
    const ImageShape b = file.colour.shape;
    if (a.rows != b.rows || a.cols != b.cols || a.channels != b.channels) {
      throw std::runtime_error(job.reference + ": is " + shapeText(a) + " but " + job.input + " is " +
                               shapeText(b) + " (width x height x colour channels); --reference must match the input");
    }
  }
  const double readSeconds = secondsSince(start);

  Clock::time_point phase = Clock::now();
  const bool sensor = request.noiseModel == NoiseModel::PoissonGaussian;
  const bool estimated = !sensor && !request.sigma255.has_value();
  // Three cases: estimated from the image, 0 as a placeholder for the sensor model, or the given
  // value. The optional is read only in the last case, where it is known to be set.
  const double sigma =
      estimated ? estimatedSigma(file.colour, job.input, request.threads) : sensor ? 0.0 : *request.sigma255;
  if (estimated) printEstimatedSigma(request, job.input, sigma);
  // The sensor model's sigma is known only once the stabilised image is.
  if (!sensor) checkImageFitsBlocks(file.colour.shape, job.input, sigma, request.profile);
  // An estimated sigma is not checked, as that would compare the estimate with itself.
  if (!sensor && !estimated && !request.quiet) warnOnSigmaMismatch(request, job.input, file.colour, sigma);
  const double estimateSeconds = secondsSince(phase);

  ProgressBar bar;
  bar.enabled = progressWanted(request.quiet);
  DenoiseOptions options = denoiseOptionsOf(request, job);
  if (bar.enabled) {
    startProgress(bar, fs::path(job.input).filename().string());
    // The callback keeps a pointer to the bar, which therefore has to outlive the call of denoise.
    options.progress = {reportProgress, &bar};
  }
  DenoiseResult result;
  try {
    result = sensor ? denoise(file.colour, options) : denoise(file.colour, sigma, options);
  } catch (const std::bad_alloc&) {
    finishProgress(bar);
    throw std::runtime_error(job.input + ": not enough memory to denoise its " + std::to_string(file.colour.shape.cols) +
                             " x " + std::to_string(file.colour.shape.rows) + " pixels");
  } catch (const std::exception& error) {
    finishProgress(bar);
    throw std::runtime_error(job.input + ": " + error.what());
  }
  finishProgress(bar);
  if (result.sensorNoiseEstimated) warnOnSensorModelMisfit(job.input, file.formatName, result.sensorFitResidual);

  phase = Clock::now();
  OutputSettings settings = request.written;
  if (bar.enabled) {
    settings.progress = reportWriteProgress;
    settings.progressContext = &bar;
  }
  StoredSampleType written = StoredSampleType::UInt8;
  try {
    // denoiseOne puts the basic output first and the main one last, so back is always the main
    // output. Without --save-basic front is the same element, hence the condition two lines on.
    written = writeImageOutput(outputs.back(), file, widened(result.estimate), settings);
    finishProgress(bar);
    if (!job.basic.empty()) writeImageOutput(outputs.front(), file, widened(result.basicEstimate), settings);
    finishProgress(bar);
  } catch (...) {
    finishProgress(bar);  // the message goes on a line of its own
    throw;
  }
  // Comes after both files are written, so a failure in the second leaves the first one's target
  // untouched as well.
  commitOutputs(outputs);
  const double writeSeconds = secondsSince(phase);

  std::optional<double> psnrNoisy, psnrBasic, psnrFinal;
  if (clean) {
    const ImageShape shape = file.colour.shape;
    auto psnrOf = [&](const std::vector<float>& values) {
      // Measures the estimate as the stages returned it, before the rounding to the output's
      // depth. The PSNR of the written file can therefore differ a little.
      return compareImages(clean->colour, PlanarImage{shape, widened(values)}).psnr;
    };
    psnrNoisy = compareImages(clean->colour, file.colour).psnr;
    psnrBasic = psnrOf(result.basicEstimate);
    if (!request.basicOnly) psnrFinal = psnrOf(result.estimate);
  }
  DenoiseOutcome outcome;
  outcome.header = file.header;
  outcome.written = written;
  outcome.sigma = sigma;
  outcome.estimated = estimated;
  // Moved only here, because the PSNR values above still read the estimates.
  outcome.result = std::move(result);
  outcome.psnrNoisy = psnrNoisy;
  outcome.psnrBasic = psnrBasic;
  outcome.psnrFinal = psnrFinal;
  outcome.readSeconds = readSeconds;
  outcome.estimateSeconds = estimateSeconds;
  outcome.writeSeconds = writeSeconds;
  return outcome;
}

// Streamed row by row from the file through both stages into the outputs:
// memory for the stages' bands, not the image. Files with alpha elsewhere
// than last, and files with samples the stages refuse (so that the error
// is the in-memory run's own), are left to the in-memory run: nothing.
std::optional<DenoiseOutcome> denoiseStreamed(const DenoiseRequest& request, const DenoiseJob& job, ImageReader& reader,
                                              std::vector<OutputFile>& outputs) {
  Clock::time_point phase = Clock::now();
  const ImageHeader& header = reader.header;
  if (header.alphaIndex >= 0 && header.alphaIndex != header.channels - 1) return std::nullopt;
  const ImageShape shape = colourShape(header);
  const bool estimated = !request.sigma255.has_value();
  const bool floating = isFloatingPoint(header.sampleType);
  // A given sigma is checked against the noise, unless quiet. On an integer
  // file the check needs no pass before the stages: it runs beside them
  // where the reader allows, else (as in a run of one thread, which keeps to
  // one) on a sample of the rows the stages read, after them. A float file
  // is read once before the stages in any case, for its maximum.
  const bool sigmaChecked = !estimated && !request.quiet;
  // At most one of the three checks is on. A 16-bit file with a given sigma and 8 threads is
  // checked beside the stages if its reader allows it, and after them with one thread; a float
  // file is checked before them. With an estimated sigma or --quiet there is no check.
  const bool checkBeside = sigmaChecked && !floating && request.threads != 1 && readsBesideOtherThreads(reader);
  const bool checkAfter = sigmaChecked && !floating && !checkBeside;
  const bool checkBefore = sigmaChecked && floating;
  const bool wantSample = estimated || checkBefore;
  RowPass pass;
  // An integer file with a given sigma skips this pass and goes straight to the stages.
  if (floating || wantSample) {
    pass = passOverRows(reader, wantSample);
    if (!pass.samplesValid) return std::nullopt;
    // The pass has used up the rows, and the stages must start again at the first one.
    rewindImageReader(reader);
  }
  DenoiseOutcome outcome;
  outcome.streamed = true;
  outcome.readSeconds = secondsSince(phase);

  phase = Clock::now();
  outcome.estimated = estimated;
  outcome.sigma = estimated ? estimatedSigma(pass.sample, job.input, request.threads) : *request.sigma255;
  if (estimated) printEstimatedSigma(request, job.input, outcome.sigma);
  checkImageFitsBlocks(shape, job.input, outcome.sigma, request.profile);
  if (checkBefore) warnOnSigmaMismatch(request, job.input, pass.sample, outcome.sigma);
  // Lets go of the sample before the stages take their own memory, so the two do not add up in the
  // peak.
  pass.sample = {};
  outcome.estimateSeconds = secondsSince(phase);

  ProgressBar bar;
  bar.enabled = progressWanted(request.quiet);
  DenoiseOptions options = denoiseOptionsOf(request, job);
  // The basic rows go to their own file as they are made, so they need not be held even with
  // --save-basic.
  options.keepBasicEstimate = false;
  if (bar.enabled) {
    startProgress(bar, fs::path(job.input).filename().string());
    options.progress = {reportProgress, &bar};
  }
  // Declared after the bar it points to, and so destroyed before it. If an error leaves this
  // function, the thread is asked to stop and joined while the bar still exists.
  SigmaCheckBeside check;
  if (checkBeside) {
    check.input = job.input;
    check.bar = bar.enabled ? &bar : nullptr;
    startSigmaCheckBeside(check, reopenImageReader(reader), outcome.sigma);
    // Takes the place of the plain report set above and calls it itself. It is set without a bar
    // too, so that a warning can appear while the stages still run.
    options.progress = {reportProgressAndSigmaCheck, &check};
  }
  RowSampler sampled;
  if (checkAfter) sampled = rowSamplerFor(header, kSigmaCheckPixels);
  const OutputSettings settings = request.written;
  const OutputWriterOpener openWriter = [&settings](OutputFile& output, const ImageHeader& source) {
    return openOutputWriter(output, source, settings);
  };
  try {
    // The maximum found in the first pass goes along for float files only. The sampler is passed
    // just for a check after the stages and gathers rows as they are read, which saves another
    // pass.
    outcome.result = denoiseFileRows(reader, floating ? pass.maximum : std::nullopt, outcome.sigma, options, outputs,
                                     !job.basic.empty(), openWriter, outcome.written, checkAfter ? &sampled : nullptr);
  } catch (const std::bad_alloc&) {
    finishProgress(bar);
    // Only argument errors get the file's name put in front here; the errors caught below pass on
    // unchanged.
    throw std::runtime_error(job.input + ": not enough memory to denoise its " + sizeText(shape) + " pixels");
  } catch (const ArgumentError& error) {
    finishProgress(bar);
    throw std::runtime_error(job.input + ": " + error.what());
  } catch (...) {
    finishProgress(bar);
    throw;
  }
  // The rows were written as the stages handed them on; what is left of
  // the write (the read back) is done.
  if (bar.enabled) reportWriteProgress(&bar, 1.0f);
  finishProgress(bar);
  if (checkBeside) {
    // After the join the flag is certainly set, so a warning not yet shown is printed now. The bar
    // is detached first because its line has already been ended.
    check.thread.join();
    check.bar = nullptr;
    printSigmaCheckIfDone(check);
  }
  if (checkAfter) warnOnSigmaMismatch(request, job.input, sampledImage(sampled, header), outcome.sigma);
  phase = Clock::now();
  // Last of all, so every error above leaves the existing files as they were.
  commitOutputs(outputs);
  outcome.writeSeconds = secondsSince(phase);
  outcome.header = header;
  return outcome;
}

// Whether a run can go row by row: the Gaussian model (the sensor model
// estimates and stabilises the whole image) without --reference (PSNR needs
// the whole estimates) and not asked to hold the image in memory.
bool streamable(const DenoiseRequest& request, const DenoiseJob& job) {
  return !request.inMemory && request.noiseModel == NoiseModel::Gaussian && job.reference.empty();
}

// Denoises one file into the reserved outputs (the basic estimate first);
// returns its JSON object, prints its text lines.
JsonObject denoiseInto(const DenoiseRequest& request, const DenoiseJob& job, std::vector<OutputFile>& outputs) {
  const Clock::time_point start = Clock::now();
  ImageReader reader = openImageReader(job.input, request.limits);
  const double openSeconds = secondsSince(start);
  std::optional<DenoiseOutcome> streamed;
  if (streamable(request, job)) streamed = denoiseStreamed(request, job, reader, outputs);
  // No outcome means that the streamed path declined the file, not that it failed. The in-memory
  // run then carries on with the same reader and the same reserved outputs.
  DenoiseOutcome outcome = streamed ? std::move(*streamed) : denoiseInMemory(request, job, reader, outputs);
  outcome.readSeconds += openSeconds;  // the first image also opens the image module
  const double totalSeconds = secondsSince(start);
  const DenoiseResult& result = outcome.result;
  const ImageHeader& header = outcome.header;
  const ImageShape shape = colourShape(header);
  const bool sensor = request.noiseModel == NoiseModel::PoissonGaussian;
  const double sigma = outcome.sigma;
  const bool estimated = outcome.estimated;
  const StoredSampleType written = outcome.written;
  const std::optional<double>& psnrNoisy = outcome.psnrNoisy;
  const std::optional<double>& psnrBasic = outcome.psnrBasic;
  const std::optional<double>& psnrFinal = outcome.psnrFinal;
  const double readSeconds = outcome.readSeconds;
  const double estimateSeconds = outcome.estimateSeconds;
  const double writeSeconds = outcome.writeSeconds;

  // A result without a profile is reported as custom.
  const std::string profile = result.profile ? std::string(profileName(*result.profile)) : "custom";
  const bool colour = shape.channels == 3;
  const std::string thrVariant(variantName(result.thrVariant));
  const std::string wienerVariant = result.wienerVariant ? std::string(variantName(*result.wienerVariant)) : "";

  if (!request.json && !request.quiet) {
    if (request.verbose) {
      std::printf("%s -> %s: %s, %d channels (%s), %s %s in, %s out\n", job.input.c_str(), job.output.c_str(),
                  sizeText(shape).c_str(), header.channels, channelLayoutName(header).c_str(),
                  depthLabel(header.sampleType).c_str(), header.formatName.c_str(), depthLabel(written).c_str());
      if (sensor) {
        std::printf("  noise model poisson-gaussian (%s, %s): %s; stabilised sigma %s\n",
                    result.sensorNoiseEstimated ? "estimated" : "given",
                    request.noiseInImageUnits ? "image units" : "0-255 scale",
                    sensorNoiseText(result.sensorNoise).c_str(), formatFixed(result.stabilisedSigma255, 2).c_str());
      } else {
        std::printf("  noise model gaussian, sigma %s (%s)\n", formatFixed(sigma, 2).c_str(),
                    estimated ? "estimated" : "given");
      }
      std::printf("  profile %s%s%s\n", profile.c_str(), colour ? ", colour space " : "",
                  colour ? std::string(colorSpaceName(request.colorSpace)).c_str() : "");
      std::printf("  first stage:  %-16s %.3f s\n", thrVariant.c_str(), result.thrSeconds);
      if (result.wienerVariant) {
        std::printf("  Wiener stage: %-16s %.3f s\n", wienerVariant.c_str(), result.wienerSeconds);
      } else {
        std::printf("  Wiener stage: skipped (--basic-only)\n");
      }
      std::printf("  read %.3f s, estimate %.3f s, write %.3f s, total %.3f s\n", readSeconds, estimateSeconds,
                  writeSeconds, totalSeconds);
      std::printf("  %s, peak memory %.1f MiB\n",
                  outcome.streamed ? "rows streamed through both stages" : "whole image in memory",
                  peakResidentMebibytes());
    }
    // The PSNR line does not depend on --verbose, as asking for it with --reference is enough.
    if (psnrNoisy) {
      std::printf("%s: PSNR noisy %s dB, basic %s dB", job.input.c_str(), formatFixed(*psnrNoisy, 2).c_str(),
                  formatFixed(*psnrBasic, 2).c_str());
      if (psnrFinal) std::printf(", final %s dB", formatFixed(*psnrFinal, 2).c_str());
      std::printf("\n");
    }
    std::fflush(stdout);
  }

  // Built for every run, also when it will not be printed. Values that do not apply are written as
  // null instead of being left out, so a reader of the JSON finds the same keys each time.
  JsonObject json;
  addField(json, "input", jsonString(job.input));
  addField(json, "output", jsonString(job.output));
  addField(json, "basicOutput", job.basic.empty() ? "null" : jsonString(job.basic));
  addField(json, "rows", std::to_string(shape.rows));
  addField(json, "cols", std::to_string(shape.cols));
  addField(json, "channels", jsonString(channelLayoutName(header)));
  addField(json, "inputDepth", jsonString(depthName(header.sampleType)));
  addField(json, "outputDepth", jsonString(depthName(written)));
  addField(json, "noiseModel", jsonString(noiseModelName(request.noiseModel)));
  // The sensor model has no sigma of its own; the 0 kept in the outcome must not show up as a
  // measured value.
  addField(json, "sigma", sensor ? "null" : jsonNumber(sigma));
  addField(json, "sigmaEstimated", jsonBool(estimated));
  addField(json, "sensorNoise", sensor ? sensorNoiseJson(result.sensorNoise, result.sensorFitResidual) : "null");
  addField(json, "sensorNoiseEstimated", jsonBool(result.sensorNoiseEstimated));
  addField(json, "stabilisedSigma", sensor ? jsonNumber(result.stabilisedSigma255) : "null");
  addField(json, "profile", jsonString(profile));
  addField(json, "colorSpace", colour ? jsonString(colorSpaceName(request.colorSpace)) : "null");
  addField(json, "thrVariant", jsonString(thrVariant));
  addField(json, "wienerVariant", result.wienerVariant ? jsonString(wienerVariant) : "null");
  JsonObject seconds;
  addField(seconds, "read", jsonNumber(readSeconds));
  addField(seconds, "estimate", jsonNumber(estimateSeconds));
  addField(seconds, "thr", jsonNumber(result.thrSeconds));
  addField(seconds, "wiener", jsonNumber(result.wienerSeconds));
  addField(seconds, "write", jsonNumber(writeSeconds));
  addField(seconds, "total", jsonNumber(totalSeconds));
  addField(json, "seconds", jsonText(seconds));
  addField(json, "streamed", jsonBool(outcome.streamed));
  addField(json, "peakMemoryMiB", jsonNumber(peakResidentMebibytes()));
  if (psnrNoisy) {
    JsonObject psnr;
    addField(psnr, "noisy", jsonNumber(*psnrNoisy));
    addField(psnr, "basic", jsonNumber(*psnrBasic));
    addField(psnr, "final", psnrFinal ? jsonNumber(*psnrFinal) : "null");
    addField(json, "psnr", jsonText(psnr));
  } else {
    addField(json, "psnr", "null");
  }
  return json;
}

// The outputs are created before the work, so that a folder that takes no
// file fails now; none of them replaces its target unless all were written.
JsonObject denoiseOne(const DenoiseRequest& request, const DenoiseJob& job) {
  std::vector<OutputFile> outputs;
  // The basic output has to come first: denoiseInMemory finds the two by their position, front and
  // back.
  if (!job.basic.empty()) outputs.push_back({job.basic, job.basicTarget, {}});
  outputs.push_back({job.output, job.outputTarget, {}});
  try {
    for (OutputFile& output : outputs) reserveOutput(output);
    return denoiseInto(request, job, outputs);
  } catch (...) {
    // Also reached when reserving the second output fails, so the first one's reservation does not
    // stay behind.
    discardOutputs(outputs);
    throw;
  }
}

}  // namespace

// Returns 0 when every input succeeded and 1 otherwise. Problems with the arguments throw before
// any image is read; after that a batch collects its failures, while a single input passes its
// exception on.
int runDenoise(const DenoiseRequest& request) {
  if (request.sigma255) checkSigmaRange(*request.sigma255, false);
  const InputList inputs = expandInputs(request.inputs);
  // A folder makes a batch even if it holds one image, and so does an output folder for a single
  // file. In a batch, output names are built from input names and the JSON is wrapped in a list.
  const bool batch = inputs.files.size() + inputs.failures.size() > 1 || inputs.hadFolder || isFolderName(request.output);
  if (batch && !isFolderName(request.output)) {
    throw UsageError("-o: with several inputs or a folder, give an output folder (ending in /), got " + request.output);
  }
  if (batch && !request.saveBasic.empty() && !isFolderName(request.saveBasic)) {
    throw UsageError("--save-basic: with several inputs or a folder, give a folder (ending in /), got " +
                     request.saveBasic);
  }
  if (batch && !request.reference.empty() && !isFolderName(request.reference)) {
    throw UsageError("--reference: with several inputs or a folder, give a folder of clean images named like the "
                     "inputs, got " + request.reference);
  }
  if (!request.saveBasic.empty() && request.basicOnly) {
    throw UsageError("--save-basic: the output of --basic-only is the basic estimate already");
  }

  // Output names in a batch come from the inputs' file names, and standard input has none.
  if (batch && std::count(inputs.files.begin(), inputs.files.end(), "-") > 0) {
    throw UsageError("-: standard input is read only as the single input of a run");
  }
  // One reference, or in a batch one per input by its name in the folder.
  auto referenceOf = [&](const std::string& input) {
    if (request.reference.empty() || !batch) return request.reference;
    return (fs::path(request.reference) / fs::path(input).filename()).string();
  };
  std::vector<std::string> references;
  for (const std::string& input : inputs.files) references.push_back(referenceOf(input));
  // Collected over all inputs before any job is set up, so the output of the first file cannot
  // replace the fifth one's input before it has been read.
  const ReadFiles read = readFilesOf(inputs.files, references);
  std::vector<DenoiseJob> jobs;
  std::set<std::string> targets;
  for (const std::string& input : inputs.files) {
    DenoiseJob job{input, request.output, request.saveBasic, "", "", referenceOf(input)};
    if (batch) {
      const fs::path name = fs::path(input).filename();
      // Keeps just the last part of the input's path, so a/x.png and b/x.png both lead to x.png in
      // the output folder. The set of targets below catches that.
      job.output = (fs::path(request.output) / name).string();
      if (!request.saveBasic.empty()) job.basic = (fs::path(request.saveBasic) / name).string();
    }
    for (const std::string* target : {&job.output, &job.basic}) {
      if (target->empty()) continue;
      const std::string argument = target == &job.output ? "-o" : "--save-basic";
      std::string& resolvedTarget = target == &job.output ? job.outputTarget : job.basicTarget;
      resolvedTarget = checkedOutputTarget(*target, argument, request.overwrite);
      std::error_code ec;
      // Two spellings of one path become the same text, even when the file does not exist yet. If
      // that fails, the target is compared as it stands.
      const fs::path resolved = fs::weakly_canonical(resolvedTarget, ec);
      // Holds main and basic targets together, so -o and --save-basic cannot name the same file
      // either.
      if (!targets.insert(ec ? resolvedTarget : resolved.string()).second) {
        throw UsageError(argument + ": more than one image would be written to " + *target);
      }
      // Replacing the own input is open to the main output only. A basic estimate may not do it,
      // even with --overwrite.
      checkNotRead(read, input, resolvedTarget, argument, target == &job.output && request.overwrite);
      // In a batch this check waits for the loop over the jobs, where an unsuitable name fails
      // that one file and not the whole run.
      if (!batch && !isStandardStream(*target)) checkOutputSettings(*target, argument, request.written);
    }
    jobs.push_back(job);
  }
  // Done before the jobs start, since they print lines of their own.
  if (isStandardStream(request.output)) claimStandardOutput();
  if (!batch) {
    checkParentFolder(request.output, "-o");
    if (!request.saveBasic.empty()) checkParentFolder(request.saveBasic, "--save-basic");
  } else {
    // The second name is empty without --save-basic. A folder that already exists is no error for
    // create_directories.
    for (const std::string& folder : {request.output, request.saveBasic}) {
      if (folder.empty()) continue;
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) throw std::runtime_error(folder + ": cannot create the output folder: " + ec.message());
    }
  }

  // Folders that held nothing count as failed inputs from the start, though they have no job.
  int failed = static_cast<int>(inputs.failures.size());
  for (const std::string& message : inputs.failures) printError(message);
  std::vector<std::string> objects;
  for (const DenoiseJob& job : jobs) {
    try {
      if (batch) checkOutputSettings(job.output, job.input, request.written);
      objects.push_back(jsonText(denoiseOne(request, job)));
    } catch (const std::exception& error) {
      // Leaves with the original exception, so the caller can still tell its type.
      if (!batch) throw;
      printError(error.what());
      objects.push_back(jsonFileFailure(job.input, error.what()));
      ++failed;
    }
  }
  if (request.json) {
    if (batch) {
      JsonObject all;
      addField(all, "files", jsonArray(objects));
      // The failed count includes the empty folders, so they are added to the jobs first. With 5
      // jobs, 1 empty folder and 2 failed files this is 5 + 1 - 3 = 3.
      addField(all, "succeeded", std::to_string(static_cast<int>(jobs.size()) + static_cast<int>(inputs.failures.size()) - failed));
      addField(all, "failed", std::to_string(failed));
      std::printf("%s\n", jsonText(all).c_str());
    } else {
      // A single input that failed has thrown before this point, so its object is there.
      std::printf("%s\n", objects.front().c_str());
    }
  }
  if (batch && !request.quiet && !request.json && failed > 0) {
    std::fprintf(stderr, "quorvel: %d of %zu inputs failed\n", failed, jobs.size() + inputs.failures.size());
  }
  return failed == 0 ? 0 : 1;
}

namespace {

// Reads, adds the noise, writes and commits. The output must already be reserved, and discarding
// it after an error is left to runAddNoise.
void addNoiseInto(const AddNoiseRequest& request, std::vector<OutputFile>& outputs) {
  const ImageFile file = readImageFile(request.input, request.limits);
  // Chroma subsampling (4:2:0, the usual default) would average the colour
  // noise away: the file would hold less noise than asked for.
  OutputSettings settings = request.written;
  settings.fullChroma = true;
  std::uint64_t seed = 0;
  if (request.seed) {
    seed = *request.seed;
  } else {
    std::random_device device;
    // The device gives 32 bits a call, so two calls fill the seed. It is printed so that the same
    // noise can be made again.
    seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  }
  // Samples are in 0..1, so a sigma of 25 on the 0-255 scale becomes about 0.098.
  const std::vector<double> noisy = addGaussianNoise(file.colour.values, request.sigma255 / 255.0, seed);
  writeImageOutput(outputs.front(), file, noisy, settings);
  commitOutputs(outputs);
}

}  // namespace

// The output's name, folder and settings are checked before the image is read. With --overwrite
// the output may be the input itself, which is read in full before the commit replaces it.
int runAddNoise(const AddNoiseRequest& request) {
  checkSigmaRange(request.sigma255, true);
  OutputFile output{request.output, checkedOutputTarget(request.output, "-o", request.overwrite), {}};
  checkNotRead(readFilesOf({request.input}, {}), request.input, output.target, "-o", request.overwrite);
  if (isStandardStream(request.output)) {
    claimStandardOutput();
  } else {
    checkOutputSettings(request.output, "-o", request.written);
    checkParentFolder(request.output, "-o");
  }
  // A list of one, because committing and discarding work on lists.
  std::vector<OutputFile> outputs{output};
  try {
    reserveOutput(outputs.front());
    addNoiseInto(request, outputs);
  } catch (...) {
    discardOutputs(outputs);
    throw;
  }
  return 0;
}

// Measures the second image against the first, overall and per colour channel. Alpha takes no
// part, so a file with alpha compares with one without if their colour shapes agree.
int runCompare(const std::string& first, const std::string& second, bool json, const ReadLimits& limits) {
  const ImageFile a = readImageFile(first, limits);
  const ImageFile b = readImageFile(second, limits);
  const ImageShape sa = a.colour.shape;
  const ImageShape sb = b.colour.shape;
  if (sa.rows != sb.rows || sa.cols != sb.cols || sa.channels != sb.channels) {
    throw std::runtime_error(first + " is " + shapeText(sa) + " but " + second + " is " + shapeText(sb) +
                             " (width x height x colour channels); only images of one shape compare");
  }
  const ImageQuality quality = compareImages(a.colour, b.colour);
  std::vector<std::string> names;
  for (int ch = 0; ch < a.header.channels; ++ch) {
    // Leaving alpha out keeps the names in step with the channels of the quality result, which
    // covers colour only.
    if (ch == a.alphaIndex) continue;
    const std::string given = ch < static_cast<int>(a.header.channelNames.size()) ? a.header.channelNames[ch] : "";
    // The first file's own channel name wins. Otherwise one channel is Y, and three are lettered
    // by their place among the colours, not in the file: with alpha at index 0, the channel at
    // index 1 is still R.
    names.push_back(!given.empty() ? given : (sa.channels == 1 ? "Y" : std::string(1, "RGB"[names.size()])));
  }
  if (json) {
    std::vector<std::string> channels;
    for (std::size_t k = 0; k < quality.channels.size(); ++k) {
      JsonObject channel;
      addField(channel, "name", jsonString(names[k]));
      addField(channel, "psnr", jsonNumber(quality.channels[k].psnr));
      addField(channel, "ssim", jsonNumber(quality.channels[k].ssim));
      channels.push_back(jsonText(channel));
    }
    JsonObject all;
    addField(all, "a", jsonString(first));
    addField(all, "b", jsonString(second));
    addField(all, "channels", jsonArray(channels));
    addField(all, "psnr", jsonNumber(quality.psnr));
    addField(all, "ssim", jsonNumber(quality.ssim));
    std::printf("%s\n", jsonText(all).c_str());
    return 0;
  }
  std::printf("%-8s %10s %8s\n", "channel", "PSNR (dB)", "SSIM");
  for (std::size_t k = 0; k < quality.channels.size(); ++k) {
    std::printf("%-8s %10s %8.4f\n", names[k].c_str(), formatFixed(quality.channels[k].psnr, 2).c_str(),
                quality.channels[k].ssim);
  }
  std::printf("%-8s %10s %8.4f\n", "all", formatFixed(quality.psnr, 2).c_str(), quality.ssim);
  return 0;
}

// Unlike a denoise run this reports an estimate however small, since no filtering depends on it.
// Returns 1 if any input failed.
int runEstimateSigma(const std::vector<std::string>& inputs, bool json, int threads, const ReadLimits& limits) {
  std::vector<std::string> objects;
  int failed = 0;
  for (const std::string& input : inputs) {
    try {
      const ImageFile file = readImageFile(input, limits);
      const Clock::time_point start = Clock::now();  // the estimate alone, without reading
      NoiseEstimate estimate;
      try {
        estimate = estimateNoise(file.colour, {.threads = threads});
      } catch (const std::invalid_argument& error) {
        // Adds the file's name, which the estimator does not know; the outer handler then treats
        // this like an error in reading.
        throw std::runtime_error(input + ": " + error.what());
      }
      const double seconds = secondsSince(start);
      if (json) {
        JsonObject object;
        addField(object, "input", jsonString(input));
        addField(object, "sigma", jsonNumber(estimate.sigma255));
        addField(object, "patchSize", std::to_string(estimate.patchSize));
        addField(object, "noiseDimensions", std::to_string(estimate.noiseDimensions));
        addField(object, "seconds", jsonNumber(seconds));
        objects.push_back(jsonText(object));
      } else {
        std::printf("%s: sigma %s (0-255 scale)\n", input.c_str(), formatFixed(estimate.sigma255, 2).c_str());
      }
    } catch (const std::exception& error) {
      // With one input the error goes to the caller and no JSON is printed. With several, a
      // failure takes its place in the list, so the entries stay in the order of the inputs.
      if (inputs.size() == 1) throw;
      printError(error.what());
      if (json) objects.push_back(jsonFileFailure(input, error.what()));
      ++failed;
    }
  }
  if (json) printJsonFiles(objects);
  return failed == 0 ? 0 : 1;
}

}  // namespace quorvel

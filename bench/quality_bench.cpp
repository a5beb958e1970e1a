// Denoising quality on a set of clean 8-bit PPM images: adds seeded Gaussian
// noise (double, unclipped) at each sigma, denoises with quorvel::denoise and
// prints the mean RGB PSNR per sigma. Can write the noisy inputs as .npy files
// (float64, column-major M x N x K) so other denoisers see the same noise, and
// a CSV with one line per image and sigma.
//
//   quorvel_quality_bench [--sigmas 15,25,35,50] [--seed N] [--threads N]
//       [--profile auto|normal|high|fast] [--color opponent|ycbcr|rgb]
//       [--thr-transform bior2|bior3|dct] [--set thr.refStep=6 ...]
//       [--noisy-dir DIR] [--csv FILE] IMAGE.ppm...
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "denoise/denoise.h"
#include "denoise/image_utils.h"

namespace {

// One NAME=VALUE pair from --set. The value stays a double until applyOverride knows which setting
// it is for; the integer ones are truncated there.
struct Override {
  std::string key;
  double value = 0.0;
};

// Filled by parseArguments and const from then on, so the worker threads read one instance without
// a lock.
struct BenchOptions {
  std::vector<double> sigmas = {15, 25, 35, 50};
  std::uint64_t seed = 2026;
  // Zero or less is replaced by the number of hardware threads at the end of parseArguments.
  int threads = 0;
  quorvel::DenoiseProfile profile = quorvel::DenoiseProfile::Auto;
  quorvel::ColorSpace colorSpace = quorvel::ColorSpace::Opponent;
  std::string thrTransform;  // empty: the profile's
  std::vector<Override> overrides;
  std::string noisyDir;
  std::string csv;
  std::vector<std::string> images;
};

// One slot per image and sigma. A slot is written by the one worker that took the job and read by
// main after the join.
struct JobResult {
  double psnrNoisy = 0.0;
  double psnrBasic = 0.0;
  double psnrFinal = 0.0;
  double thrSeconds = 0.0;
  double wienerSeconds = 0.0;
  std::string thrVariant;
  std::string wienerVariant;
  std::string profile;
};

// An item that does not start with a number, such as the empty one in "15,,25", makes std::stod
// throw, and main reports it. A trailing comma adds no item, and an empty text gives an empty
// list.
std::vector<double> parseList(const std::string& text) {
  std::vector<double> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::stod(item));
  return values;
}

// The noise depends on the image's name and sigma only, not on the order of
// the arguments or the thread that runs it.
std::uint64_t noiseSeed(std::uint64_t base, const std::string& stem, double sigma) {
  // FNV-1a hash over the bytes of the stem, with the base seed mixed into the start value. The
  // directory is no part of it, so two files of the same stem get the same seed at a given sigma.
  std::uint64_t h = 1469598103934665603ull ^ base;
  for (unsigned char c : stem) h = (h ^ c) * 1099511628211ull;
  // Sigma goes in as whole thousandths, 12.5 as 12500, in one step; sigmas that agree after this
  // truncation share a seed.
  h = (h ^ static_cast<std::uint64_t>(sigma * 1000.0)) * 1099511628211ull;
  return h;
}

// Returns a pointer into the caller's t, valid as long as t is, or nullptr for a name that is no
// integer field. applyOverride handles tau and beta itself because it stores them without the cast
// to int.
int* tuningField(quorvel::StageTuning& t, const std::string& name) {
  if (name == "blockSize") return &t.blockSize;
  if (name == "refStep") return &t.refStep;
  if (name == "maxGroupSize") return &t.maxGroupSize;
  if (name == "searchHalfWidth") return &t.searchHalfWidth;
  if (name == "predictiveHalfWidth") return &t.predictiveHalfWidth;
  if (name == "fullSearchPeriod") return &t.fullSearchPeriod;
  return nullptr;
}

// Keys without a dot are settings of the whole profile; the others are split at the first dot,
// "thr.refStep" into stage "thr" and field "refStep". Whatever matches nothing falls through to
// the throw at the end. As runJob is the caller, a misspelt name shows up as a failure of each
// job, not while the arguments are parsed.
void applyOverride(quorvel::ProfileSettings& s, const Override& o) {
  if (o.key == "hardThresholdFactor") {
    s.hardThresholdFactor = o.value;
    return;
  }
  if (o.key == "wideStepCount") {
    s.wideStepCount = static_cast<int>(o.value);
    return;
  }
  const std::size_t dot = o.key.find('.');
  if (dot != std::string::npos) {
    const std::string stage = o.key.substr(0, dot);
    const std::string field = o.key.substr(dot + 1);
    quorvel::StageTuning* tuning = stage == "thr" ? &s.thr : stage == "wiener" ? &s.wiener : nullptr;
    if (tuning != nullptr) {
      if (field == "tau") {
        tuning->matchThreshold255 = o.value;
        return;
      }
      if (field == "beta") {
        tuning->kaiserBeta = o.value;
        return;
      }
      if (int* target = tuningField(*tuning, field)) {
        *target = static_cast<int>(o.value);
        return;
      }
    }
  }
  throw std::runtime_error("--set: unknown setting '" + o.key +
                           "' (thr.|wiener. + blockSize, refStep, maxGroupSize, searchHalfWidth, "
                           "predictiveHalfWidth, fullSearchPeriod, tau, beta; or hardThresholdFactor, wideStepCount)");
}

// .npy version 1.0, float64, Fortran order: the planar layout as it is.
void writeNpy(const std::string& path, quorvel::ImageShape shape, const std::vector<double>& values) {
  std::string header = "{'descr': '<f8', 'fortran_order': True, 'shape': (" + std::to_string(shape.rows) + ", " +
                       std::to_string(shape.cols) + ", " + std::to_string(shape.channels) + "), }";
  // 10 bytes precede the header text (6 magic, 2 version, 2 length) and the 1 is the closing
  // newline. For 512 x 768 x 3 the text has 65 characters, so unpadded is 76, 52 blanks follow and
  // the values start at byte 128.
  const std::size_t unpadded = 10 + header.size() + 1;
  // The outer modulo gives 0 blanks instead of 64 when the size is already a multiple of 64.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error(path + ": cannot create");
  out.write("\x93NUMPY\x01\x00", 8);
  const std::uint16_t length = static_cast<std::uint16_t>(header.size());
  // The format wants the length low byte first, whatever the host's order. It counts the padding
  // and the newline but not the 10 bytes before the text.
  const char lengthBytes[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
  out.write(lengthBytes, 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  // The doubles go out as they lie in memory, which agrees with the '<f8' in the header on a
  // little-endian host.
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!out) throw std::runtime_error(path + ": write failed");
}

std::string sigmaTag(double sigma) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", sigma);
  return text;
}

// Runs on several workers at once and changes no shared variable; its exceptions are caught by the
// worker loop in main.
JobResult runJob(const BenchOptions& b, const std::string& path, double sigma) {
  const quorvel::PlanarImage clean = quorvel::readNetpbm(path);
  const std::string stem = std::filesystem::path(path).stem().string();
  // Sigma is given on the 0 to 255 scale and only the noise generator gets it divided, 25 as about
  // 0.098. The seed, the file name and denoise take it undivided.
  quorvel::PlanarImage noisy{clean.shape, quorvel::addGaussianNoise(clean.values, sigma / 255.0,
                                                                    noiseSeed(b.seed, stem, sigma))};
  if (!b.noisyDir.empty()) writeNpy(b.noisyDir + "/" + stem + "_s" + sigmaTag(sigma) + ".npy", noisy.shape, noisy.values);

  quorvel::DenoiseOptions options;
  options.profile = b.profile;
  options.colorSpace = b.colorSpace;
  // Needed for psnrBasic below, which reads result.basicEstimate.
  options.keepBasicEstimate = true;
  // Explicit settings are built only when something departs from the profile; otherwise denoise
  // gets the profile alone.
  if (!b.thrTransform.empty() || !b.overrides.empty()) {
    quorvel::DenoiseProfile profile = b.profile;
    if (profile == quorvel::DenoiseProfile::Auto) {
      // Auto is resolved to a concrete profile before its settings are fetched. A sigma equal to
      // the limit still takes Normal.
      profile = sigma > quorvel::kHighProfileSigma255 ? quorvel::DenoiseProfile::High : quorvel::DenoiseProfile::Normal;
    }
    quorvel::ProfileSettings settings = quorvel::profileSettings(profile, sigma);
    if (b.thrTransform == "bior2") settings.thrTransform = quorvel::ThrBlockTransform::BiorTwoLevel;
    if (b.thrTransform == "bior3") settings.thrTransform = quorvel::ThrBlockTransform::BiorThreeLevel;
    if (b.thrTransform == "dct") settings.thrTransform = quorvel::ThrBlockTransform::Dct;
    // Applied in command-line order, so the last --set of a key wins.
    for (const Override& o : b.overrides) applyOverride(settings, o);
    options.settings = settings;
  }
  const quorvel::DenoiseResult result = quorvel::denoise(noisy, sigma, options);

  JobResult r;
  r.psnrNoisy = quorvel::psnr(clean.values, noisy.values.data());
  r.psnrBasic = quorvel::psnr(clean.values, result.basicEstimate.data());
  r.psnrFinal = quorvel::psnr(clean.values, result.estimate.data());
  r.thrSeconds = result.thrSeconds;
  r.wienerSeconds = result.wienerSeconds;
  r.thrVariant = quorvel::variantName(result.thrVariant);
  // The Wiener variant and the profile are optional in the result; the placeholders keep the table
  // and CSV columns filled.
  r.wienerVariant = result.wienerVariant ? std::string(quorvel::variantName(*result.wienerVariant)) : "-";
  r.profile = result.profile ? std::string(quorvel::profileName(*result.profile)) : "custom";
  return r;
}

// Options and images may be mixed in any order. A repeated option replaces the earlier value,
// except --set, which accumulates like the images.
BenchOptions parseArguments(int argc, char** argv) {
  BenchOptions b;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference, so taking the value also moves the loop past it. The next argument
    // is taken even if it starts with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + ": needs a value");
      return argv[++i];
    };
    if (arg == "--sigmas") b.sigmas = parseList(value());
    else if (arg == "--seed") b.seed = std::stoull(value());
    else if (arg == "--threads") b.threads = std::stoi(value());
    else if (arg == "--profile") b.profile = quorvel::parseProfile(value());
    else if (arg == "--color") b.colorSpace = quorvel::parseColorSpace(value());
    else if (arg == "--thr-transform") {
      b.thrTransform = value();
      // Checked here because runJob compares against the same three names and would silently keep
      // the profile's transform for any other.
      if (b.thrTransform != "bior2" && b.thrTransform != "bior3" && b.thrTransform != "dct") {
        throw std::runtime_error("--thr-transform: allowed bior2, bior3, dct; got " + b.thrTransform);
      }
    } else if (arg == "--set") {
      const std::string item = value();
      const std::size_t eq = item.find('=');
      if (eq == std::string::npos) throw std::runtime_error("--set: expected NAME=VALUE, got " + item);
      b.overrides.push_back({item.substr(0, eq), std::stod(item.substr(eq + 1))});
    } else if (arg == "--noisy-dir") b.noisyDir = value();
    else if (arg == "--csv") b.csv = value();
    else if (!arg.empty() && arg[0] == '-') throw std::runtime_error("unknown option " + arg);
    else b.images.push_back(arg);
  }
  // Guarantees imageCount > 0 in main, which divides by it.
  if (b.images.empty()) throw std::runtime_error("no images given");
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
  if (b.threads <= 0) b.threads = std::max(1u, std::thread::hardware_concurrency());
  return b;
}

}  // namespace

// Runs every job first and reports afterwards: the CSV and the table are written only if no job
// failed.
int main(int argc, char** argv) {
  try {
    const BenchOptions b = parseArguments(argc, argv);
    if (!b.noisyDir.empty()) std::filesystem::create_directories(b.noisyDir);
    const std::size_t imageCount = b.images.size();
    const std::size_t jobCount = imageCount * b.sigmas.size();
    // Sized before the threads start, so no slot moves while workers write to their own.
    std::vector<JobResult> results(jobCount);
    std::vector<std::string> failures;
    std::mutex failureMutex;
    std::atomic<std::size_t> next{0};
    // Sigma-major so the slow jobs of one sigma are spread over the threads.
    auto work = [&]() {
      // The atomic increment hands each job number to exactly one worker; a worker ends when the
      // number it draws is past the last job.
      for (std::size_t job = next++; job < jobCount; job = next++) {
        // With 3 images, job 7 is sigma index 2 and image index 1. The CSV and the table below
        // rely on the same numbering.
        const std::size_t s = job / imageCount;
        const std::size_t i = job % imageCount;
        // An exception that left the thread function would terminate the program, so it is kept as
        // a message and the worker goes on with the next job.
        try {
          results[job] = runJob(b, b.images[i], b.sigmas[s]);
        } catch (const std::exception& error) {
          std::lock_guard<std::mutex> lock(failureMutex);
          failures.push_back(b.images[i] + ": " + error.what());
        }
      }
    };
    std::vector<std::thread> threads;
    const int threadCount = static_cast<int>(std::min<std::size_t>(b.threads, jobCount));
    for (int t = 0; t < threadCount; ++t) threads.emplace_back(work);
    // After the joins no worker is left, so failures and results can be read without the mutex.
    for (std::thread& t : threads) t.join();
    if (!failures.empty()) {
      for (const std::string& f : failures) std::fprintf(stderr, "quorvel_quality_bench: %s\n", f.c_str());
      return 1;
    }

    if (!b.csv.empty()) {
      std::ofstream csv(b.csv);
      csv << "image,sigma,profile,psnr_noisy,psnr_basic,psnr_final,thr_seconds,wiener_seconds,thr_variant,"
             "wiener_variant\n";
      for (std::size_t job = 0; job < jobCount; ++job) {
        const JobResult& r = results[job];
        csv << std::filesystem::path(b.images[job % imageCount]).stem().string() << ','
            << b.sigmas[job / imageCount] << ',' << r.profile << ',' << r.psnrNoisy << ',' << r.psnrBasic << ','
            << r.psnrFinal << ',' << r.thrSeconds << ',' << r.wienerSeconds << ',' << r.thrVariant << ','
            << r.wienerVariant << '\n';
      }
    }

    std::printf("%zu images, colour space %s\n", imageCount, std::string(quorvel::colorSpaceName(b.colorSpace)).c_str());
    std::printf("sigma  profile  variants               noisy  basic  final   thr s  wiener s\n");
    for (std::size_t s = 0; s < b.sigmas.size(); ++s) {
      // The PSNR columns are means of the per-image decibel values, not the PSNR of a pooled
      // error; the seconds are means per image too.
      double noisy = 0, basic = 0, final = 0, thr = 0, wiener = 0;
      for (std::size_t i = 0; i < imageCount; ++i) {
        const JobResult& r = results[s * imageCount + i];
        noisy += r.psnrNoisy;
        basic += r.psnrBasic;
        final += r.psnrFinal;
        thr += r.thrSeconds;
        wiener += r.wienerSeconds;
      }
      const double n = static_cast<double>(imageCount);
      // The profile and variants of a row are those of the first image; the CSV has them for each
      // image.
      const JobResult& first = results[s * imageCount];
      const std::string variants = first.thrVariant + "+" + first.wienerVariant;
      std::printf("%5g  %-7s  %-21s  %5.2f  %5.2f  %5.2f  %6.3f  %8.3f\n", b.sigmas[s], first.profile.c_str(),
                  variants.c_str(), noisy / n, basic / n, final / n, thr / n, wiener / n);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel_quality_bench: %s\n", error.what());
    return 1;
  }
}

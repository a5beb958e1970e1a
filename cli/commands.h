#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/image_file.h"
#include "denoise/denoise.h"

namespace quorvel {

struct DenoiseRequest {
  std::vector<std::string> inputs;  // files or folders
  std::string output;               // a file, or a folder for several inputs
  std::optional<double> sigma255;   // estimated per image when absent
  // PoissonGaussian: sensorNoise as DenoiseOptions takes it (empty: estimated).
  NoiseModel noiseModel = NoiseModel::Gaussian;
  std::vector<SensorNoise> sensorNoise;
  bool noiseInImageUnits = false;
  DenoiseProfile profile = DenoiseProfile::Auto;
  ColorSpace colorSpace = ColorSpace::Opponent;
  bool basicOnly = false;
  int threads = 0;  // 0: every core
  std::string saveBasic;  // file, or folder like `output`; empty for none
  std::string reference;  // clean image for PSNR; empty for none
  OutputSettings written;
  ReadLimits limits;
  bool overwrite = false;  // outputs may replace existing files, the input too
  bool inMemory = false;   // hold the whole image rather than stream its rows
  bool verbose = false;
  bool quiet = false;
  bool json = false;
};

struct AddNoiseRequest {
  std::string input;
  std::string output;
  double sigma255 = 0.0;
  std::optional<std::uint64_t> seed;  // drawn at random and printed when absent
  OutputSettings written;
  ReadLimits limits;
  bool overwrite = false;
};

// Each returns the exit code: 0 when everything succeeded, 1 when a file
// failed (after going on with the others). They throw UsageError for command
// lines that cannot run and std::exception for other failures.
int runDenoise(const DenoiseRequest& request);
int runAddNoise(const AddNoiseRequest& request);
int runCompare(const std::string& first, const std::string& second, bool json, const ReadLimits& limits = {});
int runEstimateSigma(const std::vector<std::string>& inputs, bool json, int threads, const ReadLimits& limits = {});

}  // namespace quorvel

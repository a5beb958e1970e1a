// quorvel: the command-line front of the denoiser. Exit codes: 0 success,
// 1 a file or the work failed, 2 the command line cannot run as given.
#include <CLI/CLI.hpp>
#include <OpenImageIO/oiioversion.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "image_io/usage_error.h"
#include "cli/commands.h"
#include "cli/image_file.h"
#include "cli/sensor_noise_arguments.h"
#include "cli/sensor_noise_report.h"
#include "cli/sigma_check.h"
#include "image_io/signal_cleanup.h"
#include "core/argument_error.h"

namespace {

constexpr const char* kSigmaHelp =
    "Noise standard deviation on the 0-255 scale, whatever the bit depth of the file (25 means 25/255 of "
    "full scale also for 16-bit and float images), or 'auto' to estimate it";

// The whole text as one number of type T, or a usage error naming the option.
template <typename T>
T parseNumber(const std::string& text, const char* argument, const std::string& limit) {
  T value{};
  const char* end = text.data() + text.size();
  const std::from_chars_result parsed = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so the end pointer must be compared as
  // well: "25x" parses as 25 but leaves the x. A leading space or plus sign fails, and so does a
  // minus sign for an unsigned T. `limit` is only wording for the message; no range beyond that of
  // T is checked here.
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    throw quorvel::UsageError(std::string(argument) + ": '" + text + "' is not " + limit);
  }
  return value;
}

// Library parse errors name the option as the library spells it; the
// command line names it as the user typed it.
template <typename Parse>
auto parseNamed(Parse parse, const std::string& text, const char* option) {
  try {
    return parse(text);
  } catch (const quorvel::ArgumentError& error) {
    std::string message = error.what();
    const std::string prefix = error.argument() + ": ";
    // rfind with position 0 tests only the start of the message. If the library's "name: " prefix
    // is there it is cut off, so that the option is not preceded by a second name; a message
    // without it is kept whole. Rethrowing as UsageError also makes the exit code 2 in main.
    if (message.rfind(prefix, 0) == 0) message = message.substr(prefix.size());
    throw quorvel::UsageError(std::string(option) + ": " + message);
  }
}

constexpr const char* kDepthHelp =
    "Sample type of the output: uint8, uint16, half or float (8 and 16 also do); one the output format cannot hold "
    "is an error. Default: the input's, as far as the output format allows";
constexpr const char* kOverwriteHelp = "Allow outputs to replace existing files (the input file too)";
constexpr const char* kMaxPixelsHelp = "Refuse images larger than this many pixels (width x height) before reading "
                                       "them";

// Options every command that writes an image shares.
void addOutputOptions(CLI::App& command, std::string& depth, quorvel::OutputSettings& written, bool& overwrite) {
  // CLI11 keeps references to these variables and fills them during app.parse, so the caller's
  // objects must outlive the parse. The depth stays text here: main converts it afterwards with
  // parseDepth, and an empty string means that the option was not given.
  command.add_option("--depth", depth, kDepthHelp);
  command.add_option("--quality", written.quality, "JPEG and WebP quality, 1 to 100")->check(CLI::Range(1, 100));
  command.add_flag("--overwrite", overwrite, kOverwriteHelp);
}

void addMaxPixels(CLI::App& command, quorvel::ReadLimits& limits) {
  command.add_option("--max-pixels", limits.maxPixels, kMaxPixelsHelp)
      ->check(CLI::PositiveNumber)
      ->default_val(quorvel::kDefaultMaxPixels);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before parsing, and so before a command can begin to write an output.
  quorvel::installSignalCleanup();
  CLI::App app{"quorvel: removes white Gaussian noise from grayscale and colour images by collaborative "
               "filtering of groups of similar blocks (hard thresholding, then Wiener filtering)."};
  // With a name set, the help does not show argv[0], which may hold a whole path.
  app.name("quorvel");
  app.set_version_flag("--version",
                       std::string("quorvel ") + QUORVEL_VERSION + " (OpenImageIO " + OIIO_VERSION_STRING + ")");
  // Exactly one command has to be given. The dispatch at the end of main relies on this, as its
  // last return tests nothing.
  app.require_subcommand(1);
  app.footer("Images are read and written through OpenImageIO (PNG, JPEG, TIFF, OpenEXR, PNM, ...), 8- and 16-bit "
             "integer or 16/32-bit float. Exit codes: 0 success, 1 failure, 2 bad command line.");

  // The options below are bound to these locals, either straight to a member of the request or to
  // a string that is converted after parsing. Strings are used where the value may be a word such
  // as 'auto' or where the parse functions should word the error. The initial values are the
  // defaults, in force when an option is left out.
  quorvel::DenoiseRequest denoise;
  std::string denoiseSigma = "auto";
  std::string profile = "auto";
  std::string color = "opponent";
  std::string depth;
  CLI::App* denoiseCommand = app.add_subcommand("denoise", "Denoise one image, or several into a folder");
  denoiseCommand->add_option("inputs", denoise.inputs, "Input image files or folders of images ('-': standard input)")
      ->required();
  denoiseCommand->add_option("-o,--output", denoise.output,
                             "Output file; with several inputs or a folder, an output folder (ending in /) that "
                             "receives one file per input under the input's name; '-': standard output, in the "
                             "input's format")
      ->required();
  // default_str changes only what the help shows. The working default is the initial value of
  // denoiseSigma, so the two have to be changed together; the same goes for the other default_str
  // calls.
  denoiseCommand->add_option("-s,--sigma", denoiseSigma, kSigmaHelp)->default_str("auto");
  std::string noiseModel = "gaussian";
  std::string gains, readSigmas, noiseUnits = "255";
  denoiseCommand->add_option("--noise", noiseModel,
                             "Noise model: gaussian (one sigma) or poisson-gaussian (sensor noise of variance "
                             "gain * y + read-sigma^2, filtered through a variance-stabilising transform; gain and "
                             "read sigma estimated unless given)")
      ->default_str("gaussian");
  // Gain and read sigma are kept as text because each may be one number or three separated by
  // commas. Both go to parseSensorNoise together after the parse.
  denoiseCommand->add_option("--gain", gains,
                             "poisson-gaussian: gain, one for all channels or R,G,B (255 / photons at white on the "
                             "0-255 scale)");
  denoiseCommand->add_option("--read-sigma", readSigmas,
                             "poisson-gaussian: standard deviation of the read noise, one or R,G,B");
  denoiseCommand->add_option("--noise-units", noiseUnits,
                             "Units of --gain and --read-sigma: 255 (the 0-255 scale, as --sigma) or image (the "
                             "file's own values, e.g. for float data on another scale)")
      ->default_str("255");
  denoiseCommand->add_option("-p,--profile", profile, "auto (normal up to sigma 40, high above), normal, high, fast")
      ->default_str("auto");
  denoiseCommand->add_option("--color", color, "Colour space RGB images are filtered in: opponent, ycbcr, rgb")
      ->default_str("opponent");
  denoiseCommand->add_flag("--basic-only", denoise.basicOnly, "Run the first stage only; the output is its estimate");
  // A negative count is refused by the parser itself, so it ends as a command-line error before
  // any image is opened.
  denoiseCommand->add_option("-j,--threads", denoise.threads,
                             "Threads per stage (0, the default: every core); the result is the same for every count")
      ->check(CLI::NonNegativeNumber);
  denoiseCommand->add_option("--save-basic", denoise.saveBasic,
                             "Also write the first stage's estimate to this file (a folder with several inputs)");
  denoiseCommand->add_option("--reference", denoise.reference,
                             "Clean image of the same scene: print the PSNR of the input, the basic and the final "
                             "estimate");
  addOutputOptions(*denoiseCommand, depth, denoise.written, denoise.overwrite);
  addMaxPixels(*denoiseCommand, denoise.limits);
  denoiseCommand->add_flag("--in-memory", denoise.inMemory,
                           "Hold the whole image in memory instead of streaming its rows through both stages (the "
                           "same output; for comparing time and memory)");
  denoiseCommand->add_flag("-v,--verbose", denoise.verbose,
                           "Print the variant and the time of each stage and the peak memory");
  denoiseCommand->add_flag("-q,--quiet", denoise.quiet, "Print no progress bars nor estimates");
  denoiseCommand->add_flag("--json", denoise.json,
                           "Print one JSON object: sigma, profile, variants, times, PSNR with --reference");
  denoiseCommand->footer(
      "Without --sigma the noise level is estimated per image and printed. Grayscale and RGB channels are "
      "denoised, an alpha channel is copied unchanged. Integer samples are scaled to [0, 1]; float samples are "
      "taken as they are. A progress bar per stage is shown on a terminal for runs longer than a second.");

  quorvel::AddNoiseRequest addNoise;
  // Sigma and seed are taken as text, so that parseNumber can name the accepted values in its
  // message instead of the parser's general one.
  std::string noiseSigma;
  std::string noiseDepth;
  std::string noiseSeed;
  CLI::App* addNoiseCommand = app.add_subcommand("add-noise", "Add white Gaussian noise, reproducible with a seed");
  addNoiseCommand->add_option("input", addNoise.input, "Clean image file")->required();
  addNoiseCommand->add_option("-o,--output", addNoise.output, "Noisy image file")->required();
  addNoiseCommand->add_option("-s,--sigma", noiseSigma,
                              "Noise standard deviation on the 0-255 scale, whatever the bit depth of the file")
      ->required();
  addNoiseCommand->add_option("--seed", noiseSeed,
                              "Seed of the noise: the same seed gives the same noise on every machine (default: "
                              "random, printed)");
  addOutputOptions(*addNoiseCommand, noiseDepth, addNoise.written, addNoise.overwrite);
  addMaxPixels(*addNoiseCommand, addNoise.limits);
  addNoiseCommand->footer(
      "To a float output (half, float: e.g. --depth float with .tif or .exr) the noise is kept unclipped, values "
      "may leave [0, 1]; to an integer output (8, 16 bits) the noisy values are clipped to [0, 1] and rounded. "
      "The output keeps the input's sample type unless --depth or its format says otherwise.");

  std::string compareA, compareB;
  bool compareJson = false;
  CLI::App* compareCommand =
      app.add_subcommand("compare", "PSNR (dB, 0-255 scale) and SSIM of B against A, per channel and overall");
  compareCommand->add_option("A", compareA, "Reference image")->required();
  compareCommand->add_option("B", compareB, "Image to rate")->required();
  compareCommand->add_flag("--json", compareJson, "Print one JSON object");
  // Each command that takes --max-pixels has its own limits object, so the options of different
  // commands do not write to the same variable.
  quorvel::ReadLimits compareLimits;
  addMaxPixels(*compareCommand, compareLimits);
  compareCommand->footer("Both images are scaled to [0, 1] first, so their bit depths may differ. Alpha channels "
                         "are not compared. An exact match has infinite PSNR (1e999 in JSON).");

  std::vector<std::string> estimateInputs;
  bool estimateJson = false;
  CLI::App* estimateCommand =
      app.add_subcommand("estimate-sigma", "Estimate the standard deviation of white Gaussian noise (0-255 scale)");
  estimateCommand->add_option("inputs", estimateInputs, "Image files")->required();
  estimateCommand->add_flag("--json", estimateJson, "Print one JSON object (with several inputs, a list of them)");
  int estimateThreads = 0;
  estimateCommand->add_option("-j,--threads", estimateThreads,
                              "Threads (0, the default: every core); the estimate is the same for every count")
      ->check(CLI::NonNegativeNumber);
  quorvel::ReadLimits estimateLimits;
  addMaxPixels(*estimateCommand, estimateLimits);

  std::vector<std::string> noiseModelInputs;
  bool noiseModelJson = false;
  std::string noiseModelPlot, noiseModelUnits = "255";
  CLI::App* noiseModelCommand = app.add_subcommand(
      "estimate-noise", "Estimate Poisson-Gaussian sensor noise: gain and read sigma per channel");
  noiseModelCommand->add_option("inputs", noiseModelInputs, "Image files")->required();
  noiseModelCommand->add_flag("--json", noiseModelJson,
                              "Print one JSON object with the fitted levels (with several inputs, a list of them)");
  noiseModelCommand->add_option("--plot", noiseModelPlot,
                                "Write a PNG of noise variance against mean: the levels and the fitted lines");
  noiseModelCommand->add_option("--noise-units", noiseModelUnits, "Units of the results: 255 or image")
      ->default_str("255");
  noiseModelCommand->footer(
      "Fits var = gain * y + read-sigma^2 to the means and noise variances of the image's flattest blocks, or "
      "measures both on the lattice of photon counts where single photons stand out of the read noise. The model "
      "suits linear data (camera raw without tone curve, microscopy, astronomy); a warning names a poor fit.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help and --version as exceptions too, with the success code. app.exit prints
    // their text and returns 0. Real errors do not go through it, because CLI11 has its own exit
    // codes for them and this program promises 2.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    // A mistyped command reaches the parser as a stray argument.
    std::string commands;
    bool known = false;
    // The overload with a filter goes through all registered commands, whereas the one without
    // arguments would return only those already parsed.
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
      commands += (commands.empty() ? "" : ", ") + command->get_name();
      known = known || (argc > 1 && command->get_name() == argv[1]);
    }
    // "quorvel denois in.png" ends here with the list of commands. "quorvel denoise in.png"
    // without an output has a known first word, so it gets the parser's own message about the
    // missing option, as does a first argument that starts with a dash. The argc test comes first
    // because argv[1] is a null pointer when no arguments are given.
    if (argc > 1 && argv[1][0] != '-' && !known) {
      std::fprintf(stderr, "quorvel: unknown command '%s'; the commands are %s (see quorvel --help)\n", argv[1],
                   commands.c_str());
      return 2;
    }
    std::fprintf(stderr, "quorvel: %s (see quorvel --help)\n", error.what());
    return 2;
  }

  try {
    if (denoiseCommand->parsed()) {
      // Only the exact word 'auto' leaves sigma255 as the request was created; "Auto" goes to
      // parseNumber and is refused as not a number.
      if (denoiseSigma != "auto") {
        const std::string limit = "a number; give one " + quorvel::sigmaRangeText(false) + ", or 'auto'";
        denoise.sigma255 = parseNumber<double>(denoiseSigma, "--sigma", limit);
      }
      denoise.noiseModel = parseNamed(quorvel::parseNoiseModel, noiseModel, "--noise");
      denoise.sensorNoise = quorvel::parseSensorNoise(gains, readSigmas);
      denoise.noiseInImageUnits = quorvel::parseNoiseUnitsAreImage(noiseUnits);
      // count tells whether the option was typed, not what it holds. The default 'auto' therefore
      // passes, while "--sigma auto" or "-s auto" written out is refused with this model.
      if (denoise.noiseModel == quorvel::NoiseModel::PoissonGaussian && denoiseCommand->count("--sigma") > 0) {
        throw quorvel::UsageError("--sigma: the poisson-gaussian model takes --gain and --read-sigma (or estimates "
                                  "them), not --sigma");
      }
      // The reverse check: sensor settings would have no use in the one-sigma model, so they are
      // refused and not silently dropped. Typing "--noise-units 255" is refused as well although
      // it equals the default, since the string alone could not show whether it was typed.
      if (denoise.noiseModel == quorvel::NoiseModel::Gaussian &&
          (!denoise.sensorNoise.empty() || denoiseCommand->count("--noise-units") > 0)) {
        throw quorvel::UsageError(std::string(denoise.sensorNoise.empty() ? "--noise-units" : "--gain") +
                                  ": needs --noise poisson-gaussian");
      }
      denoise.profile = parseNamed(quorvel::parseProfile, profile, "--profile");
      denoise.colorSpace = parseNamed(quorvel::parseColorSpace, color, "--color");
      if (!depth.empty()) denoise.written.depth = quorvel::parseDepth(depth, "--depth");
      // The output settings carry a thread count of their own; the copy makes --threads apply to
      // them too.
      denoise.written.threads = denoise.threads;
      return quorvel::runDenoise(denoise);
    }
    if (addNoiseCommand->parsed()) {
      const std::string limit = "a number; give one " + quorvel::sigmaRangeText(true);
      // 'auto' has no special case here as it has for denoise: noise to be added needs a number,
      // so the word fails in parseNumber.
      addNoise.sigma255 = parseNumber<double>(noiseSigma, "--sigma", limit);
      if (!noiseSeed.empty()) {
        const std::string seedLimit = "a whole number from 0 to " + std::to_string(UINT64_MAX);
        // Read as a 64-bit integer because a double holds whole numbers exactly only up to 2^53,
        // and larger seeds would run together. "1.5" is refused since the parse stops at the
        // point. Without --seed the request's own initial state is left in place.
        addNoise.seed = parseNumber<std::uint64_t>(noiseSeed, "--seed", seedLimit);
      }
      if (!noiseDepth.empty()) addNoise.written.depth = quorvel::parseDepth(noiseDepth, "--depth");
      return quorvel::runAddNoise(addNoise);
    }
    if (compareCommand->parsed()) return quorvel::runCompare(compareA, compareB, compareJson, compareLimits);
    if (noiseModelCommand->parsed()) {
      return quorvel::runEstimateNoise(noiseModelInputs, noiseModelJson, noiseModelPlot,
                                       quorvel::parseNoiseUnitsAreImage(noiseModelUnits));
    }
    // Reached only for estimate-sigma, the one command left. A new command needs its own branch
    // above, or it would end up here with an empty list of inputs.
    return quorvel::runEstimateSigma(estimateInputs, estimateJson, estimateThreads, estimateLimits);
  } catch (const quorvel::UsageError& error) {
    // This handler has to stand before the general one, which would otherwise take any usage error
    // derived from std::exception and return 1 instead of 2. Errors thrown while the options are
    // converted and those thrown inside the run functions both arrive here.
    std::fprintf(stderr, "quorvel: %s\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel: %s\n", error.what());
    return 1;
  }
}

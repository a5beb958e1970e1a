// Adds seeded Gaussian noise (sigma = 25 on the 0-255 scale) to a sample
// image, denoises it with both stages and prints the PSNR before and after.
//
//   quorvel_demo [IMAGE.ppm] [OUTPUT.ppm] [--stack=haar|haar-matrices|dct-matrices]
//
// --stack chooses the transform along the stack: the built-in Haar transform
// (default) or the same or a DCT given as matrices for every group size.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "denoise/image_utils.h"
#include "denoise/transform_matrices.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

// Calls the two stages directly instead of denoise(), so it has to fill in their parameters
// itself. Returns 0 on success, 1 after an exception and 2 for an unknown --stack value.
int main(int argc, char** argv) {
  try {
    std::vector<std::string> positional;
    std::string stack = "haar";
    for (int a = 1; a < argc; ++a) {
      const std::string argument = argv[a];
      // Whatever lacks this prefix counts as a file name, first the input and then the output.
      // When --stack is repeated, the last one holds.
      if (argument.rfind("--stack=", 0) == 0) {
        stack = argument.substr(8);
      } else {
        positional.push_back(argument);
      }
    }
    if (stack != "haar" && stack != "haar-matrices" && stack != "dct-matrices") {
      std::fprintf(stderr, "quorvel_demo: --stack must be haar, haar-matrices or dct-matrices, got %s\n", stack.c_str());
      return 2;
    }
    // QUORVEL_FIXTURE_DIR must expand to a string literal, since it is joined to the file name by
    // literal concatenation.
    const std::string input = positional.size() > 0 ? positional[0] : QUORVEL_FIXTURE_DIR "/astronaut.ppm";
    const std::string output = positional.size() > 1 ? positional[1] : "quorvel_demo_denoised.ppm";
    const double sigma = 25.0 / 255.0;
    const quorvel::PlanarImage clean = quorvel::readNetpbm(input);
    const std::vector<double> noisy = quorvel::addGaussianNoise(clean.values, sigma, 2026);
    const quorvel::ImageShape shape = clean.shape;

    const std::vector<float> dct = quorvel::dctMatrix(8);
    const std::vector<float> ones(64, 1.0f);
    const std::vector<double> window = quorvel::kaiserWindow(8, 2.0);
    const std::vector<double> channelScale(shape.channels, 1.0);

    quorvel::ThrColorParameters thr;
    thr.refStep = 3;
    thr.blockSize = 8;
    thr.maxGroupSize = 16;
    thr.hardThresholdFactor = 2.7f;
    // A squared difference of 2500 per pixel on the 0-255 scale, summed over the 64 pixels of a
    // block and brought to [0, 1] units: 160000 / 65025, about 2.46.
    thr.matchThreshold = static_cast<float>(2500.0 * 64.0 / (255.0 * 255.0));
    thr.searchHalfWidth = 19;
    thr.noiseSigma = static_cast<float>(sigma);
    thr.wideStepCount = 8;
    thr.forwardMatrix = dct;
    thr.inverseMatrix = dct;
    thr.thresholdWeights = ones;
    thr.channelNoiseScale = channelScale;
    thr.aggregationWindow = window;
    thr.fullSearchPeriod = 1;

    quorvel::WienerColorParameters wiener;
    // Copies the parameters both stages share, so it must come after `thr` is filled and before
    // the Wiener stage's own values are set, or they would be overwritten.
    static_cast<quorvel::StageParameters&>(wiener) = thr;
    wiener.maxGroupSize = 32;
    // The same conversion with 400 per pixel gives about 0.39, a much stricter match than in the
    // first stage.
    wiener.matchThreshold = static_cast<float>(400.0 * 64.0 / (255.0 * 255.0));

    // Matrices along the stack for every group size up to 32 (entry n - 1).
    std::vector<std::vector<float>> stackMatrices(32);
    if (stack != "haar") {
      // Only powers of two get a matrix, which haarMatrix requires: entries 0, 1, 3, 7, 15 and 31
      // are filled and the others stay empty.
      for (int n = 1; n <= 32; n *= 2) {
        stackMatrices[n - 1] = stack == "dct-matrices" ? quorvel::dctMatrix(n) : quorvel::haarMatrix(n);
      }
      // The shared parameters were copied before these matrices existed, so each stage has to be
      // given them separately. Both get the table up to 32, though the first stage's groups end at
      // 16.
      for (quorvel::StageParameters* p : {static_cast<quorvel::StageParameters*>(&thr),
                                          static_cast<quorvel::StageParameters*>(&wiener)}) {
        p->stackMatrices.forward.assign(stackMatrices.begin(), stackMatrices.end());
        p->stackMatrices.inverse.assign(stackMatrices.begin(), stackMatrices.end());
      }
    }

    std::vector<float> basic(noisy.size());
    std::vector<float> final(noisy.size());
    const auto start = std::chrono::steady_clock::now();
    // The first stage has to finish before the Wiener stage starts, which reads `basic` along with
    // the noisy values.
    const auto thrVariant = quorvel::quorvelThrColor(noisy, shape, thr, basic);
    const auto middle = std::chrono::steady_clock::now();
    const auto wienerVariant = quorvel::quorvelWienerColor(noisy, basic, shape, wiener, final);
    const auto end = std::chrono::steady_clock::now();
    auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };

    std::printf("image %s: %dx%dx%d, sigma 25/255, seed 2026, stack transform %s\n", input.c_str(), shape.rows,
                shape.cols, shape.channels, stack.c_str());
    std::printf("PSNR noisy input:    %.2f dB\n", quorvel::psnr(clean.values, noisy.data()));
    // The temporary string made from the variant's name lives until printf returns, so its c_str()
    // stays valid for the call.
    std::printf("PSNR basic estimate: %.2f dB  (first stage, %s, %.2f s)\n", quorvel::psnr(clean.values, basic.data()),
                std::string(quorvel::variantName(thrVariant)).c_str(), seconds(start, middle));
    std::printf("PSNR final estimate: %.2f dB  (Wiener stage, %s, %.2f s)\n", quorvel::psnr(clean.values, final.data()),
                std::string(quorvel::variantName(wienerVariant)).c_str(), seconds(middle, end));
    // Written after the scores are printed, so an exception here still leaves them on the screen
    // before the program returns 1.
    quorvel::writeNetpbm(output, shape, final.data());
    std::printf("denoised image written to %s\n", output.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel_demo: %s\n", error.what());
    return 1;
  }
}

// The library call alone, timed in the process: quorvel::denoise on an
// image already in memory (an 8-bit PPM read as doubles in [0, 1]). Prints
// "seconds psnr", the best time of `repeats` calls and the PSNR of the
// result against the clean image.
//   quorvel_inprocess_speed noisy.ppm clean.ppm sigma threads profile [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "quorvel/denoise.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s noisy.ppm clean.ppm sigma threads profile [repeats]\n", argv[0]);
    return 2;
  }
  try {
    const quorvel::PlanarImage noisy = quorvel::readNetpbm(argv[1]);
    const quorvel::PlanarImage clean = quorvel::readNetpbm(argv[2]);
    const double sigma = std::stod(argv[3]);
    quorvel::DenoiseOptions options;
    options.threads = std::stoi(argv[4]);
    options.profile = quorvel::parseProfile(argv[5]);
    const int repeats = argc > 6 ? std::max(1, std::stoi(argv[6])) : 1;
    double best = 1e300;
    quorvel::DenoiseResult result;
    for (int r = 0; r < repeats; ++r) {
      const auto start = std::chrono::steady_clock::now();
      result = quorvel::denoise(noisy, sigma, options);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      best = std::min(best, elapsed.count());
    }
    std::printf("%.4f %.2f\n", best, quorvel::psnr(clean.values, result.estimate.data()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

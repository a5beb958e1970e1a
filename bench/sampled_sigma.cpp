// How close the noise estimate of a streamed run (bands of rows sampled in
// a first pass over the file) comes to the estimate on the whole image.
//
//   quorvel_sampled_sigma IMAGE...
//
// Prints per image its size, both estimates (0-255 scale), their relative
// difference and the rows sampled.
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/image_file.h"
#include "image_io/streamed_denoise.h"
#include "denoise/noise_estimate.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE...\n", argv[0]);
    return 2;
  }
  std::printf("%-40s %11s %9s %9s %8s %12s\n", "image", "size", "whole", "sampled", "diff", "rows sampled");
  for (int k = 1; k < argc; ++k) {
    try {
      const quorvel::ImageFile file = quorvel::readImageFile(argv[k]);
      const double whole = quorvel::estimateNoise(file.colour).sigma255;
      quorvel::ImageReader reader = quorvel::openImageReader(argv[k]);
      const quorvel::RowPass pass = quorvel::passOverRows(reader, true);
      const double sampled = quorvel::estimateNoise(pass.sample).sigma255;
      const std::string size = std::to_string(file.colour.shape.cols) + "x" + std::to_string(file.colour.shape.rows);
      std::printf("%-40s %11s %9.4f %9.4f %+7.2f%% %12d\n", argv[k], size.c_str(), whole, sampled,
                  100.0 * (sampled - whole) / whole, pass.sample.shape.rows);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
  }
  return 0;
}

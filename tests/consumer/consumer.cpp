// Denoises a noisy 8-bit RGBA copy of a PPM fixture through the public
// header and the interleaved call, and fails unless the noise went down.
#include <quorvel/denoise.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

// Returns 0 when the gain is above 3 dB, 1 when it is not or an exception was thrown, and 2 for a
// wrong number of arguments.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer IMAGE.ppm\n");
    return 2;
  }
  try {
    const quorvel::PlanarImage clean = quorvel::readNetpbm(argv[1]);
    const int rows = clean.shape.rows;
    const int cols = clean.shape.cols;
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;
    // The planar values run from 0 to 1, so the sigma of 20 given to denoise below is 20/255 here.
    const std::vector<double> noisy = quorvel::addGaussianNoise(clean.values, 20.0 / 255.0, 1);

    // Rows padded to a multiple of 64 bytes, alpha last, as image buffers often are.
    const std::ptrdiff_t stride = (cols * 4 + 63) / 64 * 64;
    // With 100 columns a row holds 400 bytes and the stride is 448.
    std::vector<std::uint8_t> pixels(stride * rows), denoised(stride * rows);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        for (int k = 0; k < 3; ++k) {
          // Planar values are column-major, one plane per channel, while pixels runs along rows
          // with the channels side by side.
          const double v = noisy[r + static_cast<std::size_t>(rows) * c + plane * k];
          // Noise can push a value outside 0 to 1; clamped first, 1.02 is stored as 255 and does
          // not wrap around in the cast.
          pixels[r * stride + c * 4 + k] = static_cast<std::uint8_t>(std::lround(std::fmin(1.0, std::fmax(0.0, v)) * 255.0));
        }
        pixels[r * stride + c * 4 + 3] = static_cast<std::uint8_t>(c);
      }
    }
    quorvel::DenoiseOptions options;
    options.alphaChannel = true;
    quorvel::denoise({pixels.data(), rows, cols, 4, stride, quorvel::SampleType::UInt8},
                     {denoised.data(), rows, cols, 4, stride, quorvel::SampleType::UInt8}, 20.0, options);

    double noisyError = 0.0, denoisedError = 0.0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        if (denoised[r * stride + c * 4 + 3] != c) throw std::runtime_error("alpha changed");
        for (int k = 0; k < 3; ++k) {
          const double truth = clean.values[r + static_cast<std::size_t>(rows) * c + plane * k] * 255.0;
          noisyError += std::pow(pixels[r * stride + c * 4 + k] - truth, 2);
          denoisedError += std::pow(denoised[r * stride + c * 4 + k] - truth, 2);
        }
      }
    }
    // Both sums cover the same samples, so their ratio alone gives the PSNR difference: half the
    // error is about 3.01 dB.
    const double gain = 10.0 * std::log10(noisyError / denoisedError);
    std::printf("quorvel %s: %d x %d, PSNR gain %.2f dB\n", QUORVEL_VERSION_STRING, cols, rows, gain);
    // A NaN gain, from two zero errors, compares false and fails.
    return gain > 3.0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "consumer: %s\n", error.what());
    return 1;
  }
}

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/stage_plan.h"

namespace quorvel {

// An image of doubles, column-major planes: pixel (r, c) of channel k at
// r + rows*c + rows*cols*k (the layout the stages take).
struct PlanarImage {
  ImageShape shape;
  std::vector<double> values;
};

// Binary 8-bit PPM (P6) or PGM (P5), scaled to [0, 1]. Throws
// std::runtime_error with the file name on failure.
PlanarImage readNetpbm(const std::string& path);
void writeNetpbm(const std::string& path, ImageShape shape, const float* values);

// Additive white Gaussian noise of standard deviation sigma, reproducible for
// a seed on every platform (its own generator and Box-Muller transform), not
// clipped.
std::vector<double> addGaussianNoise(const std::vector<double>& clean, double sigma, std::uint64_t seed);

// PSNR in dB of `estimate` against `reference` for a peak of 1.
template <typename Sample>
double psnr(const std::vector<double>& reference, const Sample* estimate);

}  // namespace quorvel

#pragma once

#include <optional>
#include <string>

#include "denoise/image_utils.h"

namespace quorvel {

// Noise levels the command line accepts, on the 0-255 scale: below the
// smallest the filter changes nothing a file can hold, above the largest
// the noise exceeds the whole range of the image.
constexpr double kSmallestSigma255 = 0.01;
constexpr double kLargestSigma255 = 255.0;

// "from 0.01 to 255 on the 0-255 scale" (from 0 where noise-free is allowed).
std::string sigmaRangeText(bool zeroAllowed);

// Throws UsageError naming --sigma when sigma255 is outside the range.
void checkSigmaRange(double sigma255, bool zeroAllowed);

// A warning when the noise measured on a sample of the image (cheap beside
// denoising it) and the given sigma differ by more than a factor of 3, the
// mark of a sigma on another scale; nothing when they agree or the image is
// too small to measure.
std::optional<std::string> sigmaMismatchWarning(const PlanarImage& image, double givenSigma255, int threads);

}  // namespace quorvel

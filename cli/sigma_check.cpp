#include "cli/sigma_check.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "image_io/usage_error.h"
#include "denoise/noise_estimate.h"
#include "core/argument_error.h"

namespace quorvel {
namespace {

// A given sigma this far from the measured one is on another scale or for
// another image.
constexpr double kMismatchFactor = 3.0;

// Patches the plausibility check looks at: a few hundredths of a second,
// against the tenths of a second denoising takes even on small images.
constexpr double kSamplePatchBudget = 8000.0;

std::string twoDecimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

std::string sigmaRangeText(bool zeroAllowed) {
  return "from " + formatNumber(zeroAllowed ? 0.0 : kSmallestSigma255) + " to " + formatNumber(kLargestSigma255) +
         " on the 0-255 scale";
}

void checkSigmaRange(double sigma255, bool zeroAllowed) {
  const double smallest = zeroAllowed ? 0.0 : kSmallestSigma255;
  if (!(sigma255 >= smallest && sigma255 <= kLargestSigma255)) {
    throw UsageError("--sigma: must be " + std::string(zeroAllowed ? "a number " : "a positive number ") +
                     sigmaRangeText(zeroAllowed) + ", got " + formatNumber(sigma255));
  }
}

std::optional<std::string> sigmaMismatchWarning(const PlanarImage& image, double givenSigma255, int threads) {
  double measured = 0.0;
  try {
    measured = estimateNoise(image, {kSamplePatchBudget, threads}).sigma255;
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // too small to measure: nothing to compare with
  }
  if (givenSigma255 <= kMismatchFactor * measured && measured <= kMismatchFactor * givenSigma255) return std::nullopt;
  return "--sigma " + formatNumber(givenSigma255) + " but the noise in the image measures about " +
         twoDecimals(measured) + " (0-255 scale, whatever the bit depth: 25 means 25/255 of full scale)";
}

}  // namespace quorvel

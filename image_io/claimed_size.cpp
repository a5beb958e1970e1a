/*
 * Rejects an image header whose dimensions are empty, above the pixel limit, or implausible for
 * the file's length, throwing an error that names the file.
 */
#include "image_io/claimed_size.h"

#include <stdexcept>

namespace quorvel {

void checkClaimedSize(int width, int height, int channels, double samplesPerByte, const std::string& formatName,
                      std::uintmax_t fileBytes, const std::string& path, std::int64_t maxPixels) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  // Widened before multiplying, as 100000 x 100000 does not fit an int.
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  if (width <= 0 || height <= 0) throw std::runtime_error(path + ": claims an empty image (" + size + ")");
  if (pixels > maxPixels) {
    throw std::runtime_error(path + ": " + size + " pixels exceed --max-pixels " + std::to_string(maxPixels) +
                             "; raise it to read this image");
  }
  const double samples = static_cast<double>(pixels) * channels;
  // One byte of slack is allowed: 3000000 samples at one per byte pass with 2999999 bytes and fail
  // with 2999998.
  if (samplesPerByte > 0.0 && samples / samplesPerByte > static_cast<double>(fileBytes) + 1.0) {
    throw std::runtime_error(path + ": claims " + size + " pixels, which " + std::to_string(fileBytes) + " bytes of " +
                             formatName + " cannot hold; the file is damaged or truncated");
  }
}

}  // namespace quorvel

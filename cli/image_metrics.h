#pragma once

#include <vector>

#include "denoise/image_utils.h"

namespace quorvel {

struct ChannelQuality {
  double psnr = 0.0;  // dB for a peak of 1 (the same as 255 on the 0-255 scale); +inf when equal
  double ssim = 0.0;
};

struct ImageQuality {
  std::vector<ChannelQuality> channels;
  double psnr = 0.0;  // from the mean squared error over all channels
  double ssim = 0.0;  // mean of the channels' SSIM
};

// PSNR and SSIM (11x11 Gaussian window of deviation 1.5, K1 = 0.01, K2 =
// 0.03, dynamic range 1, over the positions where the window fits; a smaller
// window on images under 11 pixels). Both images must have one shape.
ImageQuality compareImages(const PlanarImage& reference, const PlanarImage& test);

}  // namespace quorvel

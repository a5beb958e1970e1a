#pragma once

#include <span>

namespace quorvel {

// Float images may exceed [0, 1] (high dynamic range, or float files on
// another scale). One rule for every front: an image whose maximum is at
// most 1 + 4 sigma255 / 255 (an image in [0, 1] plus its noise) is filtered
// as it is and its estimate clipped to [0, 1]. Above that the stages get
// the image divided by the smallest power of two at or above its maximum
// (exact in floating point) and sigma255 divided alike; the estimate is
// multiplied back and clipped only below 0.
//
// Returns that power of two, or 1 for an image filtered as it is.
double valueScaleOf(std::span<const double> values, double sigma255);

// The same for an image whose largest value is `maximum`.
double valueScaleOfMaximum(double maximum, double sigma255);

}  // namespace quorvel

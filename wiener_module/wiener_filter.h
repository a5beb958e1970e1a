#pragma once

#include <cstddef>

namespace quorvel {

inline constexpr double kWienerBias = 2e-7;

// Noise variance of channel k: ((sigma * sigma) * c_k) * c_k in double from
// the single sigma, rounded once.
inline float channelNoiseVariance(float noiseSigma, double channelNoiseScale) {
  const double sigma = static_cast<double>(noiseSigma);
  return static_cast<float>(((sigma * sigma) * channelNoiseScale) * channelNoiseScale);
}

// Shrinks every noisy coefficient by the empirical Wiener factor
// w = (p^2 + bias) / (variance + p^2) of its pilot coefficient p, the factor
// in double and each product rounded once. Returns the sum of the squared
// factors: a single-precision sum of the factors rounded to single for
// groups of four or more blocks (singleSum), a double sum of the unrounded
// factors for one or two.
inline double wienerFilterGroup(float* noisyGroup, const float* pilotGroup, std::ptrdiff_t count,
                                float noiseVariance, bool singleSum) {
  const double variance = static_cast<double>(noiseVariance);
  if (singleSum) {
    float sum = 0.0f;
    for (std::ptrdiff_t t = 0; t < count; ++t) {
      const float pilot = pilotGroup[t];
      const double p2 = static_cast<double>(pilot * pilot);
      const double w = (p2 + kWienerBias) / (variance + p2);
      noisyGroup[t] = static_cast<float>(w * static_cast<double>(noisyGroup[t]));
      const float wSingle = static_cast<float>(w);
      sum = sum + wSingle * wSingle;
    }
    return static_cast<double>(sum);
  }
  double sum = 0.0;
  for (std::ptrdiff_t t = 0; t < count; ++t) {
    const float pilot = pilotGroup[t];
    const double p2 = static_cast<double>(pilot * pilot);
    const double w = (p2 + kWienerBias) / (variance + p2);
    noisyGroup[t] = static_cast<float>(w * static_cast<double>(noisyGroup[t]));
    sum = sum + w * w;
  }
  return sum;
}

}  // namespace quorvel

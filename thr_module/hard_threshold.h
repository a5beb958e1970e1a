#pragma once

#include <cstddef>
#include <cstdint>

#include "core/stage_types.h"

namespace quorvel {

// Threshold of channel k: (sigma * factor) * channelNoiseScale[k], in double
// (the first product of two singles is exact), rounded once.
inline float channelThreshold(float noiseSigma, float hardThresholdFactor, double channelNoiseScale) {
  return static_cast<float>((static_cast<double>(noiseSigma) * static_cast<double>(hardThresholdFactor)) *
                            channelNoiseScale);
}

// A value survives unless -thr < v < thr; so a value at +-thr survives, a
// NaN survives, and a negative threshold keeps everything.
inline bool survives(float value, float threshold) { return !(-threshold < value && value < threshold); }

// Factors of the coarser stack levels' thresholds: on the Haar path groups
// above two blocks take W[3] (second level) and W[7] (finest level); the
// matrix path and small groups have none.
struct StackLevelFactors {
  float second = 1.0f;
  float finest = 1.0f;
};

template <StackTransform kStack>
inline StackLevelFactors stackLevelFactors(int n, const float* thresholdWeights) {
  StackLevelFactors factors;
  if constexpr (kStack == StackTransform::Haar) {
    if (n > 2) {
      factors.second = thresholdWeights[3];
      factors.finest = thresholdWeights[7];
    }
  }
  return factors;
}

// Mean coefficients 1 ... n - 1 thresholded in place (mean coefficient 0 is
// always kept, untested); returns `retained` plus one per survivor.
template <StackTransform kStack>
inline float thresholdMeanCoefficients(float* means, int n, float meanThreshold, StackLevelFactors factors,
                                       float retained) {
  const int quarter = n / 4;
  const int half = n / 2;
  const float secondLevelMean = factors.second * meanThreshold;
  const float finestLevelMean = factors.finest * meanThreshold;
  for (int s = 1; s < n; ++s) {
    float limit;
    if constexpr (kStack == StackTransform::Haar) {
      limit = s < quarter ? meanThreshold : (s < half ? secondLevelMean : finestLevelMean);
    } else {
      limit = meanThreshold;
    }
    if (survives(means[s], limit)) {
      retained = retained + 1.0f;
    } else {
      means[s] = 0.0f;
    }
  }
  return retained;
}

// Hard thresholding of one channel of a group, in place: `coefficients` is
// coefficient-major (position p's n stack coefficients at p*n ...), `means`
// the n mean coefficients. Returns the retained count c (1 + survivors of
// the tested coefficients; mean coefficient 0 is always kept, untested) and
// marks in `retainedMask` the positions where anything survived.
template <StackTransform kStack>
inline float hardThresholdGroup(float* coefficients, float* means, int n, int positionCount, float threshold,
                                const float* thresholdWeights, float meanThreshold, std::uint8_t* retainedMask) {
  const int quarter = n / 4;
  const int half = n / 2;
  const StackLevelFactors factors = stackLevelFactors<kStack>(n, thresholdWeights);
  const float secondLevelThreshold = factors.second * threshold;
  const float finestLevelThreshold = factors.finest * threshold;
  float retained = 1.0f;
  for (int p = 0; p < positionCount; ++p) {
    float* stack = coefficients + static_cast<std::ptrdiff_t>(p) * n;
    const float weight = thresholdWeights[p];
    std::uint8_t anySurvived = 0;
    for (int s = 0; s < n; ++s) {
      float limit;
      if constexpr (kStack == StackTransform::Haar) {
        limit = s < quarter ? threshold * weight
                            : (s < half ? secondLevelThreshold * weight : finestLevelThreshold * weight);
      } else {
        limit = threshold * weight;
      }
      if (survives(stack[s], limit)) {
        retained = retained + 1.0f;
        anySurvived = 1;
      } else {
        stack[s] = 0.0f;
      }
    }
    retainedMask[p] = anySurvived;
  }
  return thresholdMeanCoefficients<kStack>(means, n, meanThreshold, factors, retained);
}

}  // namespace quorvel

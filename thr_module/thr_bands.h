#pragma once

#include "core/stage_setup.h"

namespace quorvel {

// What only the first stage reads.
struct ThrInputs {
  float hardThresholdFactor = 0.0f;
  int wideStepCount = 0;
  const float* thresholdWeights = nullptr;  // N1*N1
};

// The first stage's bands: the mean-free spectra of the noisy blocks (the
// candidate spectra) and one block mean per block (the stage band).
inline float* thrSpectra(const StageBuffers& b, int k) { return b.candidateSpectra[k]; }
inline float* thrMeans(const StageBuffers& b, int k) { return b.stageBand[k]; }

}  // namespace quorvel

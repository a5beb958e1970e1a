#pragma once

#include "core/stage_setup.h"
#include "thr_module/thr_group_kernel.h"

namespace quorvel {

// What only the first stage reads.
struct ThrInputs {
  float hardThresholdFactor = 0.0f;
  int wideStepCount = 0;
  const float* thresholdWeights = nullptr;  // N1*N1
  // The vector group kernel chosen for the run; null runs the scalar
  // reference (thr_group_reference.h).
  ThrGroupKernel groupKernel = nullptr;
};

// The first stage's bands: the mean-free spectra of the noisy blocks (the
// candidate spectra) and one block mean per block (the stage band).
inline float* thrSpectra(const StageBuffers& b, int k) { return b.candidateSpectra[k]; }
inline float* thrMeans(const StageBuffers& b, int k) { return b.stageBand[k]; }

}  // namespace quorvel

#pragma once

#include "core/stage_setup.h"
#include "wiener_module/wiener_group_kernel.h"

namespace quorvel {

// What only the Wiener stage reads: the basic estimate that pilots it.
struct WienerInputs {
  const float* pilotImage = nullptr;  // M*N*K, laid out as the noisy image (StageInputs::imageRows)
  // The vector group kernel chosen for the run; null runs the scalar
  // reference (wiener_group_reference.h).
  WienerGroupKernel groupKernel = nullptr;
};

// The Wiener stage's bands: the spectra of the pilot's blocks (the
// candidate spectra: the noisy reference is matched against them) and of
// the noisy blocks (the stage band).
inline float* pilotSpectra(const StageBuffers& b, int k) { return b.candidateSpectra[k]; }
inline float* noisySpectra(const StageBuffers& b, int k) { return b.stageBand[k]; }

}  // namespace quorvel

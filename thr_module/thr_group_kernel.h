#pragma once

#include <cstddef>

#include "core/stage_types.h"

namespace quorvel {

// One channel of a first-stage group for the vector kernel: the spectra of
// the n members in the band, the stack transform and the thresholds.
struct ThrGroupSpectra {
  const float* band = nullptr;              // spectra of the channel, member s at members[s] * positionCount
  const std::ptrdiff_t* members = nullptr;  // n band positions, member order
  int n = 1;
  int positionCount = 0;  // N1^2
  StackTransform stack = StackTransform::Haar;
  const float* forwardStack = nullptr;  // the matrix path's F_n and G_n
  const float* inverseStack = nullptr;
  const float* thresholdWeights = nullptr;  // W, N1^2
  // Thresholds of the stack levels before W[p]: s < n/4, n/4 <= s < n/2,
  // n/2 <= s < n (all three the channel threshold on the matrix path).
  float coarseThreshold = 0.0f;
  float secondLevelThreshold = 0.0f;
  float finestLevelThreshold = 0.0f;
  float* spectra = nullptr;  // out: n * N1^2, block-major (member s at s * N1^2)
};

// Stack transform, hard thresholding and inverse stack transform of the
// spectra with vector lanes across coefficient positions; the block-major
// result equals the scalar pipeline's bit for bit (positions where nothing
// survived are 0). Returns the number of surviving coefficients; the means
// are not touched.
int thresholdGroupSpectra(const ThrGroupSpectra& group);

// The same kernel for this machine's best target, looked up once.
using ThrGroupKernel = int (*)(const ThrGroupSpectra& group);
ThrGroupKernel chosenThrGroupKernel();

}  // namespace quorvel

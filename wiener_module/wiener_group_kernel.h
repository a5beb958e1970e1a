#pragma once

#include <cstddef>

#include "core/stage_types.h"

namespace quorvel {

// One channel of a Wiener-stage group for the vector kernel: both bands'
// spectra of the n members and the stack transform.
struct WienerGroupSpectra {
  const float* pilotBand = nullptr;         // member s at members[s] * positionCount
  const float* noisyBand = nullptr;
  const std::ptrdiff_t* members = nullptr;  // n band positions, member order
  int n = 1;
  int positionCount = 0;  // N1^2
  StackTransform stack = StackTransform::Haar;
  const float* forwardStack = nullptr;  // the matrix path's F_n and G_n
  const float* inverseStack = nullptr;
  float noiseVariance = 0.0f;
  float* spectra = nullptr;  // out: n * N1^2, block-major (member s at s * N1^2)
};

// Stack transforms of both groups, Wiener shrinkage of the noisy one and its
// inverse stack transform, with vector lanes across coefficient positions.
// Returns the sum of the squared factors, added in the coefficient-major
// order of the scalar filter (single precision for n >= 4, double for n <= 2).
// Same bits as the scalar pipeline.
double wienerFilterGroupSpectra(const WienerGroupSpectra& group);

// The same kernel for this machine's best target, looked up once.
using WienerGroupKernel = double (*)(const WienerGroupSpectra& group);
WienerGroupKernel chosenWienerGroupKernel();

}  // namespace quorvel

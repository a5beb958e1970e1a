#pragma once

#include <cstddef>

#include "core/stage_types.h"

namespace quorvel {

// One channel of a Wiener-stage group: both bands' spectra and the channel's
// noise variance; `spectra` receives the n filtered spectra, block-major
// (member s at s * N1^2).
struct WienerChannelSpectra {
  const float* pilotBand = nullptr;  // member s at members[s] * positionCount
  const float* noisyBand = nullptr;
  float noiseVariance = 0.0f;
  float* spectra = nullptr;
};

// Up to kChannelsSideBySide channels of a group of n for the vector kernel:
// the members they share and the stack transform. Their sums of squared
// factors are independent chains, so each runs beside the others.
struct WienerGroupSpectra {
  const std::ptrdiff_t* members = nullptr;  // n band positions, member order
  int n = 1;
  int positionCount = 0;  // N1^2
  StackTransform stack = StackTransform::Haar;
  const float* forwardStack = nullptr;  // the matrix path's F_n and G_n
  const float* inverseStack = nullptr;
  int channels = 1;
  WienerChannelSpectra channel[kChannelsSideBySide];
};

// Per channel: stack transforms of both groups, Wiener shrinkage of the
// noisy one and its inverse stack transform, with vector lanes across
// coefficient positions. squaredFactorSums[c] receives channel c's sum of
// the squared factors, added in the coefficient-major order of the scalar
// filter (single precision for n >= 4, double for n <= 2). Same bits as the
// scalar pipeline, channel by channel.
void wienerFilterGroupSpectra(const WienerGroupSpectra& group, double* squaredFactorSums);

// The same kernel for this machine's best target, looked up once.
using WienerGroupKernel = void (*)(const WienerGroupSpectra& group, double* squaredFactorSums);
WienerGroupKernel chosenWienerGroupKernel();

}  // namespace quorvel

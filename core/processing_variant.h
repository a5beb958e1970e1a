#pragma once

#include <span>
#include <string_view>

namespace quorvel {

// One complete implementation of a stage, chosen once per call. Variants
// differ in the transform along the stack, the 2-D block transform and
// whether the block size is a compile-time constant.
enum class ProcessingVariant {
  HaarGeneric,
  Haar7,
  Haar8,
  Haar9,
  Haar10,
  Haar11,
  MatrixGeneric,
  Matrix8,
  Dct8,
  BiorTwoLevel8,
  BiorThreeLevel8,
};

std::string_view variantName(ProcessingVariant variant);

// First stage: stackMatricesGiven is true when the forward group transforms
// are non-empty. forwardMatrix must hold 64 values when blockSize is 8 and no
// stack matrices are given (three fingerprint entries are read).
ProcessingVariant selectThrVariant(int blockSize, std::span<const float> forwardMatrix,
                                   bool stackMatricesGiven);
ProcessingVariant selectWienerVariant(int blockSize, std::span<const float> forwardMatrix,
                                      bool stackMatricesGiven);

// The fingerprint sums: three single-precision entries added in double.
double thrTransformFingerprint(std::span<const float> forwardMatrix);
double wienerTransformFingerprint(std::span<const float> forwardMatrix);

}  // namespace quorvel

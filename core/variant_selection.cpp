/*
 * Chooses the specialised routine each of the two stages runs, from the block size, the block
 * transform matrix and whether the caller gave stack matrices. An 8x8 matrix is recognised by a
 * fingerprint, the sum of three of its entries, compared with the sums of the known transforms;
 * one that matches none falls back to a routine taking arbitrary block matrices.
 */
#include <cmath>

#include "core/processing_variant.h"

namespace quorvel {
namespace {

// Leaves room for rounding in the matrix: a sum between about 1.221225 and 1.223225 counts as the
// two-level transform. The expected sums lie much further apart than this, so at most one can
// match.
constexpr float kFingerprintTolerance = 0.001f;
constexpr float kBiorTwoLevelFingerprint = 1.222225f;
constexpr float kBiorThreeLevelFingerprint = 0.20358169f;
constexpr float kDctFingerprint = 0.804652f;

// Strict comparison; a NaN sum fails it.
bool fingerprintMatches(double sum, float expected) {
  return std::fabs(sum - static_cast<double>(expected)) < static_cast<double>(kFingerprintTolerance);
}

}  // namespace

std::string_view variantName(ProcessingVariant variant) {
  switch (variant) {
    case ProcessingVariant::HaarGeneric: return "HaarGeneric";
    case ProcessingVariant::Haar7: return "Haar7";
    case ProcessingVariant::Haar8: return "Haar8";
    case ProcessingVariant::Haar9: return "Haar9";
    case ProcessingVariant::Haar10: return "Haar10";
    case ProcessingVariant::Haar11: return "Haar11";
    case ProcessingVariant::MatrixGeneric: return "MatrixGeneric";
    case ProcessingVariant::Matrix8: return "Matrix8";
    case ProcessingVariant::Dct8: return "Dct8";
    case ProcessingVariant::BiorTwoLevel8: return "BiorTwoLevel8";
    case ProcessingVariant::BiorThreeLevel8: return "BiorThreeLevel8";
  }
  return "unknown";
}

// Reads up to index 49, so the matrix needs at least 50 entries; selectThrVariant calls it for
// block size 8 alone, before which no entry is touched.
double thrTransformFingerprint(std::span<const float> forwardMatrix) {
  return static_cast<double>(forwardMatrix[49]) + static_cast<double>(forwardMatrix[11]) +
         static_cast<double>(forwardMatrix[2]);
}

double wienerTransformFingerprint(std::span<const float> forwardMatrix) {
  return static_cast<double>(forwardMatrix[40]) + static_cast<double>(forwardMatrix[16]) +
         static_cast<double>(forwardMatrix[7]);
}

ProcessingVariant selectThrVariant(int blockSize, std::span<const float> forwardMatrix,
                                   bool stackMatricesGiven) {
  if (stackMatricesGiven) {
    return blockSize == 8 ? ProcessingVariant::Matrix8 : ProcessingVariant::MatrixGeneric;
  }
  switch (blockSize) {
    case 8: {
      const double fingerprint = thrTransformFingerprint(forwardMatrix);
      if (fingerprintMatches(fingerprint, kBiorTwoLevelFingerprint)) return ProcessingVariant::BiorTwoLevel8;
      if (fingerprintMatches(fingerprint, kBiorThreeLevelFingerprint)) return ProcessingVariant::BiorThreeLevel8;
      return ProcessingVariant::Haar8;
    }
    case 9: return ProcessingVariant::Haar9;
    case 10: return ProcessingVariant::Haar10;
    // Sizes 7 and 11 land here too, although the Wiener stage has variants of their own for them.
    default: return ProcessingVariant::HaarGeneric;
  }
}

ProcessingVariant selectWienerVariant(int blockSize, std::span<const float> forwardMatrix,
                                      bool stackMatricesGiven) {
  // Stack matrices win over a recognised block transform: an 8x8 DCT matrix given with them still
  // yields Matrix8, and its fingerprint is not computed.
  if (stackMatricesGiven) {
    return blockSize == 8 ? ProcessingVariant::Matrix8 : ProcessingVariant::MatrixGeneric;
  }
  switch (blockSize) {
    case 7: return ProcessingVariant::Haar7;
    case 8:
      return fingerprintMatches(wienerTransformFingerprint(forwardMatrix), kDctFingerprint)
                 ? ProcessingVariant::Dct8
                 : ProcessingVariant::Haar8;
    case 9: return ProcessingVariant::Haar9;
    case 10: return ProcessingVariant::Haar10;
    case 11: return ProcessingVariant::Haar11;
    default: return ProcessingVariant::HaarGeneric;
  }
}

}  // namespace quorvel

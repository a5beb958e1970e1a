#include "core/stage_plan.h"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace quorvel {

bool isStackMatrixVariant(ProcessingVariant variant) {
  return variant == ProcessingVariant::Matrix8 || variant == ProcessingVariant::MatrixGeneric;
}

ProcessingVariant genericVariantOf(ProcessingVariant variant) {
  return isStackMatrixVariant(variant) ? ProcessingVariant::MatrixGeneric : ProcessingVariant::HaarGeneric;
}

WeightPrecision weightPrecisionOf(ProcessingVariant variant) {
  return variant == ProcessingVariant::HaarGeneric || variant == ProcessingVariant::MatrixGeneric
             ? WeightPrecision::Single
             : WeightPrecision::Double;
}

int threadCountOf(int requested) {
  if (requested != 0) return std::max(1, requested);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int usableThreadCount(int requested, const StageGeometry& geometry) {
  // Each thread needs a block row of its own to fill or to scan; beyond a
  // fixed maximum more threads only add working memory.
  return std::min({threadCountOf(requested), geometry.blockRows, kMaxStageThreads});
}

void planThreads(StagePlan& plan, const StageOptions& options) {
  plan.threads = usableThreadCount(options.threads, plan.geometry);
  if (plan.threads > 1) {
    plan.candidateSpectraFloats = 0;
    plan.stageBandFloats = 0;
  }
}

void completePlan(StagePlan& plan, const StageParameters& p, int stageBandValuesPerBlock) {
  plan.layout = planWorkingBlock(plan.geometry);
  plan.candidateSpectraFloats = candidateSpectraFloats(plan.geometry);
  plan.stageBandFloats = stageBandFloats(plan.geometry, stageBandValuesPerBlock);
  plan.weightPlaneFloats = weightPlaneFloats(plan.geometry);
  plan.candidateColumnFloats = candidateColumnFloats(plan.geometry);
  plan.stackMatrices = &p.stackMatrices;
  plan.inputs.forwardMatrix = p.forwardMatrix.data();
  plan.inputs.inverseMatrix = p.inverseMatrix.data();
  plan.inputs.aggregationWindow = p.aggregationWindow.data();
  plan.inputs.channelNoiseScale = p.channelNoiseScale.data();
  plan.inputs.matchThreshold = p.matchThreshold;
  plan.inputs.noiseSigma = p.noiseSigma;
}

StageBuffers prepareBuffers(const StagePlan& plan, std::byte* workingBlock, std::span<float* const> candidateSpectra,
                            std::span<float* const> stageBand, std::span<float* const> weightPlanes) {
  StageBuffers buffers = carveWorkingBlock(workingBlock, plan.layout);
  for (int k = 0; k < plan.geometry.channels; ++k) {
    buffers.candidateSpectra[k] = candidateSpectra[k];
    buffers.stageBand[k] = stageBand[k];
    buffers.weightPlanes[k] = weightPlanes[k];
  }
  const int l = plan.geometry.maxGroupSize;
  for (int t = 0; t < l; ++t) {
    buffers.forwardStackTable[t] = nullptr;
    buffers.inverseStackTable[t] = nullptr;
  }
  if (isStackMatrixVariant(plan.variant)) {
    for (std::int64_t size = 1; size <= l; size *= 2) {
      buffers.forwardStackTable[size - 1] = plan.stackMatrices->forward[size - 1].data();
      buffers.inverseStackTable[size - 1] = plan.stackMatrices->inverse[size - 1].data();
    }
  }
  return buffers;
}

}  // namespace quorvel

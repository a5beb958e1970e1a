#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/candidate_copy.h"
#include "core/huge_pages.h"
#include "core/processing_variant.h"
#include "core/stage_setup.h"
#include "core/stage_own_inputs.h"

namespace quorvel {

struct ImageShape {
  int rows = 0;      // M
  int cols = 0;      // N
  int channels = 0;  // K
};

// Transforms along the stack by the caller's matrices: entry n - 1 of each
// list holds the n x n column-major matrix for groups of n blocks (only the
// entries n - 1 for powers of two n up to maxGroupSize are read). An empty
// forward list selects the built-in Haar transform.
struct StackMatrixLists {
  std::vector<std::span<const float>> forward;
  std::vector<std::span<const float>> inverse;
};

// Parameters both stages share, with the names of the module arguments.
struct StageParameters {
  int refStep = 3;
  int blockSize = 8;
  int maxGroupSize = 16;
  float matchThreshold = 0.0f;
  int searchHalfWidth = 19;
  float noiseSigma = 0.0f;
  std::span<const float> forwardMatrix;      // N1 x N1, column-major
  std::span<const float> inverseMatrix;      // N1 x N1, column-major, applied transposed
  std::span<const double> channelNoiseScale; // K values
  std::span<const double> aggregationWindow; // N1 x N1
  int predictiveHalfWidth = 0;
  int fullSearchPeriod = 1;
  StackMatrixLists stackMatrices;
};

struct StageOptions {
  ProgressReport progress;
  // Tests: run the generic variant of the chosen stack transform instead of
  // a fixed-size or fast one, and force the group weight's precision.
  bool forceGenericVariant = false;
  std::optional<WeightPrecision> weightPrecision;
  // Threads of the stage run: 1 runs on the calling thread alone, 0 uses
  // every core; runs use at most one per block row of the image and at most
  // kMaxStageThreads (usableThreadCount). The result is the same bit for
  // bit for every count. With more than one, the run allocates its own
  // bands for the rows in flight and one working block per thread (the
  // caller's bands are not used), and the progress report is called from
  // the calling thread after every aggregated reference row.
  int threads = 1;
  // Tests and benchmarks: run the scalar reference kernels instead of the
  // vector ones (same result bit for bit).
  bool scalarKernels = false;
};

// A checked call, ready to run on memory from any allocator.
struct StagePlan {
  StageGeometry geometry;
  StageInputs inputs;
  StageSpecificInputs stageInputs;  // the stage module's own inputs
  ProcessingVariant variant = ProcessingVariant::HaarGeneric;
  WorkingBlockLayout layout;
  // Per channel; the bands' counts include the room prepareBuffers takes to
  // start them on a cache line.
  std::size_t candidateSpectraFloats = 0;
  std::size_t stageBandFloats = 0;
  std::size_t weightPlaneFloats = 0;
  std::size_t candidateColumnFloats = 0;
  const StackMatrixLists* stackMatrices = nullptr;
  // Threads the run will use (StageOptions::threads resolved). Above one the
  // run keeps its own bands, so the plan asks for none
  // (candidateSpectraFloats and stageBandFloats are 0).
  int threads = 1;
};

// 0 asks for every core; a negative count acts as 1.
int threadCountOf(int requested);

// Most threads a stage run uses, whatever it is asked for.
inline constexpr int kMaxStageThreads = 256;

// The threads a run on `geometry` uses when `requested` are asked for: at
// most one per block row and at most kMaxStageThreads.
int usableThreadCount(int requested, const StageGeometry& geometry);

// Records the thread count of `options` in the plan; a threaded run does
// not read the caller's bands, so none are allocated for it.
void planThreads(StagePlan& plan, const StageOptions& options);

// Largest sample magnitude a stage takes: the 2-D and stack transforms of
// larger values (gains up to 8 * blockSize with orthonormal transforms) and
// the Wiener stage's squared pilot coefficients leave single precision.
inline constexpr double kLargestSampleMagnitude = 1e15;

// Lays out the memory of a checked call (stage_limits.h) and records the
// inputs both stages share; the stage band holds `stageBandValuesPerBlock`
// values per block.
void completePlan(StagePlan& plan, const StageParameters& parameters, int stageBandValuesPerBlock);

// rows * cols * channels of a shape with positive dimensions.
inline std::size_t imageLengthOf(ImageShape shape) {
  if (shape.rows < 1 || shape.cols < 1 || shape.channels < 1) return 0;
  return static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.cols) *
         static_cast<std::size_t>(shape.channels);
}

// The most bytes a run of the plan allocates itself: runWithOwnMemory's
// buffers (the weight planes of plan.weightPlaneFloats included) and, in a
// threaded run, its stored bands, working blocks, record chunks and
// bookkeeping; the output not counted. The stage's band holds
// `stageBandValuesPerBlock` values per block.
std::size_t stageRunPeakBytes(const StagePlan& plan, int stageBandValuesPerBlock, bool adaptiveColumnStep);

// What each worker of a threaded run of the plan allocates: its working
// block, ring-row table and their bookkeeping.
std::size_t stageWorkerBytes(const StagePlan& plan);

bool isStackMatrixVariant(ProcessingVariant variant);
ProcessingVariant genericVariantOf(ProcessingVariant variant);
WeightPrecision weightPrecisionOf(ProcessingVariant variant);

// Carves the working block, records the per-channel allocations (the bands
// from their first cache line on) and the stack matrices in its tables, and
// returns the regions.
StageBuffers prepareBuffers(const StagePlan& plan, std::byte* workingBlock, std::span<float* const> candidateSpectra,
                            std::span<float* const> stageBand, std::span<float* const> weightPlanes);

// Allocates the working block, the per-channel buffers and the full search's
// candidate copy with the standard allocator and calls run(buffers); they
// are freed when it returns.
template <typename Run>
void runWithOwnMemory(const StagePlan& plan, Run&& run) {
  const int channels = plan.geometry.channels;
  std::vector<std::byte> workingBlock(plan.layout.totalBytes);
  std::vector<std::unique_ptr<float[]>> spectra(channels), stageBand(channels);
  // Every run clears its weight planes itself (a threaded one on its workers).
  std::vector<std::unique_ptr<float[]>> weightPlanes(channels);
  std::vector<float*> spectraPointers(channels), stageBandPointers(channels), planePointers(channels);
  for (int k = 0; k < channels; ++k) {
    spectra[k] = largeZeroedArray<float>(plan.candidateSpectraFloats);
    stageBand[k] = largeZeroedArray<float>(plan.stageBandFloats);
    weightPlanes[k] = largeArrayForOverwrite<float>(plan.weightPlaneFloats);
    spectraPointers[k] = spectra[k].get();
    stageBandPointers[k] = stageBand[k].get();
    planePointers[k] = weightPlanes[k].get();
  }
  // A threaded run keeps the copy for its own stored rows: the caller's
  // copy only asks for one. None (null) when the plan has no copy.
  const bool ownCopy = plan.threads > 1;
  const std::size_t candidateColumnFloats = ownCopy ? 1 : plan.candidateColumnFloats;
  const std::unique_ptr<float[]> candidateColumns =
      candidateColumnFloats > 0 ? largeZeroedArray<float>(candidateColumnFloats) : nullptr;
  StageBuffers buffers = prepareBuffers(plan, workingBlock.data(), spectraPointers, stageBandPointers, planePointers);
  if (candidateColumns != nullptr) {
    buffers.candidateColumns = ownCopy ? candidateColumns.get() : candidateCopyStart(candidateColumns.get());
  }
  run(buffers);
}

}  // namespace quorvel

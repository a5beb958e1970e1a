#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "core/image_rows.h"
#include "core/stage_kernels.h"
#include "core/stage_types.h"

namespace quorvel {

// Sizes and scan parameters of one stage run, already checked against the
// image: M x N x K image, N1 blocks, Q x P block positions, R = 2h + 1 rows.
struct StageGeometry {
  int rows = 0;                 // M
  int cols = 0;                 // N
  int channels = 0;             // K
  int blockSize = 0;            // N1
  int blockRows = 0;            // Q = M - N1 + 1
  int blockCols = 0;            // P = N - N1 + 1
  int searchHalfWidth = 0;      // h
  int ringRows = 0;             // R
  int maxGroupSize = 0;         // L: the caller's, at most 64 and the band's blocks
  int predictiveHalfWidth = 0;  // H: the caller's, at most what reaches the whole band
  int refStep = 1;              // a step below 1 acts as 1
  int fullSearchPeriod = 1;
  int candidateCapacity = 0;    // slots of the predictive search's candidate list
};

// What every stage reads; everything belongs to the caller. What only one
// stage reads is its policy's Inputs (stage_policy.h).
struct StageInputs {
  const double* noisyImage = nullptr;     // M*N*K, column-major, laid out as imageRows says
  // The layout of the stage's images (the noisy image and any image of the
  // stage's own inputs): whole planes unless a streamed run gives a ring.
  // Whole planes may hold their columns further apart than M (channels then
  // columnStride * N apart): the run's estimate and weight planes are laid
  // out the same way (weightPlaneFloats columnStride * N).
  ImageRowLayout imageRows;
  const float* forwardMatrix = nullptr;   // N1*N1
  const float* inverseMatrix = nullptr;   // N1*N1
  const double* aggregationWindow = nullptr;  // N1*N1
  const double* channelNoiseScale = nullptr;  // K
  float matchThreshold = 0.0f;
  float noiseSigma = 0.0f;
  // Hot kernels in the machine's widest vectors, chosen in the plan; none
  // runs the scalar reference code. Both give the same bits.
  StageKernels kernels;
};

// Called after every block row of the scan with (rows done, all rows).
// It only observes: nothing it does changes the result.
using ProgressCallback = void (*)(void* context, int rowsDone, int rowCount);
struct ProgressReport {
  ProgressCallback callback = nullptr;
  void* context = nullptr;
  // When set (by any thread, the callback included), the run stops between
  // block rows and throws StageCancelled; its output is then undefined.
  const std::atomic<bool>* cancelled = nullptr;
};

inline bool cancelRequested(const ProgressReport& progress) {
  return progress.cancelled != nullptr && progress.cancelled->load(std::memory_order_relaxed);
}

// A stage run stopped by its cancel flag.
struct StageCancelled : std::runtime_error {
  StageCancelled() : std::runtime_error("the stage run was cancelled") {}
};

// Byte offsets of the regions of the one working allocation of a stage run.
struct WorkingBlockLayout {
  std::size_t channelTables = 0;   // 3K float pointers: candidate spectra, stage bands, weight planes
  std::size_t stackTables = 0;     // 2L matrix addresses by group size
  std::size_t blockPixels = 0;     // N1^2: the block entering the band
  std::size_t transformScratch = 0;  // max(N1^2, L)
  std::size_t gatherA = 0;         // max(N1^2, L)
  std::size_t gatherB = 0;         // max(N1^2, L)
  std::size_t matchIndices = 0;    // L int32
  std::size_t matchDistances = 0;  // L
  std::size_t groupCoefficients = 0;  // L*N1^2
  std::size_t groupBlocks = 0;        // L*N1^2 for each of kChannelsSideBySide channels
  std::size_t channelSums = 0;        // kChannelsSideBySide doubles
  std::size_t blockOffsets = 0;       // L
  std::size_t weightedWindow = 0;     // N1^2
  std::size_t coefficientFlags = 0;   // N1^2 bytes
  std::size_t candidateList = 0;      // candidateCapacity int32
  std::size_t visitedFlags = 0;       // R*P bytes
  std::size_t totalBytes = 0;
  int channels = 0;
  int maxGroupSize = 0;
};

WorkingBlockLayout planWorkingBlock(const StageGeometry& geometry);

// Per-channel allocations: the candidate spectra (the spectra every
// candidate is matched on: the first stage's mean-free noisy spectra, the
// Wiener stage's pilot spectra), R * P * N1^2 floats; the stage band (the
// stage's own second band: the first stage's block means, the Wiener
// stage's noisy spectra), R * P * (values per block) floats; and the weight
// plane.
std::size_t candidateSpectraFloats(const StageGeometry& geometry);
std::size_t stageBandFloats(const StageGeometry& geometry, int valuesPerBlock);
std::size_t weightPlaneFloats(const StageGeometry& geometry);

// Optional extra allocation: channel 0's candidate spectra again,
// coefficient-major per ring row for the full search's lanes
// (candidate_copy.h), candidateCopyFloats(R, N1^2, P) floats.
std::size_t candidateColumnFloats(const StageGeometry& geometry);

// The regions of a working block laid out by planWorkingBlock.
struct StageBuffers {
  float** candidateSpectra = nullptr;  // K entries
  float** stageBand = nullptr;         // K entries
  float** weightPlanes = nullptr;   // K entries
  const float** forwardStackTable = nullptr;  // L entries, entry n - 1 for groups of n
  const float** inverseStackTable = nullptr;
  float* blockPixels = nullptr;
  float* transformScratch = nullptr;
  float* gatherA = nullptr;
  float* gatherB = nullptr;
  std::int32_t* matchIndices = nullptr;
  float* matchDistances = nullptr;
  float* groupCoefficients = nullptr;
  float* groupBlocks = nullptr;  // channel c of a side-by-side group at c * L * N1^2
  double* channelSums = nullptr;  // one per channel of a side-by-side group
  float* blockOffsets = nullptr;  // stages with block offsets: the group's, when aggregated at once
  float* weightedWindow = nullptr;
  std::uint8_t* coefficientFlags = nullptr;  // one per coefficient, for the group pipeline
  std::int32_t* candidateList = nullptr;
  std::uint8_t* visitedFlags = nullptr;
  // Set by callers that give the full search its copy of channel 0's
  // candidates: candidateCopyStart of a buffer of candidateColumnFloats();
  // null leaves it out.
  float* candidateColumns = nullptr;
};

// Carves the regions; the caller then fills the channel and stack tables.
StageBuffers carveWorkingBlock(std::byte* workingBlock, const WorkingBlockLayout& layout);

}  // namespace quorvel

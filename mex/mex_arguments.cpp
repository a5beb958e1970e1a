/*
 * Sits between the host's mxArray values and the stage code: it checks gateway inputs, views them
 * as spans, reports errors and manages the buffers a stage works in. Readers reject bad input
 * through throwArgumentError, and recordArgumentError later turns such an error into the
 * identifier and message held in GatewayError. Array readers copy nothing, so their spans are
 * valid just as long as the host arrays behind them. Buffers follow a fixed sequence:
 * allocateWorkingBlock, allocateChannelMemory, preparePlatformBuffers, then freePlatformMemory
 * once the stage is done with them.
 */
#include "mex/mex_arguments.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/candidate_copy.h"

namespace quorvel::mex {
namespace {

std::string count(std::int64_t value) { return std::to_string(value); }

// "a 4x4 complex double array", for messages.
std::string describeArray(const mxArray* array) {
  // mxGetCell gives null for a cell element that was never set, and readStackCell passes that null
  // on, so it has to be caught before any mx query.
  if (array == nullptr) return "an empty cell element";
  const mwSize dimensionCount = mxGetNumberOfDimensions(array);
  const mwSize* dimensions = mxGetDimensions(array);
  std::string text = "a ";
  for (mwSize d = 0; d < dimensionCount; ++d) {
    if (d > 0) text += "x";
    text += count(static_cast<std::int64_t>(dimensions[d]));
  }
  if (mxIsSparse(array)) text += " sparse";
  if (mxIsComplex(array)) text += " complex";
  text += " ";
  text += mxGetClassName(array);
  text += " array";
  return text;
}

// Size is checked for emptiness alone: a longer array passes, and the mxGetScalar in the callers
// then takes its first element. Logical and char arrays fail, since mxIsNumeric is false for them.
void requireRealScalar(const mxArray* array, std::string_view name) {
  if (!mxIsNumeric(array) || mxIsComplex(array) || mxIsSparse(array) || mxGetNumberOfElements(array) == 0) {
    throwArgumentError(name, "must be a real, non-sparse, non-empty numeric scalar, got " + describeArray(array));
  }
}

// The caller does the class test and passes its result as isClass; className serves the message
// alone. An empty array of the right class passes.
void requireRealArray(const mxArray* array, std::string_view name, bool isClass, std::string_view className) {
  if (!isClass || mxIsComplex(array) || mxIsSparse(array)) {
    throwArgumentError(name, "must be a real, non-sparse " + std::string(className) + " array, got " +
                                 describeArray(array));
  }
}

// Largest power of two not above maxGroupSize: the number of cell elements
// the matrix path needs (elements n - 1 for n = 1, 2, 4, ...).
std::int64_t stackElementsNeeded(int maxGroupSize) {
  // For maxGroupSize 20 the size runs 1, 2, 4, 8, 16 and stops because 32 exceeds 20, giving 16.
  // The 64-bit type keeps the doubling from overflowing even at the largest int. A maxGroupSize
  // below 1 would still give 1.
  std::int64_t size = 1;
  while (size * 2 <= maxGroupSize) size *= 2;
  return size;
}

// Builds a list indexed by group size minus one, whose spans point straight into the cell's
// matrices. With maxGroupSize 8 the list has 8 entries, of which 0, 1, 3 and 7 are filled.
std::vector<std::span<const float>> readStackCell(const mxArray* cell, std::string_view name, int maxGroupSize,
                                                  std::string_view role) {
  if (!mxIsCell(cell)) {
    throwArgumentError(name, "must be a cell array of n x n single matrices (" + std::string(role) + "), got " +
                                 describeArray(cell));
  }
  const std::int64_t needed = stackElementsNeeded(maxGroupSize);
  const std::int64_t elements = static_cast<std::int64_t>(mxGetNumberOfElements(cell));
  if (elements < needed) {
    throwArgumentError(name, "must hold at least " + count(needed) +
                                 " elements (cell {n} holds the n x n matrix for each power of two n up to "
                                 "maxGroupSize " + count(maxGroupSize) + "), got " + describeArray(cell) + " of " +
                                 count(elements) + " elements");
  }
  // Entries for sizes that are not powers of two stay empty spans, and the matching cell elements
  // are not looked at.
  std::vector<std::span<const float>> list(static_cast<std::size_t>(needed));
  for (std::int64_t size = 1; size <= maxGroupSize; size *= 2) {
    const mwIndex index = static_cast<mwIndex>(size - 1);
    const mxArray* element = mxGetCell(cell, index);
    // Named by the host's 1-based cell index: cell {n} serves groups of n.
    const std::string where = "cell {" + count(size) + "} (groups of " + count(size) + " blocks)";
    // The null test must come first, as the other queries need a real array.
    if (element == nullptr || !mxIsSingle(element) || mxIsComplex(element) || mxIsSparse(element)) {
      throwArgumentError(name, where + " must be a real, non-sparse single " + count(size) + "x" + count(size) +
                                   " matrix, got " + describeArray(element));
    }
    const std::int64_t values = static_cast<std::int64_t>(mxGetNumberOfElements(element));
    // The count of values is checked, not the dimensions, so a 1x16 element is accepted for groups
    // of 4. Extra values are accepted too and remain in the span.
    if (values < size * size) {
      throwArgumentError(name, where + " must hold at least " + count(size * size) + " values (a " + count(size) +
                                   "x" + count(size) + " matrix), got " + describeArray(element));
    }
    list[static_cast<std::size_t>(size - 1)] =
        std::span<const float>(static_cast<const float*>(mxGetData(element)), static_cast<std::size_t>(values));
  }
  return list;
}

// The cast to T is unchecked, so the caller must have verified the array's class beforehand. An
// empty array gives an empty span without asking the host for its data pointer.
template <typename T>
std::span<const T> viewData(const mxArray* array) {
  const std::size_t length = mxGetNumberOfElements(array);
  if (length == 0) return {};
  return std::span<const T>(static_cast<const T*>(mxGetData(array)), length);
}

}  // namespace

// Rewrites "threads: must be ..." as "threads (input 5) must be ..." when positions lists threads
// at input 5. The identifier joins the module and the argument name.
void recordArgumentError(GatewayError& error, std::string_view module, std::span<const ArgumentPosition> positions,
                         const ArgumentError& argumentError) {
  const std::string& name = argumentError.argument();
  std::string_view detail = argumentError.what();
  const std::string prefix = name + ": ";
  // The name is printed again below, together with its input number, so a leading copy is cut off
  // here. The view still points into argumentError's text, which must outlive the formatting.
  if (detail.substr(0, prefix.size()) == prefix) detail.remove_prefix(prefix.size());
  // Stays -1 for an argument that has no entry in positions, and the message then carries no input
  // number.
  int input = -1;
  for (const ArgumentPosition& position : positions) {
    if (position.name == name) input = position.input;
  }
  const std::string where = input >= 0 ? " (input " + std::to_string(input) + ")" : std::string();
  // The module is a string_view and need not end in a null, hence the explicit length. snprintf
  // cuts an overlong text to the buffer and still terminates it.
  std::snprintf(error.identifier, sizeof error.identifier, "quorvel:%.*s:%s", static_cast<int>(module.size()),
                module.data(), name.c_str());
  // The host names the function in front of the message (Octave prepends
  // "quorvel_<module>: ", MATLAB shows "Error using quorvel_<module>").
  std::snprintf(error.message, sizeof error.message, "%s%s %.*s", name.c_str(), where.c_str(),
                static_cast<int>(detail.size()), detail.data());
  error.raised = true;
}

void recordInternalError(GatewayError& error, std::string_view module, const char* what) {
  std::snprintf(error.identifier, sizeof error.identifier, "quorvel:%.*s:internal", static_cast<int>(module.size()),
                module.data());
  std::snprintf(error.message, sizeof error.message, "%s", what);
  error.raised = true;
}

// With 10 expected inputs, 10 or 11 are accepted. Zero outputs are fine as well, because the host
// asks for none when a call's result is not assigned.
void checkArgumentCounts(int outputCount, int inputCount, int expectedInputs) {
  if (inputCount != expectedInputs && inputCount != expectedInputs + 1) {
    throwArgumentError("inputCount", "takes " + count(expectedInputs) + " inputs, or " + count(expectedInputs + 1) +
                                         " with a thread count last, got " + count(inputCount));
  }
  if (outputCount > 1) {
    throwArgumentError("outputCount", "returns at most 1 output, " + count(outputCount) + " requested");
  }
}

// The optional thread count sits right after the expected inputs, so its zero-based index equals
// expectedInputs. Without it the stage gets 1 thread; a 0 is handed on unchanged.
int readThreadCount(int inputCount, const mxArray* prhs[], int expectedInputs) {
  if (inputCount <= expectedInputs) return 1;
  const int threads = readIntegerScalar(prhs[expectedInputs], "threads");
  if (threads < 0) {
    throwArgumentError("threads", "must be at least 0 (0: every core), got " + count(threads));
  }
  return threads;
}

// mxGetScalar returns a double whatever the numeric class, so an int32 or a single input takes the
// same path as a double.
int readIntegerScalar(const mxArray* array, std::string_view name) {
  requireRealScalar(array, name);
  return convertIntegerParameter(mxGetScalar(array), name);
}

float readSingleScalar(const mxArray* array, std::string_view name) {
  requireRealScalar(array, name);
  return convertSingleParameter(mxGetScalar(array));
}

std::span<const float> readSingleArray(const mxArray* array, std::string_view name) {
  requireRealArray(array, name, mxIsSingle(array), "single");
  return viewData<float>(array);
}

std::span<const double> readDoubleArray(const mxArray* array, std::string_view name) {
  requireRealArray(array, name, mxIsDouble(array), "double");
  return viewData<double>(array);
}

// Sets shape after all the checks have passed, so a rejected array leaves the caller's shape
// untouched. Zero-sized dimensions are let through and give an empty span.
std::span<const double> readImage(const mxArray* array, std::string_view name, ImageShape& shape) {
  requireRealArray(array, name, mxIsDouble(array), "double");
  const mwSize dimensionCount = mxGetNumberOfDimensions(array);
  if (dimensionCount > 3) {
    throwArgumentError(name, "must have 2 or 3 dimensions (rows x cols x channels), got " + describeArray(array));
  }
  const mwSize* dimensions = mxGetDimensions(array);
  for (mwSize d = 0; d < dimensionCount; ++d) {
    // Checked before the casts to int below, which would otherwise garble a larger dimension.
    if (dimensions[d] > static_cast<mwSize>(std::numeric_limits<int>::max())) {
      throwArgumentError(name, "dimensions must not exceed " + count(std::numeric_limits<int>::max()) + ", got " +
                                   describeArray(array));
    }
  }
  shape.rows = static_cast<int>(dimensions[0]);
  shape.cols = dimensionCount > 1 ? static_cast<int>(dimensions[1]) : 1;
  // The host drops trailing dimensions of 1, so a 480x640 grey image arrives with two dimensions
  // and gets 1 channel.
  shape.channels = dimensionCount > 2 ? static_cast<int>(dimensions[2]) : 1;
  return viewData<double>(array);
}

// Tests the longer side, not the element count: a 0x0 array counts as not given, while a 0x5 one
// counts as given although it holds nothing.
bool stackTransformsGiven(const mxArray* forwardTransforms) {
  const std::size_t rows = mxGetM(forwardTransforms);
  const std::size_t columns = mxGetN(forwardTransforms);
  return (columns > rows ? columns : rows) != 0;
}

StackMatrixLists readStackMatrices(const mxArray* forwardTransforms, const mxArray* inverseTransforms,
                                   int maxGroupSize) {
  StackMatrixLists lists;
  // Nothing is read for a maxGroupSize below 1; the planner rejects it.
  if (maxGroupSize < 1) return lists;
  // The forward cell is read first, so when both cells are bad the error names the forward one.
  lists.forward = readStackCell(forwardTransforms, "forwardStackMatrices", maxGroupSize,
                                "forward transforms along the stack");
  lists.inverse = readStackCell(inverseTransforms, "inverseStackMatrices", maxGroupSize,
                                "inverse transforms along the stack, needed with forwardStackMatrices");
  return lists;
}

// In a MEX-file a failed mxMalloc ends the call and returns to the host, so the result needs no
// null test.
std::byte* allocateWorkingBlock(const StagePlan& plan) {
  return static_cast<std::byte*>(mxMalloc(plan.layout.totalBytes));
}

// Takes workingBlock into the returned PlatformMemory, so that freePlatformMemory releases it
// along with the rest.
PlatformMemory allocateChannelMemory(const StagePlan& plan, std::byte* workingBlock, BandOrder order) {
  PlatformMemory memory;
  memory.workingBlock = workingBlock;
  memory.channels = plan.geometry.channels;
  const std::size_t channels = static_cast<std::size_t>(memory.channels);
  // One table holds three runs of per-channel pointers: with 3 channels, entries 0 to 2 are
  // candidate spectra, 3 to 5 stage bands and 6 to 8 weight planes. preparePlatformBuffers and
  // freePlatformMemory rely on this same layout.
  memory.channelPointers = static_cast<float**>(mxMalloc(3 * channels * sizeof(float*)));
  float** candidateSpectra = memory.channelPointers;
  float** stageBand = candidateSpectra + channels;
  float** weightPlanes = stageBand + channels;
  for (std::size_t k = 0; k < channels; ++k) {
    // The order decides which of the two blocks is requested first; their sizes and their slots in
    // the table do not change.
    if (order == BandOrder::StageBandFirst) {
      stageBand[k] = static_cast<float*>(mxMalloc(plan.stageBandFloats * sizeof(float)));
      candidateSpectra[k] = static_cast<float*>(mxMalloc(plan.candidateSpectraFloats * sizeof(float)));
    } else {
      candidateSpectra[k] = static_cast<float*>(mxMalloc(plan.candidateSpectraFloats * sizeof(float)));
      stageBand[k] = static_cast<float*>(mxMalloc(plan.stageBandFloats * sizeof(float)));
    }
    weightPlanes[k] = static_cast<float*>(mxMalloc(plan.weightPlaneFloats * sizeof(float)));
  }
  memory.candidateColumns = static_cast<float*>(mxMalloc(plan.candidateColumnFloats * sizeof(float)));
  return memory;
}

// The returned buffers point into memory and own nothing, so they must not be used after
// freePlatformMemory.
StageBuffers preparePlatformBuffers(const StagePlan& plan, const PlatformMemory& memory) {
  const std::size_t channels = static_cast<std::size_t>(memory.channels);
  float* const* pointers = memory.channelPointers;
  StageBuffers buffers = prepareBuffers(plan, memory.workingBlock, std::span<float* const>(pointers, channels),
                                        std::span<float* const>(pointers + channels, channels),
                                        std::span<float* const>(pointers + 2 * channels, channels));
  // The start chosen here goes into buffers alone; memory keeps the pointer mxMalloc returned,
  // which is the one mxFree has to receive.
  buffers.candidateColumns = candidateCopyStart(memory.candidateColumns);
  return buffers;
}

// Pass the order used for allocation: each channel's spectra and band are then released in the
// reverse of the order they were requested.
void freePlatformMemory(PlatformMemory& memory, BandOrder order) {
  const std::size_t channels = static_cast<std::size_t>(memory.channels);
  float** candidateSpectra = memory.channelPointers;
  float** stageBand = candidateSpectra + channels;
  float** weightPlanes = stageBand + channels;
  for (std::size_t k = 0; k < channels; ++k) {
    if (order == BandOrder::StageBandFirst) {
      mxFree(candidateSpectra[k]);
      mxFree(stageBand[k]);
    } else {
      mxFree(stageBand[k]);
      mxFree(candidateSpectra[k]);
    }
    mxFree(weightPlanes[k]);
  }
  mxFree(memory.candidateColumns);
  // The table can go only after the loop, since the three local pointers look into it.
  mxFree(memory.channelPointers);
  mxFree(memory.workingBlock);
  memory = PlatformMemory{};
}

// The host fills the new array with zeros, and shows a one-channel result as a plain rows x cols
// matrix. The estimate is single although readImage takes double.
mxArray* createEstimateArray(ImageShape shape) {
  const mwSize dimensions[3] = {static_cast<mwSize>(shape.rows), static_cast<mwSize>(shape.cols),
                                static_cast<mwSize>(shape.channels)};
  return mxCreateNumericArray(3, dimensions, mxSINGLE_CLASS, mxREAL);
}

}  // namespace quorvel::mex

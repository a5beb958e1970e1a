#pragma once

// Argument reading shared by the two MEX gateways. Every reader checks what
// the C++ entry points cannot see (class, complexity, sparsity, dimensions,
// cells) and throws quorvel::ArgumentError naming the argument; the limits
// that depend on the values (block size against the image, search width,
// lengths against blockSize^2 ...) are checked by the stage planners.
//
// mexErrMsgIdAndTxt leaves the function without running C++ destructors, so
// nothing here raises it: the gateways collect a GatewayError and raise it
// from mexFunction once every C++ object of the call is gone.

#include <cstddef>
#include <exception>
#include <span>
#include <string_view>

#include "mex.h"

#include "core/argument_error.h"
#include "core/stage_plan.h"

namespace quorvel::mex {

// An argument's name and its 0-based input position.
struct ArgumentPosition {
  std::string_view name;
  int input = -1;
};

// The error a gateway raises after its work function returned: identifier
// quorvel:<module>:<argument> and a message naming the argument, its input
// position, what it held and what is allowed.
struct GatewayError {
  bool raised = false;
  char identifier[128] = {};
  char message[1024] = {};
};

// Fills `error` from an ArgumentError; `positions` gives the input number
// shown in the message. `module` is the short name (thr_color, wiener_color).
void recordArgumentError(GatewayError& error, std::string_view module, std::span<const ArgumentPosition> positions,
                         const ArgumentError& argumentError);
void recordInternalError(GatewayError& error, std::string_view module, const char* what);

// Number of inputs (`expected`, or one more with a thread count last) and
// outputs (at most 1).
void checkArgumentCounts(int outputCount, int inputCount, int expectedInputs);

// The optional last input: threads of the stage run, an integer >= 0 (0:
// every core). Without it the module runs on the calling thread alone.
int readThreadCount(int inputCount, const mxArray* prhs[], int expectedInputs);

// Numeric, real, non-sparse, non-empty; the first element is taken, as a
// double. An integer is rounded half up (x + 0.5 truncated toward zero) and
// must be finite and within the int range; a real is rounded to single.
int readIntegerScalar(const mxArray* array, std::string_view name);
float readSingleScalar(const mxArray* array, std::string_view name);

// Real, non-sparse arrays of the given class, viewed in place (all elements).
std::span<const float> readSingleArray(const mxArray* array, std::string_view name);
std::span<const double> readDoubleArray(const mxArray* array, std::string_view name);

// The image: double, real, non-sparse, two or three dimensions (an M x N
// array is one channel). Its dimensions must fit an int.
std::span<const double> readImage(const mxArray* array, std::string_view name, ImageShape& shape);

// The transforms along the stack are given when the larger of mxGetM and
// mxGetN (all dimensions after the first) is not zero, whatever the class.
bool stackTransformsGiven(const mxArray* forwardTransforms);

// Both cell arrays on the matrix path: each needs the elements n - 1 for
// every power of two n <= maxGroupSize, each a real single array of at least
// n*n values. Entries of the lists for other sizes stay empty.
StackMatrixLists readStackMatrices(const mxArray* forwardTransforms, const mxArray* inverseTransforms,
                                   int maxGroupSize);

// Working memory of one call from mxMalloc, filled into StageBuffers.
struct PlatformMemory {
  std::byte* workingBlock = nullptr;
  float** channelPointers = nullptr;  // 3K: candidate spectra, stage bands, weight planes
  float* candidateColumns = nullptr;  // coefficient-major copy for the full search's lanes
  int channels = 0;
};

// The order of the per-channel allocations: the first stage requests its
// stage band (the means) before the candidate spectra, the Wiener stage the
// candidate spectra (pilot) before its stage band (noisy spectra); both free
// them in the opposite order.
enum class BandOrder { StageBandFirst, SpectraFirst };

std::byte* allocateWorkingBlock(const StagePlan& plan);
// Allocates the per-channel bands and weight planes after the output array
// exists; numerator planes are the output's channels.
PlatformMemory allocateChannelMemory(const StagePlan& plan, std::byte* workingBlock, BandOrder order);
StageBuffers preparePlatformBuffers(const StagePlan& plan, const PlatformMemory& memory);
void freePlatformMemory(PlatformMemory& memory, BandOrder order);

// mxCreateNumericArray: single, real, rows x cols x channels.
mxArray* createEstimateArray(ImageShape shape);

// The body both gateways share: readAndPlan() reads and checks every input
// and returns the stage plan (any ArgumentError it throws is recorded, and
// nothing is allocated); then the memory is requested, output 0 created,
// runPlan(plan, buffers, output) run and the memory freed.
template <typename ReadAndPlan, typename RunPlan>
void runStageGateway(std::string_view module, std::span<const ArgumentPosition> positions, BandOrder order,
                     mxArray* plhs[], GatewayError& error, ReadAndPlan readAndPlan, RunPlan runPlan) {
  StagePlan plan;
  try {
    plan = readAndPlan();
  } catch (const ArgumentError& argumentError) {
    recordArgumentError(error, module, positions, argumentError);
    return;
  } catch (const std::exception& failure) {
    recordInternalError(error, module, failure.what());
    return;
  }
  std::byte* workingBlock = allocateWorkingBlock(plan);
  plhs[0] = createEstimateArray(ImageShape{plan.geometry.rows, plan.geometry.cols, plan.geometry.channels});
  PlatformMemory memory = allocateChannelMemory(plan, workingBlock, order);
  try {
    runPlan(plan, preparePlatformBuffers(plan, memory), static_cast<float*>(mxGetData(plhs[0])));
  } catch (const std::exception& failure) {
    recordInternalError(error, module, failure.what());
  }
  freePlatformMemory(memory, order);
}

}  // namespace quorvel::mex

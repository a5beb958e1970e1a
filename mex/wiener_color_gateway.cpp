// quorvel_wiener_color: the Wiener stage as a MEX function. Reads the 20
// inputs, checks them fully, and only then allocates the working memory with
// mxMalloc, creates the output and runs the stage; the numerator is
// accumulated in the output array itself.
#include <exception>
#include <span>

#include "mex.h"

#include "mex/mex_arguments.h"
#include "wiener_module/wiener_color.h"

namespace {

using namespace quorvel;
using namespace quorvel::mex;

constexpr std::string_view kModule = "wiener_color";
constexpr int kInputCount = 20;
constexpr BandOrder kBandOrder = BandOrder::SpectraFirst;

// Inputs 6, 10, 14 and 15 carry nothing the stage uses and are not examined.
constexpr ArgumentPosition kPositions[] = {
    {"noisyImage", 0},        {"basicEstimate", 1},       {"forwardStackMatrices", 2},
    {"refStep", 3},           {"blockSize", 4},           {"maxGroupSize", 5},
    {"matchThreshold", 7},    {"searchHalfWidth", 8},     {"noiseSigma", 9},
    {"forwardMatrix", 11},    {"inverseMatrix", 12},      {"inverseStackMatrices", 13},
    {"channelNoiseScale", 16}, {"aggregationWindow", 17}, {"predictiveHalfWidth", 18},
    {"fullSearchPeriod", 19}, {"threads", 20},
};

struct WienerCall {
  WienerColorParameters parameters;
  std::span<const double> noisyImage;
  std::span<const float> basicEstimate;
  ImageShape shape;
  int threads = 1;
};

void readWienerArguments(int outputCount, int inputCount, const mxArray* prhs[], WienerCall& call) {
  checkArgumentCounts(outputCount, inputCount, kInputCount);
  call.threads = readThreadCount(inputCount, prhs, kInputCount);
  WienerColorParameters& p = call.parameters;
  // The variant is decided by these three before anything else is read.
  p.blockSize = readIntegerScalar(prhs[4], "blockSize");
  p.forwardMatrix = readSingleArray(prhs[11], "forwardMatrix");
  const bool stackMatrices = stackTransformsGiven(prhs[2]);

  call.noisyImage = readImage(prhs[0], "noisyImage", call.shape);
  p.refStep = readIntegerScalar(prhs[3], "refStep");
  p.maxGroupSize = readIntegerScalar(prhs[5], "maxGroupSize");
  p.matchThreshold = readSingleScalar(prhs[7], "matchThreshold");
  p.searchHalfWidth = readIntegerScalar(prhs[8], "searchHalfWidth");
  p.noiseSigma = readSingleScalar(prhs[9], "noiseSigma");
  p.inverseMatrix = readSingleArray(prhs[12], "inverseMatrix");
  p.channelNoiseScale = readDoubleArray(prhs[16], "channelNoiseScale");
  p.aggregationWindow = readDoubleArray(prhs[17], "aggregationWindow");
  p.predictiveHalfWidth = readIntegerScalar(prhs[18], "predictiveHalfWidth");
  p.fullSearchPeriod = readIntegerScalar(prhs[19], "fullSearchPeriod");
  call.basicEstimate = readSingleArray(prhs[1], "basicEstimate");
  if (stackMatrices) p.stackMatrices = readStackMatrices(prhs[2], prhs[13], p.maxGroupSize);
}

// Everything C++ of the call lives here; mexFunction raises `error` after
// this returned.
void runWienerGateway(int outputCount, mxArray* plhs[], int inputCount, const mxArray* prhs[], GatewayError& error) {
  WienerCall call;
  runStageGateway(
      kModule, kPositions, kBandOrder, plhs, error,
      [&] {
        readWienerArguments(outputCount, inputCount, prhs, call);
        StageOptions options;
        options.threads = call.threads;
        return planWienerColor(call.noisyImage, call.basicEstimate, call.shape, call.parameters,
                               call.noisyImage.size(), options);
      },
      [&call](const StagePlan& plan, const StageBuffers& buffers, float* output) {
        StageOptions options;
        options.threads = call.threads;
        runWienerColorPlan(plan, buffers, output, options);
      });
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  GatewayError error;
  runWienerGateway(nlhs, plhs, nrhs, prhs, error);
  if (error.raised) mexErrMsgIdAndTxt(error.identifier, "%s", error.message);
}

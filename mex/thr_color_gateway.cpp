// quorvel_thr_color: the first stage as a MEX function. Reads the 21 inputs,
// checks them fully, and only then allocates the working memory with
// mxMalloc, creates the output and runs the stage; the numerator is
// accumulated in the output array itself.
#include <exception>
#include <span>

#include "mex.h"

#include "mex/mex_arguments.h"
#include "thr_module/thr_color.h"

namespace {

using namespace quorvel;
using namespace quorvel::mex;

constexpr std::string_view kModule = "thr_color";
constexpr int kInputCount = 21;
constexpr BandOrder kBandOrder = BandOrder::StageBandFirst;

// Inputs 5, 15 and 16 carry nothing the stage uses and are not examined.
constexpr ArgumentPosition kPositions[] = {
    {"noisyImage", 0},          {"forwardStackMatrices", 1}, {"refStep", 2},
    {"blockSize", 3},           {"maxGroupSize", 4},         {"hardThresholdFactor", 6},
    {"matchThreshold", 7},      {"searchHalfWidth", 8},      {"noiseSigma", 9},
    {"wideStepCount", 10},      {"forwardMatrix", 11},       {"inverseMatrix", 12},
    {"inverseStackMatrices", 13}, {"thresholdWeights", 14},  {"channelNoiseScale", 17},
    {"aggregationWindow", 18},  {"predictiveHalfWidth", 19}, {"fullSearchPeriod", 20},
    {"threads", 21},
};

struct ThrCall {
  ThrColorParameters parameters;
  std::span<const double> noisyImage;
  ImageShape shape;
  int threads = 1;
};

void readThrArguments(int outputCount, int inputCount, const mxArray* prhs[], ThrCall& call) {
  checkArgumentCounts(outputCount, inputCount, kInputCount);
  call.threads = readThreadCount(inputCount, prhs, kInputCount);
  ThrColorParameters& p = call.parameters;
  // The variant is decided by these three before anything else is read.
  p.blockSize = readIntegerScalar(prhs[3], "blockSize");
  p.forwardMatrix = readSingleArray(prhs[11], "forwardMatrix");
  const bool stackMatrices = stackTransformsGiven(prhs[1]);

  call.noisyImage = readImage(prhs[0], "noisyImage", call.shape);
  p.refStep = readIntegerScalar(prhs[2], "refStep");
  p.maxGroupSize = readIntegerScalar(prhs[4], "maxGroupSize");
  p.hardThresholdFactor = readSingleScalar(prhs[6], "hardThresholdFactor");
  p.matchThreshold = readSingleScalar(prhs[7], "matchThreshold");
  p.searchHalfWidth = readIntegerScalar(prhs[8], "searchHalfWidth");
  p.noiseSigma = readSingleScalar(prhs[9], "noiseSigma");
  p.wideStepCount = readIntegerScalar(prhs[10], "wideStepCount");
  p.inverseMatrix = readSingleArray(prhs[12], "inverseMatrix");
  p.thresholdWeights = readSingleArray(prhs[14], "thresholdWeights");
  p.channelNoiseScale = readDoubleArray(prhs[17], "channelNoiseScale");
  p.aggregationWindow = readDoubleArray(prhs[18], "aggregationWindow");
  p.predictiveHalfWidth = readIntegerScalar(prhs[19], "predictiveHalfWidth");
  p.fullSearchPeriod = readIntegerScalar(prhs[20], "fullSearchPeriod");
  if (stackMatrices) p.stackMatrices = readStackMatrices(prhs[1], prhs[13], p.maxGroupSize);
}

// Everything C++ of the call lives here; mexFunction raises `error` after
// this returned.
void runThrGateway(int outputCount, mxArray* plhs[], int inputCount, const mxArray* prhs[], GatewayError& error) {
  ThrCall call;
  runStageGateway(
      kModule, kPositions, kBandOrder, plhs, error,
      [&] {
        readThrArguments(outputCount, inputCount, prhs, call);
        StageOptions options;
        options.threads = call.threads;
        return planThrColor(call.noisyImage, call.shape, call.parameters, call.noisyImage.size(),
                            options);
      },
      [&call](const StagePlan& plan, const StageBuffers& buffers, float* output) {
        StageOptions options;
        options.threads = call.threads;
        runThrColorPlan(plan, buffers, output, options);
      });
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  GatewayError error;
  runThrGateway(nlhs, plhs, nrhs, prhs, error);
  if (error.raised) mexErrMsgIdAndTxt(error.identifier, "%s", error.message);
}

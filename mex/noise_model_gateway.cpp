// quorvel_noise_model: the Poisson-Gaussian noise model of an image as a MEX
// function, the estimate quorvel::denoise makes when no pair is given.
#include <cmath>
#include <exception>
#include <vector>

#include "mex.h"

#include "core/argument_error.h"
#include "denoise/noise_model_estimate.h"
#include "mex/mex_arguments.h"

namespace {

using namespace quorvel;
using namespace quorvel::mex;

// Validates one image, fits a noise model to each channel and returns the fits as a channels x 3
// double matrix. The vectors live in the work function, which turns exceptions into a plain
// GatewayError; mexFunction raises it only after they are destroyed, because mexErrMsgIdAndTxt
// runs no destructors.
constexpr std::string_view kModule = "noise_model";
// Both names lead to input 0, so an error thrown under either one reports the same position.
constexpr ArgumentPosition kPositions[] = {{"noisyImage", 0}, {"image", 0}};

// Everything C++ of the call lives here; mexFunction raises `error` after
// this returned.
void runNoiseModelGateway(int outputCount, mxArray* plhs[], int inputCount, const mxArray* prhs[],
                          GatewayError& error) {
  try {
    // The shared check tolerates one extra input as a thread count, which is not taken here: two
    // inputs are passed on as three, beyond the permitted one or two.
    checkArgumentCounts(outputCount, inputCount > 1 ? inputCount + 1 : inputCount, 1);
    if (inputCount != 1) throwArgumentError("inputCount", "takes 1 input, got " + std::to_string(inputCount));
    ImageShape shape;
    const std::span<const double> values = readImage(prhs[0], "noisyImage", shape);
    for (double v : values) {
      if (!std::isfinite(v)) throwArgumentError("noisyImage", "values must be finite");
    }
    const PlanarImage image{shape, std::vector<double>(values.begin(), values.end())};
    const std::vector<SensorNoiseFit> fits = estimateSensorNoise(image, shape.channels);
    plhs[0] = mxCreateDoubleMatrix(shape.channels, 3, mxREAL);
    double* out = mxGetPr(plhs[0]);
    for (int k = 0; k < shape.channels; ++k) {
      // Column-major output: with 3 channels, k = 1 fills elements 1, 4 and 7.
      out[k] = fits[k].noise.gain;
      out[k + shape.channels] = fits[k].noise.readSigma;
      out[k + 2 * shape.channels] = fits[k].residual;
    }
  } catch (const ArgumentError& argumentError) {
    recordArgumentError(error, kModule, kPositions, argumentError);
  } catch (const std::exception& other) {
    recordInternalError(error, kModule, other.what());
  }
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  GatewayError error;
  runNoiseModelGateway(nlhs, plhs, nrhs, prhs, error);
  if (error.raised) mexErrMsgIdAndTxt(error.identifier, "%s", error.message);
}

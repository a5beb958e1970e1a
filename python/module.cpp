// The compiled part of the Python package `quorvel` (quorvel._native). The
// package's __init__.py checks and reshapes the arguments (channel axis,
// sigma "auto", warnings) and documents the functions; here the arrays
// become the library's interleaved views (the stages' arrays column-major
// values), the library runs without the GIL, and its argument errors become
// ValueError naming the Python keyword.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "denoise/noise_estimate.h"
#include "core/argument_error.h"
#include "denoise/denoise.h"
#include "denoise/interleaved_image.h"
#include "image_io/usage_error.h"
#include "python/image_files.h"
#include "python/numpy_image.h"
#include "python/python_progress.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

namespace py = pybind11;
using namespace quorvel;
using namespace quorvel::python;

namespace {

// The library's parameter names as the Python keywords spell them.
std::string keywordOf(const std::string& argument) {
  // This name is matched before the loop because it has no capital letter, so the camel case rule
  // below would return sigma255 unchanged.
  if (argument == "sigma255") return "sigma";
  std::string keyword;
  // Each capital becomes an underscore and its lower-case letter, so maxGroupSize gives
  // max_group_size. The casts to unsigned char keep isupper and tolower defined where char is
  // signed and holds a negative value.
  for (char ch : argument) {
    if (std::isupper(static_cast<unsigned char>(ch)) != 0) {
      keyword += '_';
      keyword += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else {
      keyword += ch;
    }
  }
  return keyword;
}

// Sets a ValueError whose text starts with the Python keyword in place of the library's parameter
// name: "searchHalfWidth: must be ..." becomes "search_half_width: must be ...".
void translateArgumentError(const ArgumentError& error) {
  std::string detail = error.what();
  const std::string prefix = error.argument() + ": ";
  // Only a message that begins with the parameter's name and a colon loses that part; another
  // message is kept whole behind the keyword.
  if (detail.compare(0, prefix.size(), prefix) == 0) detail.erase(0, prefix.size());
  PyErr_SetString(PyExc_ValueError, (keywordOf(error.argument()) + ": " + detail).c_str());
}

// sigma: None for Poisson-Gaussian noise (the pairs given in sensorNoise, or
// estimated when it is empty).
py::tuple denoiseArray(const py::array& image, std::optional<double> sigma, bool alphaChannel,
                       const std::string& profile, const std::string& colorSpace, bool firstStageOnly,
                       bool returnBasic, int threads, const py::object& progressCallable,
                       const std::vector<std::pair<double, double>>& sensorNoise) {
  // Called for its exception alone: an unsupported dtype raises TypeError before pixels are copied
  // or an output is allocated.
  sampleTypeOf(image, "image");
  // The view made from this array is a bare pointer with sizes, so pixels has to stay in scope
  // until the last use of input, which is the basic estimate below.
  const py::array pixels = packedPixels(image);
  const InterleavedImageView input = viewOf(pixels);
  // A new C-ordered array of the input's shape and dtype. The library writes straight into its
  // buffer through outputView, and the same array is returned.
  py::array output(pixels.dtype(), {pixels.shape(0), pixels.shape(1), pixels.shape(2)});
  const MutableInterleavedImageView outputView = mutableViewOf(output);
  PythonProgress progress;
  progress.callable = progressCallable;
  DenoiseOptions options;
  options.profile = parseProfile(profile);
  options.colorSpace = parseColorSpace(colorSpace);
  options.firstStageOnly = firstStageOnly;
  options.keepBasicEstimate = returnBasic;
  options.threads = threads;
  options.alphaChannel = alphaChannel;
  options.progress = progressReportOf(progress);
  if (!sigma) {
    options.noiseModel = NoiseModel::PoissonGaussian;
    for (const auto& [gain, readSigma] : sensorNoise) options.sensorNoise.push_back(SensorNoise{gain, readSigma});
  }
  // The lambda runs without the GIL and so may use no Python object: it sees only the two views,
  // the number and the C++ options. The progress report takes the GIL itself when it needs it.
  const DenoiseResult result = withoutGil(progress, [&] {
    return sigma ? denoise(input, outputView, *sigma, options) : denoise(input, outputView, options);
  });
  py::dict info;
  info["profile"] = result.profile ? py::object(py::str(std::string(profileName(*result.profile)))) : py::none();
  info["thr_variant"] = std::string(variantName(result.thrVariant));
  info["wiener_variant"] =
      result.wienerVariant ? py::object(py::str(std::string(variantName(*result.wienerVariant)))) : py::none();
  info["thr_seconds"] = result.thrSeconds;
  info["wiener_seconds"] = result.wienerSeconds;
  // The pairs come from the result, not from the sensorNoise argument, so the caller sees what the
  // library reports.
  py::list pairs;
  for (const SensorNoise& pair : result.sensorNoise) pairs.append(py::make_tuple(pair.gain, pair.readSigma));
  info["sensor_noise"] = pairs;
  py::object basic = py::none();
  if (returnBasic) {
    // The basic estimate's colour planes, with the input's alpha.
    const int alphaIndex = alphaChannel && input.channels % 2 == 0 ? input.channels - 1 : -1;
    // The planes are made again from the input only for their shape and their alpha; the colour
    // values come from result.basicEstimate, which the same flag asked for through
    // keepBasicEstimate.
    const ImagePlanes planes = planesFromPixels(input, alphaIndex);
    py::array basicPixels(pixels.dtype(), {pixels.shape(0), pixels.shape(1), pixels.shape(2)});
    pixelsFromPlanes(planes.colour.shape, std::span<const float>(result.basicEstimate), planes.alpha, alphaIndex,
                     mutableViewOf(basicPixels));
    basic = basicPixels;
  }
  return py::make_tuple(output, basic, info);
}

// Returns the sigma255 of the estimate made from the colour planes; an alpha channel is split off
// first and takes no part.
double estimateSigma(const py::array& image, bool alphaChannel) {
  sampleTypeOf(image, "image");
  const py::array pixels = packedPixels(image);
  const InterleavedImageView input = viewOf(pixels);
  // With alphaChannel set, 2 or 4 channels put alpha last, at index 1 or 3. An odd count such as 3
  // gives -1, no alpha, whatever the flag says.
  const int alphaIndex = alphaChannel && input.channels % 2 == 0 ? input.channels - 1 : -1;
  // Declared after pixels and therefore destroyed before it, so the GIL is held again when pixels
  // drops its reference to the Python array.
  py::gil_scoped_release released;
  return estimateNoise(planesFromPixels(input, alphaIndex).colour).sigma255;
}

// The stages' image: doubles, H x W or H x W x K, to column-major planes.
struct StageImage {
  std::vector<double> values;
  ImageShape shape;
  // Tells an H x W input from an H x W x 1 input, which both have shape.channels 1, so that the
  // result can be returned with the same number of axes.
  bool channelAxis = false;
};

// Other ranks are refused before shape(2) is read. The caller passes name already spelled as the
// Python keyword, since this error does not go through keywordOf.
StageImage stageImageOf(const py::array& image, const char* name) {
  if (image.ndim() != 2 && image.ndim() != 3) {
    throw py::value_error(std::string(name) + ": must have 2 or 3 dimensions, got " + std::to_string(image.ndim()));
  }
  StageImage s;
  s.values = columnMajorDoubles(image);
  s.shape = {static_cast<int>(image.shape(0)), static_cast<int>(image.shape(1)),
             image.ndim() == 3 ? static_cast<int>(image.shape(2)) : 1};
  s.channelAxis = image.ndim() == 3;
  return s;
}

// The stack transforms: entry n - 1 of either list for every power of two
// n up to maxGroupSize, each an n x n matrix.
struct StackMatrixStorage {
  // The spans in StackMatrixLists refer to these vectors, so the storage must outlive the stage
  // call and must not be changed after the spans are made.
  std::vector<std::vector<float>> forward;
  std::vector<std::vector<float>> inverse;
};

// Without forward matrices both lists stay empty and inverse is not looked at. Forward matrices
// without inverse ones are an error.
StackMatrixLists stackMatricesOf(const py::object& forward, const py::object& inverse, StackMatrixStorage& storage) {
  StackMatrixLists lists;
  if (forward.is_none()) return lists;
  if (inverse.is_none()) {
    throw py::value_error("inverse_stack_matrices: required when forward_stack_matrices is given");
  }
  auto load = [](const py::object& list, std::vector<std::vector<float>>& values,
                 std::vector<std::span<const float>>& spans) {
    for (const py::handle entry : py::reinterpret_borrow<py::sequence>(list)) {
      // A None entry still takes its place as an empty vector, because the position carries the
      // size: the 4 x 4 matrix must stay at index 3 even when index 2 is unused.
      if (entry.is_none()) {
        values.emplace_back();
      } else {
        values.push_back(columnMajorSingles(py::array::ensure(entry)));
      }
    }
    // A second pass, made once the list has its final length; each span refers to the converted
    // copy in storage, not to the Python array.
    for (const auto& v : values) spans.emplace_back(v);
  };
  load(forward, storage.forward, lists.forward);
  load(inverse, storage.inverse, lists.inverse);
  return lists;
}

// What both stages read, converted as the MEX modules convert them.
struct StageArguments {
  // Holds the converted arrays beside the parameters for the length of the stage call. The stack
  // matrices in particular are handed over as spans into stackStorage.
  std::vector<float> forwardMatrix, inverseMatrix;
  std::vector<double> channelNoiseScale, aggregationWindow;
  StackMatrixStorage stackStorage;
};

// Fills what the two stages have in common; what only the first stage has is set in thrColor. The
// keywords looked up here must be present, as a missing one raises KeyError.
template <typename Parameters>
void fillShared(Parameters& p, StageArguments& a, const py::kwargs& kw) {
  // The number is read as a double so that convertIntegerParameter receives a value such as 2.5 as
  // it was given. The key finds it in kw, and argument is the library's name for it.
  auto integer = [&](const char* key, const char* argument) {
    return convertIntegerParameter(kw[key].cast<double>(), argument);
  };
  p.refStep = integer("ref_step", "refStep");
  p.blockSize = integer("block_size", "blockSize");
  p.maxGroupSize = integer("max_group_size", "maxGroupSize");
  p.matchThreshold = convertSingleParameter(kw["match_threshold"].cast<double>());
  p.searchHalfWidth = integer("search_half_width", "searchHalfWidth");
  p.noiseSigma = convertSingleParameter(kw["noise_sigma"].cast<double>());
  // ensure gives a null array for an object that NumPy cannot convert, and columnMajor then raises
  // TypeError for it.
  a.forwardMatrix = columnMajorSingles(py::array::ensure(kw["forward_matrix"]));
  a.inverseMatrix = columnMajorSingles(py::array::ensure(kw["inverse_matrix"]));
  a.channelNoiseScale = columnMajorDoubles(py::array::ensure(kw["channel_noise_scale"]));
  a.aggregationWindow = columnMajorDoubles(py::array::ensure(kw["aggregation_window"]));
  p.forwardMatrix = a.forwardMatrix;
  p.inverseMatrix = a.inverseMatrix;
  p.channelNoiseScale = a.channelNoiseScale;
  p.aggregationWindow = a.aggregationWindow;
  p.predictiveHalfWidth = integer("predictive_half_width", "predictiveHalfWidth");
  p.fullSearchPeriod = integer("full_search_period", "fullSearchPeriod");
  p.stackMatrices = stackMatricesOf(kw["forward_stack_matrices"], kw["inverse_stack_matrices"], a.stackStorage);
}

// The returned options hold the address of progress, so the caller's PythonProgress must live
// until the stage has returned.
StageOptions stageOptionsOf(const py::kwargs& kw, PythonProgress& progress) {
  StageOptions options;
  options.threads = convertIntegerParameter(kw["threads"].cast<double>(), "threads");
  // Raised under the library's name like its own errors, so it reaches Python as a ValueError for
  // threads; 0 passes.
  if (options.threads < 0) throwArgumentError("threads", "must be at least 0 (0: every core), got " +
                                                             std::to_string(options.threads));
  options.progress = progressReportOf(progress);
  return options;
}

py::tuple thrColor(const py::array& noisyImage, const py::kwargs& kw) {
  const StageImage image = stageImageOf(noisyImage, "noisy_image");
  ThrColorParameters p;
  StageArguments a;
  fillShared(p, a, kw);
  p.hardThresholdFactor = convertSingleParameter(kw["hard_threshold_factor"].cast<double>());
  p.wideStepCount = convertIntegerParameter(kw["wide_step_count"].cast<double>(), "wideStepCount");
  const std::vector<float> weights = columnMajorSingles(py::array::ensure(kw["threshold_weights"]));
  p.thresholdWeights = weights;
  // No callable is set, so the report only checks for pending signals, and Ctrl-C can still cancel
  // the stage.
  PythonProgress progress;
  const StageOptions options = stageOptionsOf(kw, progress);
  // The estimate has the image's shape, hence one float for each input sample.
  std::vector<float> basic(image.values.size());
  const ProcessingVariant variant =
      withoutGil(progress, [&] { return quorvelThrColor(image.values, image.shape, p, basic, options); });
  return py::make_tuple(planesToArray(basic, image.shape, image.channelAxis), std::string(variantName(variant)));
}

py::tuple wienerColor(const py::array& noisyImage, const py::array& basicEstimate, const py::kwargs& kw) {
  const StageImage image = stageImageOf(noisyImage, "noisy_image");
  // Flattened in the same column-major order as image.values, so that equal positions mean the
  // same pixel and channel when the two arrays have the same shape.
  const std::vector<float> pilot = columnMajorSingles(basicEstimate);
  WienerColorParameters p;
  StageArguments a;
  fillShared(p, a, kw);
  PythonProgress progress;
  const StageOptions options = stageOptionsOf(kw, progress);
  std::vector<float> final(image.values.size());
  const ProcessingVariant variant = withoutGil(
      progress, [&] { return quorvelWienerColor(image.values, pilot, image.shape, p, final, options); });
  return py::make_tuple(planesToArray(final, image.shape, image.channelAxis), std::string(variantName(variant)));
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "Compiled part of quorvel; use the functions of the package quorvel.";
  // An exception of another type is not caught here; it leaves the lambda and pybind11 offers it
  // to the next translator.
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const ArgumentError& error) {
      translateArgumentError(error);
    } catch (const UsageError& error) {
      translateUsageError(error);
    }
  });
  // The arguments have names but no defaults, so the Python side has to pass each of them.
  m.def("denoise", &denoiseArray, py::arg("image"), py::arg("sigma"), py::arg("alpha_channel"), py::arg("profile"),
        py::arg("color_space"), py::arg("first_stage_only"), py::arg("return_basic"), py::arg("threads"),
        py::arg("progress"), py::arg("sensor_noise"));
  m.def("estimate_sigma", &estimateSigma, py::arg("image"), py::arg("alpha_channel"));
  // Only the image is a named parameter; the stage's settings arrive in kwargs, where fillShared,
  // stageOptionsOf and thrColor look them up by key.
  m.def("thr_color", &thrColor, py::arg("noisy_image"));
  m.def("wiener_color", &wienerColor, py::arg("noisy_image"), py::arg("basic_estimate"));
  defineImageFileFunctions(m);
}

/*
 * Fits a sensor noise model to each input image and reports it as text or JSON, with warnings on
 * stderr and an optional plot. Each fit is rescaled to the chosen units as soon as it is made, so
 * the text, the JSON and the plot share them. Text is printed file by file, while JSON objects are
 * collected and printed together after the last input.
 */
#include "cli/sensor_noise_report.h"

#include <cstdio>
#include <stdexcept>

#include "image_io/usage_error.h"
#include "cli/image_file.h"
#include "cli/json_text.h"
#include "cli/variance_plot.h"
#include "denoise/noise_model_estimate.h"

namespace quorvel {
namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Four significant digits: pairs on the 0-255 scale and in image units alike.
std::string significant(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// A fit in the units shown: values times `unit`, variances times unit^2.
SensorNoiseFit inUnits(SensorNoiseFit fit, double unit) {
  // Scaling by u turns var = gain * y + s^2 into u^2 * var = (u * gain) * (u * y) + (u * s)^2, so
  // gain and read sigma both scale once. With u = 255, gain 0.05 becomes 12.75 and read sigma 0.02
  // becomes 5.1. The residual is left unscaled.
  fit.noise = {fit.noise.gain * unit, fit.noise.readSigma * unit};
  fit.fittedVariance0 *= unit * unit;
  for (NoiseLevel& level : fit.levels) {
    level.mean *= unit;
    level.variance *= unit * unit;
  }
  return fit;
}

// Expects a fit already in the units to be shown; the levels are written with it, each with its
// flag, so that the fit can be redrawn from the JSON.
std::string fitJson(const SensorNoiseFit& fit, const std::string& name) {
  std::vector<std::string> levels;
  for (const NoiseLevel& level : fit.levels) {
    JsonObject object;
    addField(object, "mean", jsonNumber(level.mean));
    addField(object, "variance", jsonNumber(level.variance));
    addField(object, "blocks", std::to_string(level.blocks));
    addField(object, "fitted", jsonBool(level.fitted));
    levels.push_back(jsonText(object));
  }
  JsonObject object;
  addField(object, "name", jsonString(name));
  addField(object, "gain", jsonNumber(fit.noise.gain));
  addField(object, "readSigma", jsonNumber(fit.noise.readSigma));
  addField(object, "interceptVariance", jsonNumber(fit.fittedVariance0));
  addField(object, "residual", jsonNumber(fit.residual));
  addField(object, "photonLattice", jsonBool(fit.fromPhotonLattice));
  addField(object, "levels", jsonArray(levels));
  return jsonText(object);
}

}  // namespace

std::string channelLetter(int channel, int channels) {
  // With three channels the index must be 0 to 2; for counts other than one and three the name is
  // the index itself, as in "0" and "1".
  return channels == 3 ? std::string(1, "RGB"[channel]) : channels == 1 ? "Y" : std::to_string(channel);
}

std::string sensorNoiseText(const std::vector<SensorNoise>& noise) {
  std::string text;
  for (std::size_t k = 0; k < noise.size(); ++k) {
    if (!text.empty()) text += ", ";
    text += channelLetter(static_cast<int>(k), static_cast<int>(noise.size())) + " gain " +
            significant(noise[k].gain) + " read sigma " + significant(noise[k].readSigma);
  }
  return text;
}

std::string sensorNoiseJson(const std::vector<SensorNoise>& noise, const std::vector<double>& residuals) {
  std::vector<std::string> channels;
  for (std::size_t k = 0; k < noise.size(); ++k) {
    JsonObject object;
    addField(object, "gain", jsonNumber(noise[k].gain));
    addField(object, "readSigma", jsonNumber(noise[k].readSigma));
    // The residuals may be empty or shorter than the noise list; channels past their end simply
    // lack the field.
    if (k < residuals.size()) addField(object, "residual", jsonNumber(residuals[k]));
    channels.push_back(jsonText(object));
  }
  return jsonArray(channels);
}

void warnOnSensorModelMisfit(const std::string& input, const std::string& formatName,
                             const std::vector<double>& residuals) {
  // Starting from zero with a strict comparison, an empty list gives no misfit, and on a tie the
  // first channel is named.
  double worst = 0.0;
  std::size_t worstChannel = 0;
  for (std::size_t k = 0; k < residuals.size(); ++k) {
    if (residuals[k] > worst) {
      worst = residuals[k];
      worstChannel = k;
    }
  }
  const std::string advice =
      "try --noise gaussian, or give --gain and --read-sigma measured on linear data (camera raw without a tone "
      "curve)";
  // A measured misfit takes precedence over the JPEG notice, so a file gets at most one of the
  // two; a residual equal to the limit does not count as a misfit.
  if (worst > kPoorSensorFitResidual) {
    std::fprintf(stderr,
                 "quorvel: warning: %s: the noise does not follow var = gain * y + read sigma^2 (fit residual %s in "
                 "channel %s, above %s); a gamma-encoded or compressed image is not linear sensor data: %s\n",
                 input.c_str(), fixed(worst, 2).c_str(),
                 channelLetter(static_cast<int>(worstChannel), static_cast<int>(residuals.size())).c_str(),
                 fixed(kPoorSensorFitResidual, 2).c_str(), advice.c_str());
  } else if (formatName == "jpeg") {
    std::fprintf(stderr,
                 "quorvel: warning: %s: JPEG files are gamma-encoded and compressed, so their noise seldom follows "
                 "the Poisson-Gaussian model: %s\n",
                 input.c_str(), advice.c_str());
  }
}

int runEstimateNoise(const std::vector<std::string>& inputs, bool json, const std::string& plot, bool imageUnits) {
  // Thrown outside the per-file try block, so a usage error ends the command instead of counting
  // as one failed input.
  if (!plot.empty() && inputs.size() != 1) throw UsageError("--plot: takes a single input image");
  // The result is unused; calling it here lets a plot name it rejects stop the run before any
  // image is read.
  if (!plot.empty()) outputFormatFor(plot, "--plot");
  const double unit = imageUnits ? 1.0 : 255.0;
  const std::string units = imageUnits ? "image units" : "0-255 scale";
  std::vector<std::string> objects;
  int failed = 0;
  for (const std::string& input : inputs) {
    try {
      const ImageFile file = readImageFile(input);
      const int channels = file.colour.shape.channels;
      std::vector<SensorNoiseFit> fits;
      try {
        for (const SensorNoiseFit& fit : estimateSensorNoise(file.colour, channels)) fits.push_back(inUnits(fit, unit));
      } catch (const std::invalid_argument& error) {
        // Rethrown with the input's name in front, since the handler below prints only the
        // message.
        throw std::runtime_error(input + ": " + error.what());
      }
      std::vector<double> residuals;
      bool growing = true;
      for (const SensorNoiseFit& fit : fits) {
        residuals.push_back(fit.residual);
        // One channel with a gain of zero or below, or NaN, clears this for the whole file.
        growing = growing && fit.noise.gain > 0.0;
      }
      if (json) {
        std::vector<std::string> list;
        // Relies on the estimate holding one fit per channel, in channel order.
        for (int k = 0; k < channels; ++k) list.push_back(fitJson(fits[k], channelLetter(k, channels)));
        JsonObject object;
        addField(object, "input", jsonString(input));
        addField(object, "units", jsonString(imageUnits ? "image" : "255"));
        addField(object, "channels", jsonArray(list));
        objects.push_back(jsonText(object));
      } else {
        std::printf("%s: var = gain * y + read sigma^2 (%s)\n", input.c_str(), units.c_str());
        for (int k = 0; k < channels; ++k) {
          std::printf("  %s: gain %s, read sigma %s, residual %s\n", channelLetter(k, channels).c_str(),
                      significant(fits[k].noise.gain).c_str(), significant(fits[k].noise.readSigma).c_str(),
                      fixed(fits[k].residual, 3).c_str());
        }
      }
      // Takes the place of the misfit warning, so the two never appear for the same file.
      if (!growing) {
        std::fprintf(stderr,
                     "quorvel: warning: %s: the noise does not grow with the signal (fitted gain 0 or below): the "
                     "Poisson-Gaussian model does not apply; try --noise gaussian (with the sigma of estimate-sigma)\n",
                     input.c_str());
      } else {
        warnOnSensorModelMisfit(input, file.formatName, residuals);
      }
      // Runs after the text report, so a failure here leaves that text printed. A plot implies a
      // single input, so the handler rethrows and no JSON is printed.
      if (!plot.empty()) writeVariancePlot(plot, fits);
    } catch (const std::exception& error) {
      // With one input the error goes to the caller. With several, it is printed and the loop goes
      // on, and in JSON mode a failure object takes that input's place in the list.
      if (inputs.size() == 1) throw;
      std::fprintf(stderr, "quorvel: %s\n", error.what());
      if (json) objects.push_back(jsonFileFailure(input, error.what()));
      ++failed;
    }
  }
  if (json) printJsonFiles(objects);
  // One failed input is enough for exit code 1, even when the others were reported.
  return failed == 0 ? 0 : 1;
}

}  // namespace quorvel

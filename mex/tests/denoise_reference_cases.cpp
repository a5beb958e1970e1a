// Writes the cases of the quorvel_denoise test: for each case the noisy
// image (doubles, column-major) and the C++ quorvel::denoise results (final
// and basic estimates, singles), plus one manifest line with the options the
// Octave function gets. Usage: denoise_reference_cases OUTPUT_DIR
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "denoise/denoise.h"
#include "denoise/image_utils.h"

namespace {

// Produces reference data by running quorvel::denoise on noisy variants of one fixture image. Each
// row of the case table sets the options, channel count and value range; main scales the image,
// adds noise, denoises it and writes three raw files and a manifest line under the case's name.
// The raw files have no header, so a reader needs the manifest for their dimensions. A standard
// exception ends the run with exit code 1.
template <typename Sample>
void writeRaw(const std::filesystem::path& path, const std::vector<Sample>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(Sample)));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Case {
  const char* name;
  bool gray;
  // Noise level times 255, in the units of the scaled image. For gray_255_scale 7650 / 255 = 30 on
  // a peak of 255; for opponent_hdr 72 / 255 is about 0.28 on a peak of 3.6.
  double sigma255;
  quorvel::DenoiseProfile profile;
  quorvel::ColorSpace colorSpace;
  bool firstStageOnly;
  double peak = 1.0;   // the clean image scaled to [0, peak], the noise alike
  bool alpha = false;  // a fourth channel, alpha
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: denoise_reference_cases OUTPUT_DIR\n");
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const quorvel::PlanarImage colour = quorvel::readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut_crop48x40.ppm");
    using quorvel::ColorSpace;
    using quorvel::DenoiseProfile;
    const Case cases[] = {
        {"opponent_normal", false, 25.0, DenoiseProfile::Auto, ColorSpace::Opponent, false},
        {"ycbcr_normal", false, 15.0, DenoiseProfile::Normal, ColorSpace::YCbCr, false},
        {"rgb_fast", false, 20.0, DenoiseProfile::Fast, ColorSpace::Rgb, false},
        {"opponent_fast_strong", false, 45.0, DenoiseProfile::Fast, ColorSpace::Opponent, false},
        {"opponent_high", false, 60.0, DenoiseProfile::Auto, ColorSpace::Opponent, false},
        {"gray_normal", true, 30.0, DenoiseProfile::Normal, ColorSpace::Opponent, false},
        {"opponent_first_stage", false, 25.0, DenoiseProfile::Normal, ColorSpace::Opponent, true},
        {"opponent_hdr", false, 72.0, DenoiseProfile::Auto, ColorSpace::Opponent, false, 3.6},
        {"gray_255_scale", true, 30.0 * 255.0, DenoiseProfile::Normal, ColorSpace::Opponent, false, 255.0},
        {"opponent_alpha", false, 25.0, DenoiseProfile::Normal, ColorSpace::Opponent, false, 1.0, true},
    };
    std::ofstream manifest(dir / "manifest.txt");
    for (const Case& c : cases) {
      // A fresh copy per case, so that scaling, cropping to gray and alpha do not carry over to
      // the next one.
      quorvel::PlanarImage image = colour;
      if (c.gray) {
        // The planes follow one another, so cutting the vector to rows x cols keeps the first
        // channel as the gray image.
        image.shape.channels = 1;
        image.values.resize(static_cast<std::size_t>(image.shape.rows) * image.shape.cols);
      }
      for (double& v : image.values) v *= c.peak;
      image.values = quorvel::addGaussianNoise(image.values, c.sigma255 / 255.0, 17);
      if (c.alpha) {
        const std::size_t plane = static_cast<std::size_t>(image.shape.rows) * image.shape.cols;
        // Appended after scaling and noise, so alpha stays exact: 0, 0.25, 0.5, 0.75, 1,
        // repeating. The count of 4 below holds only for a three-channel image.
        for (std::size_t t = 0; t < plane; ++t) image.values.push_back(static_cast<double>(t % 5) / 4.0);
        image.shape.channels = 4;
      }
      quorvel::DenoiseOptions options;
      options.alphaChannel = c.alpha;
      options.profile = c.profile;
      options.colorSpace = c.colorSpace;
      options.firstStageOnly = c.firstStageOnly;
      // Needed because a .basic file is written for every case.
      options.keepBasicEstimate = true;
      const quorvel::DenoiseResult result = quorvel::denoise(image, c.sigma255, options);
      writeRaw(dir / (std::string(c.name) + ".noisy"), image.values);
      writeRaw(dir / (std::string(c.name) + ".final"), result.estimate);
      writeRaw(dir / (std::string(c.name) + ".basic"), result.basicEstimate);
      // The profile is written as requested, so Auto stays Auto. Alpha has no field of its own and
      // shows in the channel count.
      manifest << c.name << ' ' << image.shape.rows << ' ' << image.shape.cols << ' ' << image.shape.channels << ' '
               << c.sigma255 << ' ' << quorvel::profileName(c.profile) << ' '
               << quorvel::colorSpaceName(c.colorSpace) << ' ' << (c.firstStageOnly ? 1 : 0) << '\n';
    }
    // Stream failure is sticky, so this test also catches a manifest that could not be opened.
    if (!manifest) throw std::runtime_error("cannot write the manifest");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "denoise_reference_cases: %s\n", error.what());
    return 1;
  }
}

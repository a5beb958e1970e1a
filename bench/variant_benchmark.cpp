// Time of one stage on a 256x256x3 image for every processing variant, and
// for the generic variant of the same block size, so each variant's speed-up
// can be read off. Run: quorvel_variant_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "core/bior8.h"
#include "core/dct8x8.h"
#include "denoise/image_utils.h"
#include "denoise/transform_matrices.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

namespace {

using namespace quorvel;

// The input shared by all cases. Samples are in 0..1 and stored plane by plane, each plane column
// by column.
struct BenchImage {
  ImageShape shape{256, 256, 3};
  std::vector<double> clean, noisy;
  std::vector<float> pilot;
};

// Built on the first call and kept for the process. runCase asks for it before its timed loop, so
// reading the file and adding the noise are not measured.
const BenchImage& benchImage() {
  static const BenchImage image = [] {
    BenchImage b;
    const PlanarImage full = readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut.ppm");
    b.clean.resize(256 * 256 * 3);
    for (int k = 0; k < 3; ++k) {
      for (int c = 0; c < 256; ++c) {
        for (int r = 0; r < 256; ++r) {
          // Takes the middle 256x256 of the picture, rows and columns 128 to 383. Rows run
          // fastest: the first sample of plane 1 comes from 128 + 512 * 128 + 262144 = 327808. The
          // plane offset is fixed at 512 * 512, so the fixture must have that size.
          b.clean[r + 256 * c + 65536 * k] =
              full.values[(r + 128) + full.shape.rows * (c + 128) + static_cast<std::size_t>(512) * 512 * k];
        }
      }
    }
    // The fixed seed gives every run the same noise, and the sigma of 25 matches the noiseSigma
    // set in runCase.
    b.noisy = addGaussianNoise(b.clean, 25.0 / 255.0, 3);
    // The clean image stands in for a first-stage result, so the Wiener cases need no first stage
    // before them.
    b.pilot.assign(b.clean.begin(), b.clean.end());
    return b;
  }();
  return image;
}

std::vector<float> asVector(const std::array<float, 64>& a) { return {a.begin(), a.end()}; }

// One benchmark: the stage, its block size and its block transform of blockSize * blockSize
// values. stackMatrices hands the stage explicit matrices for the transform along a group, and
// forceGeneric asks for the generic variant on otherwise equal input.
struct VariantCase {
  std::string name;
  bool wiener;
  int blockSize;
  std::vector<float> forward;
  bool stackMatrices;
  bool forceGeneric;
};

void runCase(benchmark::State& state, const VariantCase& c) {
  const BenchImage& image = benchImage();
  const int n1 = c.blockSize;
  const std::vector<float>& forward = c.forward;
  const std::vector<float> ones(static_cast<std::size_t>(n1) * n1, 1.0f);
  const std::vector<double> window = kaiserWindow(n1, 2.0);
  const std::vector<double> scale(3, 1.0);
  std::vector<std::vector<float>> stack(32);
  // The matrix for a group of n blocks sits at index n - 1. Sizes are powers of two, so slots 0,
  // 1, 3, 7, 15 and 31 are filled and the others stay empty.
  for (int n = 1; n <= 32; n *= 2) stack[n - 1] = haarMatrix(n);

  StageParameters common;
  common.refStep = 3;
  common.blockSize = n1;
  common.searchHalfWidth = 19;
  common.noiseSigma = 25.0f / 255.0f;
  common.forwardMatrix = forward;
  common.inverseMatrix = forward;
  common.channelNoiseScale = scale;
  common.aggregationWindow = window;
  if (c.stackMatrices) {
    common.stackMatrices.forward.assign(stack.begin(), stack.end());
    common.stackMatrices.inverse.assign(stack.begin(), stack.end());
  }
  StageOptions options;
  options.forceGenericVariant = c.forceGeneric;
  std::vector<float> output(image.noisy.size());
  ProcessingVariant variant{};
  for (auto _ : state) {
    if (c.wiener) {
      WienerColorParameters p;
      // Copies the shared settings into the base part of the stage's own parameters; the lines
      // after it set what differs between the stages.
      static_cast<StageParameters&>(p) = common;
      p.maxGroupSize = 32;
      // A squared difference per pixel on the 0-255 scale, summed over the block and brought to
      // 0..1 samples. For a block of 8 it is 3000 * 64 / 65025, about 2.95.
      p.matchThreshold = static_cast<float>(3000.0 * n1 * n1 / (255.0 * 255.0));
      variant = quorvelWienerColor(image.noisy, image.pilot, image.shape, p, output, options);
    } else {
      ThrColorParameters p;
      static_cast<StageParameters&>(p) = common;
      p.maxGroupSize = 16;
      p.matchThreshold = static_cast<float>(2500.0 * n1 * n1 / (255.0 * 255.0));
      p.hardThresholdFactor = 2.7f;
      p.wideStepCount = 8;
      p.thresholdWeights = ones;
      variant = quorvelThrColor(image.noisy, image.shape, p, output, options);
    }
    // Makes the result count as used, so the compiler cannot drop the work being timed.
    benchmark::DoNotOptimize(output.data());
  }
  // The label shows which variant the stage reports having run, so a case that did not reach the
  // intended one can be told from its line.
  state.SetLabel(std::string(variantName(variant)));
}

std::vector<VariantCase> variantCases() {
  std::vector<VariantCase> cases;
  const std::vector<float> dct8 = asVector(dctMatrix8());
  std::vector<float> plain8 = dct8;  // a DCT the fingerprint does not recognise
  // Without this change the 8x8 Haar case of the Wiener stage would have the same input as its
  // Dct8 case.
  plain8[40] += 0.01f;
  plain8[49] += 0.01f;
  // Both passes build the same cases, so every name appears once as generic and once as variant,
  // ready to be compared.
  for (const bool generic : {true, false}) {
    const std::string suffix = generic ? "/generic" : "/variant";
    for (int n1 : {8, 9, 10}) {
      cases.push_back({"thr/Haar" + std::to_string(n1) + suffix, false, n1, n1 == 8 ? plain8 : dctMatrix(n1), false,
                       generic});
    }
    cases.push_back({"thr/BiorTwoLevel8" + suffix, false, 8, asVector(biorTwoLevelMatrix()), false, generic});
    cases.push_back({"thr/BiorThreeLevel8" + suffix, false, 8, asVector(biorThreeLevelMatrix()), false, generic});
    cases.push_back({"thr/Matrix8" + suffix, false, 8, plain8, true, generic});
    for (int n1 : {7, 8, 9, 10, 11}) {
      cases.push_back({"wiener/Haar" + std::to_string(n1) + suffix, true, n1, n1 == 8 ? plain8 : dctMatrix(n1), false,
                       generic});
    }
    cases.push_back({"wiener/Dct8" + suffix, true, 8, dct8, false, generic});
    cases.push_back({"wiener/Matrix8" + suffix, true, 8, plain8, true, generic});
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  // The registered lambdas hold references to these elements, so the list must stay alive and
  // unchanged until the benchmarks have run.
  static const std::vector<VariantCase> cases = variantCases();
  for (const VariantCase& c : cases) {
    benchmark::RegisterBenchmark(c.name.c_str(), [&c](benchmark::State& state) { runCase(state, c); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

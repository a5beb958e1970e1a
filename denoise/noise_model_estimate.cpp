#include "denoise/noise_model_estimate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "core/argument_error.h"
#include "core/stage_plan.h"
#include "denoise/photon_lattice.h"

namespace quorvel {
namespace {

constexpr int kBlockSide = 8;
// A block's noise is measured on the products of its side functions from
// the third on (all it has beyond lines along either axis), and apart on
// those from kFinestFrom on, its finest details.
constexpr int kFinestFrom = 5;
constexpr int kAllFreedom = (kBlockSide - 2) * (kBlockSide - 2);
constexpr int kFineFreedom = (kBlockSide - kFinestFrom) * (kBlockSide - kFinestFrom);
// A level whose coarser details carry more variance than its finest ones by
// more than this many standard errors of the difference holds texture: its
// finest details alone give its variance.
constexpr double kTextureStandardErrors = 3.0;
constexpr int kBlocksPerLevel = 32;
// The mean absolute detail over the root mean square, for the 36 details
// of Gaussian noise, lies below this in 1 % of the blocks (mean 0.80, spread
// 0.035); sparse texture (a few strong details) lies lower.
constexpr double kGaussianShapeBound = 0.716;
constexpr double kStructureBound = 2.5;
constexpr int kLargestLevelCount = 64;
constexpr int kSmallestLevelCount = 3;
// A level whose variance is further than this many of its standard errors
// below the line is an outlier; above it, the scene's grain and texture
// (which only ever add variance) make levels outliers sooner.
constexpr double kOutlierStandardErrors = 4.0;
constexpr double kAboveLineStandardErrors = 2.0;

struct BlockStatistics {
  double mean = 0.0;
  double noise = 0.0;      // noise variance over all details beyond lines
  double fineNoise = 0.0;  // over the finest ones
  double structure = 0.0;  // spread of the row and column means about straight lines
  double shape = 0.0;      // mean absolute detail over their root mean square
};

// An orthonormal basis of a block side's values, from coarse to fine: the
// constant, the straight line, then the cosines of the DCT-II from the
// third on, each made orthogonal to those before it (Gram-Schmidt).
using SideBasis = std::array<std::array<double, kBlockSide>, kBlockSide>;

SideBasis sideBasis() {
  SideBasis basis{};
  for (int k = 0; k < kBlockSide; ++k) {
    for (int i = 0; i < kBlockSide; ++i) {
      basis[k][i] = k == 0   ? 1.0
                    : k == 1 ? i - (kBlockSide - 1) / 2.0
                             : std::cos(std::numbers::pi * (i + 0.5) * k / kBlockSide);
    }
    for (int j = 0; j < k; ++j) {
      double dot = 0.0;
      for (int i = 0; i < kBlockSide; ++i) dot += basis[k][i] * basis[j][i];
      for (int i = 0; i < kBlockSide; ++i) basis[k][i] -= dot * basis[j][i];
    }
    double norm = 0.0;
    for (int i = 0; i < kBlockSide; ++i) norm += basis[k][i] * basis[k][i];
    for (int i = 0; i < kBlockSide; ++i) basis[k][i] /= std::sqrt(norm);
  }
  return basis;
}

// A block's coefficients on the products of its side functions from the
// third on, squared and summed: all of them (`all`; their absolute values
// summed, `absolute`) and those from kFinestFrom on along both axes
// (`fine`). They are orthogonal to everything of the form
// f(r) + g(c) + r h(c) + c k(r) (planes, ramps and any profile along one
// axis), so noise alone enters for a smooth scene; a scene's texture is
// weakest in the finest ones.
struct DetailSquares {
  double all = 0.0;
  double fine = 0.0;
  double absolute = 0.0;  // sum of the absolute values of all
};

DetailSquares detailSquares(const double* plane, int rows, int r0, int c0, const SideBasis& basis) {
  std::array<std::array<double, kBlockSide>, kBlockSide> alongRows{};  // B Z
  for (int c = 0; c < kBlockSide; ++c) {
    const double* column = plane + r0 + static_cast<std::size_t>(rows) * (c0 + c);
    for (int i = 2; i < kBlockSide; ++i) {
      double sum = 0.0;
      for (int r = 0; r < kBlockSide; ++r) sum += basis[i][r] * column[r];
      alongRows[i][c] = sum;
    }
  }
  DetailSquares squares;
  for (int i = 2; i < kBlockSide; ++i) {
    for (int j = 2; j < kBlockSide; ++j) {
      double sum = 0.0;
      for (int c = 0; c < kBlockSide; ++c) sum += alongRows[i][c] * basis[j][c];
      squares.all += sum * sum;
      squares.absolute += std::fabs(sum);
      if (i >= kFinestFrom && j >= kFinestFrom) squares.fine += sum * sum;
    }
  }
  return squares;
}

// The projection of a side's values onto the side functions from the third
// on: what is left once constants and straight lines are taken out.
double withoutLine(const std::array<double, kBlockSide>& values, const SideBasis& basis, int i) {
  double sum = 0.0;
  for (int k = 0; k < kBlockSide; ++k) sum += basis[i][k] * values[k];
  return sum;
}

// Many samples at exactly the largest (smallest) value: the values were
// clipped there, and carry less noise than the model says.
struct ClippedEnds {
  double minimum = 0.0;
  double maximum = 0.0;
  bool atMinimum = false;
  bool atMaximum = false;
};

ClippedEnds clippedEnds(const double* plane, std::size_t count) {
  ClippedEnds ends{plane[0], plane[0]};
  for (std::size_t t = 1; t < count; ++t) {
    ends.minimum = std::min(ends.minimum, plane[t]);
    ends.maximum = std::max(ends.maximum, plane[t]);
  }
  std::size_t lowest = 0;
  std::size_t highest = 0;
  for (std::size_t t = 0; t < count; ++t) {
    lowest += plane[t] == ends.minimum ? 1 : 0;
    highest += plane[t] == ends.maximum ? 1 : 0;
  }
  ends.atMinimum = lowest * 200 > count;
  ends.atMaximum = highest * 200 > count;
  return ends;
}

// Per 8x8 block: its mean; its noise variance from the projection above;
// its structure from how far its row and column means stray from straight
// lines (edges, texture); the shape of its details. Row and column means
// lie in the space taken out, orthogonal to the noise estimate, so picking
// blocks by structure leaves that estimate unbiased.
std::vector<BlockStatistics> blockStatistics(const double* plane, int rows, int cols, const ClippedEnds& ends) {
  const bool saturated = ends.atMaximum;
  const double maximum = ends.maximum;
  const SideBasis basis = sideBasis();
  std::vector<BlockStatistics> blocks;
  for (int c0 = 0; c0 + kBlockSide <= cols; c0 += kBlockSide) {
    for (int r0 = 0; r0 + kBlockSide <= rows; r0 += kBlockSide) {
      std::array<double, kBlockSide> rowMeans{};
      std::array<double, kBlockSide> colMeans{};
      BlockStatistics s;
      bool clipped = false;
      for (int c = 0; c < kBlockSide; ++c) {
        for (int r = 0; r < kBlockSide; ++r) {
          const double v = plane[r0 + r + static_cast<std::size_t>(rows) * (c0 + c)];
          if (saturated && v == maximum) clipped = true;
          rowMeans[r] += v;
          colMeans[c] += v;
          s.mean += v;
        }
      }
      if (clipped) continue;
      s.mean /= kBlockSide * kBlockSide;
      for (int i = 2; i < kBlockSide; ++i) {
        const double row = withoutLine(rowMeans, basis, i) / kBlockSide;
        const double col = withoutLine(colMeans, basis, i) / kBlockSide;
        s.structure += row * row + col * col;
      }
      const DetailSquares details = detailSquares(plane, rows, r0, c0, basis);
      s.noise = details.all / kAllFreedom;
      s.fineNoise = details.fine / kFineFreedom;
      s.shape = details.all > 0.0 ? details.absolute / std::sqrt(kAllFreedom * details.all) : 1.0;
      blocks.push_back(s);
    }
  }
  return blocks;
}

// The blocks of a level whose details are shaped like Gaussian noise (at
// least the most Gaussian-shaped quarter). For Gaussian noise that shape
// does not depend on the details' sum of squares, so the choice leaves
// the noise estimate unbiased.
void keepGaussianShaped(std::vector<BlockStatistics>& level) {
  const auto gaussianShaped = [](const BlockStatistics& b) { return b.shape >= kGaussianShapeBound; };
  const std::size_t quarter = std::max<std::size_t>(1, level.size() / 4);
  if (static_cast<std::size_t>(std::count_if(level.begin(), level.end(), gaussianShaped)) >= quarter) {
    std::erase_if(level, [&](const BlockStatistics& b) { return !gaussianShaped(b); });
    return;
  }
  std::sort(level.begin(), level.end(),
            [](const BlockStatistics& x, const BlockStatistics& y) { return x.shape > y.shape; });
  level.resize(quarter);
}

struct LevelVariances {
  NoiseLevel level;            // over all details beyond lines
  double fine = 0.0;           // over the finest details
  double textureExcess = 0.0;  // of the coarser over the finest, in standard errors
};

// Levels of equal block counts by mean. In each, the blocks whose
// structure noise alone explains give the variance: below kStructureBound
// times its expectation for the level's median noise (the row and column
// means' 2 (kBlockSide - 2) degrees of freedom of variance noise / 8 each),
// and at least the flattest quarter. The selection looks at other details
// than the noise estimate, so it does not bias it.

std::vector<NoiseLevel> noiseLevels(std::vector<BlockStatistics> blocks) {
  std::sort(blocks.begin(), blocks.end(),
            [](const BlockStatistics& x, const BlockStatistics& y) { return x.mean < y.mean; });
  const int levelCount = std::min<int>(kLargestLevelCount, static_cast<int>(blocks.size()) / kBlocksPerLevel);
  std::vector<LevelVariances> levels;
  for (int k = 0; k < levelCount; ++k) {
    const std::size_t begin = blocks.size() * k / levelCount;
    const std::size_t end = blocks.size() * (k + 1) / levelCount;
    std::vector<BlockStatistics> level(blocks.begin() + begin, blocks.begin() + end);
    keepGaussianShaped(level);
    std::vector<double> noise;
    for (const BlockStatistics& b : level) noise.push_back(b.noise);
    std::nth_element(noise.begin(), noise.begin() + noise.size() / 2, noise.end());
    const double bound = kStructureBound * 2.0 * (kBlockSide - 2) / kBlockSide * noise[noise.size() / 2];
    std::size_t kept = 0;
    for (const BlockStatistics& b : level) kept += b.structure <= bound ? 1 : 0;
    kept = std::max(kept, level.size() / 4);
    std::nth_element(level.begin(), level.begin() + (kept - 1), level.end(),
                     [](const BlockStatistics& x, const BlockStatistics& y) { return x.structure < y.structure; });
    NoiseLevel out;
    double fine = 0.0;
    for (std::size_t t = 0; t < kept; ++t) {
      out.mean += level[t].mean;
      out.variance += level[t].noise;
      fine += level[t].fineNoise;
    }
    out.mean /= static_cast<double>(kept);
    out.variance /= static_cast<double>(kept);
    fine /= static_cast<double>(kept);
    out.blocks = static_cast<int>(kept);
    out.freedom = out.blocks * kAllFreedom;
    // The coarser details' variance against the finest ones': equal for
    // noise alone, with a relative spread of sqrt(2/n1 + 2/n2).
    const double coarse = (out.variance * kAllFreedom - fine * kFineFreedom) / (kAllFreedom - kFineFreedom);
    const double spread =
        std::sqrt(2.0 / (out.blocks * (kAllFreedom - kFineFreedom)) + 2.0 / (out.blocks * kFineFreedom));
    levels.push_back({out, fine, fine > 0.0 ? (coarse / fine - 1.0) / spread : 0.0});
  }
  // Texture shows in a level's excess, or in the excesses of all levels
  // together (each of unit spread for noise alone); there the finest
  // details alone give the variances.
  double excess = 0.0;
  for (const LevelVariances& level : levels) excess += level.textureExcess;
  const bool textured = excess > kTextureStandardErrors * std::sqrt(static_cast<double>(levels.size()));
  std::vector<NoiseLevel> out;
  for (LevelVariances& level : levels) {
    if (textured || level.textureExcess > kTextureStandardErrors) {
      level.level.variance = level.fine;
      level.level.freedom = level.level.blocks * kFineFreedom;
    }
    out.push_back(level.level);
  }
  return out;
}

struct Line {
  double slope = 0.0;
  double intercept = 0.0;
};

// Weighted least squares over the fitted levels, each weighted by its
// degrees of freedom over the squared variance the line predicts (the variance of a
// variance estimate); `throughZero` fits the slope alone.
Line fitLine(const std::vector<NoiseLevel>& levels, Line start, bool throughZero) {
  Line line = start;
  for (int iteration = 0; iteration < 6; ++iteration) {
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const NoiseLevel& level : levels) {
      if (!level.fitted) continue;
      const double predicted = std::max(line.slope * level.mean + line.intercept, 1e-3 * level.variance);
      // A noise-free level (predicted 0) weighs by its degrees of freedom alone.
      const double w = predicted > 0.0 ? level.freedom / (predicted * predicted) : level.freedom;
      sw += w;
      sx += w * level.mean;
      sy += w * level.variance;
      sxx += w * level.mean * level.mean;
      sxy += w * level.mean * level.variance;
    }
    if (throughZero) {
      line = {sxx > 0 ? sxy / sxx : 0.0, 0.0};
    } else {
      const double det = sw * sxx - sx * sx;
      if (!(det > 0)) break;
      line = {(sw * sxy - sx * sy) / det, (sxx * sy - sx * sxy) / det};
    }
  }
  return line;
}

// The standard error of a level's variance: a mean of `freedom` squared
// independent Gaussian values (for Gaussian noise) has relative standard
// deviation sqrt(2 / freedom).
double standardError(const NoiseLevel& level, double predicted) {
  return std::fabs(predicted) * std::sqrt(2.0 / static_cast<double>(level.freedom));
}

SensorNoiseFit fitChannel(const double* plane, int rows, int cols) {
  SensorNoiseFit fit;
  const ClippedEnds ends = clippedEnds(plane, static_cast<std::size_t>(rows) * cols);
  std::vector<BlockStatistics> blocks = blockStatistics(plane, rows, cols, ends);
  if (blocks.size() < static_cast<std::size_t>(kSmallestLevelCount * kBlocksPerLevel)) {
    throwArgumentError("image", std::to_string(rows) + "x" + std::to_string(cols) +
                                    " has too few unsaturated 8x8 blocks to estimate its noise model: need " +
                                    std::to_string(kSmallestLevelCount * kBlocksPerLevel) + ", got " +
                                    std::to_string(blocks.size()));
  }
  fit.levels = noiseLevels(std::move(blocks));
  Line line = fitLine(fit.levels, {0.0, 1.0}, false);
  // Drop the worst outlier while one lies beyond the bound and enough remain.
  for (;;) {
    int worst = -1;
    double worstDistance = kOutlierStandardErrors;
    int fitted = 0;
    for (std::size_t k = 0; k < fit.levels.size(); ++k) {
      const NoiseLevel& level = fit.levels[k];
      if (!level.fitted) continue;
      ++fitted;
      const double predicted = line.slope * level.mean + line.intercept;
      // In units of the bound on its side of the line (as if of kOutlierStandardErrors).
      const double signedDistance = (level.variance - predicted) / standardError(level, predicted);
      const double distance =
          signedDistance > 0.0 ? signedDistance * (kOutlierStandardErrors / kAboveLineStandardErrors) : -signedDistance;
      if (distance > worstDistance) {
        worstDistance = distance;
        worst = static_cast<int>(k);
      }
    }
    if (worst < 0 || fitted <= kSmallestLevelCount) break;
    fit.levels[worst].fitted = false;
    line = fitLine(fit.levels, line, false);
  }
  fit.fittedVariance0 = line.intercept;
  if (line.intercept < 0.0) line = fitLine(fit.levels, line, true);
  double squares = 0.0;
  int fitted = 0;
  for (const NoiseLevel& level : fit.levels) {
    if (!level.fitted) continue;
    const double predicted = line.slope * level.mean + line.intercept;
    const double relative = predicted > 0 ? (level.variance - predicted) / predicted : 1.0;
    squares += relative * relative;
    ++fitted;
  }
  fit.residual = std::sqrt(squares / fitted);
  // Where single photons stand out of the read noise, their lattice gives
  // both terms far more closely than the variances (and free of the
  // scene's texture). Values clipped at the bottom are off the lattice.
  // The residual stays that of the levels' own line: it tells whether the
  // variance grows linearly at all; against the lattice's line, the scene's
  // texture alone would raise it.
  if (!ends.atMinimum && line.slope > 0.0) {
    const PhotonLattice lattice =
        fitPhotonLattice(latticeSamples(plane, rows, cols, line.slope, ends.atMaximum, ends.maximum), line.slope);
    if (lattice.resolved) {
      line = {lattice.gain, lattice.readVariance};
      fit.fittedVariance0 = line.intercept;
      fit.fromPhotonLattice = true;
    }
  }
  fit.noise = {line.slope, std::sqrt(std::max(line.intercept, 0.0))};
  return fit;
}

}  // namespace

std::vector<SensorNoiseFit> estimateSensorNoise(const PlanarImage& image, int channels) {
  const std::size_t plane = static_cast<std::size_t>(image.shape.rows) * image.shape.cols;
  for (std::size_t t = 0; t < plane * channels; ++t) {
    const double v = image.values[t];
    if (!std::isfinite(v) || std::fabs(v) > kLargestSampleMagnitude) {
      throwArgumentError("image", "values must be finite and within +-" + formatNumber(kLargestSampleMagnitude) +
                                      " to estimate the noise model, got " + formatNumber(v));
    }
  }
  std::vector<SensorNoiseFit> fits;
  for (int k = 0; k < channels; ++k) {
    fits.push_back(fitChannel(image.values.data() + plane * k, image.shape.rows, image.shape.cols));
  }
  return fits;
}

}  // namespace quorvel

#include "denoise/noise_model_estimate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "core/argument_error.h"
#include "denoise/photon_lattice.h"

namespace quorvel {
namespace {

constexpr int kBlockSide = 8;
constexpr int kInnerPositions = (kBlockSide - 2) * (kBlockSide - 2);  // second differences per block
constexpr int kBlocksPerLevel = 32;
constexpr int kLargestLevelCount = 32;
constexpr int kSmallestLevelCount = 3;
// A level whose variance is further than this many of its standard errors
// from the line is an outlier.
constexpr double kOutlierStandardErrors = 4.0;

struct BlockStatistics {
  double mean = 0.0;
  double noise = 0.0;      // noise variance
  double structure = 0.0;  // spread of the row and column means
};

// The 3x3 second-difference filter [1 -2 1] x [1 -2 1]: zero on planes and
// on quadratic ramps along either axis, and 36 times the noise variance in
// the mean of its squares.
double secondDifference(const double* plane, int rows, int r, int c) {
  auto at = [&](int dr, int dc) { return plane[r + dr + static_cast<std::size_t>(rows) * (c + dc)]; };
  const double top = at(-1, -1) - 2.0 * at(-1, 0) + at(-1, 1);
  const double middle = at(0, -1) - 2.0 * at(0, 0) + at(0, 1);
  const double bottom = at(1, -1) - 2.0 * at(1, 0) + at(1, 1);
  return top - 2.0 * middle + bottom;
}

// Per 8x8 block: its mean; the noise variance from the second differences
// inside it; its structure from the spread of its row and column means
// (edges, ramps). The row and column means are orthogonal to every second
// difference inside the block, so picking blocks by structure leaves the
// noise estimate unbiased.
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

std::vector<BlockStatistics> blockStatistics(const double* plane, int rows, int cols, const ClippedEnds& ends) {
  const bool saturated = ends.atMaximum;
  const double maximum = ends.maximum;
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
      for (int k = 0; k < kBlockSide; ++k) {
        const double row = rowMeans[k] / kBlockSide - s.mean;
        const double col = colMeans[k] / kBlockSide - s.mean;
        s.structure += row * row + col * col;
      }
      for (int c = c0 + 1; c < c0 + kBlockSide - 1; ++c) {
        for (int r = r0 + 1; r < r0 + kBlockSide - 1; ++r) {
          const double d = secondDifference(plane, rows, r, c);
          s.noise += d * d;
        }
      }
      s.noise /= 36.0 * kInnerPositions;
      blocks.push_back(s);
    }
  }
  return blocks;
}

// Levels of equal block counts by mean; in each, the half of the blocks
// with the least structure gives the variance (the selection looks at other
// details than the noise estimate, so it does not bias it).
std::vector<NoiseLevel> noiseLevels(std::vector<BlockStatistics> blocks) {
  std::sort(blocks.begin(), blocks.end(),
            [](const BlockStatistics& x, const BlockStatistics& y) { return x.mean < y.mean; });
  const int levelCount = std::min<int>(kLargestLevelCount, static_cast<int>(blocks.size()) / kBlocksPerLevel);
  std::vector<NoiseLevel> levels;
  for (int k = 0; k < levelCount; ++k) {
    const std::size_t begin = blocks.size() * k / levelCount;
    const std::size_t end = blocks.size() * (k + 1) / levelCount;
    std::vector<BlockStatistics> level(blocks.begin() + begin, blocks.begin() + end);
    const std::size_t kept = level.size() / 2;
    std::nth_element(level.begin(), level.begin() + kept, level.end(),
                     [](const BlockStatistics& x, const BlockStatistics& y) { return x.structure < y.structure; });
    NoiseLevel out;
    for (std::size_t t = 0; t < kept; ++t) {
      out.mean += level[t].mean;
      out.variance += level[t].noise;
    }
    out.mean /= static_cast<double>(kept);
    out.variance /= static_cast<double>(kept);
    out.blocks = static_cast<int>(kept);
    levels.push_back(out);
  }
  return levels;
}

struct Line {
  double slope = 0.0;
  double intercept = 0.0;
};

// Weighted least squares over the fitted levels, each weighted by its
// blocks over the squared variance the line predicts (the variance of a
// variance estimate); `throughZero` fits the slope alone.
Line fitLine(const std::vector<NoiseLevel>& levels, Line start, bool throughZero) {
  Line line = start;
  for (int iteration = 0; iteration < 6; ++iteration) {
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const NoiseLevel& level : levels) {
      if (!level.fitted) continue;
      const double predicted = std::max(line.slope * level.mean + line.intercept, 1e-3 * level.variance);
      // A noise-free level (predicted 0) weighs by its blocks alone.
      const double w = predicted > 0.0 ? level.blocks / (predicted * predicted) : level.blocks;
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

// The standard error of a level's variance: a mean of n squared independent
// Gaussian values has relative standard deviation sqrt(2 / n); overlapping
// second differences are correlated (their correlations squared sum to
// (70/36)^2 = 3.78), so the 36 of a block count as 36 / 3.78.
constexpr double kIndependentSamplesPerBlock = kInnerPositions / 3.78;

double standardError(const NoiseLevel& level, double predicted) {
  return std::fabs(predicted) * std::sqrt(2.0 / (static_cast<double>(level.blocks) * kIndependentSamplesPerBlock));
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
      const double distance = std::fabs(level.variance - predicted) / standardError(level, predicted);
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
  // Where single photons stand out of the read noise, their lattice gives
  // both terms far more closely than the variances (and free of the
  // scene's texture). Values clipped at the bottom are off the lattice.
  if (!ends.atMinimum && line.slope > 0.0) {
    const PhotonLattice lattice =
        fitPhotonLattice(latticeSamples(plane, rows, cols, line.slope, ends.atMaximum, ends.maximum), line.slope);
    if (lattice.resolved) {
      line = {lattice.gain, lattice.readVariance};
      fit.fittedVariance0 = line.intercept;
      fit.fromPhotonLattice = true;
    }
  }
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
  fit.noise = {line.slope, std::sqrt(std::max(line.intercept, 0.0))};
  return fit;
}

}  // namespace

std::vector<SensorNoiseFit> estimateSensorNoise(const PlanarImage& image, int channels) {
  const std::size_t plane = static_cast<std::size_t>(image.shape.rows) * image.shape.cols;
  std::vector<SensorNoiseFit> fits;
  for (int k = 0; k < channels; ++k) {
    fits.push_back(fitChannel(image.values.data() + plane * k, image.shape.rows, image.shape.cols));
  }
  return fits;
}

}  // namespace quorvel

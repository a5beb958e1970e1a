#include "denoise/noise_model_estimate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/argument_error.h"

namespace quorvel {
namespace {

constexpr int kCellsPerBlockSide = 4;  // 2x2-pixel cells: 8x8-pixel blocks
constexpr int kCellsPerBlock = kCellsPerBlockSide * kCellsPerBlockSide;
constexpr int kBlocksPerLevel = 32;
constexpr int kLargestLevelCount = 32;
constexpr int kSmallestLevelCount = 3;
// A level whose variance is further than this many of its standard errors
// from the line is an outlier.
constexpr double kOutlierStandardErrors = 4.0;

struct BlockStatistics {
  double mean = 0.0;
  double noise = 0.0;      // mean squared diagonal detail: the noise variance
  double structure = 0.0;  // mean squared horizontal and vertical detail
};

std::vector<BlockStatistics> blockStatistics(const double* plane, int rows, int cols) {
  double maximum = plane[0];
  std::size_t count = static_cast<std::size_t>(rows) * cols;
  for (std::size_t t = 1; t < count; ++t) maximum = std::max(maximum, plane[t]);
  std::size_t atMaximum = 0;
  for (std::size_t t = 0; t < count; ++t) atMaximum += plane[t] == maximum ? 1 : 0;
  // Many samples at exactly the largest value: saturation, whose blocks
  // carry less noise than the model says.
  const bool saturated = atMaximum * 200 > count;

  std::vector<BlockStatistics> blocks;
  const int side = 2 * kCellsPerBlockSide;
  for (int c0 = 0; c0 + side <= cols; c0 += side) {
    for (int r0 = 0; r0 + side <= rows; r0 += side) {
      BlockStatistics s;
      bool clipped = false;
      for (int c = c0; c < c0 + side; c += 2) {
        for (int r = r0; r < r0 + side; r += 2) {
          const double p00 = plane[r + static_cast<std::size_t>(rows) * c];
          const double p10 = plane[r + 1 + static_cast<std::size_t>(rows) * c];
          const double p01 = plane[r + static_cast<std::size_t>(rows) * (c + 1)];
          const double p11 = plane[r + 1 + static_cast<std::size_t>(rows) * (c + 1)];
          if (saturated && (p00 == maximum || p10 == maximum || p01 == maximum || p11 == maximum)) clipped = true;
          const double diagonal = 0.5 * (p00 - p10 - p01 + p11);
          const double across = 0.5 * (p00 + p10 - p01 - p11);
          const double down = 0.5 * (p00 - p10 + p01 - p11);
          s.mean += 0.25 * (p00 + p10 + p01 + p11);
          s.noise += diagonal * diagonal;
          s.structure += 0.5 * (across * across + down * down);
        }
      }
      if (clipped) continue;
      s.mean /= kCellsPerBlock;
      s.noise /= kCellsPerBlock;
      s.structure /= kCellsPerBlock;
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
      const double w = level.blocks / (predicted * predicted);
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

// The line's standard error at a level: a mean of n squared Gaussian
// details has relative standard deviation sqrt(2 / n).
double standardError(const NoiseLevel& level, double predicted) {
  return std::fabs(predicted) * std::sqrt(2.0 / (static_cast<double>(level.blocks) * kCellsPerBlock));
}

SensorNoiseFit fitChannel(const double* plane, int rows, int cols) {
  SensorNoiseFit fit;
  fit.levels = noiseLevels(blockStatistics(plane, rows, cols));
  if (fit.levels.size() < static_cast<std::size_t>(kSmallestLevelCount)) {
    throwArgumentError("image", std::to_string(rows) + "x" + std::to_string(cols) +
                                    " has too few unsaturated 8x8 blocks to estimate its noise model: need " +
                                    std::to_string(kSmallestLevelCount * kBlocksPerLevel) + ", got " +
                                    std::to_string(fit.levels.size() * kBlocksPerLevel));
  }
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

/*
 * Rates one planar image against another with values on a peak of 1. compareImages takes the
 * channels one at a time: it sums the squared differences of a plane for psnrOf and passes the
 * same two planes to ssimOf. There filterValid is run five times with one window, and the local
 * means, variances and covariance come from its results. Planes are stored column by column, so
 * sample (r, c) sits at r + rows * c throughout.
 */
#include "cli/image_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {
namespace {

// With a peak of 1, PSNR is 10 * log10(1 / MSE), and count / squaredError is that inverse. A total
// error of 1 over 100 samples gives 10 * log10(100) = 20 dB. Equal planes return before the
// division.
double psnrOf(double squaredError, double count) {
  if (squaredError == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(count / squaredError);
}

std::vector<double> gaussianWindow(int radius) {
  std::vector<double> w(static_cast<std::size_t>(2 * radius + 1));
  double total = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    w[i + radius] = std::exp(-(i * i) / (2.0 * 1.5 * 1.5));
    total += w[i + radius];
  }
  // Scaling the weights to a sum of 1 lets a flat area keep its value, and ssimOf needs it to get
  // variances from plain moments.
  for (double& v : w) v /= total;
  return w;
}

// Separable weighted sums over every position where the window fits:
// filtered(r, c) for r, c in [0, rows - 2*radius) x [0, cols - 2*radius).
std::vector<double> filterValid(const double* plane, int rows, int cols, const std::vector<double>& w) {
  const int size = static_cast<int>(w.size());
  const int outRows = rows - size + 1;
  const int outCols = cols - size + 1;
  // Filtering down the columns first and then across costs 2 * size products per sample instead of
  // size * size. Only the rows shrink in this pass: 20 rows under an 11-wide window leave 10.
  std::vector<double> down(static_cast<std::size_t>(outRows) * cols);
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < outRows; ++r) {
      double sum = 0.0;
      for (int i = 0; i < size; ++i) sum += w[i] * plane[r + i + static_cast<std::size_t>(rows) * c];
      down[r + static_cast<std::size_t>(outRows) * c] = sum;
    }
  }
  std::vector<double> out(static_cast<std::size_t>(outRows) * outCols);
  for (int c = 0; c < outCols; ++c) {
    for (int r = 0; r < outRows; ++r) {
      double sum = 0.0;
      for (int i = 0; i < size; ++i) sum += w[i] * down[r + static_cast<std::size_t>(outRows) * (c + i)];
      out[r + static_cast<std::size_t>(outRows) * c] = sum;
    }
  }
  return out;
}

double ssimOf(const double* x, const double* y, int rows, int cols) {
  // The window's width, 2 * radius + 1, must not exceed the shorter side, or no position would
  // fit. A shorter side of 8 gives radius 3 and width 7; from 11 up the radius stays 5.
  const int radius = std::max(0, std::min(5, (std::min(rows, cols) - 1) / 2));
  const std::vector<double> w = gaussianWindow(radius);
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  std::vector<double> xx(plane), yy(plane), xy(plane);
  for (std::size_t t = 0; t < plane; ++t) {
    xx[t] = x[t] * x[t];
    yy[t] = y[t] * y[t];
    xy[t] = x[t] * y[t];
  }
  const std::vector<double> mx = filterValid(x, rows, cols, w);
  const std::vector<double> my = filterValid(y, rows, cols, w);
  const std::vector<double> sxx = filterValid(xx.data(), rows, cols, w);
  const std::vector<double> syy = filterValid(yy.data(), rows, cols, w);
  const std::vector<double> sxy = filterValid(xy.data(), rows, cols, w);
  const double c1 = 0.01 * 0.01;
  const double c2 = 0.03 * 0.03;
  double total = 0.0;
  for (std::size_t t = 0; t < mx.size(); ++t) {
    const double vx = sxx[t] - mx[t] * mx[t];
    const double vy = syy[t] - my[t] * my[t];
    const double cxy = sxy[t] - mx[t] * my[t];
    // c1 and c2 keep the quotient defined where both windows are flat and black, which then scores
    // 1.
    total += ((2.0 * mx[t] * my[t] + c1) * (2.0 * cxy + c2)) /
             ((mx[t] * mx[t] + my[t] * my[t] + c1) * (vx + vy + c2));
  }
  return total / static_cast<double>(mx.size());
}

}  // namespace

ImageQuality compareImages(const PlanarImage& reference, const PlanarImage& test) {
  const ImageShape s = reference.shape;
  const std::size_t plane = static_cast<std::size_t>(s.rows) * s.cols;
  ImageQuality quality;
  double allSquared = 0.0;
  double ssimTotal = 0.0;
  for (int k = 0; k < s.channels; ++k) {
    const double* x = reference.values.data() + plane * k;
    const double* y = test.values.data() + plane * k;
    double squared = 0.0;
    for (std::size_t t = 0; t < plane; ++t) squared += (x[t] - y[t]) * (x[t] - y[t]);
    allSquared += squared;
    ChannelQuality channel{psnrOf(squared, static_cast<double>(plane)), ssimOf(x, y, s.rows, s.cols)};
    ssimTotal += channel.ssim;
    quality.channels.push_back(channel);
  }
  // Errors are pooled before the logarithm, since a mean of decibel values would turn infinite as
  // soon as one channel matched exactly.
  quality.psnr = psnrOf(allSquared, static_cast<double>(plane) * s.channels);
  quality.ssim = ssimTotal / s.channels;
  return quality;
}

}  // namespace quorvel

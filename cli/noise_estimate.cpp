#include "cli/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Enough patches for a stable covariance; larger images are sampled on a grid.
constexpr double kPatchBudget = 300000.0;

// Colour patches span enough directions free of texture as they are; gray
// patches need larger sides and the weak-texture selection below.
int patchSideFor(int channels) { return channels >= 3 ? 4 : 8; }
bool selectsWeakTexture(int channels) { return channels < 3; }

// Eigenvalues of a symmetric d x d matrix (row-major, overwritten) by cyclic
// Jacobi rotations: slow for big matrices, exact enough and short for ours.
std::vector<double> symmetricEigenvalues(std::vector<double>& a, int d) {
  auto at = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(i) * d + j]; };
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    double diagonal = 0.0;
    for (int i = 0; i < d; ++i) {
      diagonal += at(i, i) * at(i, i);
      for (int j = i + 1; j < d; ++j) off += at(i, j) * at(i, j);
    }
    if (off <= 1e-30 * diagonal) break;
    for (int p = 0; p < d - 1; ++p) {
      for (int q = p + 1; q < d; ++q) {
        const double apq = at(p, q);
        if (apq == 0.0) continue;
        const double theta = (at(q, q) - at(p, p)) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (int k = 0; k < d; ++k) {
          const double akp = at(k, p);
          const double akq = at(k, q);
          at(k, p) = c * akp - s * akq;
          at(k, q) = s * akp + c * akq;
        }
        for (int k = 0; k < d; ++k) {
          const double apk = at(p, k);
          const double aqk = at(q, k);
          at(p, k) = c * apk - s * aqk;
          at(q, k) = s * apk + c * aqk;
        }
      }
    }
  }
  std::vector<double> values(d);
  for (int i = 0; i < d; ++i) values[i] = at(i, i);
  return values;
}

// The noise variance from the eigenvalues of a patch covariance: the largest
// set of the smallest eigenvalues whose mean is also their median (texture
// adds a tail of large values above it).
double noiseVarianceOf(std::vector<double> eigenvalues, int& noiseDimensions) {
  std::sort(eigenvalues.begin(), eigenvalues.end());
  const int d = static_cast<int>(eigenvalues.size());
  for (int m = d; m >= 1; --m) {
    double total = 0.0;
    for (int i = 0; i < m; ++i) total += eigenvalues[i];
    const double mean = total / m;
    int above = 0;
    int below = 0;
    for (int i = 0; i < m; ++i) {
      if (eigenvalues[i] > mean) ++above;
      if (eigenvalues[i] < mean) ++below;
    }
    if (above == below) {
      noiseDimensions = m;
      return std::max(mean, 0.0);
    }
  }
  noiseDimensions = 1;
  return std::max(eigenvalues[0], 0.0);
}

struct PatchGeometry {
  ImageShape shape;
  int side = 0;
  int dimensions = 0;
  std::size_t plane = 0;
};

void gatherPatch(const PatchGeometry& g, const PlanarImage& image, const std::vector<double>& channelMean, int r,
                 int c, std::vector<double>& x) {
  int e = 0;
  for (int k = 0; k < g.shape.channels; ++k) {
    const double* channel = image.values.data() + g.plane * k;
    for (int v = 0; v < g.side; ++v) {
      const double* column = channel + r + static_cast<std::size_t>(g.shape.rows) * (c + v);
      for (int u = 0; u < g.side; ++u) x[e++] = column[u] - channelMean[k];
    }
  }
}

// Sum of squared horizontal and vertical differences inside the patch: small
// where the patch holds little besides noise.
double gradientEnergy(const PatchGeometry& g, const std::vector<double>& x) {
  double energy = 0.0;
  const int n = g.side;
  for (int k = 0; k < g.shape.channels; ++k) {
    const double* p = x.data() + static_cast<std::size_t>(k) * n * n;  // column v at p + v*n
    for (int v = 0; v < n; ++v) {
      for (int u = 0; u < n; ++u) {
        if (u + 1 < n) energy += (p[v * n + u + 1] - p[v * n + u]) * (p[v * n + u + 1] - p[v * n + u]);
        if (v + 1 < n) energy += (p[(v + 1) * n + u] - p[v * n + u]) * (p[(v + 1) * n + u] - p[v * n + u]);
      }
    }
  }
  return energy;
}

// For a patch of pure noise of unit variance the gradient energy is a
// quadratic form x'Ax; its 99% quantile from a gamma law with the form's mean
// tr(A) and variance 2 tr(A^2) (Wilson-Hilferty for the gamma quantile).
double pureNoiseEnergyQuantile(int side, int channels) {
  const int n = side;
  const int d = n * n;
  std::vector<double> a(static_cast<std::size_t>(d) * d, 0.0);
  auto addDifference = [&](int i, int j) {
    a[static_cast<std::size_t>(i) * d + i] += 1.0;
    a[static_cast<std::size_t>(j) * d + j] += 1.0;
    a[static_cast<std::size_t>(i) * d + j] -= 1.0;
    a[static_cast<std::size_t>(j) * d + i] -= 1.0;
  };
  for (int v = 0; v < n; ++v) {
    for (int u = 0; u < n; ++u) {
      if (u + 1 < n) addDifference(v * n + u, v * n + u + 1);
      if (v + 1 < n) addDifference(v * n + u, (v + 1) * n + u);
    }
  }
  double trace = 0.0;
  double traceSquare = 0.0;
  for (int i = 0; i < d; ++i) {
    trace += a[static_cast<std::size_t>(i) * d + i];
    for (int j = 0; j < d; ++j) traceSquare += a[static_cast<std::size_t>(i) * d + j] * a[static_cast<std::size_t>(j) * d + i];
  }
  trace *= channels;
  traceSquare *= channels;
  const double shape = trace * trace / (2.0 * traceSquare);
  const double z99 = 2.3263478740408408;
  const double h = 1.0 / (9.0 * shape);
  const double root = 1.0 - h + z99 * std::sqrt(h);
  return trace * root * root * root;
}

// Sums over a set of patches for their covariance, grown and shrunk one
// patch at a time.
struct PatchMoments {
  int dimensions = 0;
  std::size_t count = 0;
  std::vector<double> sum;
  std::vector<double> products;  // upper triangle of sum of x x', row-major
};

void addPatch(PatchMoments& m, const std::vector<double>& x, double sign) {
  const int d = m.dimensions;
  for (int i = 0; i < d; ++i) {
    m.sum[i] += sign * x[i];
    double* row = m.products.data() + static_cast<std::size_t>(i) * d;
    const double xi = sign * x[i];
    for (int j = i; j < d; ++j) row[j] += xi * x[j];
  }
}

double noiseVarianceOfMoments(const PatchMoments& m, int& noiseDimensions) {
  const int d = m.dimensions;
  const double n = static_cast<double>(m.count);
  std::vector<double> covariance(m.products.size());
  for (int i = 0; i < d; ++i) {
    for (int j = i; j < d; ++j) {
      const double value = (m.products[static_cast<std::size_t>(i) * d + j] - m.sum[i] * m.sum[j] / n) / n;
      covariance[static_cast<std::size_t>(i) * d + j] = value;
      covariance[static_cast<std::size_t>(j) * d + i] = value;
    }
  }
  return noiseVarianceOf(symmetricEigenvalues(covariance, d), noiseDimensions);
}

}  // namespace

NoiseEstimate estimateNoise(const PlanarImage& image) {
  const ImageShape s = image.shape;
  PatchGeometry g{s, patchSideFor(s.channels), 0, static_cast<std::size_t>(s.rows) * s.cols};
  if (s.rows < g.side || s.cols < g.side) {
    throw std::invalid_argument("image: " + std::to_string(s.rows) + "x" + std::to_string(s.cols) +
                                " is too small to estimate the noise; rows and columns must be at least " +
                                std::to_string(g.side));
  }
  const int d = g.side * g.side * s.channels;
  g.dimensions = d;
  const int positionsDown = s.rows - g.side + 1;
  const int positionsAcross = s.cols - g.side + 1;
  const double positions = static_cast<double>(positionsDown) * positionsAcross;
  const int step = std::max(1, static_cast<int>(std::ceil(std::sqrt(positions / kPatchBudget))));

  // Centre each channel first so the second moments do not cancel.
  std::vector<double> channelMean(s.channels, 0.0);
  for (int k = 0; k < s.channels; ++k) {
    double total = 0.0;
    for (std::size_t t = 0; t < g.plane; ++t) total += image.values[g.plane * k + t];
    channelMean[k] = total / static_cast<double>(g.plane);
  }

  struct Patch {
    double energy;
    int r;
    int c;
  };
  std::vector<Patch> patches;
  std::vector<double> x(d);
  for (int c = 0; c < positionsAcross; c += step) {
    for (int r = 0; r < positionsDown; r += step) {
      gatherPatch(g, image, channelMean, r, c, x);
      patches.push_back({gradientEnergy(g, x), r, c});
    }
  }
  // Smoothest first: a set of weak-texture patches is then a prefix.
  std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) {
    return a.energy < b.energy || (a.energy == b.energy && (a.c < b.c || (a.c == b.c && a.r < b.r)));
  });

  PatchMoments moments{d, 0, std::vector<double>(d, 0.0), std::vector<double>(static_cast<std::size_t>(d) * d, 0.0)};
  auto moveTo = [&](std::size_t count) {
    if (count < moments.count - count) {
      // Fewer to keep than to drop: start over, cheaper and exact.
      moments.count = 0;
      std::fill(moments.sum.begin(), moments.sum.end(), 0.0);
      std::fill(moments.products.begin(), moments.products.end(), 0.0);
    }
    while (moments.count < count) {
      gatherPatch(g, image, channelMean, patches[moments.count].r, patches[moments.count].c, x);
      addPatch(moments, x, 1.0);
      ++moments.count;
    }
    while (moments.count > count) {
      --moments.count;
      gatherPatch(g, image, channelMean, patches[moments.count].r, patches[moments.count].c, x);
      addPatch(moments, x, -1.0);
    }
  };

  NoiseEstimate estimate;
  estimate.patchSize = g.side;
  moveTo(patches.size());
  double variance = noiseVarianceOfMoments(moments, estimate.noiseDimensions);
  if (selectsWeakTexture(s.channels)) {
    // Keep the patches whose gradient energy pure noise of the current
    // estimate would reach, re-estimate, until the selection settles.
    const double quantile = pureNoiseEnergyQuantile(g.side, s.channels);
    for (int iteration = 0; iteration < 20 && variance > 0.0; ++iteration) {
      const double limit = variance * quantile;
      const std::size_t count = static_cast<std::size_t>(
          std::upper_bound(patches.begin(), patches.end(), limit,
                           [](double value, const Patch& p) { return value < p.energy; }) -
          patches.begin());
      if (count < static_cast<std::size_t>(4 * d)) break;  // too few patches to trust
      if (count == moments.count && iteration > 0) break;
      moveTo(count);
      int dimensions = 0;
      variance = noiseVarianceOfMoments(moments, dimensions);
      estimate.noiseDimensions = dimensions;
    }
  }
  estimate.sigma255 = 255.0 * std::sqrt(variance);
  return estimate;
}

}  // namespace quorvel

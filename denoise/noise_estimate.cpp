#include "denoise/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "denoise/parallel_for.h"
#include "core/argument_error.h"
#include "core/stage_plan.h"

namespace quorvel {
namespace {

// Fewer patches than this many per covariance dimension give smallest
// eigenvalues well below the noise variance.
constexpr int kPatchesPerDimension = 8;

// Blocks of the moment sums: summed on separate threads, then added in
// order. At most about this many blocks of at least the smallest size: the
// rest of a prefix beyond whole blocks is summed patch by patch.
constexpr std::size_t kMostBlocks = 256;
constexpr std::size_t kSmallestBlock = 128;

// Chrominance measured at less than this fraction of the luminance's noise
// has been subsampled or smoothed; iid noise keeps them near equal.
constexpr double kChromaNoiseFraction = 0.5;

// Patches of the luminance looked at to tell whether the chroma is
// subsampled; the full estimate of the luminance runs only when it is.
constexpr double kChromaTestPatchBudget = 20000.0;

// BT.601 luminance, as JPEG encodes it.
constexpr double kLumaWeights[3] = {0.299, 0.587, 0.114};

// Colour patches span enough directions free of texture as they are; gray
// patches need larger sides and the weak-texture selection below.
int patchSideFor(int channels) { return channels >= 3 ? 4 : 8; }
bool selectsWeakTexture(int channels) { return channels < 3; }

// Eigenvalues of a symmetric d x d matrix (row-major, overwritten):
// Householder reduction to tridiagonal form, then QL iterations with
// implicit shifts. The estimate solves one per selection step, so this
// costs a fraction of the sums over the patches.
std::vector<double> symmetricEigenvalues(std::vector<double>& a, int d) {
  auto at = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(i) * d + j]; };
  std::vector<double> diagonal(d, 0.0);
  std::vector<double> off(d, 0.0);  // off[i]: entry (i, i - 1) of the tridiagonal form
  for (int i = d - 1; i > 0; --i) {
    const int l = i - 1;
    double h = 0.0;
    double scale = 0.0;
    for (int k = 0; k <= l; ++k) scale += std::fabs(at(i, k));
    if (l == 0 || scale == 0.0) {
      off[i] = at(i, l);
      continue;
    }
    for (int k = 0; k <= l; ++k) {
      at(i, k) /= scale;
      h += at(i, k) * at(i, k);
    }
    double f = at(i, l);
    double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
    off[i] = scale * g;
    h -= f * g;
    at(i, l) = f - g;
    f = 0.0;
    for (int j = 0; j <= l; ++j) {
      g = 0.0;
      for (int k = 0; k <= j; ++k) g += at(j, k) * at(i, k);
      for (int k = j + 1; k <= l; ++k) g += at(k, j) * at(i, k);
      off[j] = g / h;
      f += off[j] * at(i, j);
    }
    const double hh = f / (h + h);
    for (int j = 0; j <= l; ++j) {
      f = at(i, j);
      g = off[j] - hh * f;
      off[j] = g;
      for (int k = 0; k <= j; ++k) at(j, k) -= f * off[k] + g * at(i, k);
    }
  }
  for (int i = 0; i < d; ++i) diagonal[i] = at(i, i);

  for (int i = 1; i < d; ++i) off[i - 1] = off[i];
  off[d - 1] = 0.0;
  for (int l = 0; l < d; ++l) {
    for (int iteration = 0; iteration < 60; ++iteration) {
      int m = l;
      for (; m < d - 1; ++m) {
        const double scale = std::fabs(diagonal[m]) + std::fabs(diagonal[m + 1]);
        if (std::fabs(off[m]) <= 1e-15 * scale) break;
      }
      if (m == l) break;
      double g = (diagonal[l + 1] - diagonal[l]) / (2.0 * off[l]);
      double r = std::hypot(g, 1.0);
      g = diagonal[m] - diagonal[l] + off[l] / (g + std::copysign(r, g));
      double s = 1.0;
      double c = 1.0;
      double p = 0.0;
      int i = m - 1;
      for (; i >= l; --i) {
        const double f = s * off[i];
        const double b = c * off[i];
        r = std::hypot(f, g);
        off[i + 1] = r;
        if (r == 0.0) {
          diagonal[i + 1] -= p;
          off[m] = 0.0;
          break;
        }
        s = f / r;
        c = g / r;
        g = diagonal[i + 1] - p;
        r = (diagonal[i] - g) * s + 2.0 * c * b;
        p = s * r;
        diagonal[i + 1] = g + p;
        g = c * r - b;
      }
      if (r == 0.0 && i >= l) continue;
      diagonal[l] -= p;
      off[l] = g;
      off[m] = 0.0;
    }
  }
  return diagonal;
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
                 int c, double* x) {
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
double gradientEnergy(const PatchGeometry& g, const double* x) {
  double energy = 0.0;
  const int n = g.side;
  for (int k = 0; k < g.shape.channels; ++k) {
    const double* p = x + static_cast<std::size_t>(k) * n * n;  // column v at p + v*n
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

// Sums over a set of patches for their covariance.
struct PatchMoments {
  int dimensions = 0;
  std::size_t count = 0;
  std::vector<double> sum;
  std::vector<double> products;  // upper triangle of sum of x x', row-major
};

PatchMoments emptyMoments(int d) {
  return {d, 0, std::vector<double>(d, 0.0), std::vector<double>(static_cast<std::size_t>(d) * d, 0.0)};
}

void addPatch(PatchMoments& m, const double* x) {
  const int d = m.dimensions;
  for (int i = 0; i < d; ++i) {
    m.sum[i] += x[i];
    double* row = m.products.data() + static_cast<std::size_t>(i) * d;
    const double xi = x[i];
    for (int j = i; j < d; ++j) row[j] += xi * x[j];
  }
  ++m.count;
}

void addMoments(PatchMoments& into, const PatchMoments& other) {
  for (std::size_t i = 0; i < into.sum.size(); ++i) into.sum[i] += other.sum[i];
  for (std::size_t i = 0; i < into.products.size(); ++i) into.products[i] += other.products[i];
  into.count += other.count;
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

struct Patch {
  double energy;
  int r;
  int c;
};

// The moments of every prefix of a patch list: blocks summed on separate
// threads, running totals of whole blocks kept, the rest of a prefix added
// patch by patch. The block size depends on the number of patches only:
// the same sums in the same order for every thread count.
struct PrefixMoments {
  const PatchGeometry* geometry = nullptr;
  const PlanarImage* image = nullptr;
  const std::vector<double>* channelMean = nullptr;
  const std::vector<Patch>* patches = nullptr;
  std::size_t blockSize = kSmallestBlock;
  std::vector<PatchMoments> runningTotals;  // entry b: the first (b + 1) blocks
};

void addPatches(const PrefixMoments& p, std::size_t from, std::size_t to, PatchMoments& m) {
  std::vector<double> x(p.geometry->dimensions);
  for (std::size_t t = from; t < to; ++t) {
    gatherPatch(*p.geometry, *p.image, *p.channelMean, (*p.patches)[t].r, (*p.patches)[t].c, x.data());
    addPatch(m, x.data());
  }
}

PrefixMoments prefixMomentsOf(const PatchGeometry& g, const PlanarImage& image, const std::vector<double>& channelMean,
                              const std::vector<Patch>& patches, int threads) {
  PrefixMoments p{&g, &image, &channelMean, &patches, std::max(kSmallestBlock, patches.size() / kMostBlocks), {}};
  const std::size_t blocks = patches.size() / p.blockSize;
  p.runningTotals.assign(blocks, emptyMoments(g.dimensions));
  parallelFor(static_cast<int>(blocks), threads, [&](int b) {
    addPatches(p, b * p.blockSize, (b + 1) * p.blockSize, p.runningTotals[b]);
  });
  for (std::size_t b = 1; b < blocks; ++b) addMoments(p.runningTotals[b], p.runningTotals[b - 1]);
  return p;
}

PatchMoments momentsOfPrefix(const PrefixMoments& p, std::size_t count) {
  const std::size_t blocks = count / p.blockSize;
  PatchMoments m = blocks > 0 ? p.runningTotals[blocks - 1] : emptyMoments(p.geometry->dimensions);
  addPatches(p, blocks * p.blockSize, count, m);
  return m;
}

// Per pixel, whether any channel holds a clipped sample (exactly 0 or 1),
// as a summed-area table: clipped pixels in a patch in four look-ups.
// Unsigned sums wrap, but differences over a patch stay exact. Built in two
// passes that split over threads with the same integers for every count:
// each column's running count down its rows, then the running sums of
// those across the columns, row by row.
std::vector<std::uint32_t> clippedPixelTable(const PlanarImage& image, int threads) {
  const ImageShape s = image.shape;
  const std::size_t plane = static_cast<std::size_t>(s.rows) * s.cols;
  const std::size_t height = static_cast<std::size_t>(s.rows) + 1;
  std::vector<std::uint32_t> table(height * (s.cols + 1), 0);
  parallelForColumnRanges(static_cast<std::size_t>(s.cols), height, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end; ++c) {
      std::uint32_t* column = table.data() + (c + 1) * height;
      for (int r = 0; r < s.rows; ++r) {
        bool clipped = false;
        for (int k = 0; k < s.channels; ++k) {
          const double v = image.values[r + static_cast<std::size_t>(s.rows) * c + plane * k];
          clipped = clipped || v == 0.0 || v == 1.0;
        }
        column[r + 1] = column[r] + (clipped ? 1u : 0u);
      }
    }
  });
  const std::size_t rowsPerRange = std::max<std::size_t>(1, kRangeLength / (static_cast<std::size_t>(s.cols) + 1));
  parallelForRangesOf(height, rowsPerRange, threads, [&](std::size_t first, std::size_t end) {
    for (int c = 1; c < s.cols; ++c) {
      const std::uint32_t* before = table.data() + static_cast<std::size_t>(c) * height;
      std::uint32_t* column = table.data() + static_cast<std::size_t>(c + 1) * height;
      for (std::size_t r = first; r < end; ++r) column[r] += before[r];
    }
  });
  return table;
}

// Patches of the sampling grid, those without clipped samples when enough
// of them remain; gradient energies filled in when `withEnergy`.
std::vector<Patch> gridPatches(const PatchGeometry& g, const PlanarImage& image, const std::vector<double>& channelMean,
                               const std::vector<std::uint32_t>& clipped, double patchBudget, bool withEnergy, int threads) {
  const ImageShape s = image.shape;
  const int down = s.rows - g.side + 1;
  const int across = s.cols - g.side + 1;
  const double positions = static_cast<double>(down) * across;
  const int step = std::max(1, static_cast<int>(std::ceil(std::sqrt(positions / patchBudget))));
  auto clippedIn = [&](int r, int c) {
    auto at = [&](int rr, int cc) { return clipped[static_cast<std::size_t>(cc) * (s.rows + 1) + rr]; };
    return at(r + g.side, c + g.side) - at(r, c + g.side) - at(r + g.side, c) + at(r, c);
  };
  const int gridColumns = (across + step - 1) / step;
  const int gridRows = (down + step - 1) / step;
  struct GridPatch {
    Patch patch;
    bool clipped;
  };
  std::vector<std::vector<GridPatch>> columns(gridColumns);
  parallelFor(gridColumns, threads, [&](int column) {
    std::vector<double> x(g.dimensions);
    const int c = column * step;
    for (int r = 0; r < down; r += step) {
      double energy = 0.0;
      if (withEnergy) {
        gatherPatch(g, image, channelMean, r, c, x.data());
        energy = gradientEnergy(g, x.data());
      }
      columns[column].push_back({{energy, r, c}, clippedIn(r, c) > 0});
    }
  });
  std::size_t unclipped = 0;
  for (const std::vector<GridPatch>& column : columns) {
    for (const GridPatch& p : column) unclipped += p.clipped ? 0 : 1;
  }
  const bool dropClipped = unclipped >= static_cast<std::size_t>(kPatchesPerDimension) * g.dimensions;
  std::vector<Patch> patches;
  patches.reserve(static_cast<std::size_t>(gridColumns) * gridRows);
  for (const std::vector<GridPatch>& column : columns) {
    for (const GridPatch& p : column) {
      if (!(dropClipped && p.clipped)) patches.push_back(p.patch);
    }
  }
  return patches;
}

// The estimate on one set of channels, patches of the given side spanning
// them all; with weak-texture selection for single channels. `clipped` is
// the table of the image the channels come from.
NoiseEstimate estimateOn(const PlanarImage& image, const std::vector<std::uint32_t>& clipped, int side, bool weakTexture,
                         const NoiseEstimateOptions& options) {
  const ImageShape s = image.shape;
  PatchGeometry g{s, side, side * side * s.channels, static_cast<std::size_t>(s.rows) * s.cols};
  // Centre each channel first so the second moments do not cancel.
  std::vector<double> channelMean(s.channels, 0.0);
  for (int k = 0; k < s.channels; ++k) {
    double total = 0.0;
    for (std::size_t t = 0; t < g.plane; ++t) total += image.values[g.plane * k + t];
    channelMean[k] = total / static_cast<double>(g.plane);
  }
  std::vector<Patch> patches =
      gridPatches(g, image, channelMean, clipped, options.patchBudget, weakTexture, options.threads);
  if (weakTexture) {
    // Smoothest first: a set of weak-texture patches is then a prefix.
    std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) {
      return a.energy < b.energy || (a.energy == b.energy && (a.c < b.c || (a.c == b.c && a.r < b.r)));
    });
  }
  const PrefixMoments prefix = prefixMomentsOf(g, image, channelMean, patches, options.threads);

  NoiseEstimate estimate;
  estimate.patchSize = side;
  std::size_t used = patches.size();
  double variance = noiseVarianceOfMoments(momentsOfPrefix(prefix, used), estimate.noiseDimensions);
  if (weakTexture) {
    // Keep the patches whose gradient energy pure noise of the current
    // estimate would reach, re-estimate, until the selection settles.
    const double quantile = pureNoiseEnergyQuantile(side, s.channels);
    for (int iteration = 0; iteration < 20 && variance > 0.0; ++iteration) {
      const double limit = variance * quantile;
      const std::size_t count = static_cast<std::size_t>(
          std::upper_bound(patches.begin(), patches.end(), limit,
                           [](double value, const Patch& p) { return value < p.energy; }) -
          patches.begin());
      if (count < static_cast<std::size_t>(4 * g.dimensions)) break;  // too few patches to trust
      if (count == used && iteration > 0) break;
      used = count;
      variance = noiseVarianceOfMoments(momentsOfPrefix(prefix, used), estimate.noiseDimensions);
    }
  }
  estimate.sigma255 = 255.0 * std::sqrt(variance);
  return estimate;
}

// Smallest square image with enough patches of this side and channel count.
int smallestSide(int side, int channels) {
  const int patches = kPatchesPerDimension * side * side * channels;
  return side - 1 + static_cast<int>(std::ceil(std::sqrt(static_cast<double>(patches))));
}

PlanarImage luminanceOf(const PlanarImage& image, int threads) {
  const std::size_t plane = static_cast<std::size_t>(image.shape.rows) * image.shape.cols;
  PlanarImage y{{image.shape.rows, image.shape.cols, 1}, std::vector<double>(plane)};
  parallelForRanges(plane, threads, [&](std::size_t first, std::size_t end) {
    for (std::size_t t = first; t < end; ++t) {
      y.values[t] = kLumaWeights[0] * image.values[t] + kLumaWeights[1] * image.values[plane + t] +
                    kLumaWeights[2] * image.values[2 * plane + t];
    }
  });
  return y;
}

// The first sample (in storage order) that is not finite or beyond the
// stages' bound, if any.
const double* firstUnusableSample(const std::vector<double>& values, int threads) {
  auto unusable = [](double v) { return !std::isfinite(v) || std::fabs(v) > kLargestSampleMagnitude; };
  const std::size_t ranges = (values.size() + kRangeLength - 1) / kRangeLength;
  std::vector<const double*> found(ranges, nullptr);
  parallelForRangesOf(values.size(), kRangeLength, threads, [&](std::size_t first, std::size_t end) {
    const auto at = std::find_if(values.begin() + static_cast<std::ptrdiff_t>(first),
                                 values.begin() + static_cast<std::ptrdiff_t>(end), unusable);
    if (at != values.begin() + static_cast<std::ptrdiff_t>(end)) found[first / kRangeLength] = &*at;
  });
  const auto first = std::find_if(found.begin(), found.end(), [](const double* p) { return p != nullptr; });
  return first != found.end() ? *first : nullptr;
}

}  // namespace

NoiseEstimate estimateNoise(const PlanarImage& image, const NoiseEstimateOptions& options) {
  const ImageShape s = image.shape;
  const bool colour = s.channels >= 3;
  const int side = patchSideFor(s.channels);
  const int smallest = smallestSide(side, s.channels);
  if (s.rows < smallest || s.cols < smallest) {
    throw std::invalid_argument(std::to_string(s.cols) + "x" + std::to_string(s.rows) +
                                " (width x height) is too small to estimate the noise; width and height must be "
                                "at least " + std::to_string(smallest));
  }
  if (const double* unusable = firstUnusableSample(image.values, options.threads)) {
    throw std::invalid_argument("holds a sample of " + formatNumber(*unusable) + "; the noise is estimated on finite "
                                "samples within +-" + formatNumber(kLargestSampleMagnitude) + " only");
  }
  const std::vector<std::uint32_t> clipped = clippedPixelTable(image, options.threads);
  NoiseEstimate estimate = estimateOn(image, clipped, side, selectsWeakTexture(s.channels), options);
  const int graySide = patchSideFor(1);
  if (colour && s.rows >= smallestSide(graySide, 1) && s.cols >= smallestSide(graySide, 1)) {
    // Noise of deviation sigma in each of R, G, B has deviation |w| sigma in
    // the luminance.
    const double norm = std::sqrt(kLumaWeights[0] * kLumaWeights[0] + kLumaWeights[1] * kLumaWeights[1] +
                                  kLumaWeights[2] * kLumaWeights[2]);
    const PlanarImage y = luminanceOf(image, options.threads);
    NoiseEstimateOptions test = options;
    test.patchBudget = std::min(options.patchBudget, kChromaTestPatchBudget);
    NoiseEstimate luminance = estimateOn(y, clipped, graySide, true, test);
    if (estimate.sigma255 < kChromaNoiseFraction * luminance.sigma255 / norm) {
      if (options.patchBudget > test.patchBudget) luminance = estimateOn(y, clipped, graySide, true, options);
      estimate = luminance;
      estimate.sigma255 /= norm;
      estimate.fromLuminance = true;
    }
  }
  return estimate;
}

}  // namespace quorvel

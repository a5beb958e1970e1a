#include "denoise/photon_lattice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

namespace quorvel {
namespace {

constexpr double kLargestCounts = 24.0;  // neighbour means below this many counts of the guess
constexpr std::size_t kMostSamples = 1 << 20;
constexpr std::size_t kFewestSamples = 4096;
// The search runs over a histogram of bins this fine against the guess
// (which lowers the coherence by a relative 1e-4 at most), on a grid finer
// than the width of the maximum (some 0.5 % with counts up to two dozen).
constexpr double kBinsPerCount = 128.0;
constexpr double kSearchRange = 0.15;
constexpr double kSearchStep = 0.0004;
constexpr int kGoldenSteps = 20;
// The lattice counts when its coherence exceeds this many of its standard
// errors, its phase is this close to 0 (no offset of the values), and b's
// standard error is below this share of b plus the share of one photon's
// variance (gain^2) below which read noise is not told from none.
constexpr double kLeastSignificance = 8.0;
constexpr double kLargestPhase = 0.2;
constexpr double kLargestRelativeError = 0.03;
constexpr double kPhotonVarianceResolution = 1e-3;
// Values stored in steps (integer samples) lie on a lattice of their own;
// the photons' counts only where their spacing spans this many steps.
constexpr double kFewestStepsPerPhoton = 4.0;

struct Phasor {
  double re = 0.0;
  double im = 0.0;
};

struct Histogram {
  double origin = 0.0;  // centre of bin 0
  double width = 0.0;
  std::vector<double> counts;
};

// Over values from -kLargestCounts to 4 kLargestCounts counts of the guess,
// with bins of `width`: the values of dark neighbourhoods lie there but for
// outliers (a hot pixel), which the search does without.
Histogram histogram(const std::vector<double>& values, double gainGuess, double width) {
  const double lowest = -kLargestCounts * gainGuess;
  const double highest = 4.0 * kLargestCounts * gainGuess;
  Histogram h{lowest, width, std::vector<double>(static_cast<std::size_t>((highest - lowest) / width) + 2)};
  for (double v : values) {
    if (v >= lowest && v <= highest) h.counts[static_cast<std::size_t>(std::lround((v - lowest) / width))] += 1.0;
  }
  return h;
}

// The mean phasor's part along phase 0: the lattice through zero (the model
// has no offset), so the spacing is not traded against a phase.
double coherence(const Histogram& h, double spacing) {
  const double frequency = 2.0 * std::numbers::pi / spacing;
  double re = 0.0;
  double total = 0.0;
  for (std::size_t k = 0; k < h.counts.size(); ++k) {
    if (h.counts[k] == 0.0) continue;
    re += h.counts[k] * std::cos(frequency * (h.origin + h.width * static_cast<double>(k)));
    total += h.counts[k];
  }
  return re / total;
}

// The grid point of largest coherence, then a golden-section search between
// its neighbours.
double sharpestSpacing(const Histogram& h, double guess) {
  const int points = static_cast<int>(std::lround(kSearchRange / kSearchStep));
  double best = guess;
  double bestCoherence = -1.0;
  for (int k = -points; k <= points; ++k) {
    const double spacing = guess * (1.0 + kSearchStep * k);
    const double c = coherence(h, spacing);
    if (c > bestCoherence) {
      bestCoherence = c;
      best = spacing;
    }
  }
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  double lo = best - guess * kSearchStep;
  double hi = best + guess * kSearchStep;
  double x1 = hi - ratio * (hi - lo);
  double x2 = lo + ratio * (hi - lo);
  double f1 = coherence(h, x1);
  double f2 = coherence(h, x2);
  for (int step = 0; step < kGoldenSteps; ++step) {
    if (f1 < f2) {
      lo = x1;
      x1 = x2;
      f1 = f2;
      x2 = lo + ratio * (hi - lo);
      f2 = coherence(h, x2);
    } else {
      hi = x2;
      x2 = x1;
      f2 = f1;
      x1 = hi - ratio * (hi - lo);
      f1 = coherence(h, x1);
    }
  }
  return (lo + hi) / 2.0;
}

Phasor meanPhasor(const std::vector<double>& values, double spacing) {
  const double frequency = 2.0 * std::numbers::pi / spacing;
  Phasor sum;
  for (double v : values) {
    sum.re += std::cos(frequency * v);
    sum.im += std::sin(frequency * v);
  }
  const double n = static_cast<double>(values.size());
  return {sum.re / n, sum.im / n};
}

// The smallest difference between two distinct values.
double smallestStep(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  double step = std::numeric_limits<double>::infinity();
  for (std::size_t t = 1; t < values.size(); ++t) {
    if (values[t] > values[t - 1]) step = std::min(step, values[t] - values[t - 1]);
  }
  return step;
}

}  // namespace

std::vector<double> latticeSamples(const double* plane, int rows, int cols, double gainGuess, bool saturated,
                                   double excluded) {
  auto at = [&](int r, int c) { return plane[r + static_cast<std::size_t>(rows) * c]; };
  auto chosen = [&](int r, int c) {
    if (saturated && at(r, c) == excluded) return false;
    const double neighbours = (at(r - 1, c) + at(r + 1, c) + at(r, c - 1) + at(r, c + 1)) / 4.0;
    return neighbours < kLargestCounts * gainGuess;
  };
  // Counted first, then every stride-th taken, so a large image never holds
  // more than the kept values.
  std::size_t count = 0;
  for (int c = 1; c + 1 < cols; ++c) {
    for (int r = 1; r + 1 < rows; ++r) count += chosen(r, c) ? 1 : 0;
  }
  const std::size_t stride = std::max<std::size_t>(1, (count + kMostSamples - 1) / kMostSamples);
  std::vector<double> samples;
  std::size_t seen = 0;
  for (int c = 1; c + 1 < cols; ++c) {
    for (int r = 1; r + 1 < rows; ++r) {
      if (!chosen(r, c)) continue;
      if (seen % stride == 0) samples.push_back(at(r, c));
      ++seen;
    }
  }
  return samples;
}

PhotonLattice fitPhotonLattice(const std::vector<double>& samples, double gainGuess) {
  PhotonLattice lattice;
  if (!(gainGuess > 0.0) || samples.size() < kFewestSamples) return lattice;
  const double spacing = sharpestSpacing(histogram(samples, gainGuess, gainGuess / kBinsPerCount), gainGuess);
  const Phasor mean = meanPhasor(samples, spacing);
  lattice.gain = spacing;
  lattice.coherence = mean.re;
  lattice.phase = std::atan2(mean.im, mean.re);
  // The standard error of the coherence: the spread of each value's phasor
  // along phase 0.
  const double frequency = 2.0 * std::numbers::pi / spacing;
  double squares = 0.0;
  for (double v : samples) {
    const double along = std::cos(frequency * v) - lattice.coherence;
    squares += along * along;
  }
  const double n = static_cast<double>(samples.size());
  const double standardError = std::sqrt(squares) / n;
  const double photonVariance = spacing * spacing / (2.0 * std::numbers::pi * std::numbers::pi);
  lattice.readVariance = lattice.coherence > 0.0 ? -std::log(std::min(lattice.coherence, 1.0)) * photonVariance : 0.0;
  const double readVarianceError = standardError / lattice.coherence * photonVariance;
  const bool withinSearch = std::fabs(spacing / gainGuess - 1.0) < kSearchRange * 0.99;
  lattice.resolved = withinSearch && lattice.coherence > kLeastSignificance * standardError &&
                     std::fabs(lattice.phase) < kLargestPhase &&
                     readVarianceError < kLargestRelativeError * lattice.readVariance +
                                             kPhotonVarianceResolution * spacing * spacing;
  if (lattice.resolved) lattice.resolved = spacing >= kFewestStepsPerPhoton * smallestStep(samples);
  return lattice;
}

}  // namespace quorvel

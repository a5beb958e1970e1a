// Writes the cases of the MEX tests: for each one, the full argument list of
// quorvel_thr_color or quorvel_wiener_color as the Octave script passes it,
// and the output of the plain C++ entry point on the same values. Each case
// is one file <dir>/<case>.bin holding the cell {module, case, arguments,
// expected} in a small tagged format (mex_gateway_test.m reads it):
//
//   value := uint32 kind, uint32 dimension count d, uint64 dims[d], payload
//   kind 1 double, 2 single, 3 char (one byte each), 4 cell (the elements as
//   values, column-major); little-endian.
//
// The program also checks that each case ran the variant it is meant to
// cover, so the Octave comparison exercises every path it names.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/bior8.h"
#include "core/processing_variant.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

namespace {

using quorvel::ImageShape;
using quorvel::ProcessingVariant;

// ---------------------------------------------------------------- values

enum class Kind : std::uint32_t { Double = 1, Single = 2, Char = 3, Cell = 4 };

// Generates inputs for the two colour modules, runs the C++ entry point on them and stores
// arguments and result in one file per case. main fills a setup; thrCase or wienerCase derives the
// image, matrices and window from it, calls the module and compares the variant that ran with the
// expected one. Only on a match are the same values packed into a tree of Value nodes, which
// writeCase serialises. A Value keeps its payload in the single member that its kind selects, and
// the dims alone tell a reader how long that payload is.
struct Value {
  Kind kind = Kind::Double;
  std::vector<std::uint64_t> dims;
  std::vector<double> doubles;
  std::vector<float> singles;
  std::string text;
  std::vector<Value> cells;
};

// Leaves kind at its default, Double. The product of dims must equal values.size(), since the file
// stores no separate element count.
Value doubleArray(std::vector<std::uint64_t> dims, std::vector<double> values) {
  Value v;
  v.dims = std::move(dims);
  v.doubles = std::move(values);
  return v;
}

Value scalar(double value) { return doubleArray({1, 1}, {value}); }

Value singleArray(std::vector<std::uint64_t> dims, std::vector<float> values) {
  Value v;
  v.kind = Kind::Single;
  v.dims = std::move(dims);
  v.singles = std::move(values);
  return v;
}

Value text(std::string s) {
  Value v;
  v.kind = Kind::Char;
  // The length has to be read before s is moved from below.
  v.dims = {1, s.size()};
  v.text = std::move(s);
  return v;
}

Value cellArray(std::vector<std::uint64_t> dims, std::vector<Value> elements) {
  Value v;
  v.kind = Kind::Cell;
  v.dims = std::move(dims);
  v.cells = std::move(elements);
  return v;
}

// Skips empty arrays, whose data() may be null. Items go out in the host's byte order, so the
// little-endian format needs a little-endian host.
template <typename T>
void writeItems(std::FILE* file, const T* items, std::size_t count) {
  if (count > 0) std::fwrite(items, sizeof(T), count, file);
}

// Writes the node depth first: header, dims, then payload, with cells recursing into whole values.
// A scalar takes 4 + 4 + 16 + 8 = 32 bytes; an empty 0 x 0 array ends after its 24 bytes of header
// and dims.
void writeValue(std::FILE* file, const Value& v) {
  const std::uint32_t header[2] = {static_cast<std::uint32_t>(v.kind), static_cast<std::uint32_t>(v.dims.size())};
  writeItems(file, header, 2);
  writeItems(file, v.dims.data(), v.dims.size());
  switch (v.kind) {
    case Kind::Double: writeItems(file, v.doubles.data(), v.doubles.size()); break;
    case Kind::Single: writeItems(file, v.singles.data(), v.singles.size()); break;
    case Kind::Char: writeItems(file, v.text.data(), v.text.size()); break;
    case Kind::Cell:
      for (const Value& element : v.cells) writeValue(file, element);
      break;
  }
}

// Leaves out the third dimension for one channel, as MATLAB and Octave drop trailing dimensions of
// 1: {36, 44, 1} gives {36, 44}, while {40, 48, 3} keeps all three. Gray cases therefore reach the
// gateway as plain matrices.
std::vector<std::uint64_t> imageDims(ImageShape shape) {
  std::vector<std::uint64_t> dims = {static_cast<std::uint64_t>(shape.rows), static_cast<std::uint64_t>(shape.cols)};
  if (shape.channels > 1) dims.push_back(static_cast<std::uint64_t>(shape.channels));
  return dims;
}

bool writeCase(const std::filesystem::path& dir, const std::string& module, const std::string& name,
               std::vector<Value> arguments, ImageShape shape, const std::vector<float>& expected) {
  // Read before the call that moves arguments, because the evaluation order of function arguments
  // is unspecified.
  const std::uint64_t count = arguments.size();
  const Value file = cellArray({1, 4}, {text(module), text(name), cellArray({1, count}, std::move(arguments)),
                                        singleArray(imageDims(shape), expected)});
  const std::filesystem::path path = dir / (name + ".bin");
  std::FILE* out = std::fopen(path.string().c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "mex_reference_cases: cannot write %s\n", path.string().c_str());
    return false;
  }
  writeValue(out, file);
  // fclose flushes the buffered data, so a write error that appears only then is still reported.
  const bool ok = std::fclose(out) == 0;
  if (!ok) std::fprintf(stderr, "mex_reference_cases: error writing %s\n", path.string().c_str());
  return ok;
}

// ---------------------------------------------------------------- inputs

// A smooth image with edges, plus seeded Gaussian noise.
std::vector<double> noisyImage(ImageShape shape, double sigma, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  // The cast comes first so that the whole product is computed in size_t rather than int.
  std::vector<double> image(static_cast<std::size_t>(shape.rows) * shape.cols * shape.channels);
  std::size_t i = 0;
  // Channel outermost and row innermost, so i runs through r + rows * (c + cols * k), the
  // column-major order the modules and the file expect.
  for (int k = 0; k < shape.channels; ++k) {
    for (int c = 0; c < shape.cols; ++c) {
      for (int r = 0; r < shape.rows; ++r) {
        double clean = 0.5 + 0.25 * std::sin(0.21 * r + 0.9 * k) * std::cos(0.17 * c);
        // A horizontal edge of height 0.25: with 40 rows, rows 0 to 20 are lowered by 0.1 and rows
        // 21 to 39 raised by 0.15. The next line adds vertical stripes 6 columns wide.
        clean += r > shape.rows / 2 ? 0.15 : -0.1;
        clean += (c / 6) % 2 == 0 ? 0.05 : 0.0;
        // Only the clean value is clamped to [0, 1]; the noise is added afterwards, so samples can
        // lie outside that range.
        image[i++] = std::fmin(1.0, std::fmax(0.0, clean)) + noise(random);
      }
    }
  }
  return image;
}

// Orthonormal DCT-II, D(k, i) at k + n*i, computed in double.
std::vector<float> dctMatrix(int n) {
  const double pi = std::acos(-1.0);
  std::vector<float> d(static_cast<std::size_t>(n) * n);
  for (int k = 0; k < n; ++k) {
    // Row 0 gets sqrt(1/n) and the others sqrt(2/n), which gives each row unit length and makes
    // the transpose the inverse. For n = 2 the rows are about (0.707, 0.707) and (0.707, -0.707);
    // for n = 1 the matrix is just 1.
    const double scale = std::sqrt((k == 0 ? 1.0 : 2.0) / n);
    for (int i = 0; i < n; ++i) d[k + n * i] = static_cast<float>(scale * std::cos(pi * (2 * i + 1) * k / (2.0 * n)));
  }
  return d;
}

// Works on n x n column-major data; for n = 2, {a, b, c, d} becomes {a, c, b, d}.
std::vector<float> transposed(const std::vector<float>& m, int n) {
  std::vector<float> t(m.size());
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) t[c + n * r] = m[r + n * c];
  }
  return t;
}

// The transpose of the inverse of m, by Gauss-Jordan elimination in double.
std::vector<float> inverseTransposed(const std::vector<float>& m, int n) {
  std::vector<double> a(m.begin(), m.end());
  std::vector<double> inv(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) inv[i + n * i] = 1.0;
  auto at = [n](std::vector<double>& x, int r, int c) -> double& { return x[r + n * c]; };
  for (int col = 0; col < n; ++col) {
    // Partial pivoting: the largest remaining entry of the column is moved to the diagonal, which
    // avoids dividing by a zero or tiny value. The matrix must be invertible, otherwise the pivot
    // is still zero.
    int pivot = col;
    for (int r = col + 1; r < n; ++r) {
      if (std::fabs(at(a, r, col)) > std::fabs(at(a, pivot, col))) pivot = r;
    }
    // Both matrices get the same row operations, so inv becomes the inverse once a is the
    // identity. With pivot == col the swap changes nothing.
    for (int c = 0; c < n; ++c) {
      std::swap(at(a, col, c), at(a, pivot, c));
      std::swap(at(inv, col, c), at(inv, pivot, c));
    }
    // Copied first, because the loop turns this very element into 1 at c == col and the later
    // columns still need the old value.
    const double p = at(a, col, col);
    for (int c = 0; c < n; ++c) {
      at(a, col, c) /= p;
      at(inv, col, c) /= p;
    }
    for (int r = 0; r < n; ++r) {
      // Subtracting the pivot row from itself would wipe it out.
      if (r == col) continue;
      // A copy for the same reason as p: the element becomes 0 in the middle of the loop.
      const double f = at(a, r, col);
      for (int c = 0; c < n; ++c) {
        at(a, r, c) -= f * at(a, col, c);
        at(inv, r, c) -= f * at(inv, col, c);
      }
    }
  }
  std::vector<float> result(inv.size());
  for (int r = 0; r < n; ++r) {
    // Transposes while storing, and rounds to single only here, after the elimination in double.
    for (int c = 0; c < n; ++c) result[c + n * r] = static_cast<float>(inv[r + n * c]);
  }
  return result;
}

// Outer product of a Kaiser window with itself.
std::vector<double> kaiserWindow(int n, double beta) {
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) {
    // Maps 0..n-1 onto -1..1: for n = 8, i = 0 gives -1 and i = 7 gives 1. A single sample would
    // be 0 / 0, so it takes the centre, where the weight is 1. The ends get 1 / I0(beta), about
    // 0.44 for beta = 2.
    const double x = n == 1 ? 0.0 : 2.0 * i / (n - 1) - 1.0;
    w[i] = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - x * x)) / std::cyl_bessel_i(0.0, beta);
  }
  std::vector<double> window(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) window[r + n * c] = w[r] * w[c];
  }
  return window;
}

// The weights cycle through 1, 1.25, 1.5, 1.125 and 1.375 in storage order. For n = 8 the result
// is not symmetric, so reading it transposed would change the thresholds.
std::vector<float> varyingWeights(int n) {
  std::vector<float> weights(static_cast<std::size_t>(n) * n);
  for (std::size_t p = 0; p < weights.size(); ++p) weights[p] = 1.0f + 0.125f * static_cast<float>((p * 7) % 5);
  return weights;
}

enum class BlockMatrix { Dct, DctTransposed, BiorTwoLevel };

struct BlockMatrices {
  std::vector<float> forward;
  std::vector<float> inverse;
};

// The inverse is given as the transpose of the mathematical inverse. For the orthonormal DCT and
// its transpose that is the forward matrix itself, so both members are equal; the biorthogonal
// matrix needs a real inversion. BiorTwoLevel ignores n and always yields 8 x 8, so it must be
// used with a block size of 8.
BlockMatrices blockMatrices(BlockMatrix kind, int n) {
  switch (kind) {
    case BlockMatrix::Dct: return {dctMatrix(n), dctMatrix(n)};
    case BlockMatrix::DctTransposed: return {transposed(dctMatrix(n), n), transposed(dctMatrix(n), n)};
    case BlockMatrix::BiorTwoLevel: {
      const auto w2 = quorvel::biorTwoLevelMatrix();
      std::vector<float> forward(w2.begin(), w2.end());
      return {forward, inverseTransposed(forward, 8)};
    }
  }
  return {};
}

// The stack matrices by group size (DCT of each size; F = G), and the cell
// arrays the modules get: element n - 1 holds the n x n matrix for every
// power of two n up to maxGroupSize, the elements in between hold things the
// modules must not read.
struct StackMatrices {
  // Indexed by group size minus one, like the lists; entries for sizes that are not powers of two
  // stay empty.
  std::vector<std::vector<float>> storage;
  quorvel::StackMatrixLists lists;
  Value forwardCell;
  Value inverseCell;
};

void buildStackMatrices(StackMatrices& s, int maxGroupSize) {
  // Becomes the largest power of two not above maxGroupSize: 16 stays 16, and 12 gives 8, with
  // matrices at indices 0, 1, 3 and 7.
  int count = 1;
  while (count * 2 <= maxGroupSize) count *= 2;
  s.storage.assign(count, {});
  std::vector<Value> forward(count), inverse(count);
  for (int i = 0; i < count; ++i) {
    // Fills every slot with a char or empty array, or an empty cell, none of them a valid matrix.
    // The next loop replaces the power-of-two slots; for a count of 8, indices 2, 4, 5 and 6 keep
    // the filler.
    forward[i] = i % 2 == 0 ? text("not read") : doubleArray({0, 0}, {});
    inverse[i] = cellArray({0, 0}, {});
  }
  for (int n = 1; n <= maxGroupSize; n *= 2) {
    s.storage[n - 1] = dctMatrix(n);
    const auto size = static_cast<std::uint64_t>(n);
    forward[n - 1] = singleArray({size, size}, s.storage[n - 1]);
    inverse[n - 1] = singleArray({size, size}, s.storage[n - 1]);
  }
  s.lists.forward.assign(count, {});
  s.lists.inverse.assign(count, {});
  for (int n = 1; n <= maxGroupSize; n *= 2) {
    s.lists.forward[n - 1] = s.storage[n - 1];
    s.lists.inverse[n - 1] = s.storage[n - 1];
  }
  // One list is a row and the other a column, so both orientations of a cell array are covered.
  s.forwardCell = cellArray({1, static_cast<std::uint64_t>(count)}, std::move(forward));
  s.inverseCell = cellArray({static_cast<std::uint64_t>(count), 1}, std::move(inverse));
}

// Integers are passed as doubles off by less than one half, to cover the
// rounding (7.6 -> 8, 2.5 -> 3, 5.4 -> 5).
double asPassed(int value, bool fractional, double offset) { return fractional ? value + offset : value; }

// ---------------------------------------------------------------- cases

struct CommonSetup {
  std::string name;
  ImageShape shape;
  unsigned seed = 1;
  int refStep = 3;
  int blockSize = 8;
  int maxGroupSize = 16;
  // About 2.46. The factor 64 is fixed and does not follow blockSize, so cases with smaller blocks
  // use the same threshold unless they set their own.
  double matchThreshold = 2500.0 * 64.0 / (255.0 * 255.0);
  int searchHalfWidth = 5;
  double noiseSigma = 25.0 / 255.0;
  BlockMatrix blockMatrix = BlockMatrix::Dct;
  bool stackMatrices = false;
  int predictiveHalfWidth = 0;
  int fullSearchPeriod = 1;
  bool fractionalIntegers = false;
  // setup() overwrites this for every case, so the default is never what a run is compared with.
  ProcessingVariant expected = ProcessingVariant::HaarGeneric;
};

struct ThrSetup : CommonSetup {
  double hardThresholdFactor = 2.7;
  int wideStepCount = 8;
};

// Adds nothing, but as a separate type it keeps a ThrSetup from being passed to wienerCase.
struct WienerSetup : CommonSetup {};

// Gives 1.0, 1.05 and 1.2 for three channels. They all differ, so mixing up channels would change
// the output.
std::vector<double> channelScales(int channels) {
  std::vector<double> scales(channels);
  for (int k = 0; k < channels; ++k) scales[k] = 1.0 + 0.1 * (k % 3) - 0.05 * (k % 2);
  return scales;
}

bool reportVariant(const std::string& name, ProcessingVariant ran, ProcessingVariant expected) {
  if (ran == expected) return true;
  // The temporary strings live until the end of the full expression, so their c_str() pointers are
  // valid throughout the call.
  std::fprintf(stderr, "mex_reference_cases: %s ran %s, meant to cover %s\n", name.c_str(),
               std::string(quorvel::variantName(ran)).c_str(), std::string(quorvel::variantName(expected)).c_str());
  return false;
}

// Runs the first stage directly, then builds the gateway's argument list from the same locals. The
// direct call gets exact integers and singles, the list gets doubles that may be off the integer,
// so equal outputs also confirm the gateway's conversions. Returns false, without writing a file,
// when another variant ran.
bool thrCase(const std::filesystem::path& dir, const ThrSetup& s) {
  const int n1 = s.blockSize;
  const auto side = static_cast<std::uint64_t>(n1);
  const std::vector<double> noisy = noisyImage(s.shape, s.noiseSigma, s.seed);
  const BlockMatrices matrices = blockMatrices(s.blockMatrix, n1);
  const std::vector<float> weights = varyingWeights(n1);
  const std::vector<double> scales = channelScales(s.shape.channels);
  const std::vector<double> window = kaiserWindow(n1, 2.0);
  // Stays empty unless the case asks for stack matrices, and then the module gets empty lists.
  StackMatrices stack;
  if (s.stackMatrices) buildStackMatrices(stack, s.maxGroupSize);

  quorvel::ThrColorParameters p;
  p.refStep = s.refStep;
  p.blockSize = n1;
  p.maxGroupSize = s.maxGroupSize;
  // Rounded to single here, while the argument list below carries the double and leaves that
  // rounding to the gateway.
  p.hardThresholdFactor = static_cast<float>(s.hardThresholdFactor);
  p.matchThreshold = static_cast<float>(s.matchThreshold);
  p.searchHalfWidth = s.searchHalfWidth;
  p.noiseSigma = static_cast<float>(s.noiseSigma);
  p.wideStepCount = s.wideStepCount;
  p.forwardMatrix = matrices.forward;
  p.inverseMatrix = matrices.inverse;
  p.thresholdWeights = weights;
  p.channelNoiseScale = scales;
  p.aggregationWindow = window;
  p.predictiveHalfWidth = s.predictiveHalfWidth;
  p.fullSearchPeriod = s.fullSearchPeriod;
  p.stackMatrices = stack.lists;
  std::vector<float> expected(noisy.size());
  const ProcessingVariant ran = quorvel::quorvelThrColor(noisy, s.shape, p, expected);
  if (!reportVariant(s.name, ran, s.expected)) return false;

  // The offsets must round back to the original under half-up rounding. With -0.5 a step of 3 is
  // passed as 2.5, a tie that goes up to 3 again; +0.5 would end at 4. A period of 2 is passed as
  // 1.7 and a half width of 0 as 0.2.
  const bool f = s.fractionalIntegers;
  std::vector<Value> arguments;
  // The order of these calls is the input position. There are 21 inputs and no thread count, so
  // the gateway runs on the calling thread alone.
  arguments.push_back(doubleArray(imageDims(s.shape), noisy));                   // 0
  // With both dimensions 0 the gateway treats the stack transforms as not given, whatever the
  // class; the Wiener list passes an empty double array for the same purpose.
  arguments.push_back(s.stackMatrices ? stack.forwardCell : cellArray({0, 0}, {}));  // 1
  arguments.push_back(scalar(asPassed(s.refStep, f, -0.5)));                     // 2
  arguments.push_back(scalar(asPassed(n1, f, -0.4)));                            // 3
  arguments.push_back(scalar(asPassed(s.maxGroupSize, f, 0.3)));                 // 4
  arguments.push_back(doubleArray({2, 2}, {9, 8, 7, 6}));                        // 5: not used
  arguments.push_back(scalar(s.hardThresholdFactor));                            // 6
  arguments.push_back(scalar(s.matchThreshold));                                 // 7
  arguments.push_back(scalar(asPassed(s.searchHalfWidth, f, 0.4)));              // 8
  arguments.push_back(scalar(s.noiseSigma));                                     // 9
  arguments.push_back(scalar(asPassed(s.wideStepCount, f, -0.5)));               // 10
  arguments.push_back(singleArray({side, side}, matrices.forward));              // 11
  arguments.push_back(singleArray({side, side}, matrices.inverse));              // 12
  // Without forward matrices this input is not looked at, so a char array must be accepted here.
  arguments.push_back(s.stackMatrices ? stack.inverseCell : text("not read"));   // 13
  arguments.push_back(singleArray({side, side}, weights));                       // 14
  arguments.push_back(cellArray({1, 1}, {text("never read")}));                  // 15
  arguments.push_back(scalar(-1.0));                                             // 16: not used
  // A row here and a column in the Wiener list, so both vector shapes are covered.
  arguments.push_back(doubleArray({1, scales.size()}, scales));                  // 17
  arguments.push_back(doubleArray({side, side}, window));                        // 18
  arguments.push_back(scalar(asPassed(s.predictiveHalfWidth, f, 0.2)));          // 19
  arguments.push_back(scalar(asPassed(s.fullSearchPeriod, f, -0.3)));            // 20
  return writeCase(dir, "quorvel_thr_color", s.name, std::move(arguments), s.shape, expected);
}

// Works like thrCase, but needs a pilot image first. The pilot is computed once and given both to
// the direct call and to the argument list, so a difference in output comes from the Wiener
// gateway and not from the first stage.
bool wienerCase(const std::filesystem::path& dir, const WienerSetup& s) {
  const int n1 = s.blockSize;
  const auto side = static_cast<std::uint64_t>(n1);
  const std::vector<double> noisy = noisyImage(s.shape, s.noiseSigma, s.seed);
  const BlockMatrices matrices = blockMatrices(s.blockMatrix, n1);
  const std::vector<double> scales = channelScales(s.shape.channels);
  const std::vector<double> window = kaiserWindow(n1, 2.0);
  StackMatrices stack;
  if (s.stackMatrices) buildStackMatrices(stack, s.maxGroupSize);

  // The pilot: the first stage on the same image.
  quorvel::ThrColorParameters first;
  // The pilot uses the plain DCT whatever block matrix the case sets, and its group size and
  // thresholds are fixed too. Changing s.maxGroupSize or s.matchThreshold thus affects the second
  // stage only.
  const std::vector<float> firstMatrix = dctMatrix(n1);
  // Holds at least 8 values even where a block has fewer, that is for n1 of 1 or 2; n1 = 6 gives
  // 36.
  const std::vector<float> ones(static_cast<std::size_t>(n1) * n1 < 8 ? 8 : static_cast<std::size_t>(n1) * n1, 1.0f);
  first.refStep = s.refStep;
  first.blockSize = n1;
  first.maxGroupSize = 16;
  first.hardThresholdFactor = 2.7f;
  first.matchThreshold = static_cast<float>(2500.0 * 64.0 / (255.0 * 255.0));
  first.searchHalfWidth = s.searchHalfWidth;
  first.noiseSigma = static_cast<float>(s.noiseSigma);
  first.wideStepCount = 8;
  first.forwardMatrix = firstMatrix;
  first.inverseMatrix = firstMatrix;
  first.thresholdWeights = ones;
  first.channelNoiseScale = scales;
  first.aggregationWindow = window;
  std::vector<float> basic(noisy.size());
  // The returned variant is ignored, since s.expected describes the Wiener run.
  quorvel::quorvelThrColor(noisy, s.shape, first, basic);

  quorvel::WienerColorParameters p;
  p.refStep = s.refStep;
  p.blockSize = n1;
  p.maxGroupSize = s.maxGroupSize;
  p.matchThreshold = static_cast<float>(s.matchThreshold);
  p.searchHalfWidth = s.searchHalfWidth;
  p.noiseSigma = static_cast<float>(s.noiseSigma);
  p.forwardMatrix = matrices.forward;
  p.inverseMatrix = matrices.inverse;
  p.channelNoiseScale = scales;
  p.aggregationWindow = window;
  p.predictiveHalfWidth = s.predictiveHalfWidth;
  p.fullSearchPeriod = s.fullSearchPeriod;
  p.stackMatrices = stack.lists;
  std::vector<float> expected(noisy.size());
  const ProcessingVariant ran = quorvel::quorvelWienerColor(noisy, basic, s.shape, p, expected);
  if (!reportVariant(s.name, ran, s.expected)) return false;

  const bool f = s.fractionalIntegers;
  std::vector<Value> arguments;
  arguments.push_back(doubleArray(imageDims(s.shape), noisy));                   // 0
  // The pilot is passed as single, exactly as the first stage returned it, while the noisy image
  // is double.
  arguments.push_back(singleArray(imageDims(s.shape), basic));                   // 1
  arguments.push_back(s.stackMatrices ? stack.forwardCell : doubleArray({0, 0}, {}));  // 2
  arguments.push_back(scalar(asPassed(s.refStep, f, -0.5)));                     // 3
  arguments.push_back(scalar(asPassed(n1, f, -0.4)));                            // 4
  arguments.push_back(scalar(asPassed(s.maxGroupSize, f, 0.3)));                 // 5
  arguments.push_back(text("not used"));                                         // 6
  arguments.push_back(scalar(s.matchThreshold));                                 // 7
  arguments.push_back(scalar(asPassed(s.searchHalfWidth, f, 0.4)));              // 8
  arguments.push_back(scalar(s.noiseSigma));                                     // 9
  arguments.push_back(doubleArray({1, 3}, {1, 2, 3}));                           // 10: not used
  arguments.push_back(singleArray({side, side}, matrices.forward));              // 11
  arguments.push_back(singleArray({side, side}, matrices.inverse));              // 12
  arguments.push_back(s.stackMatrices ? stack.inverseCell : cellArray({0, 0}, {}));  // 13
  arguments.push_back(cellArray({1, 1}, {scalar(0.0)}));                         // 14: never read
  arguments.push_back(scalar(0.0));                                              // 15: not used
  arguments.push_back(doubleArray({scales.size(), 1}, scales));                  // 16
  arguments.push_back(doubleArray({side, side}, window));                        // 17
  arguments.push_back(scalar(asPassed(s.predictiveHalfWidth, f, 0.2)));          // 18
  arguments.push_back(scalar(asPassed(s.fullSearchPeriod, f, -0.3)));            // 19
  return writeCase(dir, "quorvel_wiener_color", s.name, std::move(arguments), s.shape, expected);
}

// Sets what identifies a case and leaves the other fields at their defaults for the caller to
// adjust. Setup cannot be deduced from the arguments, so it must be named in the call.
template <typename Setup>
Setup setup(std::string name, ImageShape shape, int blockSize, BlockMatrix matrix, bool stackMatrices,
            ProcessingVariant expected) {
  Setup s;
  s.name = std::move(name);
  s.shape = shape;
  s.blockSize = blockSize;
  s.blockMatrix = matrix;
  s.stackMatrices = stackMatrices;
  s.expected = expected;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mex_reference_cases OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // Rows and columns differ in both shapes, so exchanging them would not go unnoticed.
  const ImageShape colour{40, 48, 3};
  const ImageShape gray{36, 44, 1};
  using V = ProcessingVariant;
  // Combined with &=, which does not short-circuit: after a failed case the remaining ones still
  // run and report, and the exit code becomes 1 at the end.
  bool ok = true;

  // First stage: the Haar path (fixed and generic sizes), the matrix path
  // (cell arrays) and the fast biorthogonal path, in colour and grayscale.
  ThrSetup t = setup<ThrSetup>("thr_haar8_color", colour, 8, BlockMatrix::Dct, false, V::Haar8);
  t.fractionalIntegers = true;
  t.fullSearchPeriod = 2;
  t.predictiveHalfWidth = 2;
  ok &= thrCase(dir, t);
  // Assigning a new setup also clears the overrides of the previous case. Side 7 takes the generic
  // path in this stage, whereas the Wiener stage has a Haar7 variant and needs side 6 to reach its
  // generic one.
  t = setup<ThrSetup>("thr_haar_generic_gray", gray, 7, BlockMatrix::Dct, false, V::HaarGeneric);
  t.maxGroupSize = 8;
  t.searchHalfWidth = 6;
  ok &= thrCase(dir, t);
  t = setup<ThrSetup>("thr_bior_color", colour, 8, BlockMatrix::BiorTwoLevel, false, V::BiorTwoLevel8);
  t.fullSearchPeriod = 3;
  t.predictiveHalfWidth = 1;
  ok &= thrCase(dir, t);
  t = setup<ThrSetup>("thr_bior_gray", gray, 8, BlockMatrix::BiorTwoLevel, false, V::BiorTwoLevel8);
  t.maxGroupSize = 32;
  ok &= thrCase(dir, t);
  // Same block size and matrix as thr_haar8_color; the stack matrices alone move the run to
  // Matrix8.
  t = setup<ThrSetup>("thr_matrix8_color", colour, 8, BlockMatrix::Dct, true, V::Matrix8);
  t.fractionalIntegers = true;
  t.fullSearchPeriod = 2;
  t.predictiveHalfWidth = 1;
  ok &= thrCase(dir, t);
  t = setup<ThrSetup>("thr_matrix_generic_gray", gray, 5, BlockMatrix::Dct, true, V::MatrixGeneric);
  // Not a power of two, so the matrices stop at size 8 and the cell arrays have 8 elements.
  t.maxGroupSize = 12;
  t.refStep = 2;
  ok &= thrCase(dir, t);

  // Wiener stage: the same paths with the fast DCT in place of the
  // biorthogonal one.
  WienerSetup w = setup<WienerSetup>("wiener_haar8_color", colour, 8, BlockMatrix::DctTransposed, false, V::Haar8);
  w.maxGroupSize = 32;
  w.fractionalIntegers = true;
  w.fullSearchPeriod = 2;
  w.predictiveHalfWidth = 2;
  // About 0.39, against the default of about 2.46.
  w.matchThreshold = 400.0 * 64.0 / (255.0 * 255.0);
  ok &= wienerCase(dir, w);
  w = setup<WienerSetup>("wiener_haar7_gray", gray, 7, BlockMatrix::Dct, false, V::Haar7);
  ok &= wienerCase(dir, w);
  w = setup<WienerSetup>("wiener_haar_generic_gray", gray, 6, BlockMatrix::Dct, false, V::HaarGeneric);
  w.refStep = 2;
  ok &= wienerCase(dir, w);
  w = setup<WienerSetup>("wiener_dct8_color", colour, 8, BlockMatrix::Dct, false, V::Dct8);
  w.maxGroupSize = 32;
  w.fullSearchPeriod = 3;
  w.predictiveHalfWidth = 1;
  ok &= wienerCase(dir, w);
  w = setup<WienerSetup>("wiener_dct8_gray", gray, 8, BlockMatrix::Dct, false, V::Dct8);
  ok &= wienerCase(dir, w);
  w = setup<WienerSetup>("wiener_matrix8_color", colour, 8, BlockMatrix::Dct, true, V::Matrix8);
  w.maxGroupSize = 32;
  w.fractionalIntegers = true;
  w.fullSearchPeriod = 2;
  w.predictiveHalfWidth = 1;
  ok &= wienerCase(dir, w);
  w = setup<WienerSetup>("wiener_matrix_generic_gray", gray, 6, BlockMatrix::Dct, true, V::MatrixGeneric);
  w.maxGroupSize = 12;
  ok &= wienerCase(dir, w);

  if (!ok) return 1;
  // The count is a literal, 6 first-stage and 7 Wiener cases, and has to be changed by hand when a
  // case is added or removed.
  std::printf("mex_reference_cases: 13 cases written to %s\n", dir.string().c_str());
  return 0;
}

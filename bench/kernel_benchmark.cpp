// Kernels of both stages on a 512x512x3 image (astronaut, sigma 25/255):
// one band row per 2-D transform kind, the matching of one reference
// position (full and predictive search), the group pipeline of one
// reference position (all channels), the aggregation of one group, and
// both stages end to end for a range of thread counts (0 = all cores).
// Band rows, group pipelines and aggregation also run with the scalar
// reference kernels (".../scalar").
// Run: quorvel_kernel_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/bior8.h"
#include "core/stage_driver.h"
#include "thr_module/thr_stage.h"
#include "wiener_module/wiener_stage.h"
#include "denoise/image_utils.h"
#include "denoise/transform_matrices.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

namespace {

using namespace quorvel;

constexpr float kSigma = 25.0f / 255.0f;

struct BenchImage {
  ImageShape shape;
  std::vector<double> noisy;
  std::vector<float> pilot;  // the first stage's basic estimate
};

struct BenchArrays {
  std::vector<float> forward, inverse, weights;
  std::vector<double> window, scale;
};
ThrColorParameters thrBenchParameters(const BenchArrays& a, int predictiveHalfWidth = 0, int fullSearchPeriod = 1);
BenchArrays benchArrays(const std::vector<float>& forward, const std::vector<float>& inverse);

const BenchImage& benchImage() {
  static const BenchImage image = [] {
    BenchImage b;
    const PlanarImage full = readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut.ppm");
    b.shape = full.shape;
    b.noisy = addGaussianNoise(full.values, kSigma, 7);
    b.pilot.resize(b.noisy.size());
    const BenchArrays a = benchArrays(dctMatrix(8), dctMatrix(8));
    quorvelThrColor(b.noisy, b.shape, thrBenchParameters(a), b.pilot);
    return b;
  }();
  return image;
}

// Matrices and parameters of the usual settings: 8x8 blocks, step 3, search
// half-width 19; the first stage keeps 16 blocks, the Wiener stage 32 (with
// the threshold of the strong-noise settings, so that groups form).
BenchArrays benchArrays(const std::vector<float>& forward, const std::vector<float>& inverse) {
  BenchArrays a;
  a.forward = forward;
  a.inverse = inverse;
  a.weights.assign(64, 1.0f);
  a.window = kaiserWindow(8, 2.0);
  a.scale.assign(3, 1.0);
  return a;
}

void fillCommon(StageParameters& p, const BenchArrays& a, int predictiveHalfWidth, int fullSearchPeriod) {
  p.refStep = 3;
  p.blockSize = 8;
  p.searchHalfWidth = 19;
  p.noiseSigma = kSigma;
  p.forwardMatrix = a.forward;
  p.inverseMatrix = a.inverse;
  p.channelNoiseScale = a.scale;
  p.aggregationWindow = a.window;
  p.predictiveHalfWidth = predictiveHalfWidth;
  p.fullSearchPeriod = fullSearchPeriod;
}

ThrColorParameters thrBenchParameters(const BenchArrays& a, int predictiveHalfWidth, int fullSearchPeriod) {
  ThrColorParameters p;
  fillCommon(p, a, predictiveHalfWidth, fullSearchPeriod);
  p.maxGroupSize = 16;
  p.matchThreshold = static_cast<float>(2500.0 * 64 / (255.0 * 255.0));
  p.hardThresholdFactor = 2.7f;
  p.wideStepCount = 8;
  p.thresholdWeights = a.weights;
  return p;
}

WienerColorParameters wienerBenchParameters(const BenchArrays& a, int predictiveHalfWidth = 0,
                                            int fullSearchPeriod = 1) {
  WienerColorParameters p;
  fillCommon(p, a, predictiveHalfWidth, fullSearchPeriod);
  p.maxGroupSize = 32;
  p.matchThreshold = static_cast<float>(3500.0 * 64 / (255.0 * 255.0));
  return p;
}

std::vector<float> asVector(const std::array<float, 64>& a) { return {a.begin(), a.end()}; }

// Memory of one stage run, owned here so that the kernels can be called
// one by one on it.
template <typename Stage>
struct KernelSetup {
  StagePlan plan;
  std::vector<std::byte> workingBlock;
  std::vector<std::vector<float>> spectra, stageBand, weightPlanes;
  std::vector<float> output;
  std::vector<float> candidateColumns;  // empty: the full search measures one candidate at a time
  StageBuffers buffers;
  StageRun<Stage> run;
  typename Stage::Inputs stageInputs;
};

template <typename Stage>
void allocate(KernelSetup<Stage>& s, bool candidateCopy) {
  const int channels = s.plan.geometry.channels;
  s.workingBlock.resize(s.plan.layout.totalBytes);
  s.spectra.assign(channels, std::vector<float>(s.plan.candidateSpectraFloats));
  s.stageBand.assign(channels, std::vector<float>(s.plan.stageBandFloats));
  s.weightPlanes.assign(channels, std::vector<float>(s.plan.weightPlaneFloats));
  std::vector<float*> a, b, w;
  for (int k = 0; k < channels; ++k) {
    a.push_back(s.spectra[k].data());
    b.push_back(s.stageBand[k].data());
    w.push_back(s.weightPlanes[k].data());
  }
  s.output.assign(benchImage().noisy.size(), 0.0f);
  s.buffers = prepareBuffers(s.plan, s.workingBlock.data(), a, b, w);
  if (candidateCopy) {
    s.candidateColumns.assign(s.plan.candidateColumnFloats, 0.0f);
    s.buffers.candidateColumns = candidateCopyStart(s.candidateColumns.data());
  }
  s.stageInputs = loadStageInputs<typename Stage::Inputs>(s.plan.stageInputs);
  s.run = StageRun<Stage>{&s.plan.geometry, &s.plan.inputs,          &s.stageInputs, &s.buffers,
                          s.output.data(),  WeightPrecision::Double, RingState{}, nullptr, PlaneRows{}};
}

// The band holds block rows 0 ... 2h and the scan stands at row h.
template <typename Stage, int kBlockSize, BlockTransform kBlock>
void fillWholeBand(KernelSetup<Stage>& s) {
  const StageGeometry& g = s.plan.geometry;
  for (int r = 0; r < g.ringRows; ++r) fillBandRows<Stage, kBlockSize, kBlock>(s.run, r, r);
  s.run.ring.writeSlot = 0;
  s.run.ring.oldestSlot = 0;
  s.run.ring.refSlot = g.searchHalfWidth;
}

// The scalar reference kernels in place of the vector ones the plan chose.
template <typename Stage>
void useScalarKernels(KernelSetup<Stage>& s) {
  s.plan.inputs.kernels = StageKernels{};
  s.stageInputs.groupKernel = nullptr;
}

template <typename Stage>
MatchSources matchSourcesOf(const StageBuffers& b, bool vectorKernels = true) {
  return Stage::matchSources(b, nullptr, vectorKernels ? fullSearchInVectors(Stage::kMeansInDistance, 8) : nullptr);
}

template <typename Stage>
void planFor(KernelSetup<Stage>& s, const BenchArrays& a, int predictiveHalfWidth, int fullSearchPeriod,
             bool candidateCopy = false) {
  const BenchImage& image = benchImage();
  if constexpr (std::is_same_v<Stage, ThrStage>) {
    const ThrColorParameters p = thrBenchParameters(a, predictiveHalfWidth, fullSearchPeriod);
    s.plan = planThrColor(image.noisy, image.shape, p, image.noisy.size());
  } else {
    const WienerColorParameters p = wienerBenchParameters(a, predictiveHalfWidth, fullSearchPeriod);
    s.plan = planWienerColor(image.noisy, image.pilot, image.shape, p, image.noisy.size());
  }
  // The plan points at the parameters' arrays, which `a` owns; the stack
  // matrix lists are not used on the Haar path.
  s.plan.stackMatrices = nullptr;
  allocate(s, candidateCopy);
}

template <typename Stage, int kBlockSize, BlockTransform kBlock>
void bandRowFill(benchmark::State& state, std::vector<float> forward, bool candidateCopy, bool vectorKernels) {
  const BenchArrays a = benchArrays(forward, forward);
  KernelSetup<Stage> s;
  planFor<Stage>(s, a, 0, 1, candidateCopy);
  if (!vectorKernels) useScalarKernels(s);
  int row = 0;
  for (auto _ : state) {
    fillBandRows<Stage, kBlockSize, kBlock>(s.run, row, row % s.plan.geometry.ringRows);
    row = (row + 1) % s.plan.geometry.blockRows;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * s.plan.geometry.blockCols);
}

// Matching at block row h, column `column`; the predictive search starts
// from the group a full search found three columns to the left. With the
// candidate copy the full search measures a row's candidates in lanes: the
// dispatched vector kernel, or the four-lane code without vector kernels.
template <typename Stage>
void matchOne(benchmark::State& state, bool predictive, bool candidateCopy, bool vectorKernels) {
  const BenchArrays a = benchArrays(dctMatrix(8), dctMatrix(8));
  KernelSetup<Stage> s;
  planFor<Stage>(s, a, 2, 2, candidateCopy);
  fillWholeBand<Stage, 8, BlockTransform::Matrices>(s);
  const StageGeometry& g = s.plan.geometry;
  const StageBuffers& b = s.buffers;
  const MatchSources sources = matchSourcesOf<Stage>(b, vectorKernels);
  const int i = g.searchHalfWidth;
  const int j = g.blockCols / 2;
  const float threshold = s.plan.inputs.matchThreshold;
  auto reset = [&] { std::fill(b.matchDistances, b.matchDistances + g.maxGroupSize, threshold); };
  reset();
  fullWindowSearch<Stage, 8>(g, sources, s.run.ring, i, j - 3, b.matchDistances, b.matchIndices);
  const int previous =
      chooseGroupSize(g.maxGroupSize, threshold, s.run.ring.refSlot * g.blockCols + j - 3, b.matchDistances,
                      b.matchIndices, nullptr);
  const std::vector<std::int32_t> previousIndices(b.matchIndices, b.matchIndices + g.maxGroupSize);
  for (auto _ : state) {
    reset();
    if (predictive) {
      std::copy(previousIndices.begin(), previousIndices.end(), b.matchIndices);
      predictiveSearch<Stage, 8>(g, sources, s.run.ring, j, previous, 3, b.matchDistances, b.matchIndices,
                                  b.candidateList, b.visitedFlags);
    } else {
      fullWindowSearch<Stage, 8>(g, sources, s.run.ring, i, j, b.matchDistances, b.matchIndices);
    }
    benchmark::DoNotOptimize(b.matchIndices[0]);
  }
  state.counters["previousGroup"] = previous;
}

// The vector full search at consecutive reference positions of row h,
// three columns apart as in a stage run: unlike matchOne's repeated
// position, the copy's lines come back from wherever the previous
// positions left them. Twice: each position is matched twice in a row, the
// second time with its window in the cache.
template <typename Stage>
void matchAlongRow(benchmark::State& state, int callsPerPosition) {
  const BenchArrays a = benchArrays(dctMatrix(8), dctMatrix(8));
  KernelSetup<Stage> s;
  planFor<Stage>(s, a, 2, 1, true);
  fillWholeBand<Stage, 8, BlockTransform::Matrices>(s);
  const StageGeometry& g = s.plan.geometry;
  const StageBuffers& b = s.buffers;
  const MatchSources sources = matchSourcesOf<Stage>(b);
  const float threshold = s.plan.inputs.matchThreshold;
  int j = 0;
  for (auto _ : state) {
    for (int call = 0; call < callsPerPosition; ++call) {
      std::fill(b.matchDistances, b.matchDistances + g.maxGroupSize, threshold);
      fullWindowSearch<Stage, 8>(g, sources, s.run.ring, g.searchHalfWidth, j, b.matchDistances, b.matchIndices);
      benchmark::DoNotOptimize(b.matchIndices[0]);
    }
    j = j + 3 < g.blockCols ? j + 3 : 0;
  }
}

// The same positions, two or three at a time as the Wiener stage matches
// them (the row search): a pass over the union of their windows, three
// columns apart, on every second or third iteration, so the time is per
// position.
void matchTogetherAlongRow(benchmark::State& state, int references) {
  const BenchArrays a = benchArrays(dctMatrix(8), dctMatrix(8));
  KernelSetup<WienerStage> s;
  planFor<WienerStage>(s, a, 2, 1, true);
  fillWholeBand<WienerStage, 8, BlockTransform::Matrices>(s);
  const StageGeometry& g = s.plan.geometry;
  const MatchSources sources = matchSourcesOf<WienerStage>(s.buffers);
  const FullSearchRowKernel searchRow = fullSearchRowInVectors(8);
  const float threshold = s.plan.inputs.matchThreshold;
  std::vector<float> distances(references * g.maxGroupSize);
  std::vector<std::int32_t> indices(references * g.maxGroupSize);
  RowSearch search;
  search.references = references;
  for (int r = 0; r < references; ++r) {
    search.distances[r] = distances.data() + r * g.maxGroupSize;
    search.indices[r] = indices.data() + r * g.maxGroupSize;
  }
  int j = 0;
  int turn = 0;
  for (auto _ : state) {
    if (++turn < references) continue;
    turn = 0;
    std::fill(distances.begin(), distances.end(), threshold);
    for (int r = 0; r < references; ++r) search.columns[r] = j + 3 * r;
    searchRow(g, sources, s.run.ring, g.searchHalfWidth, search);
    benchmark::DoNotOptimize(indices[0]);
    j = j + 6 * references < g.blockCols ? j + 3 * references : 0;
  }
}

// Floors of the work above on this machine (x86-64 only), in vectors of 8
// floats (AVX2) and, where the machine has AVX-512 (as the library's
// kernels then use), of 16. The full search's window at reference (h, j)
// is that of the vector kernel: rows h - 19 ... h + 19 of the copy, each
// from the vector holding its first column, 64 coefficients per vector,
// kCandidateTileColumns floats apart. The kernels below take and return
// their vectors through pointers only, so that they inline into the entry
// point of each width, which is compiled for that width's instructions.
template <int kLanes>
using FloorFloats [[gnu::vector_size(4 * kLanes)]] = float;
constexpr int kWindowVectors = 8;  // covers the union of two windows three columns apart

struct WindowRows {
  const float* at[64][kWindowVectors] = {};  // coefficient 0 of each vector of the row
  int firstColumn[64];                       // the row's first vector's
  int vectors[64];                           // vectors covering the row's window columns
  int count = 0;
};

template <typename Stage>
WindowRows windowRowsAt(const KernelSetup<Stage>& s, int j, int lanes) {
  const StageGeometry& g = s.plan.geometry;
  const std::ptrdiff_t stride = candidateColumnStride(g.blockCols);
  const FullSearchWindow w = fullSearchWindow(g, g.searchHalfWidth, j);
  WindowRows rows;
  for (int dr = w.firstOffset; dr <= w.lastOffset; ++dr) {
    const int ringRow = ringRowAtOffset(g, s.run.ring, dr);
    const float* row = s.buffers.candidateColumns + static_cast<std::ptrdiff_t>(ringRow) * 64 * stride;
    const int first = w.firstColumn - w.firstColumn % lanes;
    for (int v = 0; v < kWindowVectors && first + lanes * v + lanes <= stride; ++v) {
      rows.at[rows.count][v] = row + candidateColumnOffset(64, first + lanes * v);
    }
    rows.firstColumn[rows.count] = first;
    rows.vectors[rows.count] = (w.lastColumn - first) / lanes + 1;
    ++rows.count;
  }
  return rows;
}

// Every lane of `v` set to *at, which compiles to one broadcast from memory
// (as the library's kernels load the reference), not a load and a shuffle.
template <int kLanes>
[[gnu::always_inline]] inline void splatFloor(const float* at, FloorFloats<kLanes>& v) {
  for (int l = 0; l < kLanes; ++l) v[l] = *at;
}

// Adds to `sum` one coefficient's term of the vector at `at`: with kTerms
// the squared difference from the reference r (e = r - c, e * e), else the
// loaded vector itself.
template <int kLanes, bool kTerms>
[[gnu::always_inline]] inline void addFloorTerm(const float* at, const FloorFloats<kLanes>& r,
                                                FloorFloats<kLanes>& sum) {
  FloorFloats<kLanes> c;
  std::memcpy(&c, at, sizeof c);
  if constexpr (kTerms) {
    const FloorFloats<kLanes> e = r - c;
    sum = sum + e * e;
  } else {
    sum = sum + c;
  }
}

// The K vectors of one row of the window, coefficient by coefficient: with
// kTerms each lane forms its whole distance, e = r - c, d = d + e * e in
// coefficient order, the K chains side by side and without checkpoints
// (compute floor); without, each vector is loaded and added into its sum
// (memory floor). With `lineStride` 0 every coefficient reads the same K
// vectors, from L1.
template <int kLanes, int K, bool kTerms>
[[gnu::always_inline]] inline void floorRow(const float* const* at, const float* reference,
                                            std::ptrdiff_t lineStride, FloorFloats<kLanes>* sums) {
  FloorFloats<kLanes> s[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) s[k] = sums[k];
  for (int q = 0; q < 64; ++q) {
    const std::ptrdiff_t line = q * lineStride;
    FloorFloats<kLanes> r;
    splatFloor<kLanes>(reference + q, r);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) addFloorTerm<kLanes, kTerms>(at[k] + line, r, s[k]);
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) sums[k] = s[k];
}

template <int kLanes, bool kTerms>
[[gnu::always_inline]] inline void floorRowOf(int vectors, const float* const* row, const float* reference,
                                              std::ptrdiff_t lineStride, FloorFloats<kLanes>* sums) {
  switch (vectors) {
    case 1: return floorRow<kLanes, 1, kTerms>(row, reference, lineStride, sums);
    case 2: return floorRow<kLanes, 2, kTerms>(row, reference, lineStride, sums);
    case 3: return floorRow<kLanes, 3, kTerms>(row, reference, lineStride, sums);
    case 4: return floorRow<kLanes, 4, kTerms>(row, reference, lineStride, sums);
    case 5: return floorRow<kLanes, 5, kTerms>(row, reference, lineStride, sums);
    case 6: return floorRow<kLanes, 6, kTerms>(row, reference, lineStride, sums);
    default: return floorRow<kLanes, 7, kTerms>(row, reference, lineStride, sums);
  }
}

// Two references' whole distances from one pass over K vectors of a row:
// every loaded vector serves both, each reference with its own chains.
template <int kLanes, int K>
[[gnu::always_inline]] inline void floorRowTwoReferences(const float* const* at, const float* referenceA,
                                                         const float* referenceB, std::ptrdiff_t lineStride,
                                                         FloorFloats<kLanes>* sumsA, FloorFloats<kLanes>* sumsB) {
  FloorFloats<kLanes> a[K], b[K];
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) a[k] = sumsA[k], b[k] = sumsB[k];
  for (int q = 0; q < 64; ++q) {
    const std::ptrdiff_t line = q * lineStride;
    FloorFloats<kLanes> ra;
    splatFloor<kLanes>(referenceA + q, ra);
    FloorFloats<kLanes> rb;
    splatFloor<kLanes>(referenceB + q, rb);
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      FloorFloats<kLanes> c;
      std::memcpy(&c, at[k] + line, sizeof c);
      const FloorFloats<kLanes> ea = ra - c;
      const FloorFloats<kLanes> eb = rb - c;
      a[k] = a[k] + ea * ea;
      b[k] = b[k] + eb * eb;
    }
  }
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) sumsA[k] = a[k], sumsB[k] = b[k];
}

// The union of two windows three columns apart, four vectors at a time
// (eight chains and two references fill the sixteen AVX2 registers).
template <int kLanes>
[[gnu::always_inline]] inline float distanceTermsTwoReferences(const WindowRows& w, const float* referenceA,
                                                               const float* referenceB, std::ptrdiff_t lineStride) {
  float total = 0.0f;
  for (int r = 0; r < w.count; ++r) {
    for (int v = 0; v < w.vectors[r]; v += 4) {
      FloorFloats<kLanes> sumsA[4] = {}, sumsB[4] = {};
      const float* const* row = w.at[r] + v;
      switch (std::min(4, w.vectors[r] - v)) {
        case 1: floorRowTwoReferences<kLanes, 1>(row, referenceA, referenceB, lineStride, sumsA, sumsB); break;
        case 2: floorRowTwoReferences<kLanes, 2>(row, referenceA, referenceB, lineStride, sumsA, sumsB); break;
        case 3: floorRowTwoReferences<kLanes, 3>(row, referenceA, referenceB, lineStride, sumsA, sumsB); break;
        default: floorRowTwoReferences<kLanes, 4>(row, referenceA, referenceB, lineStride, sumsA, sumsB); break;
      }
      for (int k = 0; k < 4; ++k) total += sumsA[k][0] + sumsB[k][0];
    }
  }
  return total;
}

// Every sum's lane 0 added up, so that no chain of a row is dead code.
template <int kLanes>
[[gnu::always_inline]] inline float firstLanesTotal(const FloorFloats<kLanes>* sums) {
  float total = 0.0f;
  for (int k = 0; k < 7; ++k) total += sums[k][0];
  return total;
}

template <int kLanes>
[[gnu::always_inline]] inline float streamWindow(const WindowRows& w, const float* reference,
                                                 std::ptrdiff_t stride) {
  FloorFloats<kLanes> sums[7] = {};
  for (int r = 0; r < w.count; ++r) floorRowOf<kLanes, false>(w.vectors[r], w.at[r], reference, stride, sums);
  return firstLanesTotal<kLanes>(sums);
}

template <int kLanes>
[[gnu::always_inline]] inline float distanceTerms(const WindowRows& w, const float* reference,
                                                  std::ptrdiff_t lineStride, bool oneRow) {
  float total = 0.0f;
  for (int r = 0; r < w.count; ++r) {
    FloorFloats<kLanes> sums[7] = {};
    floorRowOf<kLanes, true>(w.vectors[r], oneRow ? w.at[0] : w.at[r], reference, lineStride, sums);
    total += firstLanesTotal<kLanes>(sums);
  }
  return total;
}

// Floors of the full search per reference position, at row h: the window's
// copy streamed once (memory floor, along the row three columns apart, from
// wherever the previous positions left it, or at one position, from the
// cache), or every window candidate's whole distance with all independent
// chains interleaved (compute floor), reading the copy as the kernel does
// or the same count of terms from one row's first vectors (in L1).
// TwoReferences: the distances of two positions three columns apart from
// one pass over their windows' union, along the row (time per position).
enum class FloorWork { Stream, DistanceTermsFromCopy, DistanceTermsInL1, TwoReferences };

struct FloorReferences {
  const float* a;
  const float* b;
};

template <int kLanes>
[[gnu::always_inline]] inline float floorWindowWork(FloorWork work, const WindowRows& w, FloorReferences references) {
  const std::ptrdiff_t stride = kCandidateTileColumns;  // from one coefficient to the next
  switch (work) {
    case FloorWork::TwoReferences: return distanceTermsTwoReferences<kLanes>(w, references.a, references.b, stride);
    case FloorWork::Stream: return streamWindow<kLanes>(w, references.a, stride);
    case FloorWork::DistanceTermsFromCopy: return distanceTerms<kLanes>(w, references.a, stride, false);
    default: return distanceTerms<kLanes>(w, references.a, 0, true);
  }
}

__attribute__((target("avx2"))) float floorWindowWork8(FloorWork work, const WindowRows& w,
                                                       FloorReferences references) {
  return floorWindowWork<8>(work, w, references);
}
__attribute__((target("avx512f"))) float floorWindowWork16(FloorWork work, const WindowRows& w,
                                                           FloorReferences references) {
  return floorWindowWork<16>(work, w, references);
}

enum class FloorWalk { AlongRow, SamePosition };

// The band of rows 0 ... 2h with its candidate copy, the scan at row h.
template <typename Stage>
void fillBandWithCopy(KernelSetup<Stage>& s, const BenchArrays& a) {
  planFor<Stage>(s, a, 2, 1, true);
  fillWholeBand<Stage, 8, BlockTransform::Matrices>(s);
}

benchmark::Counter perPosition(std::int64_t total) {
  return benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}

template <typename Stage>
void floorFullSearch(benchmark::State& state, FloorWork work, FloorWalk walk, int lanes) {
  const BenchArrays a = benchArrays(dctMatrix(8), dctMatrix(8));
  KernelSetup<Stage> s;
  fillBandWithCopy(s, a);
  const StageGeometry& g = s.plan.geometry;
  const std::vector<float> reference(64, 0.25f);
  const std::vector<float> secondReference(64, 0.5f);
  const FloorReferences references{reference.data(), secondReference.data()};
  const bool twoReferences = work == FloorWork::TwoReferences;
  const int positionsPerCall = twoReferences ? 2 : 1;
  std::int64_t vectors = 0;
  int j = walk == FloorWalk::AlongRow ? 0 : g.blockCols / 2;
  for (auto _ : state) {
    WindowRows w = windowRowsAt(s, j, lanes);
    if (twoReferences) {
      // The second window reaches three columns further right.
      const int last = std::min(fullSearchWindow(g, g.searchHalfWidth, j + 3).lastColumn, g.blockCols - 1);
      for (int r = 0; r < w.count; ++r) w.vectors[r] = (last - w.firstColumn[r]) / lanes + 1;
    }
    benchmark::DoNotOptimize(lanes == 16 ? floorWindowWork16(work, w, references)
                                         : floorWindowWork8(work, w, references));
    for (int r = 0; r < w.count; ++r) vectors += 64 * w.vectors[r];
    const int step = 3 * positionsPerCall;
    if (walk == FloorWalk::AlongRow) j = j + step + 3 < g.blockCols ? j + step : 0;
  }
  state.counters["vectorsPerPosition"] = perPosition(vectors / positionsPerCall);
  state.counters["bytesPerPosition"] = perPosition(vectors * 4 * lanes / positionsPerCall);
  state.counters["positionsPerCall"] = positionsPerCall;
  state.counters["lanes"] = lanes;
}

// Floor of the Wiener stage's one ordered chain per channel: the n * N1^2
// squared factors of a group of 32 added one after the other in single
// precision (three channels: three chains, side by side or one after
// another), and the n * N1^2 factor divisions in double vectors.
// The chain count is a template argument: tests of a run-time count in the
// loop made one chain slower than three.
template <int kChains>
__attribute__((target("avx2"))) void wienerChains(const float* squares, int terms, float* sums) {
  float s0 = sums[0], s1 = sums[1], s2 = sums[2];
  for (int t = 0; t < terms; ++t) {
    s0 = s0 + squares[t];
    if constexpr (kChains > 1) s1 = s1 + squares[t + 1];
    if constexpr (kChains > 2) s2 = s2 + squares[t + 2];
  }
  sums[0] = s0;
  sums[1] = s1;
  sums[2] = s2;
}

template <int kLanes>
using FloorDoubles [[gnu::vector_size(8 * kLanes)]] = double;

// The factor divisions of `terms` coefficients, kLanes doubles at a time.
template <int kLanes>
[[gnu::always_inline]] inline void wienerDivisions(const float* pilot, int terms, float* out) {
  const FloorDoubles<kLanes> bias = FloorDoubles<kLanes>{} + 1e-8;
  const FloorDoubles<kLanes> variance = FloorDoubles<kLanes>{} + 0.01;
  for (int t = 0; t + kLanes <= terms; t += kLanes) {
    FloorFloats<kLanes> y;
    std::memcpy(&y, pilot + t, sizeof y);
    const FloorDoubles<kLanes> p2 = __builtin_convertvector(y * y, FloorDoubles<kLanes>);
    const FloorFloats<kLanes> w = __builtin_convertvector((p2 + bias) / (variance + p2), FloorFloats<kLanes>);
    std::memcpy(out + t, &w, sizeof w);
  }
}

// The whole per-coefficient work of the Wiener factors: p^2 in single, the
// factor in double, the shrunk value and the squared single factor.
template <int kLanes>
[[gnu::always_inline]] inline void wienerFactors(const float* pilot, float* noisy, int terms, float* squares) {
  const FloorDoubles<kLanes> bias = FloorDoubles<kLanes>{} + 1e-8;
  const FloorDoubles<kLanes> variance = FloorDoubles<kLanes>{} + 0.01;
  for (int t = 0; t + kLanes <= terms; t += kLanes) {
    FloorFloats<kLanes> y, x;
    std::memcpy(&y, pilot + t, sizeof y);
    std::memcpy(&x, noisy + t, sizeof x);
    const FloorDoubles<kLanes> p2 = __builtin_convertvector(y * y, FloorDoubles<kLanes>);
    const FloorDoubles<kLanes> w = (p2 + bias) / (variance + p2);
    const FloorFloats<kLanes> shrunk = __builtin_convertvector(w * __builtin_convertvector(x, FloorDoubles<kLanes>),
                                                              FloorFloats<kLanes>);
    const FloorFloats<kLanes> wSingle = __builtin_convertvector(w, FloorFloats<kLanes>);
    const FloorFloats<kLanes> square = wSingle * wSingle;
    std::memcpy(noisy + t, &shrunk, sizeof shrunk);
    std::memcpy(squares + t, &square, sizeof square);
  }
}

// Each in four doubles (AVX2) and in eight (AVX-512).
__attribute__((target("avx2"))) void wienerDivisions4(const float* pilot, int terms, float* out) {
  wienerDivisions<4>(pilot, terms, out);
}
__attribute__((target("avx512f"))) void wienerDivisions8(const float* pilot, int terms, float* out) {
  wienerDivisions<8>(pilot, terms, out);
}
__attribute__((target("avx2"))) void wienerFactors4(const float* pilot, float* noisy, int terms, float* squares) {
  wienerFactors<4>(pilot, noisy, terms, squares);
}
__attribute__((target("avx512f"))) void wienerFactors8(const float* pilot, float* noisy, int terms,
                                                       float* squares) {
  wienerFactors<8>(pilot, noisy, terms, squares);
}

void floorWienerFactors(benchmark::State& state, void (*factors)(const float*, float*, int, float*)) {
  constexpr int kTerms = 32 * 64;
  std::vector<float> pilot(kTerms, 0.3f), noisy(kTerms, 0.2f), squares(kTerms);
  for (auto _ : state) {
    factors(pilot.data(), noisy.data(), kTerms, squares.data());
    benchmark::DoNotOptimize(squares.data());
    benchmark::ClobberMemory();
  }
}

void floorWienerChain(benchmark::State& state, int chains, bool interleaved) {
  constexpr int kTerms = 32 * 64;
  std::vector<float> squares(kTerms + 2, 1e-3f);
  float sums[3] = {};
  for (auto _ : state) {
    if (interleaved) {
      wienerChains<3>(squares.data(), kTerms, sums);
    } else {
      for (int c = 0; c < chains; ++c) wienerChains<1>(squares.data(), kTerms, sums);
    }
    benchmark::DoNotOptimize(sums);
  }
}

void floorWienerDivisions(benchmark::State& state, void (*divisions)(const float*, int, float*)) {
  constexpr int kTerms = 32 * 64;
  std::vector<float> pilot(kTerms, 0.3f), out(kTerms);
  for (auto _ : state) {
    divisions(pilot.data(), kTerms, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

// Floor of aggregating one group channel: the numerator and weight columns
// of n = 32 8x8 blocks read, added to and written back, one vector per
// block column and plane, the blocks at aggregateGroup's positions.
__attribute__((target("avx2"))) void addColumns(float* numerator, float* weights, std::ptrdiff_t rows, int n,
                                                const int* blockRows, const int* blockColumns, const float* values) {
  for (int s = 0; s < n; ++s) {
    for (int q = 0; q < 8; ++q) {
      const std::ptrdiff_t at = blockRows[s] + rows * (blockColumns[s] + q);
      FloorFloats<8> x, wsum, v;
      std::memcpy(&v, values + s * 64 + q * 8, sizeof v);
      std::memcpy(&x, numerator + at, sizeof x);
      std::memcpy(&wsum, weights + at, sizeof wsum);
      x = x + v;
      wsum = wsum + v;
      std::memcpy(numerator + at, &x, sizeof x);
      std::memcpy(weights + at, &wsum, sizeof wsum);
    }
  }
}

void floorAggregate(benchmark::State& state) {
  constexpr int n = 32;
  std::vector<float> numerator(512 * 512), weights(512 * 512), values(n * 64, 0.5f);
  int rows[n];
  int columns[n];
  for (int s = 0; s < n; ++s) {
    rows[s] = 40 + 7 * (s % 6);
    columns[s] = 60 + 11 * (s / 6);
  }
  for (auto _ : state) {
    addColumns(numerator.data(), weights.data(), 512, n, rows, columns, values.data());
    benchmark::DoNotOptimize(numerator.data());
  }
}

// The group of the band's middle column at the first row of the scan,
// matched in full and sized as the stage sizes it; returns its size.
template <typename Stage>
int groupAtCentre(KernelSetup<Stage>& s) {
  const StageGeometry& g = s.plan.geometry;
  const StageBuffers& b = s.buffers;
  const int j = g.blockCols / 2;
  std::fill(b.matchDistances, b.matchDistances + g.maxGroupSize, s.plan.inputs.matchThreshold);
  fullWindowSearch<Stage, 8>(g, matchSourcesOf<Stage>(b), s.run.ring, g.searchHalfWidth, j, b.matchDistances,
                             b.matchIndices);
  return chooseGroupSize(g.maxGroupSize, s.plan.inputs.matchThreshold, s.run.ring.refSlot * g.blockCols + j,
                         b.matchDistances, b.matchIndices, nullptr);
}

// The group pipeline of one reference position, all three channels, with
// the vector kernels or the scalar reference ones.
template <typename Stage, BlockTransform kBlock>
void groupPipeline(benchmark::State& state, std::vector<float> forward, std::vector<float> inverse,
                   bool vectorKernels) {
  const BenchArrays a = benchArrays(forward, inverse);
  KernelSetup<Stage> s;
  planFor<Stage>(s, a, 0, 1);
  if (!vectorKernels) useScalarKernels(s);
  fillWholeBand<Stage, 8, kBlock>(s);
  const StageGeometry& g = s.plan.geometry;
  const int i = g.searchHalfWidth;
  const int n = groupAtCentre(s);
  for (auto _ : state) {
    for (int k = 0; k < g.channels; ++k) {
      benchmark::DoNotOptimize(filterAndAggregateGroupChannel<Stage, 8, StackTransform::Haar, kBlock>(s.run, k, i, n));
    }
    benchmark::ClobberMemory();
  }
  state.counters["groupSize"] = n;
}

// The Wiener stack kernel alone on the group of groupPipeline, all channels,
// its members' spectra in the cache.
void wienerStackKernel(benchmark::State& state) {
  const BenchArrays a = benchArrays(dctMatrix(8), dctMatrix(8));
  KernelSetup<WienerStage> s;
  planFor<WienerStage>(s, a, 0, 1);
  fillWholeBand<WienerStage, 8, BlockTransform::Dct8>(s);
  const StageGeometry& g = s.plan.geometry;
  const StageBuffers& b = s.buffers;
  const int n = groupAtCentre(s);
  std::ptrdiff_t members[64];
  groupMemberPositions(s.run, n, members);
  std::vector<float> spectra(kChannelsSideBySide * 64 * 64);
  WienerGroupSpectra group;
  group.members = members;
  group.n = n;
  group.positionCount = 64;
  group.channels = g.channels;
  for (int k = 0; k < g.channels; ++k) {
    group.channel[k] = WienerChannelSpectra{pilotSpectra(b, k), noisySpectra(b, k), 0.01f, spectra.data() + k * 64 * 64};
  }
  double sums[kChannelsSideBySide];
  for (auto _ : state) {
    s.stageInputs.groupKernel(group, sums);
    benchmark::DoNotOptimize(sums);
    benchmark::ClobberMemory();
  }
  state.counters["groupSize"] = n;
}

// The inverse 2-D transforms of one group channel of 32 spectra, with the
// vector kernel or the scalar reference code one block after another.
void inverseTransforms(benchmark::State& state, BlockTransform transform, std::vector<float> inverse,
                       bool vectorKernels) {
  constexpr int n = 32;
  std::vector<float> spectra(n * 64), blocks(n * 64), scratch(64);
  for (std::size_t q = 0; q < spectra.size(); ++q) spectra[q] = 0.001f * static_cast<float>(q % 97) - 0.04f;
  const InverseTransformsKernel kernel = vectorKernels ? chosenInverseTransforms() : nullptr;
  for (auto _ : state) {
    switch (transform) {
      case BlockTransform::Dct8:
        inverseBlockTransforms<BlockTransform::Dct8, 8>(spectra.data(), n, inverse.data(), 8, scratch.data(),
                                                        blocks.data(), kernel);
        break;
      case BlockTransform::BiorTwoLevel:
        inverseBlockTransforms<BlockTransform::BiorTwoLevel, 8>(spectra.data(), n, inverse.data(), 8,
                                                                scratch.data(), blocks.data(), kernel);
        break;
      default:
        inverseBlockTransforms<BlockTransform::Matrices, 8>(spectra.data(), n, inverse.data(), 8, scratch.data(),
                                                            blocks.data(), kernel);
        break;
    }
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Aggregation of one group channel of 32 filtered 8x8 blocks spread over a
// 512x512 plane, with the first stage's block offsets or without, with the
// vector kernel or the scalar reference code.
void aggregateGroup(benchmark::State& state, bool withOffsets, bool vectorKernels) {
  const ImageShape shape{512, 512, 1};
  StageGeometry g;
  g.rows = shape.rows;
  g.cols = shape.cols;
  g.channels = 1;
  g.blockSize = 8;
  constexpr int n = 32;
  std::vector<float> numerator(planeSize(g)), weights(planeSize(g));
  std::vector<float> blocks(n * 64), offsets(n), window(64);
  int rows[n];
  int columns[n];
  for (int s = 0; s < n; ++s) {
    rows[s] = 40 + 7 * (s % 6);
    columns[s] = 60 + 11 * (s / 6);
    offsets[s] = 0.01f * static_cast<float>(s);
    for (int q = 0; q < 64; ++q) blocks[s * 64 + q] = 0.5f + 0.001f * static_cast<float>(q - s);
  }
  for (int q = 0; q < 64; ++q) window[q] = 0.02f + 0.0001f * static_cast<float>(q);
  float* planes[] = {weights.data()};
  const FilteredGroup group{blocks.data(), offsets.data(), window.data()};
  const AccumulationKernel kernel = vectorKernels ? chosenAccumulation() : nullptr;
  for (auto _ : state) {
    if (withOffsets) {
      accumulateGroupChannel<8, true>(g, PlaneRows{}, numerator.data(), planes, 0, n, rows, columns, group, kernel, 0, g.cols);
    } else {
      accumulateGroupChannel<8, false>(g, PlaneRows{}, numerator.data(), planes, 0, n, rows, columns, group, kernel, 0, g.cols);
    }
    benchmark::DoNotOptimize(numerator.data());
  }
}

// Both stages end to end; the argument is the thread count (0 = all cores).
template <typename Stage>
void wholeStage(benchmark::State& state, std::vector<float> forward, int predictiveHalfWidth, int fullSearchPeriod) {
  const BenchImage& image = benchImage();
  const BenchArrays a = benchArrays(forward, forward);
  StageOptions options;
  options.threads = static_cast<int>(state.range(0));
  std::vector<float> output(image.noisy.size());
  ProcessingVariant variant{};
  for (auto _ : state) {
    if constexpr (std::is_same_v<Stage, ThrStage>) {
      variant = quorvelThrColor(image.noisy, image.shape, thrBenchParameters(a, predictiveHalfWidth, fullSearchPeriod),
                                output, options);
    } else {
      variant = quorvelWienerColor(image.noisy, image.pilot, image.shape,
                                   wienerBenchParameters(a, predictiveHalfWidth, fullSearchPeriod), output, options);
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetLabel(std::string(variantName(variant)));
}

void registerAll() {
  using HardThreshold = ThrStage;
  using Wiener = WienerStage;
  const std::vector<float> dct8 = dctMatrix(8);
  const std::vector<float> bior2 = asVector(biorTwoLevelMatrix());
  const std::vector<float> bior3 = asVector(biorThreeLevelMatrix());
  auto micro = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); };

  micro(benchmark::RegisterBenchmark("bandRow/thr/matrices8", bandRowFill<HardThreshold, 8, BlockTransform::Matrices>, dct8, false, true));
  micro(benchmark::RegisterBenchmark("bandRow/thr/matrices8/scalar", bandRowFill<HardThreshold, 8, BlockTransform::Matrices>, dct8, false, false));
  micro(benchmark::RegisterBenchmark("bandRow/thr/matricesGeneric", bandRowFill<HardThreshold, 0, BlockTransform::Matrices>, dct8, false, true));
  micro(benchmark::RegisterBenchmark("bandRow/thr/matricesGeneric/scalar", bandRowFill<HardThreshold, 0, BlockTransform::Matrices>, dct8, false, false));
  micro(benchmark::RegisterBenchmark("bandRow/thr/biorTwoLevel", bandRowFill<HardThreshold, 8, BlockTransform::BiorTwoLevel>, bior2, false, true));
  micro(benchmark::RegisterBenchmark("bandRow/thr/biorTwoLevel/scalar", bandRowFill<HardThreshold, 8, BlockTransform::BiorTwoLevel>, bior2, false, false));
  micro(benchmark::RegisterBenchmark("bandRow/thr/biorThreeLevel", bandRowFill<HardThreshold, 8, BlockTransform::BiorThreeLevel>, bior3, false, true));
  micro(benchmark::RegisterBenchmark("bandRow/thr/biorThreeLevel/scalar", bandRowFill<HardThreshold, 8, BlockTransform::BiorThreeLevel>, bior3, false, false));
  micro(benchmark::RegisterBenchmark("bandRow/wiener/matrices8", bandRowFill<Wiener, 8, BlockTransform::Matrices>, dct8, false, true));
  micro(benchmark::RegisterBenchmark("bandRow/wiener/matrices8/scalar", bandRowFill<Wiener, 8, BlockTransform::Matrices>, dct8, false, false));
  micro(benchmark::RegisterBenchmark("bandRow/wiener/matricesGeneric", bandRowFill<Wiener, 0, BlockTransform::Matrices>, dct8, false, true));
  micro(benchmark::RegisterBenchmark("bandRow/wiener/matricesGeneric/scalar", bandRowFill<Wiener, 0, BlockTransform::Matrices>, dct8, false, false));
  micro(benchmark::RegisterBenchmark("bandRow/wiener/dct8", bandRowFill<Wiener, 8, BlockTransform::Dct8>, dct8, false, true));
  micro(benchmark::RegisterBenchmark("bandRow/wiener/dct8/scalar", bandRowFill<Wiener, 8, BlockTransform::Dct8>, dct8, false, false));
  micro(benchmark::RegisterBenchmark("bandRow/wiener/dct8/candidateCopy", bandRowFill<Wiener, 8, BlockTransform::Dct8>, dct8, true, true));
  micro(benchmark::RegisterBenchmark("bandRow/wiener/dct8/candidateCopy/scalar", bandRowFill<Wiener, 8, BlockTransform::Dct8>, dct8, true, false));

  micro(benchmark::RegisterBenchmark("match/thr/full", matchOne<HardThreshold>, false, false, false));
  micro(benchmark::RegisterBenchmark("match/thr/full/fourLanes", matchOne<HardThreshold>, false, true, false));
  micro(benchmark::RegisterBenchmark("match/thr/full/vectors", matchOne<HardThreshold>, false, true, true));
  micro(benchmark::RegisterBenchmark("match/thr/full/vectors/alongRow", matchAlongRow<HardThreshold>, 1));
  micro(benchmark::RegisterBenchmark("match/thr/full/vectors/alongRow/twice", matchAlongRow<HardThreshold>, 2));
  micro(benchmark::RegisterBenchmark("match/thr/predictive", matchOne<HardThreshold>, true, false, false));
  micro(benchmark::RegisterBenchmark("match/wiener/full", matchOne<Wiener>, false, false, false));
  micro(benchmark::RegisterBenchmark("match/wiener/full/fourLanes", matchOne<Wiener>, false, true, false));
  micro(benchmark::RegisterBenchmark("match/wiener/full/vectors", matchOne<Wiener>, false, true, true));
  micro(benchmark::RegisterBenchmark("match/wiener/full/vectors/alongRow", matchAlongRow<Wiener>, 1));
  micro(benchmark::RegisterBenchmark("match/wiener/full/vectors/alongRow/twice", matchAlongRow<Wiener>, 2));
  micro(benchmark::RegisterBenchmark("match/wiener/full/pairs/alongRow", matchTogetherAlongRow, 2));
  micro(benchmark::RegisterBenchmark("match/wiener/full/threes/alongRow", matchTogetherAlongRow, 3));
  micro(benchmark::RegisterBenchmark("match/wiener/predictive", matchOne<Wiener>, true, false, false));

  // The floors in AVX2 vectors and, on machines with AVX-512, in its wider
  // ones (the names ending in /avx512), as the library's kernels run there.
  const bool avx512 = __builtin_cpu_supports("avx512f");
  // `narrow` and `wide` (a lane count or the kernel of that width) are the
  // benchmark's last argument.
  auto floors = [&](const std::string& name, auto narrow, auto wide, auto function, auto... arguments) {
    micro(benchmark::RegisterBenchmark(name.c_str(), function, arguments..., narrow));
    if (avx512) micro(benchmark::RegisterBenchmark((name + "/avx512").c_str(), function, arguments..., wide));
  };
  floors("floor/match/thr/windowStream/alongRow", 8, 16, floorFullSearch<HardThreshold>, FloorWork::Stream, FloorWalk::AlongRow);
  floors("floor/match/thr/windowStream/samePosition", 8, 16, floorFullSearch<HardThreshold>, FloorWork::Stream, FloorWalk::SamePosition);
  floors("floor/match/wiener/windowStream/alongRow", 8, 16, floorFullSearch<Wiener>, FloorWork::Stream, FloorWalk::AlongRow);
  floors("floor/match/distanceTerms/fromCopy", 8, 16, floorFullSearch<Wiener>, FloorWork::DistanceTermsFromCopy, FloorWalk::SamePosition);
  floors("floor/match/distanceTerms/fromCopy/alongRow", 8, 16, floorFullSearch<Wiener>, FloorWork::DistanceTermsFromCopy, FloorWalk::AlongRow);
  floors("floor/match/distanceTerms/inL1", 8, 16, floorFullSearch<Wiener>, FloorWork::DistanceTermsInL1, FloorWalk::SamePosition);
  floors("floor/match/distanceTerms/fromCopy/alongRow/twoReferences", 8, 16, floorFullSearch<Wiener>, FloorWork::TwoReferences, FloorWalk::AlongRow);
  micro(benchmark::RegisterBenchmark("floor/group/wiener/oneChain", floorWienerChain, 1, false));
  micro(benchmark::RegisterBenchmark("floor/group/wiener/threeChainsInTurn", floorWienerChain, 3, false));
  micro(benchmark::RegisterBenchmark("floor/group/wiener/threeChainsSideBySide", floorWienerChain, 3, true));
  floors("floor/group/wiener/factorDivisions", wienerDivisions4, wienerDivisions8, floorWienerDivisions);
  floors("floor/group/wiener/factors", wienerFactors4, wienerFactors8, floorWienerFactors);
  micro(benchmark::RegisterBenchmark("floor/aggregate/group32", floorAggregate));

  const std::vector<float> bior2Inverse = bior2;  // the fast path ignores the inverse matrix
  micro(benchmark::RegisterBenchmark("group/thr/matrices8", groupPipeline<HardThreshold, BlockTransform::Matrices>, dct8, dct8, true));
  micro(benchmark::RegisterBenchmark("group/thr/matrices8/scalar", groupPipeline<HardThreshold, BlockTransform::Matrices>, dct8, dct8, false));
  micro(benchmark::RegisterBenchmark("group/thr/biorTwoLevel", groupPipeline<HardThreshold, BlockTransform::BiorTwoLevel>, bior2, bior2Inverse, true));
  micro(benchmark::RegisterBenchmark("group/thr/biorTwoLevel/scalar", groupPipeline<HardThreshold, BlockTransform::BiorTwoLevel>, bior2, bior2Inverse, false));
  micro(benchmark::RegisterBenchmark("group/wiener/matrices8", groupPipeline<Wiener, BlockTransform::Matrices>, dct8, dct8, true));
  micro(benchmark::RegisterBenchmark("group/wiener/matrices8/scalar", groupPipeline<Wiener, BlockTransform::Matrices>, dct8, dct8, false));
  micro(benchmark::RegisterBenchmark("group/wiener/dct8", groupPipeline<Wiener, BlockTransform::Dct8>, dct8, dct8, true));
  micro(benchmark::RegisterBenchmark("group/wiener/dct8/scalar", groupPipeline<Wiener, BlockTransform::Dct8>, dct8, dct8, false));

  micro(benchmark::RegisterBenchmark("group/wiener/stackKernel", wienerStackKernel));

  micro(benchmark::RegisterBenchmark("inverse/dct8/group32", inverseTransforms, BlockTransform::Dct8, dct8, true));
  micro(benchmark::RegisterBenchmark("inverse/dct8/group32/scalar", inverseTransforms, BlockTransform::Dct8, dct8, false));
  micro(benchmark::RegisterBenchmark("inverse/biorTwoLevel/group32", inverseTransforms, BlockTransform::BiorTwoLevel, bior2Inverse, true));
  micro(benchmark::RegisterBenchmark("inverse/biorTwoLevel/group32/scalar", inverseTransforms, BlockTransform::BiorTwoLevel, bior2Inverse, false));
  micro(benchmark::RegisterBenchmark("inverse/matrices8/group32", inverseTransforms, BlockTransform::Matrices, dct8, true));

  micro(benchmark::RegisterBenchmark("aggregate/thr/group32", aggregateGroup, true, true));
  micro(benchmark::RegisterBenchmark("aggregate/thr/group32/scalar", aggregateGroup, true, false));
  micro(benchmark::RegisterBenchmark("aggregate/wiener/group32", aggregateGroup, false, true));
  micro(benchmark::RegisterBenchmark("aggregate/wiener/group32/scalar", aggregateGroup, false, false));

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The same kernels and floors run alone and on every core at once, each
  // thread on data of its own: the time per call at all cores over the time
  // alone is what the shared caches, memory and the host leave of a perfect
  // parallel speed-up, with no thread waiting for another.
  auto sideBySide = [&](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1);
    if (cores > 2) b->Threads(2);
    if (cores > 1) b->Threads(cores);
  };
  sideBySide(benchmark::RegisterBenchmark("sideBySide/floor/match/thr/windowStream/alongRow", floorFullSearch<HardThreshold>, FloorWork::Stream, FloorWalk::AlongRow, 8));
  sideBySide(benchmark::RegisterBenchmark("sideBySide/match/thr/full/vectors/alongRow", matchAlongRow<HardThreshold>, 1));
  sideBySide(benchmark::RegisterBenchmark("sideBySide/match/wiener/full/vectors/alongRow", matchAlongRow<Wiener>, 1));
  sideBySide(benchmark::RegisterBenchmark("sideBySide/floor/group/wiener/factorDivisions", floorWienerDivisions, wienerDivisions4));
  sideBySide(benchmark::RegisterBenchmark("sideBySide/group/wiener/stackKernel", wienerStackKernel));
  sideBySide(benchmark::RegisterBenchmark("sideBySide/aggregate/wiener/group32", aggregateGroup, false, true));

  std::vector<std::int64_t> threadCounts{1, 2, 4, 8};
  if (cores > 8) threadCounts.push_back(cores);
  auto stage = [&](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
    for (std::int64_t t : threadCounts) b->Arg(t);
  };
  stage(benchmark::RegisterBenchmark("stage/thr/haar8", wholeStage<HardThreshold>, dct8, 0, 1));
  stage(benchmark::RegisterBenchmark("stage/thr/haar8/predictive", wholeStage<HardThreshold>, dct8, 2, 4));
  stage(benchmark::RegisterBenchmark("stage/wiener/dct8", wholeStage<Wiener>, dct8, 0, 1));
  stage(benchmark::RegisterBenchmark("stage/wiener/dct8/predictive", wholeStage<Wiener>, dct8, 2, 4));
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

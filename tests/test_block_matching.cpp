#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/block_matching.h"
#include "thr_module/thr_stage.h"
#include "wiener_module/wiener_stage.h"
#include "hwy/targets.h"

namespace quorvel {
namespace {

// One-coefficient spectra (blockSize 1), so a Wiener-stage distance is the
// squared difference of two numbers.
struct MatchFixture {
  StageGeometry geometry;
  std::vector<float> reference;
  std::vector<float> candidates;
  std::vector<float> distances;
  std::vector<std::int32_t> indices;
  std::vector<std::int32_t> list;
  std::vector<std::uint8_t> visited;
};

MatchFixture makeFixture(int blockRows, int blockCols, int h, int maxGroupSize, int predictiveHalfWidth,
                         float threshold) {
  MatchFixture f;
  StageGeometry& g = f.geometry;
  g.blockSize = 1;
  g.blockRows = blockRows;
  g.blockCols = blockCols;
  g.rows = blockRows;
  g.cols = blockCols;
  g.channels = 1;
  g.searchHalfWidth = h;
  g.ringRows = 2 * h + 1;
  g.maxGroupSize = maxGroupSize;
  g.predictiveHalfWidth = predictiveHalfWidth;
  g.candidateCapacity = g.ringRows * blockCols;
  f.reference.assign(g.ringRows * blockCols, 0.0f);
  f.candidates.assign(g.ringRows * blockCols, 100.0f);
  f.distances.assign(maxGroupSize, threshold);
  f.indices.assign(maxGroupSize, -1);
  f.list.assign(g.candidateCapacity, -1);
  f.visited.assign(g.ringRows * blockCols, 0);
  return f;
}

MatchSources sourcesOf(const MatchFixture& f) { return MatchSources{f.reference.data(), f.candidates.data(), nullptr}; }

TEST(BlockMatching, EqualDistancesRankTheEarlierCandidateBetter) {
  MatchFixture f = makeFixture(3, 3, 1, 4, 0, 10.0f);
  const RingState ring{0, 0, 1};
  // Reference (ring row 1, column 1) has value 0; two candidates at distance 1.
  f.candidates[0 * 3 + 2] = 1.0f;   // row offset -1, column 2: examined first
  f.candidates[2 * 3 + 0] = -1.0f;  // row offset +1, column 0
  f.candidates[1 * 3 + 0] = 2.0f;   // distance 4
  fullWindowSearch<WienerStage, 0>(f.geometry, sourcesOf(f), ring, 1, 1, f.distances.data(), f.indices.data());
  int valid = 0;
  const int n = chooseGroupSize(4, 10.0f, 4, f.distances.data(), f.indices.data(), &valid);
  EXPECT_EQ(valid, 4);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(f.indices[3], 4);  // the reference
  EXPECT_EQ(f.indices[2], 2);  // the earlier of the equal pair ranks better
  EXPECT_EQ(f.indices[1], 6);
  EXPECT_EQ(f.indices[0], 3);
  EXPECT_EQ(f.distances[0], 4.0f);
}

TEST(BlockMatching, TheReferencePositionIsNeverItsOwnCandidate) {
  // The candidate band holds the reference's own spectrum at its position
  // (identical inputs in the Wiener stage): distance 0, still skipped.
  MatchFixture f = makeFixture(3, 3, 1, 4, 1, 10.0f);
  f.candidates[4] = 0.0f;
  fullWindowSearch<WienerStage, 0>(f.geometry, sourcesOf(f), RingState{0, 0, 1}, 1, 1, f.distances.data(),
                                         f.indices.data());
  EXPECT_EQ(chooseGroupSize(4, 10.0f, 4, f.distances.data(), f.indices.data(), nullptr), 1);
  f.distances.assign(4, 10.0f);
  f.indices = {-1, -1, -1, 4};  // previous group: the block at the new reference position
  predictiveSearch<WienerStage, 0>(f.geometry, sourcesOf(f), RingState{0, 0, 1}, 1, 1, 0, f.distances.data(),
                                         f.indices.data(), f.list.data(), f.visited.data());
  EXPECT_EQ(chooseGroupSize(4, 10.0f, 4, f.distances.data(), f.indices.data(), nullptr), 1);
}

TEST(BlockMatching, CandidateAtTheThresholdNeverJoins) {
  MatchFixture f = makeFixture(1, 3, 1, 4, 0, 4.0f);
  const RingState ring{0, 0, 0};
  f.candidates[0] = 2.0f;                        // distance exactly 4
  f.candidates[2] = std::nextafter(2.0f, 0.0f);  // just below
  fullWindowSearch<WienerStage, 0>(f.geometry, sourcesOf(f), ring, 0, 1, f.distances.data(), f.indices.data());
  int valid = 0;
  chooseGroupSize(4, 4.0f, 1, f.distances.data(), f.indices.data(), &valid);
  EXPECT_EQ(valid, 2);
  EXPECT_EQ(f.indices[2], 2);
}

TEST(BlockMatching, GroupSizeIsTheLargestPowerOfTwoNotAboveTheCountAnd64) {
  struct Case {
    int maxGroupSize;
    int kept;
    int expected;
  };
  for (const Case c : {Case{16, 5, 4}, Case{128, 100, 64}, Case{12, 12, 8}, Case{1, 1, 1}, Case{8, 1, 1}}) {
    std::vector<float> distances(c.maxGroupSize, 1.0f);
    std::vector<std::int32_t> indices(c.maxGroupSize, 0);
    for (int t = 0; t < c.kept - 1; ++t) distances[c.maxGroupSize - 2 - t] = 0.5f;
    int valid = 0;
    EXPECT_EQ(chooseGroupSize(c.maxGroupSize, 1.0f, 7, distances.data(), indices.data(), &valid), c.expected);
    EXPECT_EQ(valid, c.kept);
    EXPECT_EQ(indices[c.maxGroupSize - 1], 7);
  }
}

TEST(BlockMatching, SingleSlotListKeepsOnlyTheReference) {
  MatchFixture f = makeFixture(3, 3, 1, 1, 0, 10.0f);
  f.candidates.assign(f.candidates.size(), 0.0f);
  fullWindowSearch<WienerStage, 0>(f.geometry, sourcesOf(f), RingState{0, 0, 1}, 1, 1, f.distances.data(),
                                         f.indices.data());
  int valid = 0;
  EXPECT_EQ(chooseGroupSize(1, 10.0f, 4, f.distances.data(), f.indices.data(), &valid), 1);
  EXPECT_EQ(f.indices[0], 4);
}

TEST(BlockMatching, FirstStageDistanceStartsWithTheMeanTerm) {
  // blockSize 2: d = (4 * dm) * dm + sum of squared coefficient differences.
  StageGeometry g;
  g.blockSize = 2;
  g.maxGroupSize = 2;
  std::vector<float> band = {0, 0, 0, 0, 1, 0, 0, 0};
  std::vector<float> means = {0.5f, 0.25f};
  std::vector<float> distances = {1.26f, 0.0f};
  std::vector<std::int32_t> indices = {-1, -1};
  offerCandidate<ThrStage, 0>(g, MatchSources{band.data(), band.data(), means.data()}, 0, 1,
                                              distances.data(), indices.data());
  EXPECT_EQ(distances[0], 1.25f);
  EXPECT_EQ(indices[0], 1);
  distances[0] = 1.25f;
  indices[0] = -1;
  offerCandidate<ThrStage, 0>(g, MatchSources{band.data(), band.data(), means.data()}, 0, 1,
                                              distances.data(), indices.data());
  EXPECT_EQ(indices[0], -1) << "a distance equal to the worst kept one is dropped";
}

std::vector<int> collected(const MatchFixture& f) {
  std::vector<int> kept;
  for (int t = 0; t < f.geometry.maxGroupSize - 1; ++t) {
    if (f.distances[t] < 1000.0f) kept.push_back(f.indices[t]);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

TEST(BlockMatching, PredictiveWindowIsShiftedByTheColumnStep) {
  MatchFixture f = makeFixture(3, 6, 1, 8, 0, 1000.0f);
  f.candidates.assign(f.candidates.size(), 0.0f);
  f.indices[7] = 0 * 6 + 1;  // previous group: one member in ring row 0, column 1
  predictiveSearch<WienerStage, 0>(f.geometry, sourcesOf(f), RingState{3, 0, 1}, 3, 1, 2, f.distances.data(),
                                         f.indices.data(), f.list.data(), f.visited.data());
  EXPECT_EQ(collected(f), std::vector<int>{0 * 6 + 3});
  for (std::uint8_t flag : f.visited) EXPECT_EQ(flag, 0);
}

TEST(BlockMatching, PredictiveWindowDoesNotWrapAroundTheRing) {
  // h = 2 (ring rows 0 ... 4), members in ring rows 0 and 4, H = 1.
  MatchFixture f = makeFixture(8, 4, 2, 8, 1, 1000.0f);
  f.candidates.assign(f.candidates.size(), 0.0f);
  f.indices[7] = 0 * 4 + 1;
  f.indices[6] = 4 * 4 + 1;
  // Ring fully written and no seam near the members.
  predictiveSearch<WienerStage, 0>(f.geometry, sourcesOf(f), RingState{2, 2, 2}, 1, 2, 0, f.distances.data(),
                                         f.indices.data(), f.list.data(), f.visited.data());
  for (int index : collected(f)) {
    const int row = index / 4;
    EXPECT_TRUE(row == 0 || row == 1 || row == 3 || row == 4) << "ring row " << row;
  }
}

TEST(BlockMatching, PredictiveWindowStaysInsideTheBandAtTheEndOfTheScan) {
  // 7 x 9 image, blockSize 4: Q = 4, P = 6, h = 2, R = 5. At the last scan
  // row (3) ring row 4 was never written and ring row 0 holds block row 0,
  // older than 3 - h. A member in ring row 2 with H = 2 meets both seams.
  MatchFixture f = makeFixture(4, 6, 2, 8, 2, 1000.0f);
  f.candidates.assign(f.candidates.size(), 0.0f);
  f.indices[7] = 2 * 6 + 2;
  predictiveSearch<WienerStage, 0>(f.geometry, sourcesOf(f), RingState{4, 1, 3}, 1, 1, 1, f.distances.data(),
                                         f.indices.data(), f.list.data(), f.visited.data());
  const std::vector<int> kept = collected(f);
  ASSERT_FALSE(kept.empty());
  for (int index : kept) {
    const int row = index / 6;
    EXPECT_TRUE(row >= 1 && row <= 3) << "ring row " << row << " is outside the band";
  }
}

// The full search on the coefficient-major copy, in the fixed four lanes
// and in the dispatched vector kernel on every instruction set this machine
// runs, against the one-candidate-at-a-time search: match lists equal bit
// for bit (indices and distances), for both stages, fixed and generic block
// sizes, on random bands with many equal distances, windows cut by the image
// edges, rows whose length is no multiple of the lane count or longer than a
// batch of vectors, thresholds that keep few or no candidates, mean terms
// that reject whole vectors, with and without a stored-row table; and the
// search of two or three positions of a row in one pass, for distances
// without means.
struct LaneCase {
  const char* name;
  int blockSize;
  int blockCols;
  int h;
  int maxGroupSize;
  float threshold;
  int levels;  // 0: continuous values; else this many values, for ties
  bool storedRows;
  float meanScale = 0.25f;
};

template <typename Stage, int kBlockSize>
void expectLanesMatchOneAtATime(const LaneCase& c, std::uint32_t seed) {
  StageGeometry g;
  g.blockSize = c.blockSize;
  g.blockCols = c.blockCols;
  g.blockRows = 3 * (2 * c.h + 1) + 2;
  g.searchHalfWidth = c.h;
  g.ringRows = 2 * c.h + 1;
  g.maxGroupSize = c.maxGroupSize;
  const int count = c.blockSize * c.blockSize;
  const int positions = g.ringRows * g.blockCols;
  // Stored row of ring row s: reversed when a table is used.
  std::vector<int> slotRows(g.ringRows);
  for (int s = 0; s < g.ringRows; ++s) slotRows[s] = c.storedRows ? g.ringRows - 1 - s : s;

  std::uint32_t state = seed;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  auto value = [&](float scale) {
    if (c.levels == 0) return scale * static_cast<float>(next()) / 16777216.0f;
    return scale * static_cast<float>(next() % c.levels) / static_cast<float>(c.levels);
  };
  std::vector<float> reference(positions * count), candidates(positions * count), means(positions);
  for (float& v : reference) v = value(1.0f);
  for (float& v : candidates) v = value(1.0f);
  for (float& v : means) v = value(c.meanScale);
  const std::ptrdiff_t stride = candidateColumnStride(g.blockCols);
  std::vector<float> columns(static_cast<std::size_t>(g.ringRows) * count * stride, 0.0f);
  for (int row = 0; row < g.ringRows; ++row) {
    for (int col = 0; col < g.blockCols; ++col) {
      for (int q = 0; q < count; ++q) {
        columns[static_cast<std::ptrdiff_t>(row) * count * stride + candidateColumnOffset(count, col) +
                q * kCandidateTileColumns] =
            candidates[(static_cast<std::ptrdiff_t>(row) * g.blockCols + col) * count + q];
      }
    }
  }
  const float* meansBand = Stage::kMeansInDistance ? means.data() : nullptr;
  const int* table = c.storedRows ? slotRows.data() : nullptr;
  const MatchSources oneAtATime{reference.data(), candidates.data(), meansBand, table, nullptr};
  const MatchSources fourLanes{reference.data(), candidates.data(), meansBand, table, columns.data(), nullptr};
  // A caller's copy may start at any float offset: the vector kernel's
  // lists do not depend on where its loads fall.
  std::vector<float> shiftedColumns(columns.size() + kMaxCandidateVectorLanes);

  for (int i : {0, 1, c.h, g.blockRows / 2, g.blockRows - 1}) {
    for (int j : {0, 1, c.h, g.blockCols / 2, g.blockCols - 2, g.blockCols - 1}) {
      if (j < 0) continue;
      SCOPED_TRACE("reference " + std::to_string(i) + ", " + std::to_string(j));
      const RingState ring{0, 0, i % g.ringRows};
      // A list as a position starts it: every distance the threshold, the
      // indices left from before.
      struct List {
        std::vector<float> distances;
        std::vector<std::int32_t> indices;
      };
      auto freshList = [&] {
        List list{std::vector<float>(c.maxGroupSize, c.threshold), std::vector<std::int32_t>(c.maxGroupSize)};
        for (int t = 0; t < c.maxGroupSize; ++t) list.indices[t] = 1000 + t;
        return list;
      };
      // The one-candidate-at-a-time search's list of column jj.
      auto expectedListOf = [&](int jj) {
        List list = freshList();
        fullWindowSearch<Stage, kBlockSize>(g, oneAtATime, ring, i, jj, list.distances.data(), list.indices.data());
        return list;
      };
      const List expected = expectedListOf(j);
      auto expectSameList = [&](const MatchSources& sources) {
        List list = freshList();
        fullWindowSearch<Stage, kBlockSize>(g, sources, ring, i, j, list.distances.data(), list.indices.data());
        EXPECT_EQ(list.indices, expected.indices);
        EXPECT_EQ(
            std::memcmp(list.distances.data(), expected.distances.data(), list.distances.size() * sizeof(float)), 0);
      };
      {
        SCOPED_TRACE("four lanes");
        expectSameList(fourLanes);
      }
      for (const int offset : {0, 1, 3, 6}) {
        SCOPED_TRACE("copy at float offset " + std::to_string(offset));
        std::copy(columns.begin(), columns.end(), shiftedColumns.begin() + offset);
        for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
          SCOPED_TRACE(std::string("vectors, ") + hwy::TargetName(target));
          hwy::SetSupportedTargetsForTest(target);
          const MatchSources vectors{reference.data(), candidates.data(), meansBand, table,
                                     shiftedColumns.data() + offset,
                                     fullSearchInVectors(Stage::kMeansInDistance, kBlockSize)};
          expectSameList(vectors);
        }
        hwy::SetSupportedTargetsForTest(0);
      }
      if constexpr (!Stage::kMeansInDistance) {
        // Two or three positions of the row in one pass: each list is its
        // own search's.
        for (const int references : {2, 3}) {
          for (const int gap : {1, 3, 7}) {
            RowSearch search;
            search.references = references;
            for (int a = 0; a < references; ++a) search.columns[a] = std::min(j + a * gap, g.blockCols - 1);
            if (search.columns[references - 1] <= search.columns[references - 2] ||
                !rowSearchFits(g.searchHalfWidth, j, search.columns[references - 1])) {
              continue;
            }
            SCOPED_TRACE(std::to_string(references) + " positions " + std::to_string(gap) + " apart");
            List expectedLists[kMaxRowSearchReferences];
            for (int a = 0; a < references; ++a) expectedLists[a] = expectedListOf(search.columns[a]);
            for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
              SCOPED_TRACE(std::string("row search, ") + hwy::TargetName(target));
              hwy::SetSupportedTargetsForTest(target);
              const MatchSources sources{reference.data(), candidates.data(), meansBand, table, columns.data(),
                                         nullptr};
              List lists[kMaxRowSearchReferences];
              for (int a = 0; a < references; ++a) {
                lists[a] = freshList();
                search.distances[a] = lists[a].distances.data();
                search.indices[a] = lists[a].indices.data();
              }
              fullSearchRowInVectors(kBlockSize)(g, sources, ring, i, search);
              for (int a = 0; a < references; ++a) {
                EXPECT_EQ(lists[a].indices, expectedLists[a].indices);
                EXPECT_EQ(std::memcmp(lists[a].distances.data(), expectedLists[a].distances.data(),
                                      c.maxGroupSize * sizeof(float)),
                          0);
              }
            }
            hwy::SetSupportedTargetsForTest(0);
          }
        }
      }
    }
  }
}

TEST(BlockMatching, CandidateLanesKeepTheListOfOneCandidateAtATime) {
  const LaneCase cases[] = {
      {"8x8, long rows, list fills", 8, 37, 4, 16, 1e30f, 0, false},
      {"8x8, the longest list, ties", 8, 41, 5, 64, 1e30f, 5, true},
      {"8x8, tight threshold, early exits", 8, 29, 5, 32, 6.0f, 0, true},
      {"8x8, ties", 8, 21, 3, 16, 1e30f, 2, false},
      {"8x8, every distance equal", 8, 30, 4, 16, 1e30f, 1, false},
      {"8x8, rows shorter than the lanes", 8, 5, 2, 8, 1e30f, 3, true},
      {"8x8, rows of several batches", 8, 150, 40, 16, 1e30f, 0, true},
      {"8x8, threshold below every distance", 8, 40, 6, 16, 0.5f, 0, false},
      {"8x8, mean terms reject whole vectors", 8, 60, 7, 16, 20.0f, 0, false, 4.0f},
      {"8x8, mean terms, ties", 8, 45, 5, 32, 1e30f, 3, true, 2.0f},
      {"4x4, ties, small list", 4, 19, 3, 4, 3.0f, 2, false},
      {"3x3, no checkpoints in the second stage", 3, 13, 2, 8, 1e30f, 0, false},
      {"5x5, odd rows", 5, 23, 6, 39, 1e30f, 4, true},
      {"6x6, rows of several batches, tight threshold", 6, 97, 24, 16, 3.0f, 0, false},
      {"1x1, single-slot list", 1, 11, 2, 1, 1e30f, 2, false},
      {"2x2, two-slot list", 2, 17, 4, 2, 1e30f, 2, true},
  };
  for (const LaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      expectLanesMatchOneAtATime<ThrStage, 0>(c, seed);
      expectLanesMatchOneAtATime<WienerStage, 0>(c, seed);
      if (c.blockSize == 8) {
        expectLanesMatchOneAtATime<ThrStage, 8>(c, seed);
        expectLanesMatchOneAtATime<WienerStage, 8>(c, seed);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel

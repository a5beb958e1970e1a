#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/stage_schedule.h"

namespace quorvel {
namespace {

// The schedule with fake work: each reference position forms a group of two
// members (itself and a block h rows down and h columns right, clipped to
// the band) and "aggregation" appends the reference's scan index to every
// pixel column its members cover. A threaded run must give every column
// the list of the sequential scan, in the same order; the fills must have
// stored every row a unit reads, each block row exactly once.
struct FakeStage {
  StageGeometry g;
  bool adaptive = false;
  int storedRows = 0;
  std::vector<std::atomic<int>> storedBlockRow;  // block row each stored row holds, -1: none yet
  std::vector<std::atomic<int>> fills;           // per block row
  std::vector<std::vector<int>> columnLog;       // per pixel column
  std::atomic<int> unfilledReads{0};
};

constexpr int kMembers = 2;

// The scan of reference row i as scanReferenceRow runs it: positions at
// the column step, the last column always, stopping when the record is full.
void fakeScan(FakeStage& f, int i, RowScanState& state, RowRecord& record, int endColumn) {
  const StageGeometry& g = f.g;
  int j = state.column;
  for (; j < endColumn; ++j) {
    ++state.columnCounter;
    if (state.columnCounter < state.columnStep && j != g.blockCols - 1) continue;
    if (record.positions == record.capacity) {
      --state.columnCounter;
      break;
    }
    state.columnCounter = 0;
    std::int32_t* ints = record.ints + record.positions * (1 + 2 * kMembers);
    ints[0] = kMembers;
    ints[1] = i;
    ints[2] = std::min(i + g.searchHalfWidth, g.blockRows - 1);
    ints[3] = j;
    ints[4] = std::min(j + g.searchHalfWidth, g.blockCols - 1);
    ++record.positions;
    if (f.adaptive) state.columnStep = j % 3 == 0 ? g.blockSize - 1 : g.refStep;
  }
  state.column = j;
}

void fakeAggregate(FakeStage& f, const RowRecord& record, int firstColumn, int endColumn) {
  const std::int32_t* ints = record.ints;
  for (int p = 0; p < record.positions; ++p, ints += 1 + 2 * kMembers) {
    const int key = ints[1] * f.g.blockCols + ints[3];
    for (int s = 0; s < kMembers; ++s) {
      const int col0 = ints[1 + kMembers + s];
      for (int x = std::max(col0, firstColumn); x < std::min(col0 + f.g.blockSize, endColumn); ++x) {
        f.columnLog[x].push_back(key);
      }
    }
  }
}

StageScheduleWork fakeWork(FakeStage& f) {
  StageScheduleWork work;
  work.context = &f;
  work.fillBlockRow = [](void* c, int, int blockRow) {
    FakeStage& s = *static_cast<FakeStage*>(c);
    ++s.fills[blockRow];
    s.storedBlockRow[blockRow % s.storedRows] = blockRow;
  };
  work.beginUnit = [](void* c, int, int referenceRow) {
    FakeStage& s = *static_cast<FakeStage*>(c);
    const int h = s.g.searchHalfWidth;
    for (int r = std::max(0, referenceRow - h); r <= std::min(referenceRow + h, s.g.blockRows - 1); ++r) {
      if (s.storedBlockRow[r % s.storedRows] != r) ++s.unfilledReads;
    }
  };
  work.scan = [](void* c, int, int referenceRow, RowScanState& state, RowRecord& record, int endColumn) {
    fakeScan(*static_cast<FakeStage*>(c), referenceRow, state, record, endColumn);
  };
  work.aggregate = [](void* c, const RowRecord& record, int firstColumn, int endColumn) {
    fakeAggregate(*static_cast<FakeStage*>(c), record, firstColumn, endColumn);
  };
  return work;
}

StageGeometry fakeGeometry(int rows, int cols, int refStep, int fullSearchPeriod) {
  StageGeometry g;
  g.rows = rows;
  g.cols = cols;
  g.channels = 1;
  g.blockSize = 4;
  g.blockRows = rows - 3;
  g.blockCols = cols - 3;
  g.searchHalfWidth = 3;
  g.ringRows = 7;
  g.maxGroupSize = kMembers;
  g.refStep = refStep;
  g.fullSearchPeriod = fullSearchPeriod;
  return g;
}

// The sequential scan's logs: every reference row whole, in order.
std::vector<std::vector<int>> sequentialLogs(FakeStage& f) {
  f.columnLog.assign(f.g.cols, {});
  const int capacity = f.g.blockCols;
  std::vector<std::int32_t> ints(static_cast<std::size_t>(capacity) * (1 + 2 * kMembers));
  for (const int i : referenceRows(f.g)) {
    RowRecord record{ints.data(), nullptr, i, 0, capacity};
    RowScanState state = rowScanFrom(0, f.g.refStep);
    fakeScan(f, i, state, record, f.g.blockCols);
    fakeAggregate(f, record, 0, f.g.cols);
  }
  return f.columnLog;
}

struct ScheduleCase {
  const char* name;
  int threads;
  int refStep;
  int fullSearchPeriod;  // 1: members stay within h columns; above: whole rows in the pool
  bool adaptive;
  int chunkPositions;  // 0: the layout's own
  int chunkCount;      // 0: the layout's own
};

constexpr ScheduleCase kScheduleCases[] = {
    {"segments, 2 threads", 2, 2, 1, false, 0, 0},
    {"segments, 7 threads", 7, 1, 1, false, 0, 0},
    {"segments in short chunks, pool of 2", 5, 2, 1, false, 2, 2},
    {"whole rows, adaptive step", 4, 3, 1, true, 0, 0},
    {"whole rows, adaptive step, short chunks, pool of 1", 6, 2, 1, true, 3, 1},
    {"unbounded members, pool of 3", 3, 3, 2, false, 4, 3},
    {"unbounded members, adaptive step", 8, 1, 3, true, 0, 0},
};

// The fake stage of a case and its layout, ready to run.
UnitLayout prepareCase(const ScheduleCase& c, FakeStage& f) {
  f.g = fakeGeometry(41, 150, c.refStep, c.fullSearchPeriod);
  f.adaptive = c.adaptive;
  UnitLayout units = unitLayoutOf(f.g, c.adaptive, c.threads);
  if (c.chunkPositions > 0) units.chunkPositions = c.chunkPositions;
  if (c.chunkCount > 0) units.chunkCount = c.chunkCount;
  f.storedRows = units.storedRows;
  f.storedBlockRow = std::vector<std::atomic<int>>(units.storedRows);
  for (auto& row : f.storedBlockRow) row = -1;
  f.fills = std::vector<std::atomic<int>>(f.g.blockRows);
  f.columnLog.assign(f.g.cols, {});
  return units;
}

TEST(StageSchedule, FakeWorkArrivesInScanOrderInEveryColumn) {
  for (const ScheduleCase& c : kScheduleCases) {
    SCOPED_TRACE(c.name);
    FakeStage f;
    const UnitLayout units = prepareCase(c, f);
    const std::vector<std::vector<int>> expected = sequentialLogs(f);
    f.columnLog.assign(f.g.cols, {});
    std::vector<int> reported;
    auto report = [](void* context, int rowsDone, int) {
      static_cast<std::vector<int>*>(context)->push_back(rowsDone);
    };

    runStageSchedule(f.g, units, c.threads, fakeWork(f), ProgressReport{report, &reported});

    EXPECT_EQ(f.columnLog, expected);
    EXPECT_EQ(f.unfilledReads, 0);
    for (int r = 0; r < f.g.blockRows; ++r) EXPECT_EQ(f.fills[r], 1) << "block row " << r;
    std::vector<int> rowsDone;
    for (const int i : referenceRows(f.g)) rowsDone.push_back(i + 1);
    EXPECT_EQ(reported, rowsDone);
  }
}

// A cancel flag set before the run stops every layout at once; set at the
// first reported row, the run stops, or ends whole when the workers had
// already done everything. Either way no thread is left waiting and what
// was aggregated is in scan order.
TEST(StageSchedule, CancelStopsEveryLayout) {
  for (const ScheduleCase& c : kScheduleCases) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (before ? ", cancelled before" : ", cancelled at the first row"));
      FakeStage f;
      const UnitLayout units = prepareCase(c, f);
      const std::vector<std::vector<int>> expected = sequentialLogs(f);
      f.columnLog.assign(f.g.cols, {});
      std::atomic<bool> cancelled{before};
      auto report = [](void* context, int, int) { static_cast<std::atomic<bool>*>(context)->store(true); };

      bool whole = false;
      try {
        runStageSchedule(f.g, units, c.threads, fakeWork(f), ProgressReport{report, &cancelled, &cancelled});
        whole = true;
      } catch (const StageCancelled&) {
      }

      EXPECT_FALSE(before && whole);
      for (int col = 0; col < f.g.cols; ++col) {
        const std::vector<int>& log = f.columnLog[col];
        ASSERT_LE(log.size(), expected[col].size());
        EXPECT_TRUE(std::equal(log.begin(), log.end(), expected[col].begin())) << "column " << col;
        if (whole) {
          EXPECT_EQ(log.size(), expected[col].size()) << "column " << col;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel

#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "core/stage_driver.h"
#include "core/stage_plan.h"

namespace quorvel {

// A stage run spread over threads with the result of the sequential scan,
// bit for bit.
//
// Reference rows depend on each other only through the ring band and the
// order of the sums in the accumulation planes: every row starts with an
// empty previous group and with a full search at column 0, which also
// resets the first stage's column step. So workers match and filter work
// units ahead, each on its own working buffers, and store the filtered
// groups in a unit record. A unit is a whole reference row, or, where the
// positions of a row do not depend on each other (see unitLayoutOf), a
// column segment of one. The records are aggregated in scan order, in
// column stripes that run at the same time: each pixel still receives its
// sums in scan order. Block rows of the bands are computed by the workers
// too, into a taller ring of stored rows that keeps every row an unfinished
// unit may read. Each worker sees its reference row through a table from
// ring rows to stored rows, with the ring bookkeeping the sequential scan
// has at that row, so ring rows, band indices and search windows are
// exactly those of the sequential scan.
//
// Memory: `recordSlots` unit records and stored band rows for the rows in
// flight (with the full search's copy of channel 0's candidates when the
// caller's buffers have one), all independent of the image height. With
// segments few rows are in flight and the records are small.

// Ring state of the sequential scan at row i, after the band upkeep.
inline RingState ringStateAtRow(const StageGeometry& g, int i) {
  const int h = g.searchHalfWidth;
  const int r = g.ringRows;
  RingState ring;
  ring.refSlot = i % r;
  ring.oldestSlot = (i + h + 1) % r;
  ring.writeSlot = (std::min(i + h, g.blockRows - 1) + 1) % r;
  return ring;
}

// Newest block row in the band while row i is scanned.
inline int newestBandRow(const StageGeometry& g, int i) { return std::min(i + g.searchHalfWidth, g.blockRows - 1); }

// Oldest block row that can still be in the band while row i is scanned.
inline int oldestBandRow(const StageGeometry& g, int i) { return std::max(0, newestBandRow(g, i) - g.ringRows + 1); }

// slotRows[s] = stored row of ring row s while row i is scanned: the newest
// block row r <= newestBandRow with r mod R = s (the sequential band keeps
// exactly that row there). Ring rows no block row reached yet point at
// stored row 0; nothing reads them.
inline void slotRowsAtRow(const StageGeometry& g, int i, int storedRows, int* slotRows) {
  const int newest = newestBandRow(g, i);
  const int r = g.ringRows;
  for (int s = 0; s < r; ++s) {
    const int row = newest - ((newest - s) % r + r) % r;
    slotRows[s] = row >= 0 ? row % storedRows : 0;
  }
}

// Reference rows of the scan, in order.
inline std::vector<int> referenceRows(const StageGeometry& g) {
  std::vector<int> rows;
  int counter = g.refStep - 1;
  for (int i = 0; i < g.blockRows; ++i) {
    ++counter;
    if (counter >= g.refStep || i == g.blockRows - 1) {
      counter = 0;
      rows.push_back(i);
    }
  }
  return rows;
}

// Upper bound of the reference positions in `columns` block columns:
// consecutive positions are at least the smallest column step apart, and
// the last block column is always a position.
inline int maxPositionsIn(const StageGeometry& g, StageKind stage, int columns) {
  int smallestStep = g.refStep;
  if (stage == StageKind::HardThreshold) smallestStep = std::min(smallestStep, g.blockSize - 1);
  smallestStep = std::max(1, smallestStep);
  return 2 + (columns - 1) / smallestStep;
}

// How the reference rows are cut into work units. The Wiener stage keeps
// its column step, and a position with a full search reads nothing of the
// positions before it; so a row splits into independent segments at the
// block columns that are multiples of both the step and the full search
// period. The first stage's column step depends on the previous group, and
// so does any predictive search: there a unit is a whole row.
struct UnitLayout {
  int segmentColumns = 0;  // block columns of a segment (the last may be shorter)
  int segmentsPerRow = 1;
  int maxPositions = 0;    // per unit
  int recordSlots = 0;     // unit records in flight
  int storedRows = 0;      // block rows of the stored bands
};

// Segments aim at kSegmentPositions positions, fewer on narrow images so
// that every thread finds work within a row or two.
inline constexpr int kSegmentPositions = 32;

inline UnitLayout unitLayoutOf(const StageGeometry& g, StageKind stage, int threads) {
  UnitLayout u;
  u.segmentColumns = g.blockCols;
  if (stage == StageKind::Wiener) {
    const int step = std::max(1, g.refStep);
    const int period = std::max(1, g.fullSearchPeriod);
    const long long unit = std::lcm(static_cast<long long>(step), static_cast<long long>(period));
    const int rowPositions = maxPositionsIn(g, stage, g.blockCols);
    const int target = std::clamp(rowPositions / std::max(1, threads), 1, kSegmentPositions);
    const long long columns = unit * std::max(1LL, static_cast<long long>(target) * step / unit);
    if (columns < g.blockCols) u.segmentColumns = static_cast<int>(columns);
  }
  u.segmentsPerRow = (g.blockCols + u.segmentColumns - 1) / u.segmentColumns;
  u.maxPositions = maxPositionsIn(g, stage, u.segmentColumns);
  u.recordSlots = u.segmentsPerRow > 1 ? 2 * threads + 2 : threads + 2;
  // Reference rows that units in flight can belong to, refStep rows apart.
  const int rowsInFlight =
      u.segmentsPerRow > 1 ? (u.recordSlots - 1) / u.segmentsPerRow + 2 : u.recordSlots;
  u.storedRows = std::min(g.blockRows, g.ringRows + rowsInFlight * g.refStep);
  return u;
}

inline int largestGroupSize(const StageGeometry& g) {
  int n = 1;
  while (n < 64 && 2 * n <= g.maxGroupSize) n *= 2;
  return n;
}

// Per worker: its own working block (match list, groups, candidate list,
// visited flags, scratch) with channel tables pointing at the stored bands,
// and its ring-row table.
struct StageWorker {
  std::vector<std::byte> workingBlock;
  std::vector<int> slotRows;
  StageBuffers buffers;
};

struct RecordSlot {
  std::vector<std::int32_t> ints;
  std::vector<float> values;
  RowRecord record;
  // Image columns the unit's blocks cover: firstPixelColumn ... endPixelColumn - 1.
  int firstPixelColumn = 0;
  int endPixelColumn = 0;
};

// Shared progress of a threaded run; every field is guarded by `lock`.
struct StageSchedule {
  std::mutex lock;
  std::condition_variable changed;
  int nextFill = 0;           // next block row to compute
  int filledRows = 0;         // block rows 0 ... filledRows - 1 are computed
  std::vector<char> rowDone;  // per block row
  int nextUnit = 0;           // next unit to claim
  int oldestUnfinished = 0;   // oldest unit not yet filtered
  std::vector<char> unitDone;
  std::vector<int> stripeNext;  // per column stripe: next unit to aggregate
  std::vector<char> stripeBusy;
  int aggregated = 0;         // units aggregated in every stripe
  int reported = 0;           // reference rows passed to the progress report
  bool stop = false;
};

template <StageKind kStage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStageThreaded(const StageGeometry& g, const StageInputs& in, const StageBuffers& callerBuffers,
                      float* output, WeightPrecision weightPrecision, ProgressReport progress, int threads) {
  const std::vector<int> refRows = referenceRows(g);
  const int referenceCount = static_cast<int>(refRows.size());
  const int blockRows = g.blockRows;
  const int blockCols = g.blockCols;
  const std::size_t count = static_cast<std::size_t>(g.blockSize) * static_cast<std::size_t>(g.blockSize);
  const UnitLayout units = unitLayoutOf(g, kStage, threads);
  const int unitCount = referenceCount * units.segmentsPerRow;
  const int recordSlots = units.recordSlots;
  const int storedRows = units.storedRows;
  // Aggregation runs in column stripes of the image.
  const int stripeCount = std::min(threads, g.cols);
  const int stripeWidth = (g.cols + stripeCount - 1) / stripeCount;

  // Stored bands: as the caller's bands, with storedRows rows instead of R.
  const std::size_t positions = static_cast<std::size_t>(storedRows) * static_cast<std::size_t>(blockCols);
  const std::size_t bandBFloats = kStage == StageKind::HardThreshold ? positions : positions * count;
  std::vector<std::vector<float>> bandA(g.channels, std::vector<float>(positions * count));
  std::vector<std::vector<float>> bandB(g.channels, std::vector<float>(bandBFloats));
  // The full search's coefficient-major copy of channel 0's candidates, for
  // the stored rows, when the caller gave the run one.
  std::vector<float> candidateColumns;
  if (callerBuffers.candidateColumns != nullptr) {
    candidateColumns.resize(static_cast<std::size_t>(storedRows) * count *
                            static_cast<std::size_t>(candidateColumnStride(blockCols)));
  }

  const WorkingBlockLayout layout = planWorkingBlock(g);
  std::vector<StageWorker> workers(threads);
  for (StageWorker& w : workers) {
    w.workingBlock.assign(layout.totalBytes, std::byte{0});
    w.slotRows.assign(g.ringRows, 0);
    w.buffers = carveWorkingBlock(w.workingBlock.data(), layout);
    for (int k = 0; k < g.channels; ++k) {
      w.buffers.bandA[k] = bandA[k].data();
      w.buffers.bandB[k] = bandB[k].data();
      w.buffers.weightPlanes[k] = callerBuffers.weightPlanes[k];
    }
    w.buffers.candidateColumns = candidateColumns.empty() ? nullptr : candidateColumns.data();
    for (int t = 0; t < g.maxGroupSize; ++t) {
      w.buffers.forwardStackTable[t] = callerBuffers.forwardStackTable[t];
      w.buffers.inverseStackTable[t] = callerBuffers.inverseStackTable[t];
    }
  }

  const std::size_t nMax = static_cast<std::size_t>(largestGroupSize(g));
  const std::size_t unitPositions = static_cast<std::size_t>(units.maxPositions);
  std::vector<RecordSlot> records(recordSlots);
  for (RecordSlot& r : records) {
    r.ints.resize(unitPositions * (1 + 2 * nMax));
    r.values.resize(unitPositions * static_cast<std::size_t>(g.channels) * (count + nMax + nMax * count));
  }

  clearAccumulators(output, callerBuffers.weightPlanes, planeSize(g), g.channels);

  StageSchedule schedule;
  schedule.rowDone.assign(blockRows, 0);
  schedule.unitDone.assign(unitCount, 0);
  schedule.stripeNext.assign(stripeCount, 0);
  schedule.stripeBusy.assign(stripeCount, 0);

  auto referenceRowOf = [&](int unit) { return refRows[unit / units.segmentsPerRow]; };
  // Block row b overwrites stored row b mod storedRows, which holds block
  // row b - storedRows: that row's own fill must be over (rows below
  // filledRows are), or two fills would write the same stored row at once,
  // and no unfinished unit may still read it.
  auto fillAllowed = [&](int b) {
    if (b - storedRows >= schedule.filledRows) return false;
    if (schedule.oldestUnfinished >= unitCount) return true;
    return b < oldestBandRow(g, referenceRowOf(schedule.oldestUnfinished)) + storedRows;
  };
  auto unitAllowed = [&](int u) {
    return u < schedule.aggregated + recordSlots && schedule.filledRows > newestBandRow(g, referenceRowOf(u));
  };

  auto fillRow = [&](StageWorker& w, int b) {
    StageRun run{&g, &in, &w.buffers, output, weightPrecision, RingState{}, nullptr};
    fillBandRows<kStage, kBlockSize, kBlock>(run, b, b % storedRows);
  };
  auto filterUnit = [&](StageWorker& w, int u) {
    const int i = referenceRowOf(u);
    const int firstColumn = (u % units.segmentsPerRow) * units.segmentColumns;
    const int endColumn = std::min(blockCols, firstColumn + units.segmentColumns);
    slotRowsAtRow(g, i, storedRows, w.slotRows.data());
    StageRun run{&g, &in, &w.buffers, output, weightPrecision, ringStateAtRow(g, i), w.slotRows.data()};
    RecordSlot& slot = records[u % recordSlots];
    slot.record = RowRecord{slot.ints.data(), slot.values.data(), i, 0};
    int columnStep = g.refStep;
    scanReferenceRow<kStage, kBlockSize, kStack, kBlock>(run, stageMatchSources<kStage>(w.buffers,
                                                                                          w.slotRows.data()),
                                                         i, columnStep, &slot.record, firstColumn, endColumn);
    // The image columns the members cover, so that stripes beside them skip
    // the unit.
    int first = g.cols;
    int end = 0;
    const std::int32_t* ints = slot.ints.data();
    for (int position = 0; position < slot.record.positions; ++position) {
      const int n = ints[0];
      for (int s = 0; s < n; ++s) {
        first = std::min(first, ints[1 + n + s]);
        end = std::max(end, ints[1 + n + s] + g.blockSize);
      }
      ints += 1 + 2 * n;
    }
    slot.firstPixelColumn = first;
    slot.endPixelColumn = end;
  };
  auto stripeFirst = [&](int stripe) { return stripe * stripeWidth; };
  auto stripeEnd = [&](int stripe) { return std::min(g.cols, (stripe + 1) * stripeWidth); };
  auto aggregateStripe = [&](int u, int stripe) {
    aggregateRowRecord<kStage, kBlockSize>(g, records[u % recordSlots].record, output, callerBuffers.weightPlanes,
                                           stripeFirst(stripe), stripeEnd(stripe), in.vectorKernels);
  };
  auto updateAggregated = [&] {
    schedule.aggregated = *std::min_element(schedule.stripeNext.begin(), schedule.stripeNext.end());
  };

  // One piece of work, claimed under the lock: aggregate a column stripe of
  // the next record of that stripe, else filter a unit, else compute a block
  // row. Returns false when nothing can be claimed now.
  auto workOnce = [&](StageWorker& w, std::unique_lock<std::mutex>& held) {
    bool skipped = false;
    for (int stripe = 0; stripe < stripeCount; ++stripe) {
      if (schedule.stripeBusy[stripe] != 0) continue;
      int& next = schedule.stripeNext[stripe];
      // Records that put nothing into this stripe are passed at once.
      while (next < unitCount && schedule.unitDone[next] != 0 &&
             (records[next % recordSlots].endPixelColumn <= stripeFirst(stripe) ||
              records[next % recordSlots].firstPixelColumn >= stripeEnd(stripe))) {
        ++next;
        skipped = true;
      }
      const int u = next;
      if (u >= unitCount || schedule.unitDone[u] == 0) continue;
      schedule.stripeBusy[stripe] = 1;
      held.unlock();
      aggregateStripe(u, stripe);
      held.lock();
      schedule.stripeBusy[stripe] = 0;
      ++schedule.stripeNext[stripe];
      updateAggregated();
      schedule.changed.notify_all();
      return true;
    }
    if (skipped) {
      updateAggregated();
      schedule.changed.notify_all();
    }
    if (schedule.nextUnit < unitCount && unitAllowed(schedule.nextUnit)) {
      const int u = schedule.nextUnit++;
      held.unlock();
      filterUnit(w, u);
      held.lock();
      schedule.unitDone[u] = 1;
      while (schedule.oldestUnfinished < unitCount && schedule.unitDone[schedule.oldestUnfinished] != 0) {
        ++schedule.oldestUnfinished;
      }
      schedule.changed.notify_all();
      return true;
    }
    if (schedule.nextFill < blockRows && fillAllowed(schedule.nextFill)) {
      const int b = schedule.nextFill++;
      held.unlock();
      fillRow(w, b);
      held.lock();
      schedule.rowDone[b] = 1;
      while (schedule.filledRows < blockRows && schedule.rowDone[schedule.filledRows] != 0) ++schedule.filledRows;
      schedule.changed.notify_all();
      return true;
    }
    return skipped;
  };

  auto workerLoop = [&](StageWorker& w) {
    std::unique_lock<std::mutex> held(schedule.lock);
    while (!schedule.stop && schedule.aggregated < unitCount) {
      if (!workOnce(w, held)) schedule.changed.wait(held);
    }
  };

  std::vector<std::jthread> pool;
  {
    // If a thread cannot be started, the ones running are stopped and the
    // error is passed on.
    struct StopOnError {
      StageSchedule& schedule;
      bool armed = true;
      ~StopOnError() {
        if (!armed) return;
        std::lock_guard<std::mutex> guard(schedule.lock);
        schedule.stop = true;
        schedule.changed.notify_all();
      }
    } stopOnError{schedule};
    for (int t = 1; t < threads; ++t) pool.emplace_back([&workerLoop, &workers, t] { workerLoop(workers[t]); });
    stopOnError.armed = false;
  }

  // The calling thread works like the others and also passes every
  // aggregated reference row to the progress report, in order.
  std::unique_lock<std::mutex> held(schedule.lock);
  while (schedule.reported < referenceCount) {
    const int rowsAggregated = schedule.aggregated / units.segmentsPerRow;
    if (progress.callback != nullptr && schedule.reported < rowsAggregated) {
      const int first = schedule.reported;
      schedule.reported = rowsAggregated;
      held.unlock();
      for (int a = first; a < rowsAggregated; ++a) progress.callback(progress.context, refRows[a] + 1, blockRows);
      held.lock();
    } else if (progress.callback == nullptr && schedule.aggregated >= unitCount) {
      schedule.reported = referenceCount;
    } else if (!workOnce(workers[0], held)) {
      schedule.changed.wait(held);
    }
  }
  held.unlock();
  pool.clear();

  finalizeEstimate(output, callerBuffers.weightPlanes, planeSize(g), g.channels);
}

// One stage run with `threads` threads (0: all cores); the result does not
// depend on the count.
template <StageKind kStage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStage(const StageGeometry& g, const StageInputs& in, const StageBuffers& b, float* output,
              WeightPrecision weightPrecision, ProgressReport progress, int threads = 1) {
  const int count = threadCountOf(threads);
  if (count <= 1) {
    runStageSequential<kStage, kBlockSize, kStack, kBlock>(g, in, b, output, weightPrecision, progress);
  } else {
    runStageThreaded<kStage, kBlockSize, kStack, kBlock>(g, in, b, output, weightPrecision, progress, count);
  }
}

}  // namespace quorvel

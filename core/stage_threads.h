#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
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
// resets the first stage's column step. So workers match and filter whole
// reference rows ahead, each on its own working buffers, and store the
// filtered groups in a row record. The records are aggregated in scan order,
// in column stripes that run at the same time: each pixel still receives
// its sums in scan order. Block rows of the bands are computed by the
// workers too, into a taller ring of stored rows that keeps every row an
// unfinished reference row may read. Each worker sees its reference row through a table
// from ring rows to stored rows, with the ring bookkeeping the sequential
// scan has at that row, so ring rows, band indices and search windows are
// exactly those of the sequential scan.
//
// Memory: `recordSlots` row records and stored band rows for the rows in
// flight (with the full search's copy of channel 0's candidates when the
// caller's buffers have one), all independent of the image height.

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

// Upper bound of the reference positions of one row: consecutive positions
// are at least the smallest column step apart.
inline int maxPositionsPerRow(const StageGeometry& g, StageKind stage) {
  int smallestStep = g.refStep;
  if (stage == StageKind::HardThreshold) smallestStep = std::min(smallestStep, g.blockSize - 1);
  smallestStep = std::max(1, smallestStep);
  return 2 + (g.blockCols - 1) / smallestStep;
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
};

// Shared progress of a threaded run; every field is guarded by `lock`.
struct StageSchedule {
  std::mutex lock;
  std::condition_variable changed;
  int nextFill = 0;           // next block row to compute
  int filledRows = 0;         // block rows 0 ... filledRows - 1 are computed
  std::vector<char> rowDone;  // per block row
  int nextReference = 0;      // next reference row (ordinal) to claim
  int oldestUnfinished = 0;   // oldest reference row not yet filtered
  std::vector<char> referenceDone;
  std::vector<int> stripeNext;    // per column stripe: next reference row to aggregate
  std::vector<char> stripeBusy;
  int aggregated = 0;         // reference rows aggregated in every stripe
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
  const int recordSlots = threads + 2;
  // Reference rows in flight are at most recordSlots, refStep rows apart.
  const int storedRows = std::min(blockRows, g.ringRows + recordSlots * g.refStep);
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
  const std::size_t rowPositions = static_cast<std::size_t>(maxPositionsPerRow(g, kStage));
  std::vector<RecordSlot> records(recordSlots);
  for (RecordSlot& r : records) {
    r.ints.resize(rowPositions * (1 + 2 * nMax));
    r.values.resize(rowPositions * static_cast<std::size_t>(g.channels) * (count + nMax + nMax * count));
  }

  clearAccumulators(output, callerBuffers.weightPlanes, planeSize(g), g.channels);

  StageSchedule schedule;
  schedule.rowDone.assign(blockRows, 0);
  schedule.referenceDone.assign(referenceCount, 0);
  schedule.stripeNext.assign(stripeCount, 0);
  schedule.stripeBusy.assign(stripeCount, 0);

  // Block row b overwrites stored row b mod storedRows, which holds block
  // row b - storedRows: that row's own fill must be over (rows below
  // filledRows are), or two fills would write the same stored row at once,
  // and no unfinished reference row may still read it.
  auto fillAllowed = [&](int b) {
    if (b - storedRows >= schedule.filledRows) return false;
    if (schedule.oldestUnfinished >= referenceCount) return true;
    return b < oldestBandRow(g, refRows[schedule.oldestUnfinished]) + storedRows;
  };
  auto referenceAllowed = [&](int a) {
    return a < schedule.aggregated + recordSlots && schedule.filledRows > newestBandRow(g, refRows[a]);
  };

  auto fillRow = [&](StageWorker& w, int b) {
    StageRun run{&g, &in, &w.buffers, output, weightPrecision, RingState{}, nullptr};
    fillBandRows<kStage, kBlockSize, kBlock>(run, b, b % storedRows);
  };
  auto filterRow = [&](StageWorker& w, int a) {
    const int i = refRows[a];
    slotRowsAtRow(g, i, storedRows, w.slotRows.data());
    StageRun run{&g, &in, &w.buffers, output, weightPrecision, ringStateAtRow(g, i), w.slotRows.data()};
    RecordSlot& slot = records[a % recordSlots];
    slot.record = RowRecord{slot.ints.data(), slot.values.data(), i, 0};
    int columnStep = g.refStep;
    scanReferenceRow<kStage, kBlockSize, kStack, kBlock>(run, stageMatchSources<kStage>(w.buffers,
                                                                                          w.slotRows.data(),
                                                                                          in.vectorKernels),
                                                         i, columnStep, &slot.record);
  };
  auto aggregateStripe = [&](int a, int stripe) {
    const int first = stripe * stripeWidth;
    aggregateRowRecord<kStage, kBlockSize>(g, records[a % recordSlots].record, output, callerBuffers.weightPlanes,
                                           first, std::min(g.cols, first + stripeWidth), in.vectorKernels);
  };

  // One piece of work, claimed under the lock: aggregate a column stripe of
  // the next record of that stripe, else filter a reference row, else compute
  // a block row. Returns false when nothing can be claimed now.
  auto workOnce = [&](StageWorker& w, std::unique_lock<std::mutex>& held) {
    for (int stripe = 0; stripe < stripeCount; ++stripe) {
      const int a = schedule.stripeNext[stripe];
      if (schedule.stripeBusy[stripe] != 0 || a >= referenceCount || schedule.referenceDone[a] == 0) continue;
      schedule.stripeBusy[stripe] = 1;
      held.unlock();
      aggregateStripe(a, stripe);
      held.lock();
      schedule.stripeBusy[stripe] = 0;
      ++schedule.stripeNext[stripe];
      schedule.aggregated = *std::min_element(schedule.stripeNext.begin(), schedule.stripeNext.end());
      schedule.changed.notify_all();
      return true;
    }
    if (schedule.nextReference < referenceCount && referenceAllowed(schedule.nextReference)) {
      const int a = schedule.nextReference++;
      held.unlock();
      filterRow(w, a);
      held.lock();
      schedule.referenceDone[a] = 1;
      while (schedule.oldestUnfinished < referenceCount && schedule.referenceDone[schedule.oldestUnfinished] != 0) {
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
    return false;
  };

  auto workerLoop = [&](StageWorker& w) {
    std::unique_lock<std::mutex> held(schedule.lock);
    while (!schedule.stop && schedule.aggregated < referenceCount) {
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
    if (progress.callback != nullptr && schedule.reported < schedule.aggregated) {
      const int done = schedule.aggregated;
      const int first = schedule.reported;
      schedule.reported = done;
      held.unlock();
      for (int a = first; a < done; ++a) progress.callback(progress.context, refRows[a] + 1, blockRows);
      held.lock();
    } else if (progress.callback == nullptr && schedule.aggregated >= referenceCount) {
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

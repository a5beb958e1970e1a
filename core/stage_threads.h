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
// groups in record chunks. A unit is a whole reference row, or, where the
// positions of a row do not depend on each other (see unitLayoutOf), a
// column segment of one. The chunks are aggregated in scan order, in
// column stripes that run at the same time: each pixel still receives its
// sums in scan order. Block rows of the bands are computed by the workers
// too, into a taller ring of stored rows that keeps every row an unfinished
// unit may read. Each worker sees its reference row through a table from
// ring rows to stored rows, with the ring bookkeeping the sequential scan
// has at that row, so ring rows, band indices and search windows are
// exactly those of the sequential scan.
//
// Memory: a pool of record chunks and stored band rows for the rows in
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
inline int maxPositionsIn(const StageGeometry& g, bool adaptiveColumnStep, int columns) {
  int smallestStep = g.refStep;
  if (adaptiveColumnStep) smallestStep = std::min(smallestStep, g.blockSize - 1);
  smallestStep = std::max(1, smallestStep);
  return 2 + (columns - 1) / smallestStep;
}

// How the reference rows are cut into work units. A stage without an
// adaptive column step keeps its step, and a position with a full search
// reads nothing of the positions before it; so a row splits into
// independent segments at the block columns that are multiples of both the
// step and the full search period. An adaptive column step depends on the
// previous group, and so does any predictive search: there a unit is a
// whole row.
//
// Each unit's filtered groups go into record chunks of `chunkPositions`
// positions from a pool of `chunkCount`: a segment fills one chunk, a whole
// row a chain of them. Under a full search every member lies within h block
// columns of its reference position, so a column stripe need not wait for
// the rest of a row once the row's scan is h columns past the stripe, and
// chunks are given back while rows are still being scanned: a small pool
// keeps the workers busy. A predictive search can drift further, so there
// the pool holds whole rows.
struct UnitLayout {
  int segmentColumns = 0;  // block columns of a segment (the last may be shorter)
  int segmentsPerRow = 1;
  int unitsInFlight = 0;   // units claimed ahead of the aggregation
  int chunkPositions = 0;
  int chunkCount = 0;
  int storedRows = 0;      // block rows of the stored bands
  bool boundedMembers = false;  // members within h block columns of their reference
};

// Segments and chunks aim at kChunkPositions positions, segments fewer on
// narrow images so that every thread finds work within a row or two.
inline constexpr int kChunkPositions = 32;

inline UnitLayout unitLayoutOf(const StageGeometry& g, bool adaptiveColumnStep, int threads) {
  UnitLayout u;
  u.segmentColumns = g.blockCols;
  const int step = std::max(1, g.refStep);
  const int period = std::max(1, g.fullSearchPeriod);
  if (!adaptiveColumnStep) {
    const long long unit = std::lcm(static_cast<long long>(step), static_cast<long long>(period));
    const int rowPositions = maxPositionsIn(g, adaptiveColumnStep, g.blockCols);
    const int target = std::clamp(rowPositions / std::max(1, threads), 1, kChunkPositions);
    const long long columns = unit * std::max(1LL, static_cast<long long>(target) * step / unit);
    if (columns < g.blockCols) u.segmentColumns = static_cast<int>(columns);
  }
  u.segmentsPerRow = (g.blockCols + u.segmentColumns - 1) / u.segmentColumns;
  u.boundedMembers = period == 1;
  if (u.segmentsPerRow > 1) {
    u.unitsInFlight = 2 * threads + 2;
    u.chunkPositions = maxPositionsIn(g, adaptiveColumnStep, u.segmentColumns);
    u.chunkCount = u.unitsInFlight;
  } else {
    u.unitsInFlight = threads + 2;
    u.chunkPositions = std::min(kChunkPositions, maxPositionsIn(g, adaptiveColumnStep, g.blockCols));
    const int rowChunks = (maxPositionsIn(g, adaptiveColumnStep, g.blockCols) + u.chunkPositions - 1) / u.chunkPositions;
    u.chunkCount = u.boundedMembers ? std::min(4 * threads + 4, u.unitsInFlight * rowChunks)
                                    : u.unitsInFlight * rowChunks;
  }
  // Reference rows that units in flight can belong to, refStep rows apart.
  const int rowsInFlight =
      u.segmentsPerRow > 1 ? (u.unitsInFlight - 1) / u.segmentsPerRow + 2 : u.unitsInFlight;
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

// A record chunk and the image columns its blocks cover:
// firstPixelColumn ... endPixelColumn - 1.
struct RecordChunk {
  std::vector<std::int32_t> ints;
  std::vector<float> values;
  RowRecord record;
  int firstPixelColumn = 0;
  int endPixelColumn = 0;
  int stripesLeft = 0;  // stripes that still have to aggregate it
};

// A chunk of a unit in flight, with the image columns its blocks cover
// (kept here: a chunk no stripe needs goes back to the pool at once).
struct UnitChunk {
  int id = 0;
  int firstPixelColumn = 0;
  int endPixelColumn = 0;
};

// A unit in flight: its chunks in scan order, how many are complete, and
// the next block column its scan looks at.
struct UnitProgress {
  std::vector<UnitChunk> chunks;
  int published = 0;
  int nextColumn = 0;
  bool finished = false;
};

// Shared progress of a threaded run; every field is guarded by `lock`.
struct StageSchedule {
  std::mutex lock;
  std::condition_variable changed;
  int nextFill = 0;           // next block row to compute
  int filledRows = 0;         // block rows 0 ... filledRows - 1 are computed
  std::vector<char> rowDone;  // per block row
  int nextUnit = 0;           // next unit to claim
  int oldestUnfinished = 0;   // oldest unit whose scan is not over
  std::vector<char> unitDone;
  std::vector<UnitProgress> inFlight;  // unit u at u mod unitsInFlight
  std::vector<int> freeChunks;
  std::vector<int> stripeUnit;   // per column stripe: the unit it aggregates next
  std::vector<int> stripeChunk;  // ... and the chunk of that unit
  std::vector<char> stripeBusy;
  int aggregated = 0;         // units every stripe is past
  int reported = 0;           // reference rows passed to the progress report
  bool stop = false;
};

// The run with a given unit layout (tests try small chunks and pools; any
// layout from unitLayoutOf with fewer or shorter chunks works).
template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStageThreaded(const StageGeometry& g, const StageInputs& in, const typename Stage::Inputs& stageInputs,
                      const StageBuffers& callerBuffers, float* output, WeightPrecision weightPrecision,
                      ProgressReport progress, int threads, const UnitLayout& units) {
  constexpr bool kAdaptive = Stage::kAdaptiveColumnStep;
  const FullSearchKernel fullSearch = fullSearchKernelOf<Stage, kBlockSize>(in);
  const std::vector<int> refRows = referenceRows(g);
  const int referenceCount = static_cast<int>(refRows.size());
  const int blockRows = g.blockRows;
  const int blockCols = g.blockCols;
  const int h = g.searchHalfWidth;
  const std::size_t count = static_cast<std::size_t>(g.blockSize) * static_cast<std::size_t>(g.blockSize);
  const int unitCount = referenceCount * units.segmentsPerRow;
  const int unitsInFlight = units.unitsInFlight;
  const int storedRows = units.storedRows;
  // Aggregation runs in column stripes of the image, narrow enough that a
  // row's scan soon leaves a stripe behind.
  const int stripeTarget = std::min(units.boundedMembers && units.segmentsPerRow == 1 ? 4 * threads : threads, g.cols);
  const int stripeWidth = (g.cols + stripeTarget - 1) / stripeTarget;
  const int stripeCount = (g.cols + stripeWidth - 1) / stripeWidth;

  // Stored bands: as the caller's bands, with storedRows rows instead of R.
  const std::size_t positions = static_cast<std::size_t>(storedRows) * static_cast<std::size_t>(blockCols);
  const std::size_t stageBandFloats = positions * static_cast<std::size_t>(Stage::stageBandValuesPerBlock(g.blockSize));
  std::vector<std::vector<float>> candidateSpectra(g.channels, std::vector<float>(positions * count));
  std::vector<std::vector<float>> stageBand(g.channels, std::vector<float>(stageBandFloats));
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
      w.buffers.candidateSpectra[k] = candidateSpectra[k].data();
      w.buffers.stageBand[k] = stageBand[k].data();
      w.buffers.weightPlanes[k] = callerBuffers.weightPlanes[k];
    }
    w.buffers.candidateColumns = candidateColumns.empty() ? nullptr : candidateColumns.data();
    for (int t = 0; t < g.maxGroupSize; ++t) {
      w.buffers.forwardStackTable[t] = callerBuffers.forwardStackTable[t];
      w.buffers.inverseStackTable[t] = callerBuffers.inverseStackTable[t];
    }
  }

  const std::size_t nMax = static_cast<std::size_t>(largestGroupSize(g));
  const std::size_t chunkPositions = static_cast<std::size_t>(units.chunkPositions);
  std::vector<RecordChunk> chunks(units.chunkCount);
  for (RecordChunk& c : chunks) {
    c.ints.resize(chunkPositions * (1 + 2 * nMax));
    c.values.resize(chunkPositions * static_cast<std::size_t>(g.channels) * (count + nMax + nMax * count));
  }

  clearAccumulators(output, callerBuffers.weightPlanes, planeSize(g), g.channels);

  StageSchedule schedule;
  schedule.rowDone.assign(blockRows, 0);
  schedule.unitDone.assign(unitCount, 0);
  schedule.inFlight.resize(unitsInFlight);
  const int unitChunks =
      (maxPositionsIn(g, kAdaptive, units.segmentColumns) + units.chunkPositions - 1) / units.chunkPositions;
  for (UnitProgress& p : schedule.inFlight) p.chunks.reserve(unitChunks);
  for (int c = units.chunkCount - 1; c >= 0; --c) schedule.freeChunks.push_back(c);
  schedule.stripeUnit.assign(stripeCount, 0);
  schedule.stripeChunk.assign(stripeCount, 0);
  schedule.stripeBusy.assign(stripeCount, 0);

  auto referenceRowOf = [&](int unit) { return refRows[unit / units.segmentsPerRow]; };
  auto firstColumnOf = [&](int unit) { return (unit % units.segmentsPerRow) * units.segmentColumns; };
  auto endColumnOf = [&](int unit) { return std::min(blockCols, firstColumnOf(unit) + units.segmentColumns); };
  auto stripeFirst = [&](int stripe) { return stripe * stripeWidth; };
  auto stripeEnd = [&](int stripe) { return std::min(g.cols, (stripe + 1) * stripeWidth); };
  auto progressOf = [&](int unit) -> UnitProgress& { return schedule.inFlight[unit % unitsInFlight]; };

  // Block row b overwrites stored row b mod storedRows, which holds block
  // row b - storedRows: that row's own fill must be over (rows below
  // filledRows are), or two fills would write the same stored row at once,
  // and no unfinished unit may still read it.
  auto fillAllowed = [&](int b) {
    if (b - storedRows >= schedule.filledRows) return false;
    if (schedule.oldestUnfinished >= unitCount) return true;
    return b < oldestBandRow(g, referenceRowOf(schedule.oldestUnfinished)) + storedRows;
  };
  // A chunk goes to a unit other than the oldest unfinished one only if one
  // stays free: the chunks that units after the oldest hold can never take
  // them all, so the oldest unit always finishes.
  auto chunkGrantable = [&](int u) {
    const std::size_t free = schedule.freeChunks.size();
    return u == schedule.oldestUnfinished ? free >= 1 : free >= 2;
  };
  auto unitAllowed = [&](int u) {
    // Unit u takes the place of unit u - unitsInFlight, which must be over
    // and passed by every stripe.
    return u < std::min(schedule.aggregated, schedule.oldestUnfinished) + unitsInFlight &&
           schedule.filledRows > newestBandRow(g, referenceRowOf(u)) &&
           chunkGrantable(u);
  };
  auto takeChunk = [&](int u, int referenceRow) {
    const int c = schedule.freeChunks.back();
    schedule.freeChunks.pop_back();
    progressOf(u).chunks.push_back(UnitChunk{c, 0, 0});
    RecordChunk& chunk = chunks[c];
    chunk.record = RowRecord{chunk.ints.data(), chunk.values.data(), referenceRow, 0, units.chunkPositions};
    return c;
  };
  // A complete chunk: the stripes its blocks reach will aggregate it (none
  // of them has left the unit, see mayStillReach).
  auto publishChunk = [&](int u, int c, int nextColumn) {
    RecordChunk& chunk = chunks[c];
    UnitProgress& p = progressOf(u);
    chunk.stripesLeft = 0;
    for (int stripe = 0; stripe < stripeCount; ++stripe) {
      const bool ahead = schedule.stripeUnit[stripe] < u ||
                         (schedule.stripeUnit[stripe] == u && schedule.stripeChunk[stripe] <= p.published);
      if (ahead && chunk.firstPixelColumn < stripeEnd(stripe) && chunk.endPixelColumn > stripeFirst(stripe)) {
        ++chunk.stripesLeft;
      }
    }
    if (chunk.stripesLeft == 0) schedule.freeChunks.push_back(c);
    p.chunks[p.published] = UnitChunk{c, chunk.firstPixelColumn, chunk.endPixelColumn};
    ++p.published;
    p.nextColumn = nextColumn;
    schedule.changed.notify_all();
  };
  // Whether unit u can still put blocks into the stripe beyond the chunks
  // it has published.
  auto mayStillReach = [&](int u, int stripe) {
    if (u >= schedule.nextUnit) {
      if (!units.boundedMembers) return true;
      return firstColumnOf(u) - h < stripeEnd(stripe) && endColumnOf(u) + h + g.blockSize - 1 > stripeFirst(stripe);
    }
    const UnitProgress& p = progressOf(u);
    if (p.finished) return false;
    if (!units.boundedMembers) return true;
    return p.nextColumn - h < stripeEnd(stripe) && endColumnOf(u) + h + g.blockSize - 1 > stripeFirst(stripe);
  };

  auto fillRow = [&](StageWorker& w, int b) {
    const StageRun<Stage> run{&g, &in, &stageInputs, &w.buffers, output, weightPrecision, RingState{}, nullptr};
    fillBandRows<Stage, kBlockSize, kBlock>(run, b, b % storedRows);
  };
  auto scanIntoChunk = [&](StageWorker& w, const StageRun<Stage>& run, int u, RowScanState& state,
                           RecordChunk& chunk) {
    scanReferenceRow<Stage, kBlockSize, kStack, kBlock>(run, Stage::matchSources(w.buffers, w.slotRows.data(), fullSearch),
                                                        referenceRowOf(u), state, &chunk.record, endColumnOf(u));
    int first = g.cols;
    int end = 0;
    const std::int32_t* ints = chunk.ints.data();
    for (int position = 0; position < chunk.record.positions; ++position) {
      const int n = ints[0];
      for (int s = 0; s < n; ++s) {
        first = std::min(first, ints[1 + n + s]);
        end = std::max(end, ints[1 + n + s] + g.blockSize);
      }
      ints += 1 + 2 * n;
    }
    chunk.firstPixelColumn = first;
    chunk.endPixelColumn = end;
  };

  // Advances every stripe over what it can pass without work; aggregates one
  // chunk in one stripe if there is one. Returns whether anything moved.
  auto tryAggregate = [&](std::unique_lock<std::mutex>& held) {
    bool moved = false;
    for (int stripe = 0; stripe < stripeCount; ++stripe) {
      if (schedule.stripeBusy[stripe] != 0) continue;
      int& u = schedule.stripeUnit[stripe];
      int& c = schedule.stripeChunk[stripe];
      while (u < unitCount) {
        if (u >= schedule.nextUnit || c >= progressOf(u).published) {
          if (mayStillReach(u, stripe)) break;
          ++u;
          c = 0;
          moved = true;
          continue;
        }
        const UnitChunk entry = progressOf(u).chunks[c];
        if (entry.firstPixelColumn >= stripeEnd(stripe) || entry.endPixelColumn <= stripeFirst(stripe)) {
          ++c;
          moved = true;
          continue;
        }
        RecordChunk& chunk = chunks[entry.id];
        schedule.stripeBusy[stripe] = 1;
        held.unlock();
        aggregateRowRecord<Stage::kBlockOffsets, kBlockSize>(g, chunk.record, output, callerBuffers.weightPlanes,
                                               stripeFirst(stripe), stripeEnd(stripe), in.vectorKernels);
        held.lock();
        schedule.stripeBusy[stripe] = 0;
        ++c;
        if (--chunk.stripesLeft == 0) schedule.freeChunks.push_back(entry.id);
        schedule.aggregated = *std::min_element(schedule.stripeUnit.begin(), schedule.stripeUnit.end());
        schedule.changed.notify_all();
        return true;
      }
    }
    if (moved) {
      schedule.aggregated = *std::min_element(schedule.stripeUnit.begin(), schedule.stripeUnit.end());
      schedule.changed.notify_all();
    }
    return moved;
  };
  auto tryFill = [&](StageWorker& w, std::unique_lock<std::mutex>& held) {
    if (schedule.nextFill >= blockRows || !fillAllowed(schedule.nextFill)) return false;
    const int b = schedule.nextFill++;
    held.unlock();
    fillRow(w, b);
    held.lock();
    schedule.rowDone[b] = 1;
    while (schedule.filledRows < blockRows && schedule.rowDone[schedule.filledRows] != 0) ++schedule.filledRows;
    schedule.changed.notify_all();
    return true;
  };
  // Scans unit u chunk by chunk; while no chunk can be had, the worker
  // aggregates and fills (neither touches the scan's match list).
  auto filterUnit = [&](StageWorker& w, int u, std::unique_lock<std::mutex>& held) {
    const int i = referenceRowOf(u);
    UnitProgress& p = progressOf(u);
    p.chunks.clear();
    p.published = 0;
    p.finished = false;
    p.nextColumn = firstColumnOf(u);
    int c = takeChunk(u, i);
    held.unlock();
    slotRowsAtRow(g, i, storedRows, w.slotRows.data());
    const StageRun<Stage> run{&g,      &in, &stageInputs, &w.buffers, output, weightPrecision, ringStateAtRow(g, i),
                              w.slotRows.data()};
    RowScanState state = rowScanFrom(firstColumnOf(u), g.refStep);
    for (;;) {
      scanIntoChunk(w, run, u, state, chunks[c]);
      held.lock();
      const bool over = state.column >= endColumnOf(u);
      if (over) {
        p.finished = true;
        schedule.unitDone[u] = 1;
        while (schedule.oldestUnfinished < unitCount && schedule.unitDone[schedule.oldestUnfinished] != 0) {
          ++schedule.oldestUnfinished;
        }
      }
      publishChunk(u, c, state.column);
      if (over) return;
      while (!chunkGrantable(u)) {
        if (!tryAggregate(held) && !tryFill(w, held)) schedule.changed.wait(held);
      }
      c = takeChunk(u, i);
      held.unlock();
    }
  };

  // One piece of work, claimed under the lock: aggregation first, then a
  // unit's scan, then a block row. Returns false when nothing can be done now.
  auto workOnce = [&](StageWorker& w, std::unique_lock<std::mutex>& held) {
    if (tryAggregate(held)) return true;
    if (schedule.nextUnit < unitCount && unitAllowed(schedule.nextUnit)) {
      const int u = schedule.nextUnit++;
      filterUnit(w, u, held);
      return true;
    }
    return tryFill(w, held);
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

template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStageThreaded(const StageGeometry& g, const StageInputs& in, const typename Stage::Inputs& stageInputs,
                      const StageBuffers& callerBuffers, float* output, WeightPrecision weightPrecision,
                      ProgressReport progress, int threads) {
  runStageThreaded<Stage, kBlockSize, kStack, kBlock>(g, in, stageInputs, callerBuffers, output, weightPrecision,
                                                      progress, threads,
                                                      unitLayoutOf(g, Stage::kAdaptiveColumnStep, threads));
}

// One stage run with `threads` threads (0: all cores); the result does not
// depend on the count.
template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStage(const StageGeometry& g, const StageInputs& in, const typename Stage::Inputs& stageInputs,
              const StageBuffers& b, float* output, WeightPrecision weightPrecision, ProgressReport progress,
              int threads = 1) {
  const int count = threadCountOf(threads);
  if (count <= 1) {
    runStageSequential<Stage, kBlockSize, kStack, kBlock>(g, in, stageInputs, b, output, weightPrecision, progress);
  } else {
    runStageThreaded<Stage, kBlockSize, kStack, kBlock>(g, in, stageInputs, b, output, weightPrecision, progress,
                                                        count);
  }
}

}  // namespace quorvel

#include "core/stage_schedule.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "core/cache_line.h"
#include "core/huge_pages.h"

#ifndef QUORVEL_SCHEDULE_TIMING
#define QUORVEL_SCHEDULE_TIMING 0
#endif

namespace quorvel {
namespace {

// Diagnostic builds (cmake -DQUORVEL_SCHEDULE_TIMING=ON) print, after each
// run, where the workers' time went.
constexpr bool kScheduleTiming = QUORVEL_SCHEDULE_TIMING != 0;
enum TimedPart { kFill, kScan, kAggregate, kHandOut, kIdle, kTimedParts };
using WorkerTimes = std::array<double, kTimedParts>;

template <typename Work>
void timed(std::vector<WorkerTimes>& times, int worker, TimedPart part, Work&& work) {
  if constexpr (kScheduleTiming) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times[worker][part] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    work();
  }
}

[[maybe_unused]] void printTimes(const StageGeometry& g, const std::vector<WorkerTimes>& times, double wall) {
  WorkerTimes sum{};
  for (const WorkerTimes& t : times) {
    for (int part = 0; part < kTimedParts; ++part) sum[part] += t[part];
  }
  const double n = static_cast<double>(times.size());
  std::fprintf(stderr,
               "schedule %dx%d N1 %d threads %zu: wall %.3f s; per worker fill %.3f scan %.3f aggregate %.3f "
               "hand-out %.3f idle %.3f, other %.3f\n",
               g.rows, g.cols, g.blockSize, times.size(), wall, sum[kFill] / n, sum[kScan] / n, sum[kAggregate] / n,
               sum[kHandOut] / n, sum[kIdle] / n,
               wall - (sum[kFill] + sum[kScan] + sum[kAggregate] + sum[kHandOut] + sum[kIdle]) / n);
}

// A record chunk and the image columns its blocks cover:
// firstPixelColumn ... endPixelColumn - 1. Its arrays, in the schedule's
// chunk storage, are left unset: a scan writes every position before the
// chunk is published.
struct RecordChunk {
  std::int32_t* ints = nullptr;
  float* firstValue = nullptr;  // on a cache line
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

enum class StripeState : char { Uncleared, Cleared, Finished };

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
  std::vector<StripeState> stripeState;  // runs that clear and finish their planes per stripe
  int stripesFinished = 0;          // stripes past every unit and finished
  int aggregated = 0;  // units every stripe is past
  int reported = 0;    // reference rows passed to the progress report
  bool stop = false;
  // Streamed runs: the first row of the window, the rows handed out, and
  // whether a hand-out runs or a stripe waits for the window to move.
  int windowFirst = 0;
  int handedOut = 0;
  bool handingOut = false;
  bool windowBlocked = false;
};

constexpr int kStripeColumns = 32;

}  // namespace

std::vector<int> referenceRows(const StageGeometry& g) {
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

UnitLayout unitLayoutOf(const StageGeometry& g, bool adaptiveColumnStep, int threads) {
  UnitLayout u;
  u.adaptiveColumnStep = adaptiveColumnStep;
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
    // Several rows of segments in flight: with fewer, most workers wait for
    // the aggregation of the oldest row (measured on 512- and 2048-column
    // images at 15 threads, where 2 * threads + 2 left a fifth idle).
    u.unitsInFlight = 8 * threads + 2;
    u.chunkPositions = maxPositionsIn(g, adaptiveColumnStep, u.segmentColumns);
    u.chunkCount = u.unitsInFlight;
  } else {
    u.unitsInFlight = threads + 2;
    u.chunkPositions = std::min(kChunkPositions, maxPositionsIn(g, adaptiveColumnStep, g.blockCols));
    const int rowChunks =
        (maxPositionsIn(g, adaptiveColumnStep, g.blockCols) + u.chunkPositions - 1) / u.chunkPositions;
    u.chunkCount =
        u.boundedMembers ? std::min(4 * threads + 4, u.unitsInFlight * rowChunks) : u.unitsInFlight * rowChunks;
  }
  // Reference rows that units in flight can belong to, refStep rows apart.
  u.rowsInFlight = u.segmentsPerRow > 1 ? (u.unitsInFlight - 1) / u.segmentsPerRow + 2 : u.unitsInFlight;
  u.storedRows = std::min(g.blockRows, g.ringRows + u.rowsInFlight * g.refStep);
  return u;
}

void runStageSchedule(const StageGeometry& g, const UnitLayout& units, int threads, const StageScheduleWork& work,
                      ProgressReport progress) {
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
  // row's scan soon leaves a stripe behind, and at least kStripeColumns
  // wide: a block cut by a stripe's edge costs each stripe about as much as
  // a whole one. Two per thread where members stay near their reference:
  // every stripe passes over each group of the records that reach it.
  const int stripeTarget = std::min(units.boundedMembers && units.segmentsPerRow == 1 ? 2 * threads : threads, g.cols);
  const int stripeWidth = std::max(std::min(kStripeColumns, g.cols), (g.cols + stripeTarget - 1) / stripeTarget);
  const int stripeCount = (g.cols + stripeWidth - 1) / stripeWidth;

  const std::size_t nMax = static_cast<std::size_t>(largestGroupSize(g));
  const std::size_t chunkPositions = static_cast<std::size_t>(units.chunkPositions);
  // All chunks in one array of each kind, in whole cache lines so that no
  // two chunks share one. Tens of MB: as an array per chunk, in 4 KiB
  // pages, their first touches took a few percent of a threaded run.
  std::vector<RecordChunk> chunks(units.chunkCount);
  const std::size_t chunkInts = wholeCacheLines(chunkPositions * (1 + 2 * nMax));
  const std::size_t chunkFloats = wholeCacheLines(chunkPositions * static_cast<std::size_t>(g.channels) *
                                                  recordChannelFloats(count, static_cast<int>(nMax)));
  const std::unique_ptr<std::int32_t[]> intStorage = largeArrayForOverwrite<std::int32_t>(chunks.size() * chunkInts +
                                                                                          kCacheLineFloats);
  const std::unique_ptr<float[]> valueStorage = largeArrayForOverwrite<float>(chunks.size() * chunkFloats +
                                                                             kCacheLineFloats);
  std::int32_t* const firstInt = cacheLineStart(intStorage.get());
  float* const firstValue = cacheLineStart(valueStorage.get());
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    chunks[c].ints = firstInt + c * chunkInts;
    chunks[c].firstValue = firstValue + c * chunkFloats;
  }

  const auto runStart = std::chrono::steady_clock::now();
  const int workers = threads + (work.loan != nullptr ? work.loanedThreads : 0);
  std::vector<WorkerTimes> times(kScheduleTiming ? workers : 0);
  StageSchedule schedule;
  auto waitForChange = [&](int w, std::unique_lock<std::mutex>& held) {
    timed(times, w, kIdle, [&] { schedule.changed.wait(held); });
  };
  schedule.rowDone.assign(blockRows, 0);
  schedule.unitDone.assign(unitCount, 0);
  schedule.inFlight.resize(unitsInFlight);
  const int unitChunks =
      (maxPositionsIn(g, units.adaptiveColumnStep, units.segmentColumns) + units.chunkPositions - 1) /
      units.chunkPositions;
  for (UnitProgress& p : schedule.inFlight) p.chunks.reserve(unitChunks);
  for (int c = units.chunkCount - 1; c >= 0; --c) schedule.freeChunks.push_back(c);
  schedule.stripeUnit.assign(stripeCount, 0);
  schedule.stripeChunk.assign(stripeCount, 0);
  schedule.stripeBusy.assign(stripeCount, 0);
  schedule.stripeState.assign(stripeCount,
                              work.clearColumns == nullptr ? StripeState::Cleared : StripeState::Uncleared);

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
           schedule.filledRows > newestBandRow(g, referenceRowOf(u)) && chunkGrantable(u);
  };
  auto takeChunk = [&](int u, int referenceRow) {
    const int c = schedule.freeChunks.back();
    schedule.freeChunks.pop_back();
    progressOf(u).chunks.push_back(UnitChunk{c, 0, 0});
    RecordChunk& chunk = chunks[c];
    chunk.record = RowRecord{chunk.ints, chunk.firstValue, referenceRow, 0, units.chunkPositions};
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

  auto scanIntoChunk = [&](int w, int u, RowScanState& state, RecordChunk& chunk) {
    timed(times, w, kScan,
          [&] { work.scan(work.context, w, referenceRowOf(u), state, chunk.record, endColumnOf(u)); });
    int first = g.cols;
    int end = 0;
    const std::int32_t* ints = chunk.ints;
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

  // Streamed runs. Rows below this have all their sums: every unit of the
  // reference rows before it is aggregated.
  const bool windowed = work.windowRows > 0;
  auto finalRows = [&] {
    const int rowsAggregated = schedule.aggregated / units.segmentsPerRow;
    return rowsAggregated >= referenceCount ? g.rows : std::max(0, refRows[rowsAggregated] - h);
  };
  // Whether unit u's groups fall inside the window.
  auto fitsWindow = [&](int u) {
    const int reached = std::min(g.rows, std::min(referenceRowOf(u) + h, blockRows - 1) + g.blockSize);
    return reached <= schedule.windowFirst + work.windowRows;
  };
  auto tryHandOut = [&](int w, std::unique_lock<std::mutex>& held) {
    if (!windowed || schedule.handingOut) return false;
    const int first = schedule.handedOut;
    const int end = finalRows();
    if (end <= first) return false;
    schedule.handingOut = true;
    held.unlock();
    timed(times, w, kHandOut, [&] { work.handOut(work.context, first, end); });
    held.lock();
    schedule.handingOut = false;
    schedule.handedOut = end;
    schedule.changed.notify_all();
    return true;
  };
  auto tryMoveWindow = [&] {
    if (!schedule.windowBlocked || schedule.handingOut || schedule.handedOut <= schedule.windowFirst) return false;
    if (std::find(schedule.stripeBusy.begin(), schedule.stripeBusy.end(), 1) != schedule.stripeBusy.end()) {
      return false;
    }
    work.moveWindow(work.context, schedule.handedOut);
    schedule.windowFirst = schedule.handedOut;
    schedule.windowBlocked = false;
    schedule.changed.notify_all();
    return true;
  };

  // Clears or finishes a stripe's columns of the planes, like an aggregation
  // of the stripe.
  auto stripeJob = [&](int w, std::unique_lock<std::mutex>& held, int stripe,
                       void (*job)(void* context, int firstColumn, int endColumn)) {
    schedule.stripeBusy[stripe] = 1;
    held.unlock();
    timed(times, w, kAggregate, [&] { job(work.context, stripeFirst(stripe), stripeEnd(stripe)); });
    held.lock();
    schedule.stripeBusy[stripe] = 0;
    // Stripes passed over before this job.
    schedule.aggregated = *std::min_element(schedule.stripeUnit.begin(), schedule.stripeUnit.end());
    schedule.changed.notify_all();
  };
  // Every unit aggregated and, where stripes finish their columns, every
  // stripe finished.
  auto allDone = [&] {
    return schedule.aggregated >= unitCount &&
           (work.finishColumns == nullptr || schedule.stripesFinished == stripeCount);
  };

  // Clears a stripe not cleared yet, or advances every stripe over what it
  // can pass without work and aggregates one chunk in one stripe if there is
  // one, or finishes a stripe past the last unit. Returns whether anything
  // moved.
  auto tryAggregate = [&](int w, std::unique_lock<std::mutex>& held) {
    if (tryHandOut(w, held)) return true;
    bool moved = false;
    for (int stripe = 0; stripe < stripeCount; ++stripe) {
      if (schedule.stripeBusy[stripe] != 0) continue;
      if (schedule.stripeState[stripe] == StripeState::Uncleared) {
        stripeJob(w, held, stripe, work.clearColumns);
        schedule.stripeState[stripe] = StripeState::Cleared;
        return true;
      }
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
        if (windowed && !fitsWindow(u)) {
          schedule.windowBlocked = true;
          break;
        }
        RecordChunk& chunk = chunks[entry.id];
        schedule.stripeBusy[stripe] = 1;
        held.unlock();
        timed(times, w, kAggregate,
              [&] { work.aggregate(work.context, chunk.record, stripeFirst(stripe), stripeEnd(stripe)); });
        held.lock();
        schedule.stripeBusy[stripe] = 0;
        ++c;
        if (--chunk.stripesLeft == 0) schedule.freeChunks.push_back(entry.id);
        schedule.aggregated = *std::min_element(schedule.stripeUnit.begin(), schedule.stripeUnit.end());
        schedule.changed.notify_all();
        return true;
      }
      if (u >= unitCount && work.finishColumns != nullptr && schedule.stripeState[stripe] == StripeState::Cleared) {
        stripeJob(w, held, stripe, work.finishColumns);
        schedule.stripeState[stripe] = StripeState::Finished;
        ++schedule.stripesFinished;
        return true;
      }
    }
    if (moved) {
      schedule.aggregated = *std::min_element(schedule.stripeUnit.begin(), schedule.stripeUnit.end());
      schedule.changed.notify_all();
    }
    if (windowed && tryMoveWindow()) return true;
    return moved;
  };
  auto tryFill = [&](int w, std::unique_lock<std::mutex>& held) {
    if (schedule.nextFill >= blockRows || !fillAllowed(schedule.nextFill)) return false;
    const int b = schedule.nextFill++;
    held.unlock();
    timed(times, w, kFill, [&] { work.fillBlockRow(work.context, w, b); });
    held.lock();
    schedule.rowDone[b] = 1;
    while (schedule.filledRows < blockRows && schedule.rowDone[schedule.filledRows] != 0) ++schedule.filledRows;
    schedule.changed.notify_all();
    return true;
  };
  // Scans unit u chunk by chunk; while no chunk can be had, the worker
  // aggregates and fills (neither touches the scan's match list).
  auto filterUnit = [&](int w, int u, std::unique_lock<std::mutex>& held) {
    const int i = referenceRowOf(u);
    UnitProgress& p = progressOf(u);
    p.chunks.clear();
    p.published = 0;
    p.finished = false;
    p.nextColumn = firstColumnOf(u);
    int c = takeChunk(u, i);
    held.unlock();
    work.beginUnit(work.context, w, i);
    RowScanState state = rowScanFrom(firstColumnOf(u), g.refStep);
    for (;;) {
      scanIntoChunk(w, u, state, chunks[c]);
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
        if (!tryAggregate(w, held) && !tryFill(w, held)) waitForChange(w, held);
      }
      c = takeChunk(u, i);
      held.unlock();
    }
  };

  // One piece of work, claimed under the lock: aggregation first, then a
  // unit's scan, then a block row. Returns false when nothing can be done now.
  // Once cancelled, nobody claims new work; units already claimed run to
  // their end (a unit that waits for a chunk aggregates on its own).
  auto workOnce = [&](int w, std::unique_lock<std::mutex>& held) {
    if (cancelRequested(progress)) {
      schedule.stop = true;
      schedule.changed.notify_all();
      return false;
    }
    if (tryAggregate(w, held)) return true;
    if (schedule.nextUnit < unitCount && unitAllowed(schedule.nextUnit)) {
      const int u = schedule.nextUnit++;
      filterUnit(w, u, held);
      return true;
    }
    return tryFill(w, held);
  };

  auto workerLoop = [&](int w) {
    std::unique_lock<std::mutex> held(schedule.lock);
    while (!schedule.stop && !allDone()) {
      if (!workOnce(w, held) && !schedule.stop) waitForChange(w, held);
    }
  };

  std::vector<std::jthread> pool;
  // Loaned workers still waiting for their thread give up when the run
  // ends, however it ends, before the pool joins them.
  struct CloseLoanAtEnd {
    ThreadLoan* loan;
    ~CloseLoanAtEnd() {
      if (loan != nullptr) closeThreadLoan(*loan);
    }
  } closeLoanAtEnd{work.loan};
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
    for (int t = 1; t < threads; ++t) pool.emplace_back([&workerLoop, t] { workerLoop(t); });
    for (int t = threads; t < workers; ++t) {
      pool.emplace_back([&workerLoop, &work, t] {
        if (takeLoanedThread(*work.loan)) workerLoop(t);
      });
    }
    stopOnError.armed = false;
  }

  // The calling thread works like the others and also passes every
  // aggregated reference row to the progress report, in order.
  std::unique_lock<std::mutex> held(schedule.lock);
  while (!schedule.stop && (schedule.reported < referenceCount || !allDone())) {
    const int rowsAggregated = schedule.aggregated / units.segmentsPerRow;
    if (progress.callback != nullptr && schedule.reported < rowsAggregated) {
      const int first = schedule.reported;
      schedule.reported = rowsAggregated;
      held.unlock();
      for (int a = first; a < rowsAggregated; ++a) progress.callback(progress.context, refRows[a] + 1, blockRows);
      held.lock();
    } else if (progress.callback == nullptr && schedule.reported < referenceCount &&
               schedule.aggregated >= unitCount) {
      schedule.reported = referenceCount;
    } else if (!workOnce(0, held) && !schedule.stop) {
      waitForChange(0, held);
    }
  }
  held.unlock();
  if (work.loan != nullptr) closeThreadLoan(*work.loan);
  pool.clear();
  if constexpr (kScheduleTiming) {
    printTimes(g, times, std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count());
  }
  if (schedule.stop) throw StageCancelled();
  if (windowed && schedule.handedOut < g.rows) work.handOut(work.context, schedule.handedOut, g.rows);
}

}  // namespace quorvel

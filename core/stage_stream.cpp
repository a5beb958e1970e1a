#include "core/stage_stream.h"

#include <algorithm>

#include "core/stage_schedule.h"

namespace quorvel {

int streamWindowRows(const StageGeometry& g, int threads) {
  const int step = std::max(1, g.refStep);
  // One reference row's groups reach 2h + N1 rows; twice that lets the
  // window slide once per as many rows. Threaded runs aggregate up to a
  // unit per thread ahead.
  const long long reach = 2LL * g.searchHalfWidth + g.blockSize + step;
  const long long rows = 2 * reach + (threads > 1 ? static_cast<long long>(threads + 2) * step : 0);
  return static_cast<int>(std::min<long long>(rows, g.rows));
}

int streamImageRingRows(const StageGeometry& g, int threads) {
  const int step = std::max(1, g.refStep);
  // Block rows are computed at most the stored rows ahead of the oldest
  // unit not scanned yet, units at most the units in flight ahead of the
  // aggregation, and the aggregation at most the window ahead of the rows
  // handed out, for either layout of units (whole rows or segments).
  long long stored = g.ringRows;
  long long inFlight = 2;
  if (threads > 1) {
    inFlight = 2LL * threads + 4;
    for (const bool adaptiveColumnStep : {true, false}) {
      const UnitLayout units = unitLayoutOf(g, adaptiveColumnStep, threads);
      stored = std::max<long long>(stored, units.storedRows);
      inFlight = std::max<long long>(inFlight, units.rowsInFlight);
    }
  }
  const long long rows = streamWindowRows(g, threads) + stored + inFlight * step + g.blockSize + 1;
  return static_cast<int>(std::min<long long>(rows, g.rows));
}

}  // namespace quorvel

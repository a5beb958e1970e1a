#pragma once

#include <cstddef>

#include "core/stage_setup.h"
#include "core/thread_loan.h"

namespace quorvel {

// A stage run that takes its image rows as they come and hands out its
// estimate's rows as soon as they are final. Its images are a ring of rows
// (StageInputs::imageRows); its numerator and weight planes hold a window of
// windowRows rows that slides down the image. A pixel row is final once the
// scan has passed every reference row whose groups can reach it: every
// member of a group of reference row i lies in block rows i - h ... i + h.

// Image rows firstRow ... firstRow + count - 1 of the estimate: row t of
// channel k at values[t + columnStride * c + channelStride * k].
struct EstimateRows {
  const float* values = nullptr;
  std::ptrdiff_t columnStride = 0;
  std::ptrdiff_t channelStride = 0;
  int firstRow = 0;
  int count = 0;
};

struct StageStream {
  void* context = nullptr;
  // Returns once image rows 0 ... rowEnd - 1 are in the stage's image rows.
  // Called before a block row enters the bands, from any thread of the run
  // and possibly from several at once.
  void (*needRows)(void* context, int rowEnd) = nullptr;
  // The final rows, in order from row 0 on, one call at a time (from any
  // thread of the run). The rows stay valid until the call returns.
  void (*rowsFinal)(void* context, const EstimateRows& rows) = nullptr;
  // Rows of the numerator and weight planes (windowRows * N values per
  // channel); streamWindowRows gives enough.
  int windowRows = 0;
  // A threaded run starts `loanedThreads` more workers, each with a working
  // block of its own, that join it once `loan` lends them a thread: a
  // Wiener stage takes over the first stage's threads when that stage is
  // done.
  ThreadLoan* loan = nullptr;
  int loanedThreads = 0;
};

// Rows of the accumulation window of a streamed run with `threads` threads:
// the rows one reference row's groups reach, 2h + N1, with room for the
// rows in flight and to slide rarely. At most the image's rows.
int streamWindowRows(const StageGeometry& geometry, int threads);

// Ring rows (ImageRowLayout::ringRows) of a streamed run's images: every
// row from the oldest row of the estimate not handed out yet to the newest
// row the run can ask for (needRows) fits; the oldest row not handed out
// stays until it is. At most the image's rows.
int streamImageRingRows(const StageGeometry& geometry, int threads);

}  // namespace quorvel

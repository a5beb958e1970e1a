#pragma once

#include <algorithm>
#include <vector>

#include "core/band_ring.h"
#include "core/row_record.h"
#include "core/stage_setup.h"
#include "core/thread_loan.h"

namespace quorvel {

// A stage run spread over threads with the result of the sequential scan,
// bit for bit.
//
// Reference rows depend on each other only through the ring band and the
// order of the sums in the accumulation planes: every row starts with an
// empty previous group and with a full search at column 0, which also
// resets an adaptive column step. So workers match and filter work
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

// The schedule itself (runStageSchedule) is stage-independent and compiled
// once; the stage's template (stage_threads.h) supplies the work through
// the callbacks of StageScheduleWork.
//
// An output row is final once every stripe has passed the last unit whose
// blocks reach it (`aggregated`); a streamed run hands it out then.
//
// Where the next feature plugs in: reusing buffers and threads between
// calls: the record chunks and the pool are made at the start of
// runStageSchedule and could be handed in.

// Reference rows of the scan, in order.
std::vector<int> referenceRows(const StageGeometry& g);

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
  int unitsInFlight = 0;  // units claimed ahead of the aggregation
  int rowsInFlight = 0;   // reference rows those units can belong to
  int chunkPositions = 0;
  int chunkCount = 0;
  int storedRows = 0;               // block rows of the stored bands
  bool boundedMembers = false;      // members within h block columns of their reference
  bool adaptiveColumnStep = false;  // the stage's column step depends on the previous group
};

// Segments and chunks aim at kChunkPositions positions, segments fewer on
// narrow images so that every thread finds work within a row or two.
inline constexpr int kChunkPositions = 32;

UnitLayout unitLayoutOf(const StageGeometry& g, bool adaptiveColumnStep, int threads);

inline int largestGroupSize(const StageGeometry& g) {
  int n = 1;
  while (n < 64 && 2 * n <= g.maxGroupSize) n *= 2;
  return n;
}

// The work of a stage, as the schedule calls it. Worker w (0 ... threads
// + loanedThreads - 1; 0 is the calling thread) owns its working buffers;
// calls for one worker never overlap.
struct StageScheduleWork {
  void* context = nullptr;
  // Block row b of the bands into stored row b mod storedRows.
  void (*fillBlockRow)(void* context, int worker, int blockRow) = nullptr;
  // Before a worker's first scan of a unit of reference row i: the ring-row
  // table and ring state of row i.
  void (*beginUnit)(void* context, int worker, int referenceRow) = nullptr;
  // The scan of reference row i from `state` into `record`, up to block
  // column endColumn - 1 or until the record is full (scanReferenceRow).
  void (*scan)(void* context, int worker, int referenceRow, RowScanState& state, RowRecord& record,
               int endColumn) = nullptr;
  // The groups of a record into image columns firstColumn ... endColumn - 1.
  void (*aggregate)(void* context, const RowRecord& record, int firstColumn, int endColumn) = nullptr;
  // A run on the whole image (optional): its planes' image columns
  // firstColumn ... endColumn - 1 cleared before a stripe's first
  // aggregation, and divided into the estimate once the stripe is past the
  // last unit, each stripe by whichever worker gets there.
  void (*clearColumns)(void* context, int firstColumn, int endColumn) = nullptr;
  void (*finishColumns)(void* context, int firstColumn, int endColumn) = nullptr;
  // A streamed run (windowRows > 0): the planes hold windowRows rows. Rows
  // become final in order and are handed out (handOut, one call at a time,
  // never while the window moves); the window moves down to the first row
  // not handed out (moveWindow) while no stripe aggregates, when a unit's
  // groups would reach below it.
  int windowRows = 0;
  void (*handOut)(void* context, int firstRow, int endRow) = nullptr;
  void (*moveWindow)(void* context, int firstRow) = nullptr;
  // Workers threads ... threads + loanedThreads - 1 start blocked and join
  // the run as `loan` lends threads; the run closes the loan at its end.
  ThreadLoan* loan = nullptr;
  int loanedThreads = 0;
};

// Runs every unit of `units` with `threads` workers (threads - 1 of them
// started here) and the work's loaned workers; the progress report is
// called from the calling thread after every aggregated reference row. Its
// cancel flag is read where a worker claims its next piece of work: the run
// then stops between block rows and units and throws StageCancelled once
// every thread has left. Record chunks hold, per position, up to
// largestGroupSize(g) members of g.channels channels.
void runStageSchedule(const StageGeometry& g, const UnitLayout& units, int threads, const StageScheduleWork& work,
                      ProgressReport progress);

}  // namespace quorvel

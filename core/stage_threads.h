#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/candidate_copy.h"
#include "core/stage_driver.h"
#include "core/stage_plan.h"
#include "core/stage_schedule.h"

namespace quorvel {

// A stage run spread over threads (stage_schedule.h): this template owns
// the stage's part, the stored bands and each worker's buffers, and gives
// the schedule its band fill, row scan and aggregation.

// Per worker: its own working block (match list, groups, candidate list,
// visited flags, scratch) with channel tables pointing at the stored bands,
// and its ring-row table and ring state.
template <StagePolicy Stage>
struct StageWorker {
  std::vector<std::byte> workingBlock;
  std::vector<int> slotRows;
  StageBuffers buffers;
  StageRun<Stage> run;
  MatchSources sources;
};

// What the callbacks of one threaded run read.
template <StagePolicy Stage>
struct ThreadedStageRun {
  const StageGeometry* geometry = nullptr;
  const StageInputs* inputs = nullptr;
  const StageBuffers* callerBuffers = nullptr;
  float* output = nullptr;
  int storedRows = 0;
  std::vector<StageWorker<Stage>>* workers = nullptr;
  const StageStream* stream = nullptr;
  PlaneRows planes;  // moved by the schedule while no stripe aggregates
};

template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
StageScheduleWork threadedStageWork(ThreadedStageRun<Stage>& context) {
  using Context = ThreadedStageRun<Stage>;
  StageScheduleWork work;
  work.context = &context;
  work.fillBlockRow = [](void* c, int worker, int blockRow) {
    const Context& t = *static_cast<const Context*>(c);
    StageRun<Stage> run = (*t.workers)[worker].run;
    run.slotRows = nullptr;  // the fill writes the stored row itself
    if (t.stream != nullptr) t.stream->needRows(t.stream->context, blockRow + t.geometry->blockSize);
    fillBandRows<Stage, kBlockSize, kBlock>(run, blockRow, blockRow % t.storedRows);
  };
  work.beginUnit = [](void* c, int worker, int referenceRow) {
    const Context& t = *static_cast<const Context*>(c);
    StageWorker<Stage>& w = (*t.workers)[worker];
    slotRowsAtRow(*t.geometry, referenceRow, t.storedRows, w.slotRows.data());
    w.run.ring = ringStateAtRow(*t.geometry, referenceRow);
  };
  work.scan = [](void* c, int worker, int referenceRow, RowScanState& state, RowRecord& record, int endColumn) {
    const Context& t = *static_cast<const Context*>(c);
    const StageWorker<Stage>& w = (*t.workers)[worker];
    scanReferenceRow<Stage, kBlockSize, kStack, kBlock>(w.run, w.sources, referenceRow, state, &record, endColumn);
  };
  work.aggregate = [](void* c, const RowRecord& record, int firstColumn, int endColumn) {
    const Context& t = *static_cast<const Context*>(c);
    aggregateRowRecord<Stage::kBlockOffsets, kBlockSize>(*t.geometry, t.planes, record, t.output,
                                                         t.callerBuffers->weightPlanes, firstColumn, endColumn,
                                                         t.inputs->kernels.accumulateBlocks);
  };
  if (context.stream == nullptr) {
    work.clearColumns = [](void* c, int firstColumn, int endColumn) {
      const Context& t = *static_cast<const Context*>(c);
      const std::size_t rows = static_cast<std::size_t>(t.planes.rows);
      clearAccumulators(t.output, t.callerBuffers->weightPlanes, accumulatorPlaneValues(*t.geometry, t.planes),
                        t.geometry->channels, rows * static_cast<std::size_t>(firstColumn),
                        rows * static_cast<std::size_t>(endColumn));
    };
    work.finishColumns = [](void* c, int firstColumn, int endColumn) {
      const Context& t = *static_cast<const Context*>(c);
      const std::size_t rows = static_cast<std::size_t>(t.planes.rows);
      finalizeEstimate(t.output, t.callerBuffers->weightPlanes, accumulatorPlaneValues(*t.geometry, t.planes),
                       t.geometry->channels, rows * static_cast<std::size_t>(firstColumn),
                       rows * static_cast<std::size_t>(endColumn));
    };
  } else {
    work.windowRows = context.stream->windowRows;
    work.loan = context.stream->loan;
    work.loanedThreads = context.stream->loanedThreads;
    work.handOut = [](void* c, int firstRow, int endRow) {
      Context& t = *static_cast<Context*>(c);
      StreamedPlanes streamed{t.stream, t.planes, firstRow};
      handOutRows(*t.geometry, streamed, t.output, t.callerBuffers->weightPlanes, endRow);
    };
    work.moveWindow = [](void* c, int firstRow) {
      Context& t = *static_cast<Context*>(c);
      StreamedPlanes streamed{t.stream, t.planes, firstRow};
      slideWindow(*t.geometry, streamed, t.output, t.callerBuffers->weightPlanes);
      t.planes = streamed.planes;
    };
  }
  return work;
}

// The run with a given unit layout (tests try small chunks and pools; any
// layout from unitLayoutOf with fewer or shorter chunks works).
template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStageThreaded(const StageGeometry& g, const StageInputs& in, const typename Stage::Inputs& stageInputs,
                      const StageBuffers& callerBuffers, float* output, WeightPrecision weightPrecision,
                      ProgressReport progress, int threads, const UnitLayout& units,
                      const StageStream* stream = nullptr) {
  const std::size_t count = static_cast<std::size_t>(g.blockSize) * static_cast<std::size_t>(g.blockSize);
  const int storedRows = units.storedRows;

  // Stored bands: as the caller's bands, with storedRows rows instead of R.
  // They are left unset: a fill writes its whole stored row (the copy's
  // padding columns too) before any unit reads it, so their pages are first
  // touched by the workers, in parallel, instead of being cleared here.
  const std::size_t positions = static_cast<std::size_t>(storedRows) * static_cast<std::size_t>(g.blockCols);
  const std::size_t stageBandFloats = positions * static_cast<std::size_t>(Stage::stageBandValuesPerBlock(g.blockSize));
  std::vector<std::unique_ptr<float[]>> candidateSpectra(g.channels);
  std::vector<std::unique_ptr<float[]>> stageBand(g.channels);
  for (int k = 0; k < g.channels; ++k) {
    candidateSpectra[k] = largeArrayForOverwrite<float>(positions * count);
    stageBand[k] = largeArrayForOverwrite<float>(stageBandFloats);
  }
  // The full search's coefficient-major copy of channel 0's candidates, for
  // the stored rows, when the caller gave the run one.
  std::unique_ptr<float[]> candidateColumns;
  if (callerBuffers.candidateColumns != nullptr) {
    candidateColumns = largeArrayForOverwrite<float>(candidateCopyFloats(storedRows, count, g.blockCols));
  }

  const WorkingBlockLayout layout = planWorkingBlock(g);
  const int loanedThreads = stream != nullptr && stream->loan != nullptr ? stream->loanedThreads : 0;
  std::vector<StageWorker<Stage>> workers(threads + loanedThreads);
  const PlaneRows planes = accumulatorRows(g, in, stream != nullptr ? stream->windowRows : 0);
  for (StageWorker<Stage>& w : workers) {
    w.workingBlock.assign(layout.totalBytes, std::byte{0});
    w.slotRows.assign(g.ringRows, 0);
    w.buffers = carveWorkingBlock(w.workingBlock.data(), layout);
    for (int k = 0; k < g.channels; ++k) {
      w.buffers.candidateSpectra[k] = candidateSpectra[k].get();
      w.buffers.stageBand[k] = stageBand[k].get();
      w.buffers.weightPlanes[k] = callerBuffers.weightPlanes[k];
    }
    w.buffers.candidateColumns = candidateColumns != nullptr ? candidateCopyStart(candidateColumns.get()) : nullptr;
    for (int t = 0; t < g.maxGroupSize; ++t) {
      w.buffers.forwardStackTable[t] = callerBuffers.forwardStackTable[t];
      w.buffers.inverseStackTable[t] = callerBuffers.inverseStackTable[t];
    }
    w.run = StageRun<Stage>{&g,      &in,        &stageInputs,           &w.buffers, output, weightPrecision,
                            RingState{}, w.slotRows.data(), planes};
    w.sources = matchSourcesOf<Stage>(w.buffers, w.slotRows.data(), in.kernels);
  }

  // A run on the whole image clears and finishes its planes stripe by
  // stripe, on the workers.
  if (stream != nullptr) {
    clearAccumulators(output, callerBuffers.weightPlanes, accumulatorPlaneValues(g, planes), g.channels);
  }
  ThreadedStageRun<Stage> context{&g, &in, &callerBuffers, output, storedRows, &workers, stream, planes};
  runStageSchedule(g, units, threads, threadedStageWork<Stage, kBlockSize, kStack, kBlock>(context), progress);
}

template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStageThreaded(const StageGeometry& g, const StageInputs& in, const typename Stage::Inputs& stageInputs,
                      const StageBuffers& callerBuffers, float* output, WeightPrecision weightPrecision,
                      ProgressReport progress, int threads, const StageStream* stream = nullptr) {
  runStageThreaded<Stage, kBlockSize, kStack, kBlock>(g, in, stageInputs, callerBuffers, output, weightPrecision,
                                                      progress, threads,
                                                      unitLayoutOf(g, Stage::kAdaptiveColumnStep, threads), stream);
}

// One stage run with `threads` threads (0: all cores); the result does not
// depend on the count. With a stream, the images are its rings and the
// estimate's rows go to it (stage_stream.h).
template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStage(const StageGeometry& g, const StageInputs& in, const typename Stage::Inputs& stageInputs,
              const StageBuffers& b, float* output, WeightPrecision weightPrecision, ProgressReport progress,
              int threads = 1, const StageStream* stream = nullptr) {
  const int count = threadCountOf(threads);
  if (count <= 1) {
    runStageSequential<Stage, kBlockSize, kStack, kBlock>(g, in, stageInputs, b, output, weightPrecision, progress,
                                                          stream);
  } else {
    runStageThreaded<Stage, kBlockSize, kStack, kBlock>(g, in, stageInputs, b, output, weightPrecision, progress,
                                                        count, stream);
  }
}

}  // namespace quorvel

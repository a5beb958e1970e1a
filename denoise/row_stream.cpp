#include "denoise/row_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/argument_error.h"
#include "denoise/denoise_setup.h"
#include "denoise/value_scale.h"

namespace quorvel {
namespace {

bool floatingPoint(SampleType type) { return type == SampleType::Float32 || type == SampleType::Float64; }

void checkSource(const RowSource& source) {
  if (source.rows < 1 || source.cols < 1 || source.channels < 1 || source.channels > 4) {
    throwArgumentError("source", "must declare at least one row and column and 1 to 4 channels, got " +
                                     std::to_string(source.rows) + " x " + std::to_string(source.cols) + " x " +
                                     std::to_string(source.channels) + " (rows x cols x channels)");
  }
  if (!source.readRows) throwArgumentError("source", "has no readRows function");
  if (floatingPoint(source.sampleType)) {
    if (!source.maximum || !std::isfinite(*source.maximum)) {
      throwArgumentError("source", "of floating-point samples must declare the image's largest sample (maximum)");
    }
  } else if (source.maximum) {
    throwArgumentError("source", "of integer samples takes no maximum (its samples stand for [0, 1])");
  }
}

void checkSink(const RowSink& sink, std::string_view argument) {
  if (!sink.writeRows) throwArgumentError(std::string(argument), std::string(argument) + " has no writeRows function");
}

std::size_t rowBytesOf(int cols, int channels, SampleType type) {
  return static_cast<std::size_t>(cols) * static_cast<std::size_t>(channels) * sampleBytes(type);
}

// Asks the source for rows `rowsRead` ... and checks what it says it wrote.
int readSourceRows(const RowSource& source, void* buffer, int rowsRead, int maxRows) {
  const int got = source.readRows(buffer, maxRows);
  if (got < 1 || got > maxRows) {
    throwArgumentError("source", "readRows returned " + std::to_string(got) + " rows after " +
                                     std::to_string(rowsRead) + " of " + std::to_string(source.rows) +
                                     "; it must return 1 to " + std::to_string(maxRows));
  }
  return got;
}

[[noreturn]] void throwAboveMaximum(const RowSource& source, double value) {
  throwArgumentError("source", "declared its largest sample as " + formatNumber(*source.maximum) + " but holds " +
                                   formatNumber(value));
}

int alphaIndexOf(int channels, const DenoiseOptions& options) {
  return options.alphaChannel && (channels == 2 || channels == 4) ? channels - 1 : -1;
}

// The Poisson-Gaussian model needs statistics of the whole image (the
// stabilised range, the estimated noise): it runs on the image in memory.
DenoiseResult denoiseWholeImage(const RowSource& source, const RowSink& output, const DenoiseOptions& options,
                                const RowSink* basicOutput) {
  const std::size_t rowBytes = rowBytesOf(source.cols, source.channels, source.sampleType);
  std::vector<std::uint8_t> input(rowBytes * source.rows);
  for (int rowsRead = 0; rowsRead < source.rows;) {
    rowsRead += readSourceRows(source, input.data() + rowBytes * rowsRead, rowsRead, source.rows - rowsRead);
  }
  const InterleavedImageView image{input.data(),      source.rows, source.cols, source.channels, 0,
                                   source.sampleType, source.order};
  if (floatingPoint(source.sampleType)) {
    const ImagePlanes all = planesFromPixels(image);
    const double largest = *std::max_element(all.colour.values.begin(), all.colour.values.end());
    if (largest > *source.maximum) throwAboveMaximum(source, largest);
  }
  auto writeAll = [&](const RowSink& sink, const std::vector<std::uint8_t>& pixels) {
    const std::size_t bytes = rowBytesOf(source.cols, source.channels, sink.sampleType);
    constexpr int kRowsPerCall = 16;
    for (int row = 0; row < source.rows; row += kRowsPerCall) {
      sink.writeRows(pixels.data() + bytes * row, row, std::min(kRowsPerCall, source.rows - row));
    }
  };
  std::vector<std::uint8_t> estimate(rowBytesOf(source.cols, source.channels, output.sampleType) * source.rows);
  DenoiseOptions runOptions = options;
  runOptions.keepBasicEstimate = basicOutput != nullptr;
  DenoiseResult result =
      denoise(image, {estimate.data(), source.rows, source.cols, source.channels, 0, output.sampleType, output.order},
              runOptions);
  writeAll(output, estimate);
  if (basicOutput != nullptr) {
    const int alphaIndex = alphaIndexOf(source.channels, options);
    const ImagePlanes planes = planesFromPixels(image, alphaIndex);
    std::vector<std::uint8_t> basic(rowBytesOf(source.cols, source.channels, basicOutput->sampleType) * source.rows);
    pixelsFromPlanes(
        planes.colour.shape, result.basicEstimate, planes.alpha, alphaIndex,
        {basic.data(), source.rows, source.cols, source.channels, 0, basicOutput->sampleType, basicOutput->order});
    writeAll(*basicOutput, basic);
  }
  result.basicEstimate.clear();
  result.basicEstimate.shrink_to_fit();
  return result;
}

// Image rows in a ring as the stages read them (ImageRowLayout): `planes`
// column-major planes of storageRows rows, row r at r mod ringRows and, in
// the first N1 - 1 storage rows, again below the last.
template <typename Value>
struct RowRing {
  int ringRows = 0;
  int guardRows = 0;
  int storageRows = 0;
  int cols = 0;
  std::vector<Value> values;

  std::ptrdiff_t planeValues() const { return static_cast<std::ptrdiff_t>(storageRows) * cols; }
  Value* plane(int k) { return values.data() + planeValues() * k; }
  const Value* row(int k, int r) const { return values.data() + planeValues() * k + r % ringRows; }
  ImageRowLayout layout() const { return ImageRowLayout{storageRows, planeValues(), ringRows}; }
};

template <typename Value>
RowRing<Value> rowRing(int ringRows, int blockSize, int cols, int planes) {
  RowRing<Value> ring;
  ring.ringRows = ringRows;
  ring.guardRows = blockSize - 1;
  ring.storageRows = imageRingStorageRows(ringRows, blockSize);
  ring.cols = cols;
  ring.values.assign(static_cast<std::size_t>(ring.planeValues()) * static_cast<std::size_t>(planes), Value{});
  return ring;
}

template <typename Value>
std::size_t ringBytes(int ringRows, int blockSize, int cols, int planes) {
  return static_cast<std::size_t>(imageRingStorageRows(ringRows, blockSize)) * static_cast<std::size_t>(cols) *
         static_cast<std::size_t>(planes) * sizeof(Value);
}

// Stores row r of plane k from values `stride` apart.
template <typename Value, typename From>
void storeRow(RowRing<Value>& ring, int k, int r, const From* from, std::ptrdiff_t stride) {
  const int slot = r % ring.ringRows;
  const std::ptrdiff_t rows = ring.storageRows;
  Value* to = ring.plane(k) + slot;
  for (int c = 0; c < ring.cols; ++c) to[rows * c] = static_cast<Value>(from[stride * c]);
  if (slot < ring.guardRows) {
    to += ring.ringRows;
    for (int c = 0; c < ring.cols; ++c) to[rows * c] = static_cast<Value>(from[stride * c]);
  }
}

// Rows the sinks receive per call, and the most bytes of source rows asked
// for at once.
constexpr int kSinkRows = 16;
constexpr std::size_t kSourceBytes = std::size_t{4} << 20;

int sourceRowsPerCall(std::size_t rowBytes) {
  return static_cast<int>(std::clamp<std::size_t>(kSourceBytes / std::max<std::size_t>(rowBytes, 1), 1, 64));
}

// Rows mapped back from the stages' space and written to a sink in pieces
// of kSinkRows.
struct SinkRows {
  const RowSink* sink = nullptr;
  std::vector<float> colour;  // one row per channel, cols values each
  std::vector<std::uint8_t> pixels;
  std::size_t rowBytes = 0;
  int firstRow = 0;
  int count = 0;
};

SinkRows sinkRows(const RowSink* sink, int cols, int channels, int colourChannels) {
  SinkRows s;
  if (sink == nullptr) return s;
  s.sink = sink;
  s.colour.resize(static_cast<std::size_t>(cols) * colourChannels);
  s.rowBytes = rowBytesOf(cols, channels, sink->sampleType);
  s.pixels.resize(s.rowBytes * kSinkRows);
  return s;
}

// The caller's functions (readRows, the sinks' writeRows) run one at a
// time, whichever thread calls them.
void flush(SinkRows& s, std::mutex& callbacks) {
  if (s.count > 0) {
    std::lock_guard<std::mutex> guard(callbacks);
    s.sink->writeRows(s.pixels.data(), s.firstRow, s.count);
  }
  s.firstRow += s.count;
  s.count = 0;
}

// One streamed run of both stages: the first stage reads the source into
// its ring; the rows of its estimate, once final, go with their noisy rows
// into the Wiener stage's ring (and to the basic sink); the Wiener stage's
// final rows go to the sink. The Wiener stage runs on the calling thread,
// the first stage on one more. With threads to spare, the threads asked
// for are shared between the stages and both run at once, each waiting
// only for the other's rows (the Wiener stage for pilot rows, the first
// stage for room in the Wiener stage's ring). With one thread they take
// turns: each runs until it must wait for the other, so the image is still
// worked on by one thread at a time.
struct StreamRun {
  const RowSource* source = nullptr;
  const DenoiseOptions* options = nullptr;
  const DenoiseSetup* setup = nullptr;
  int rows = 0;
  int cols = 0;
  int colourChannels = 0;
  int alphaIndex = -1;
  bool secondStage = false;
  double valueScale = 1.0;

  RowRing<double> noisy;  // the first stage's: colour planes in the stages' space, then alpha
  std::mutex feedLock;
  int rowsRead = 0;
  std::vector<std::uint8_t> sourceRows;
  std::vector<double> pixelValues;  // one row per channel
  std::atomic<int> firstHandedOut{0};

  RowRing<float> pilot;         // the Wiener stage's: the first stage's estimate
  RowRing<double> secondNoisy;  // and the noisy colour planes, then alpha
  std::mutex lock;
  std::condition_variable changed;
  int pilotRows = 0;  // rows of the pilot's ring filled
  int secondHandedOut = 0;
  bool takeTurns = true;  // one stage runs at a time (a run of one thread)
  int turn = 2;           // the stage that may run
  bool firstDone = false;
  ThreadLoan loan;  // the first stage's threads, for the Wiener stage once it is done
  std::exception_ptr error;
  std::atomic<bool> aborted{false};

  SinkRows basicSink;
  SinkRows finalSink;
  std::mutex callbacks;  // held while a function of the caller runs

  std::mutex progressLock;
  std::array<int, 2> stageRows{};
};

void fail(StreamRun& s, std::exception_ptr error) {
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.error) s.error = error;
  s.aborted = true;
  s.changed.notify_all();
}

// Whether the run goes on; a cancel request of the caller stops it too.
bool running(StreamRun& s) {
  const std::atomic<bool>* cancelled = s.options->progress.cancelled;
  if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed) && !s.aborted) {
    std::lock_guard<std::mutex> guard(s.lock);
    s.aborted = true;
    s.changed.notify_all();
  }
  return !s.aborted;
}

void reportProgress(void* context, int rowsDone, int stage) {
  StreamRun& s = *static_cast<StreamRun*>(context);
  std::lock_guard<std::mutex> guard(s.progressLock);
  s.stageRows[stage] = rowsDone;
  s.options->progress.callback(s.options->progress.context, s.stageRows[0] + s.stageRows[1],
                               s.setup->thrRows + s.setup->wienerRows);
}

// Converts source row r (packed pixels) into the first stage's ring: the
// checks of denoise(), the value scale and the colour transform.
void storeSourceRow(StreamRun& s, const std::uint8_t* pixels, int r) {
  const RowSource& source = *s.source;
  const int planes = s.colourChannels + (s.alphaIndex >= 0 ? 1 : 0);
  std::array<double*, 4> to{};
  for (int k = 0; k < planes; ++k) to[k] = s.pixelValues.data() + static_cast<std::size_t>(s.cols) * k;
  splitPixelRow({pixels, 1, s.cols, source.channels, 0, source.sampleType, source.order}, s.alphaIndex, to.data(), 1,
                s.alphaIndex >= 0 ? to[s.colourChannels] : nullptr, 1);
  for (int k = 0; k < s.colourChannels; ++k) {
    for (int c = 0; c < s.cols; ++c) {
      if (!sampleAccepted(to[k][c])) throwBadSample(to[k][c], r, c, k);
    }
  }
  if (floatingPoint(source.sampleType)) {
    for (int k = 0; k < s.colourChannels; ++k) {
      const double largest = *std::max_element(to[k], to[k] + s.cols);
      if (largest > *source.maximum) throwAboveMaximum(source, largest);
    }
  }
  if (s.valueScale != 1.0) {
    for (int k = 0; k < s.colourChannels; ++k) {
      for (int c = 0; c < s.cols; ++c) to[k][c] = to[k][c] / s.valueScale;
    }
  }
  if (s.setup->colour) {
    for (int c = 0; c < s.cols; ++c) {
      double y[3];
      colorSpaceOfPixel(s.setup->transform, to[0][c], to[1][c], to[2][c], y);
      for (int k = 0; k < 3; ++k) {
        if (!sampleAccepted(y[k])) {
          throwArgumentError("noisyImage", "values must be finite and within +-" +
                                               formatNumber(kLargestSampleMagnitude) +
                                               " (larger ones overflow single precision in the transforms), got " +
                                               formatNumber(y[k]) + " at row " + std::to_string(r) + ", column " +
                                               std::to_string(c) + ", channel " + std::to_string(k));
        }
        to[k][c] = y[k];
      }
    }
  }
  for (int k = 0; k < planes; ++k) storeRow(s.noisy, k, r, to[k], 1);
}

// Waits until `ready`; when the stages take turns, the turn passes to the
// other stage while this one waits for it. The Wiener stage also stops
// waiting once the first stage is over.
template <typename Ready>
void waitInTurn(StreamRun& s, std::unique_lock<std::mutex>& held, int stage, Ready&& ready) {
  while (!s.aborted && !(stage == 2 && s.firstDone) && !(ready() && (!s.takeTurns || s.turn == stage))) {
    if (s.takeTurns && s.turn == stage) {
      s.turn = 3 - stage;
      s.changed.notify_all();
    }
    s.changed.wait(held);
  }
}

void firstNeedsRows(void* context, int rowEnd) {
  StreamRun& s = *static_cast<StreamRun*>(context);
  if (!running(s)) return;
  try {
    if (s.secondStage && s.takeTurns) {
      std::unique_lock<std::mutex> held(s.lock);
      waitInTurn(s, held, 1, [] { return true; });
    }
    std::lock_guard<std::mutex> feed(s.feedLock);
    const std::size_t rowBytes = rowBytesOf(s.cols, s.source->channels, s.source->sampleType);
    while (s.rowsRead < rowEnd && !s.aborted) {
      // A row may take the ring row of one handed out already.
      const int room = s.firstHandedOut + s.noisy.ringRows - s.rowsRead;
      if (room < rowEnd - s.rowsRead) throw std::logic_error("the first stage's ring of image rows is too short");
      const int maxRows = std::min({s.rows - s.rowsRead, room, static_cast<int>(s.sourceRows.size() / rowBytes)});
      int got = 0;
      {
        std::lock_guard<std::mutex> guard(s.callbacks);
        got = readSourceRows(*s.source, s.sourceRows.data(), s.rowsRead, maxRows);
      }
      for (int t = 0; t < got; ++t) storeSourceRow(s, s.sourceRows.data() + rowBytes * t, s.rowsRead + t);
      s.rowsRead += got;
    }
  } catch (...) {
    fail(s, std::current_exception());
  }
}

// Maps back row t of `rows` (the stages' values) and adds it to the sink's
// rows, alpha from `alpha`.
void addSinkRow(StreamRun& s, SinkRows& sink, const EstimateRows& rows, int t, const double* alpha,
                std::ptrdiff_t alphaStride) {
  const DenoiseSetup& setup = *s.setup;
  float* colour = sink.colour.data();
  const std::ptrdiff_t cols = s.cols;
  const float* values = rows.values + t;
  for (int c = 0; c < s.cols; ++c) {
    const float* at = values + rows.columnStride * c;
    if (setup.colour) {
      float rgb[3];
      rgbOfPixel(setup.transform, at[0], at[rows.channelStride], at[2 * rows.channelStride], setup.ceiling, rgb);
      for (int k = 0; k < 3; ++k) colour[c + cols * k] = rgb[k];
    } else {
      for (int k = 0; k < s.colourChannels; ++k)
        colour[c + cols * k] = clippedValue(at[rows.channelStride * k], setup.ceiling);
    }
  }
  if (s.valueScale != 1.0) {
    for (float& v : sink.colour) v = unscaledValue(v, s.valueScale);
  }
  std::array<const float*, 4> planes{};
  for (int k = 0; k < s.colourChannels; ++k) planes[k] = colour + cols * k;
  const RowSink& out = *sink.sink;
  mergePixelRow(
      planes.data(), 1, alpha, alphaStride, s.alphaIndex,
      {sink.pixels.data() + sink.rowBytes * sink.count, 1, s.cols, s.source->channels, 0, out.sampleType, out.order});
  if (++sink.count == kSinkRows) flush(sink, s.callbacks);
}

const double* alphaRow(const StreamRun& s, const RowRing<double>& ring, int r) {
  return s.alphaIndex >= 0 ? ring.row(s.colourChannels, r) : nullptr;
}

void firstRowsFinal(void* context, const EstimateRows& rows) {
  StreamRun& s = *static_cast<StreamRun*>(context);
  if (!running(s)) return;
  try {
    const int planes = s.colourChannels + (s.alphaIndex >= 0 ? 1 : 0);
    // The first stage's rows are the estimate when the Wiener stage does not run.
    const std::array<SinkRows*, 2> firstStageSinks{&s.basicSink, s.secondStage ? nullptr : &s.finalSink};
    for (int t = 0; t < rows.count; ++t) {
      const int r = rows.firstRow + t;
      if (s.secondStage) {
        std::unique_lock<std::mutex> held(s.lock);
        // Rows before r are in the pilot's ring; r takes the ring row of a
        // row the Wiener stage has handed out.
        s.pilotRows = r;
        s.changed.notify_all();
        waitInTurn(s, held, 1, [&] { return r - s.pilot.ringRows < s.secondHandedOut; });
        if (s.aborted) return;
        held.unlock();
        for (int k = 0; k < s.colourChannels; ++k) {
          storeRow(s.pilot, k, r, rows.values + t + rows.channelStride * k, rows.columnStride);
        }
        for (int k = 0; k < planes; ++k) storeRow(s.secondNoisy, k, r, s.noisy.row(k, r), s.noisy.storageRows);
      }
      for (SinkRows* sink : firstStageSinks) {
        if (sink != nullptr && sink->sink != nullptr) {
          addSinkRow(s, *sink, rows, t, alphaRow(s, s.noisy, r), s.noisy.storageRows);
        }
      }
    }
    for (SinkRows* sink : firstStageSinks) {
      if (sink != nullptr && sink->sink != nullptr) flush(*sink, s.callbacks);
    }
    s.firstHandedOut = rows.firstRow + rows.count;
    if (s.secondStage) {
      std::lock_guard<std::mutex> guard(s.lock);
      s.pilotRows = rows.firstRow + rows.count;
      s.changed.notify_all();
    }
  } catch (...) {
    fail(s, std::current_exception());
  }
}

void secondNeedsRows(void* context, int rowEnd) {
  StreamRun& s = *static_cast<StreamRun*>(context);
  if (!running(s)) return;
  std::unique_lock<std::mutex> held(s.lock);
  waitInTurn(s, held, 2, [&] { return s.pilotRows >= rowEnd; });
  if (!s.aborted && s.pilotRows < rowEnd) {
    held.unlock();
    fail(s, std::make_exception_ptr(std::logic_error("the first stage ended before the Wiener stage's rows")));
  }
}

void secondRowsFinal(void* context, const EstimateRows& rows) {
  StreamRun& s = *static_cast<StreamRun*>(context);
  if (!running(s)) return;
  try {
    for (int t = 0; t < rows.count; ++t) {
      addSinkRow(s, s.finalSink, rows, t, alphaRow(s, s.secondNoisy, rows.firstRow + t), s.secondNoisy.storageRows);
    }
    flush(s.finalSink, s.callbacks);
    std::lock_guard<std::mutex> guard(s.lock);
    s.secondHandedOut = rows.firstRow + rows.count;
    s.changed.notify_all();
  } catch (...) {
    fail(s, std::current_exception());
  }
}

// The sizes of a streamed run, and its plans.
struct StreamPlans {
  StagePlan thr;
  StagePlan wiener;
  int thrWindow = 0;
  int thrRing = 0;
  int wienerWindow = 0;
  int wienerRing = 0;
  int wienerLoanedThreads = 0;
};

// Threads of each stage when both run at once: a third of `threads` for
// the first stage, the rest for the Wiener stage, whose groups cost about
// twice as much (measured on 2048 x 2048 runs); the first stage ends
// first, and a threaded Wiener stage then takes over its threads. A run of
// one thread gives both the one thread (they take turns).
struct StageShares {
  int first = 1;
  int second = 1;
};

StageShares stageShares(int requested, bool secondStage) {
  const int threads = threadCountOf(requested);
  if (!secondStage) return {threads, 0};
  if (threads <= 1) return {1, 1};
  const int first = std::clamp((threads + 1) / 3, 1, threads - 1);
  return {first, threads - first};
}

StreamPlans streamPlans(const DenoiseSetup& setup, ImageShape shape, double sigma255, bool secondStage,
                        const StageOptions& stageOptions) {
  StreamPlans p;
  const StageShares shares = stageShares(stageOptions.threads, secondStage);
  StageOptions firstOptions = stageOptions;
  firstOptions.threads = shares.first;
  StageOptions secondOptions = stageOptions;
  secondOptions.threads = shares.second;
  planStages(setup, sigma255, [&] {
    p.thr = planThrColorRows(shape, setup.thr, firstOptions);
    if (secondStage) p.wiener = planWienerColorRows(shape, setup.wiener, nullptr, secondOptions);
  });
  p.thrWindow = streamWindowRows(p.thr.geometry, p.thr.threads);
  p.thrRing = streamImageRingRows(p.thr.geometry, p.thr.threads);
  p.thr.weightPlaneFloats = static_cast<std::size_t>(p.thrWindow) * static_cast<std::size_t>(shape.cols);
  if (secondStage) {
    p.wienerWindow = streamWindowRows(p.wiener.geometry, p.wiener.threads);
    p.wienerRing = streamImageRingRows(p.wiener.geometry, p.wiener.threads);
    p.wiener.weightPlaneFloats = static_cast<std::size_t>(p.wienerWindow) * static_cast<std::size_t>(shape.cols);
    if (p.wiener.threads > 1) {
      const int usable = usableThreadCount(p.thr.threads + p.wiener.threads, p.wiener.geometry);
      p.wienerLoanedThreads = std::clamp(usable - p.wiener.threads, 0, p.thr.threads);
    }
  }
  return p;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

DenoiseResult denoiseRows(const RowSource& source, const RowSink& output, double sigma255,
                          const DenoiseOptions& options, const RowSink* basicOutput) {
  checkSource(source);
  checkSink(output, "output");
  if (basicOutput != nullptr) checkSink(*basicOutput, "basicOutput");
  if (options.noiseModel == NoiseModel::PoissonGaussian) {
    return denoiseWholeImage(source, output, options, basicOutput);
  }
  checkGaussianArguments(sigma255, options);

  StreamRun s;
  s.source = &source;
  s.options = &options;
  s.rows = source.rows;
  s.cols = source.cols;
  s.alphaIndex = alphaIndexOf(source.channels, options);
  s.colourChannels = source.channels - (s.alphaIndex >= 0 ? 1 : 0);
  s.secondStage = !options.firstStageOnly;
  s.valueScale = floatingPoint(source.sampleType) ? valueScaleOfMaximum(*source.maximum, sigma255) : 1.0;
  const ImageShape shape{source.rows, source.cols, s.colourChannels};
  DenoiseSetup setup;
  prepareDenoise(setup, shape, sigma255, s.valueScale, options);
  s.setup = &setup;

  StageOptions stageOptions;
  stageOptions.threads = options.threads;
  stageOptions.progress.cancelled = &s.aborted;
  StageOptions firstOptions = stageOptions;
  StageOptions secondOptions = stageOptions;
  if (options.progress.callback != nullptr) {
    firstOptions.progress.callback = [](void* c, int done, int) { reportProgress(c, done, 0); };
    secondOptions.progress.callback = [](void* c, int done, int) { reportProgress(c, done, 1); };
    firstOptions.progress.context = &s;
    secondOptions.progress.context = &s;
  }
  StreamPlans plans = streamPlans(setup, shape, sigma255, s.secondStage, stageOptions);
  s.takeTurns = threadCountOf(options.threads) <= 1;

  const int planes = s.colourChannels + (s.alphaIndex >= 0 ? 1 : 0);
  s.noisy = rowRing<double>(plans.thrRing, setup.result.settings.thr.blockSize, s.cols, planes);
  const std::size_t sourceRowBytes = rowBytesOf(s.cols, source.channels, source.sampleType);
  s.sourceRows.resize(sourceRowBytes * static_cast<std::size_t>(sourceRowsPerCall(sourceRowBytes)));
  s.pixelValues.resize(static_cast<std::size_t>(s.cols) * planes);
  // The first stage's rows go to the basic sink, and to the sink when they
  // are the estimate.
  s.basicSink = sinkRows(basicOutput, s.cols, source.channels, s.colourChannels);
  if (!s.secondStage) s.finalSink = sinkRows(&output, s.cols, source.channels, s.colourChannels);
  plans.thr.inputs.noisyImage = s.noisy.plane(0);
  plans.thr.inputs.imageRows = s.noisy.layout();
  if (s.secondStage) {
    const int n1 = setup.result.settings.wiener.blockSize;
    s.pilot = rowRing<float>(plans.wienerRing, n1, s.cols, s.colourChannels);
    s.secondNoisy = rowRing<double>(plans.wienerRing, n1, s.cols, planes);
    s.finalSink = sinkRows(&output, s.cols, source.channels, s.colourChannels);
    const std::size_t weightPlaneFloats = plans.wiener.weightPlaneFloats;
    StageOptions wienerOptions = stageOptions;
    wienerOptions.threads = plans.wiener.threads;
    plans.wiener = planWienerColorRows(shape, setup.wiener, s.pilot.plane(0), wienerOptions);
    plans.wiener.weightPlaneFloats = weightPlaneFloats;
    plans.wiener.inputs.noisyImage = s.secondNoisy.plane(0);
    plans.wiener.inputs.imageRows = s.secondNoisy.layout();
  }

  DenoiseResult result = setup.result;
  result.shape = {source.rows, source.cols, source.channels};
  result.thrVariant = plans.thr.variant;
  if (s.secondStage) result.wienerVariant = plans.wiener.variant;

  // A stage run; what goes wrong in it stops the whole run.
  auto runStageRows = [&s](auto&& run) {
    try {
      run();
    } catch (const StageCancelled&) {
    } catch (...) {
      fail(s, std::current_exception());
    }
  };
  auto runFirst = [&] {
    const auto start = std::chrono::steady_clock::now();
    runStageRows([&] {
      std::vector<float> window(static_cast<std::size_t>(s.colourChannels) * plans.thr.weightPlaneFloats);
      const StageStream stream{&s, firstNeedsRows, firstRowsFinal, plans.thrWindow};
      runWithOwnMemory(plans.thr, [&](const StageBuffers& buffers) {
        runThrColorPlan(plans.thr, buffers, window.data(), firstOptions, &stream);
      });
    });
    result.thrSeconds = secondsSince(start);
    lendThreads(s.loan, plans.thr.threads);
    std::lock_guard<std::mutex> guard(s.lock);
    s.firstDone = true;
    s.turn = 2;
    s.changed.notify_all();
  };

  if (!s.secondStage) {
    runFirst();
  } else {
    std::thread first(runFirst);
    const auto start = std::chrono::steady_clock::now();
    runStageRows([&] {
      std::vector<float> window(static_cast<std::size_t>(s.colourChannels) * plans.wiener.weightPlaneFloats);
      const StageStream stream{&s,      secondNeedsRows, secondRowsFinal, plans.wienerWindow,
                               &s.loan, plans.wienerLoanedThreads};
      runWithOwnMemory(plans.wiener, [&](const StageBuffers& buffers) {
        runWienerColorPlan(plans.wiener, buffers, window.data(), secondOptions, &stream);
      });
    });
    result.wienerSeconds = secondsSince(start);
    first.join();
  }
  if (s.error) std::rethrow_exception(s.error);
  if (s.aborted) throw StageCancelled();
  return result;
}

std::size_t denoiseRowsPeakBytes(int rows, int cols, int channels, SampleType sampleType, double sigma255,
                                 const DenoiseOptions& options) {
  const std::size_t sourceRowBytes = rowBytesOf(cols, channels, sampleType);
  if (options.noiseModel == NoiseModel::PoissonGaussian) {
    // The whole image is held: the source's samples, the planes, the colour
    // space copy, both estimates and the stages' weight planes.
    const std::size_t samples = static_cast<std::size_t>(rows) * cols * channels;
    return samples * (sampleBytes(sampleType) + 2 * sizeof(double) + 5 * sizeof(float) + sizeof(double)) +
           (std::size_t{8} << 20);
  }
  checkGaussianArguments(sigma255, options);
  const int alphaIndex = alphaIndexOf(channels, options);
  const int colourChannels = channels - (alphaIndex >= 0 ? 1 : 0);
  const int planes = channels;
  const ImageShape shape{rows, cols, colourChannels};
  const bool secondStage = !options.firstStageOnly;
  StageOptions stageOptions;
  stageOptions.threads = options.threads;

  // A floating-point image above [0, 1] is filtered at a lower noise level,
  // which may choose another profile.
  std::vector<double> scales{1.0};
  if (floatingPoint(sampleType) && !options.settings) scales.push_back(1024.0);
  std::size_t most = 0;
  for (double scale : scales) {
    DenoiseSetup setup;
    StreamPlans p;
    try {
      prepareDenoise(setup, shape, sigma255, scale, options);
      p = streamPlans(setup, shape, sigma255, secondStage, stageOptions);
    } catch (const ArgumentError&) {
      if (scale == 1.0) throw;
      continue;  // no image of this scale can be filtered at this level
    }
    const std::size_t window = sizeof(float) * static_cast<std::size_t>(colourChannels);
    std::size_t bytes = thrColorPeakBytes(p.thr) + window * p.thr.weightPlaneFloats +
                        ringBytes<double>(p.thrRing, setup.result.settings.thr.blockSize, cols, planes) +
                        sourceRowBytes * static_cast<std::size_t>(sourceRowsPerCall(sourceRowBytes)) +
                        sizeof(double) * static_cast<std::size_t>(cols) * planes;
    const std::size_t sinkBytes = sizeof(float) * static_cast<std::size_t>(cols) * colourChannels +
                                  rowBytesOf(cols, channels, SampleType::Float64) * kSinkRows;
    bytes += sinkBytes;
    if (secondStage) {
      const int n1 = setup.result.settings.wiener.blockSize;
      bytes += wienerColorPeakBytes(p.wiener) +
               static_cast<std::size_t>(p.wienerLoanedThreads) * stageWorkerBytes(p.wiener) +
               window * p.wiener.weightPlaneFloats +
               ringBytes<float>(p.wienerRing, n1, cols, colourChannels) +
               ringBytes<double>(p.wienerRing, n1, cols, planes) + sinkBytes;
    }
    most = std::max(most, bytes);
  }
  // The settings' arrays, the plans' bookkeeping and the threads' start.
  return most + (std::size_t{1} << 20);
}

}  // namespace quorvel

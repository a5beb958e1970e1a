// The bytes a streamed run allocates, counted by this executable's own
// operator new, against denoiseRowsPeakBytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "denoise/row_stream.h"

namespace {

std::atomic<std::size_t> allocatedBytes{0};
std::atomic<std::size_t> peakBytes{0};

// Each block carries its size in front, at an offset that keeps the
// alignment asked for.
void* allocate(std::size_t size, std::size_t alignment) {
  // front is both the distance from the block's start to the returned pointer and the alignment
  // given to aligned_alloc. It has room for two size_t values even when the alignment asked for is
  // smaller, and it stays a power of two because both candidates are.
  const std::size_t front = std::max<std::size_t>(alignment, 2 * sizeof(std::size_t));
  // The total is rounded up to a multiple of front, as aligned_alloc wants: 100 bytes with front
  // 16 become (16 + 100 + 15) / 16 * 16 = 128.
  void* block = std::aligned_alloc(front, (front + size + front - 1) / front * front);
  if (block == nullptr) throw std::bad_alloc();
  auto* bytes = static_cast<unsigned char*>(block) + front;
  // The size sits directly before the returned pointer and front directly before the size. release
  // reads the same two slots, so the layouts must change together.
  std::memcpy(bytes - sizeof(std::size_t), &size, sizeof size);
  std::memcpy(bytes - 2 * sizeof(std::size_t), &front, sizeof front);
  // Only the bytes asked for are counted, not the header or the rounding. fetch_add returns the
  // old total, hence the second addition.
  const std::size_t now = allocatedBytes.fetch_add(size) + size;
  std::size_t peak = peakBytes.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return bytes;
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* bytes = static_cast<unsigned char*>(pointer);
  std::size_t size = 0, front = 0;
  std::memcpy(&size, bytes - sizeof(std::size_t), sizeof size);
  std::memcpy(&front, bytes - 2 * sizeof(std::size_t), sizeof front);
  allocatedBytes.fetch_sub(size);
  std::free(bytes - front);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
// The function is noexcept, so a bad_alloc leaving it would end the program; it is turned into the
// null pointer the caller expects.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
// Every form of delete ends in release, which takes size and alignment from the header and so
// ignores those passed in.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quorvel {
namespace {

// Most bytes allocated at once during a streamed run of a rows x cols RGB
// pattern whose source and sink hold nothing but a row.
std::size_t measuredPeak(int rows, int cols, const DenoiseOptions& options, bool basic) {
  // Allocated before the starting total is read, so this buffer does not count towards the run.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(cols) * 3);
  RowSource source;
  source.rows = rows;
  source.cols = cols;
  source.channels = 3;
  int next = 0;
  // Each call writes one row and advances next. The values stay within 128 ± 60 ± 20, that is 48
  // to 208, so the cast to 8 bits never wraps.
  source.readRows = [&](void* buffer, int) {
    for (std::size_t t = 0; t < row.size(); ++t) {
      row[t] = static_cast<std::uint8_t>(128 + 60 * std::sin(0.1 * next + 0.07 * static_cast<double>(t)) +
                                         static_cast<double>((t * 7919 + next * 104729) % 41) - 20);
    }
    std::memcpy(buffer, row.data(), row.size());
    ++next;
    return 1;
  };
  RowSink sink;
  sink.sampleType = SampleType::UInt8;
  sink.writeRows = [](const void*, int, int) {};
  const std::size_t before = allocatedBytes.load();
  // Restarting the peak at the current total drops higher peaks of earlier runs and keeps the
  // difference returned below from going negative.
  peakBytes.store(before);
  denoiseRows(source, sink, 25.0, options, basic ? &sink : nullptr);
  return peakBytes.load() - before;
}

TEST(RowStreamMemory, RunsStayWithinThePeakBytesWhateverTheHeight) {
  struct Case {
    int threads;
    bool firstStageOnly;
    bool basic;
  };
  for (const Case c : {Case{1, false, false}, Case{1, true, false}, Case{3, false, true}}) {
    SCOPED_TRACE(c.threads);
    DenoiseOptions options;
    options.threads = c.threads;
    options.firstStageOnly = c.firstStageOnly;
    const int cols = 48;
    // The bound is not told about the basic sink, so it has to hold for the third case, which
    // passes one, as well.
    const std::size_t bound = denoiseRowsPeakBytes(200, cols, 3, SampleType::UInt8, 25.0, options);
    const std::size_t shorter = measuredPeak(200, cols, options, c.basic);
    const std::size_t taller = measuredPeak(400, cols, options, c.basic);
    EXPECT_LE(shorter, bound);
    EXPECT_LE(taller, denoiseRowsPeakBytes(400, cols, 3, SampleType::UInt8, 25.0, options));
    // Twice the rows: a little bookkeeping per block row more, no more rows.
    EXPECT_LE(static_cast<double>(taller), 1.01 * static_cast<double>(shorter)) << shorter << " bytes for 200 rows";
  }
  // Nothing is run here, only the formula is evaluated: 2000 such rows alone would hold 2000 *
  // 20000 * 3 * 2 = 240 MB, yet doubling the rows may add no more than 0.1 %.
  const std::size_t lower = denoiseRowsPeakBytes(2000, 20000, 3, SampleType::UInt16, 25.0, {});
  const std::size_t higher = denoiseRowsPeakBytes(4000, 20000, 3, SampleType::UInt16, 25.0, {});
  EXPECT_LE(static_cast<double>(higher), 1.001 * static_cast<double>(lower));
}

}  // namespace
}  // namespace quorvel

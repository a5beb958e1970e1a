#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "image_io/descriptor_writes.h"

namespace quorvel {

// The image data of a PNG (its IDAT chunks and the IEND chunk), written
// after the header chunks: each row filtered (the filter of the smallest
// sum of magnitudes, as libpng picks it) and the rows deflated (zlib's
// default level) in pieces of 256 KiB, on up to `threads` threads.
// Each piece is a raw deflate stream primed with the 32 KiB before it and
// ended by a flush to a byte boundary, so the pieces in order make one zlib
// stream, and a piece goes out as one IDAT chunk. The pieces depend only on
// the rows, so the file's bytes are the same for every thread count.
// One piece: its raw rows (after the rows its dictionary and first filter
// need) in; its deflated bytes (after the zlib header for the first piece)
// and the Adler-32 of its own filtered rows out.
struct PngDataPiece {
  std::vector<unsigned char> raw;
  int leadRows = 0;    // raw rows before the piece's own
  bool above = false;  // whether raw starts with the row above the lead rows
  int pieceRows = 0;
  bool first = false;
  bool last = false;
  std::size_t rowBytes = 0;
  int bytesPerPixel = 0;
  bool swapSamples = false;
  std::vector<unsigned char> deflated;
  std::uint32_t adler = 1;
  std::exception_ptr failure;
};

// A piece being deflated, and the thread that does it (none with one
// thread); the thread ends before the piece goes.
struct PngPieceInFlight {
  std::unique_ptr<PngDataPiece> piece;
  std::jthread worker;
};

struct PngImageData {
  DescriptorWrites* out = nullptr;
  std::int64_t* at = nullptr;  // where the next byte goes; moved on by every write
  std::size_t rowBytes = 0;    // one row's samples
  int bytesPerPixel = 0;
  bool swapSamples = false;  // the rows come in as little-endian 16-bit samples
  int rows = 0;
  int threads = 1;
  int rowsPerPiece = 0;
  // Rows of the piece being gathered, after the raw rows before it that
  // its filters and its dictionary need.
  std::vector<unsigned char> gathered;
  int gatheredFirstRow = 0;  // row of gathered's first row
  int nextRow = 0;
  std::uint32_t adler = 1;  // of the filtered stream written so far
  std::deque<PngPieceInFlight> inFlight;
};

// `threads`: at most this many pieces deflated at once (0: every core; 1:
// on the calling thread).
PngImageData startPngImageData(DescriptorWrites& out, std::int64_t& at, std::size_t rowBytes, int bytesPerPixel,
                               bool swapSamples, int rows, int threads);
// `count` rows in order. Write errors are left in `out`.
void addPngRows(PngImageData& data, const unsigned char* rows, int count);
// After the last row: the pieces still out, then the IEND chunk.
void finishPngImageData(PngImageData& data);

}  // namespace quorvel

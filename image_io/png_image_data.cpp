/*
 * Turns rows of samples into the IDAT and IEND chunks that end a PNG. addPngRows gathers rows and,
 * at fixed row numbers, sendPiece copies them, with the rows before them, into a piece that
 * deflatePiece filters and compresses on its own, on a worker or the calling thread. Pieces queue
 * in file order and writeOldestPiece takes them from the front, so the output and the running
 * checksum advance on the calling thread only. Call startPngImageData, then addPngRows until every
 * row is in, then finishPngImageData.
 */
#include "image_io/png_image_data.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "core/stage_plan.h"

namespace quorvel {

namespace {

constexpr std::size_t kPieceBytes = std::size_t{1} << 18;
constexpr std::size_t kDictionaryBytes = std::size_t{1} << 15;  // deflate's window
constexpr std::array<unsigned char, 2> kZlibHeader{0x78, 0x9c};  // 32 KiB window, default level

enum Filter : unsigned char { kNone, kSub, kUp, kAverage, kPaeth, kFilters };

// PNG's predictor from left (a), above (b) and upper left (c): the one nearest to a + b - c. Ties
// go to a, then b, as a decoder breaks them. With 16, 10 and 12 the estimate is 14, the distances
// are 2, 4 and 2, and 16 is returned.
unsigned char paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

// Row `row` filtered with `filter` into out (rowBytes bytes); `above` is
// the row before it (zeros for the first row).
void filterRow(Filter filter, const unsigned char* row, const unsigned char* above, std::size_t rowBytes, int bpp,
               unsigned char* out) {
  // Bytes of the first pixel have no left neighbour, which counts as zero; later bytes look back a
  // whole pixel. Differences wrap modulo 256, which a decoder undoes by adding.
  const std::size_t left = std::min(static_cast<std::size_t>(bpp), rowBytes);
  switch (filter) {
    case kNone: std::copy(row, row + rowBytes, out); return;
    case kSub:
      std::copy(row, row + left, out);
      for (std::size_t t = left; t < rowBytes; ++t) out[t] = static_cast<unsigned char>(row[t] - row[t - left]);
      return;
    case kUp:
      for (std::size_t t = 0; t < rowBytes; ++t) out[t] = static_cast<unsigned char>(row[t] - above[t]);
      return;
    case kAverage:
      for (std::size_t t = 0; t < left; ++t) out[t] = static_cast<unsigned char>(row[t] - above[t] / 2);
      for (std::size_t t = left; t < rowBytes; ++t) {
        out[t] = static_cast<unsigned char>(row[t] - (row[t - left] + above[t]) / 2);
      }
      return;
    default:
      // With left and upper left both zero, paeth returns the byte above, so that is subtracted
      // directly.
      for (std::size_t t = 0; t < left; ++t) out[t] = static_cast<unsigned char>(row[t] - above[t]);
      for (std::size_t t = left; t < rowBytes; ++t) {
        out[t] = static_cast<unsigned char>(row[t] - paeth(row[t - left], above[t], above[t - left]));
      }
      return;
  }
}

// The bytes as signed values: libpng's measure of how well a filter did.
std::uint64_t magnitudeSum(const unsigned char* bytes, std::size_t count) {
  // A byte of 250 stands for -6 and adds 6.
  std::uint64_t sum = 0;
  for (std::size_t t = 0; t < count; ++t) sum += bytes[t] < 128 ? bytes[t] : 256 - bytes[t];
  return sum;
}

// Row `row` with the filter of the smallest sum (the first of equal ones),
// as its filter byte and rowBytes bytes at out.
void filterRowBest(const unsigned char* row, const unsigned char* above, std::size_t rowBytes, int bpp,
                   unsigned char* out, std::vector<unsigned char>& trial) {
  trial.resize(rowBytes);
  std::uint64_t best = 0;
  for (int f = kNone; f < kFilters; ++f) {
    const Filter filter = static_cast<Filter>(f);
    filterRow(filter, row, above, rowBytes, bpp, trial.data());
    const std::uint64_t sum = magnitudeSum(trial.data(), rowBytes);
    if (f == kNone || sum < best) {
      best = sum;
      out[0] = filter;
      std::copy(trial.begin(), trial.end(), out + 1);
    }
  }
}

}  // namespace

namespace {

void deflatePiece(PngDataPiece& piece) {
  try {
    const std::size_t rowBytes = piece.rowBytes;
    // PNG stores 16-bit samples high byte first. The rows before the piece's own arrive unswapped
    // too, so all of raw is swapped, and before filtering, which works on the stored bytes.
    if (piece.swapSamples) {
      for (std::size_t t = 0; t + 1 < piece.raw.size(); t += 2) std::swap(piece.raw[t], piece.raw[t + 1]);
    }
    // Lead rows are filtered again because the dictionary must hold the filtered bytes a decoder
    // has already produced; the same row and row above give the same result as in the earlier
    // piece.
    const int filteredRows = piece.leadRows + piece.pieceRows;
    std::vector<unsigned char> filtered((rowBytes + 1) * static_cast<std::size_t>(filteredRows));
    std::vector<unsigned char> zeros(rowBytes, 0), trial;
    const unsigned char* rows = piece.raw.data() + (piece.above ? rowBytes : 0);
    for (int r = 0; r < filteredRows; ++r) {
      const unsigned char* row = rows + rowBytes * static_cast<std::size_t>(r);
      const unsigned char* above = r > 0 || piece.above ? row - rowBytes : zeros.data();
      filterRowBest(row, above, rowBytes, piece.bytesPerPixel,
                    filtered.data() + (rowBytes + 1) * static_cast<std::size_t>(r), trial);
    }
    const std::size_t lead = (rowBytes + 1) * static_cast<std::size_t>(piece.leadRows);
    const std::size_t own = filtered.size() - lead;
    // Own rows only: the lead rows were counted in earlier pieces' checksums.
    piece.adler = static_cast<std::uint32_t>(adler32(1L, filtered.data() + lead, static_cast<uInt>(own)));

    z_stream stream{};
    // Negative window bits give a raw stream without header or checksum. Those belong to the whole
    // stream: the first piece gets the header below, and writeOldestPiece appends the checksum to
    // the last.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
    struct EndStream {
      z_stream* s;
      ~EndStream() { deflateEnd(s); }
    } endStream{&stream};
    const std::size_t dictionary = std::min(lead, kDictionaryBytes);
    if (dictionary > 0) {
      // Lets matches reach back into the previous rows as in one continuous stream; it must come
      // before the first deflate call.
      deflateSetDictionary(&stream, filtered.data() + lead - dictionary, static_cast<uInt>(dictionary));
    }
    const std::size_t header = piece.first ? kZlibHeader.size() : 0;
    piece.deflated.resize(header + deflateBound(&stream, static_cast<uLong>(own)) + 64);
    if (piece.first) std::copy(kZlibHeader.begin(), kZlibHeader.end(), piece.deflated.begin());
    stream.next_in = filtered.data() + lead;
    stream.avail_in = static_cast<uInt>(own);
    stream.next_out = piece.deflated.data() + header;
    stream.avail_out = static_cast<uInt>(piece.deflated.size() - header);
    // A flush is over when it leaves room in the output; the finish when
    // the stream ends.
    for (;;) {
      const int status = deflate(&stream, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed on the image data");
      if (piece.last ? status == Z_STREAM_END : stream.avail_out > 0) break;
      // Growing may move the buffer, so the write position is kept as an offset and next_out is
      // set anew.
      const std::size_t used = piece.deflated.size() - stream.avail_out;
      piece.deflated.resize(piece.deflated.size() * 2);
      stream.next_out = piece.deflated.data() + used;
      stream.avail_out = static_cast<uInt>(piece.deflated.size() - used);
    }
    piece.deflated.resize(piece.deflated.size() - stream.avail_out);
    piece.raw = {};
  } catch (...) {
    // An exception leaving a worker thread would end the program; writeOldestPiece throws it again
    // on the calling thread.
    piece.failure = std::current_exception();
  }
}

void putBigEndian(std::uint32_t value, unsigned char* at) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

// A chunk: length, type, data, CRC of type and data.
void writeChunk(PngImageData& data, const char* type, const unsigned char* bytes, std::size_t size) {
  std::array<unsigned char, 8> head{};
  putBigEndian(static_cast<std::uint32_t>(size), head.data());
  std::copy(type, type + 4, head.begin() + 4);
  uLong crc = crc32(0L, head.data() + 4, 4);
  // Skipped for IEND, whose pointer is null: crc32 answers a null buffer with its start value,
  // which would lose the type's CRC.
  if (size > 0) crc = crc32(crc, bytes, static_cast<uInt>(size));
  std::array<unsigned char, 4> tail{};
  putBigEndian(static_cast<std::uint32_t>(crc), tail.data());
  writeNext(*data.out, head.data(), head.size(), *data.at);
  if (size > 0) writeNext(*data.out, bytes, size, *data.at);
  writeNext(*data.out, tail.data(), tail.size(), *data.at);
}

// The oldest piece out, once deflated, as an IDAT chunk (the checksum
// after the last).
void writeOldestPiece(PngImageData& data) {
  PngPieceInFlight oldest = std::move(data.inFlight.front());
  data.inFlight.pop_front();
  if (oldest.worker.joinable()) oldest.worker.join();
  PngDataPiece& piece = *oldest.piece;
  if (piece.failure) std::rethrow_exception(piece.failure);
  const std::size_t filteredBytes = (piece.rowBytes + 1) * static_cast<std::size_t>(piece.pieceRows);
  // The length is that of the filtered bytes, not the deflated ones: adler32_combine needs it to
  // carry the sum so far past this piece.
  data.adler = static_cast<std::uint32_t>(adler32_combine(data.adler, piece.adler, static_cast<z_off_t>(filteredBytes)));
  std::vector<unsigned char>& bytes = piece.deflated;
  if (piece.last) {
    bytes.resize(bytes.size() + 4);
    putBigEndian(data.adler, bytes.data() + bytes.size() - 4);
  }
  writeChunk(data, "IDAT", bytes.data(), bytes.size());
}

// The gathered rows from the first of the piece's own up to nextRow go
// out as a piece; the rows the next piece needs before its own stay.
void sendPiece(PngImageData& data) {
  const std::size_t rowBytes = data.rowBytes;
  // With 87 rows per piece, nextRow 87 gives 0, 174 gives 87, and a short last piece ending at 200
  // gives 174.
  const int pieceFirst = (data.nextRow - 1) / data.rowsPerPiece * data.rowsPerPiece;
  auto piece = std::make_unique<PngDataPiece>();
  piece->rowBytes = rowBytes;
  piece->bytesPerPixel = data.bytesPerPixel;
  piece->swapSamples = data.swapSamples;
  piece->pieceRows = data.nextRow - pieceFirst;
  // Unless gathering starts at row 0, its first row serves only as the row above and is not a lead
  // row.
  piece->above = data.gatheredFirstRow > 0;
  piece->leadRows = pieceFirst - data.gatheredFirstRow - (piece->above ? 1 : 0);
  piece->first = pieceFirst == 0;
  piece->last = data.nextRow == data.rows;
  piece->raw = data.gathered;

  // What the next piece keeps: enough rows before it for the dictionary,
  // and the row above those.
  const int dictionaryRows = static_cast<int>((kDictionaryBytes + rowBytes) / (rowBytes + 1));
  // For rows of 3000 bytes, 11 filtered rows cover the 32768-byte window. At nextRow 87, rows 75
  // to 86 stay: 75 as the row above, 76 to 86 as lead rows.
  const int keepFirst = std::max(0, data.nextRow - dictionaryRows - 1);
  const int dropped = keepFirst - data.gatheredFirstRow;
  if (dropped > 0) {
    data.gathered.erase(data.gathered.begin(),
                        data.gathered.begin() + static_cast<std::ptrdiff_t>(rowBytes * static_cast<std::size_t>(dropped)));
    data.gatheredFirstRow = keepFirst;
  }

  while (static_cast<int>(data.inFlight.size()) >= data.threads) writeOldestPiece(data);
  // The reference stays valid when the unique_ptr moves into the queue, since the piece itself
  // does not move on the heap.
  PngDataPiece& sent = *piece;
  data.inFlight.push_back({std::move(piece), {}});
  if (data.threads > 1) {
    data.inFlight.back().worker = std::jthread([&sent] { deflatePiece(sent); });
  } else {
    deflatePiece(sent);
  }
}

}  // namespace

// Writes nothing yet. out and at are kept as pointers, so both must outlive the returned data.
PngImageData startPngImageData(DescriptorWrites& out, std::int64_t& at, std::size_t rowBytes, int bytesPerPixel,
                               bool swapSamples, int rows, int threads) {
  PngImageData data;
  data.out = &out;
  data.at = &at;
  data.rowBytes = rowBytes;
  data.bytesPerPixel = bytesPerPixel;
  data.swapSamples = swapSamples;
  data.rows = rows;
  data.threads = threadCountOf(threads);
  // Rows of 3000 bytes give 262144 / 3001 = 87 per piece; rows longer than a piece give 0, raised
  // to 1.
  data.rowsPerPiece = static_cast<int>(std::max<std::size_t>(1, kPieceBytes / (rowBytes + 1)));
  return data;
}

void addPngRows(PngImageData& data, const unsigned char* rows, int count) {
  for (int r = 0; r < count; ++r) {
    const unsigned char* row = rows + data.rowBytes * static_cast<std::size_t>(r);
    data.gathered.insert(data.gathered.end(), row, row + data.rowBytes);
    ++data.nextRow;
    // Breaks depend on the row number, not on how the caller groups rows into calls.
    if (data.nextRow % data.rowsPerPiece == 0 || data.nextRow == data.rows) sendPiece(data);
  }
}

// Needs all rows added before: only the piece that ends at the last row closes the deflate stream
// and carries its checksum. A failure in a piece still out is thrown from here.
void finishPngImageData(PngImageData& data) {
  while (!data.inFlight.empty()) writeOldestPiece(data);
  writeChunk(data, "IEND", nullptr, 0);
}

}  // namespace quorvel

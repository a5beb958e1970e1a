/*
 * Reads and writes PNG, JPEG and PNM images in runs of rows, behind one reader type and one writer
 * type. Opening a reader probes the content for each format in turn, checks the claimed size, then
 * starts the matching decoder; opening a writer goes by the format name and gives null when no
 * codec here takes the image. Later calls dispatch on which codec pointer is set, with PNM as the
 * case where neither is. Write errors gather in the writer's DescriptorWrites, so a writer must be
 * closed for them to surface. The read-back functions decode a written file through the same
 * reader to confirm that it is whole.
 */
#include "image_io/direct_codecs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "image_io/claimed_size.h"
#include "image_io/growing_file.h"
#include "image_io/jpeg_codec.h"
#include "image_io/png_codec.h"
#include "image_io/pnm_codec.h"

namespace quorvel {

// At most one of `png` and `jpeg` is set; with both null, rows come straight from `source`.
struct DirectReader {
  std::string path;
  ImageHeader header;
  ByteSource source;                   // PNM: at the next row
  std::shared_ptr<PngDecoding> png;    // PNG
  std::shared_ptr<JpegDecoding> jpeg;  // JPEG
  // The only row readDirectRows accepts next, since the decoders move forward only.
  int nextRow = 0;
};

struct DirectWriter {
  std::string name;
  DescriptorWrites out;
  std::shared_ptr<PngEncoding> png;    // PNG
  std::shared_ptr<JpegEncoding> jpeg;  // JPEG; PNM is written as it comes
  std::int64_t at = 0;                 // PNM: where the next row goes
  // Set for PNM alone, where it turns a row count into a byte count.
  std::size_t rowBytes = 0;
};

namespace {

// The largest pixels per byte the format's coding can reach, as the
// module's reader bounds it (deflate 1032:1).
double samplesPerByte(const ImageHeader& header) {
  if (header.formatName == "jpeg") return 0.0;  // unbounded
  // With 2-byte samples, PNM carries 0.5 samples per byte and PNG at most 516.
  const double perByte = 1.0 / sampleBytes(rowSampleType(header.sampleType));
  return header.formatName == "png" ? perByte * 1032.0 : perByte;
}

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text;
}

// With `writtenHere`, a file a built-in writer wrote or (`growing`) is
// writing: JPEG's application markers (the Exif block of the colour space)
// are passed over.
std::optional<OpenedDirectReader> openReader(const ReaderOpening& opening, bool writtenHere,
                                             GrowingFile* growing = nullptr) {
  // Each probe consumes bytes, so every further attempt, and the decoder itself, begins on a newly
  // opened source.
  auto fromTheStart = [&] { return openByteSource(opening.path, opening.bytes, growing); };
  ByteSource source = fromTheStart();
  if (!source.file && source.bytes == nullptr) return std::nullopt;
  auto reader = std::make_shared<DirectReader>();
  reader->path = opening.path;
  std::optional<ImageHeader> header = takenPngHeader(source);
  if (!header) {
    source = fromTheStart();
    header = takenJpegHeader(source, writtenHere);
  }
  if (header) {
    reader->header = std::move(*header);
  } else {
    source = fromTheStart();
    std::optional<PnmLayout> pnm = takenPnmLayout(source, opening.fileBytes);
    if (!pnm) return std::nullopt;
    reader->header = std::move(pnm->header);
    source = fromTheStart();
    // Leaves the source at the first row, where readPnmRows expects it.
    if (!skipBytes(source, pnm->dataOffset)) return std::nullopt;
  }
  const ImageHeader& taken = reader->header;
  // Runs before a decoder is started, so a refused claim costs no decoding buffers.
  checkClaimedSize(taken.cols, taken.rows, taken.channels, samplesPerByte(taken), taken.formatName,
                   opening.fileBytes, opening.path, opening.maxPixels);
  if (taken.formatName == "png") {
    reader->png = startPngDecoding(fromTheStart(), taken, opening.path);
  } else if (taken.formatName == "jpeg") {
    reader->jpeg = startJpegDecoding(fromTheStart(), taken, opening.path);
  } else {
    reader->source = std::move(source);
  }
  return OpenedDirectReader{reader, taken};
}

}  // namespace

std::optional<OpenedDirectReader> openDirectReader(const ReaderOpening& opening) { return openReader(opening, false); }

void readDirectRows(DirectReader& reader, int firstRow, int count, void* buffer) {
  // A logic_error is not a runtime_error, so directReadBackFailure lets this one through instead
  // of reporting it as a damaged file.
  if (firstRow != reader.nextRow) throw std::logic_error(reader.path + ": rows read out of order");
  if (reader.png) {
    decodePngRows(*reader.png, count, buffer);
  } else if (reader.jpeg) {
    decodeJpegRows(*reader.jpeg, count, buffer);
  } else {
    readPnmRows(reader.source, reader.header, count, buffer, reader.path);
  }
  // Advances only after the rows were delivered; an exception above leaves the count unchanged.
  reader.nextRow += count;
}

std::optional<std::string> directWriterFormat(const std::string& path) {
  const std::filesystem::path name(path);
  // A bare name is a format name or an extension; "dir/png" is neither.
  std::string key = name.has_extension() ? name.extension().string().substr(1) : path;
  if (!name.has_extension() && key.find('/') != std::string::npos) return std::nullopt;
  key = lowerCase(key);
  // A bare name must already be lower case: "png" is accepted and "PNG" is not, while "a.PNG"
  // passes through its extension.
  if (!name.has_extension() && key != path) return std::nullopt;
  if (key == "png") return "png";
  if (key == "pnm" || key == "ppm" || key == "pgm" || key == "pbm") return "pnm";
  if (key == "jpeg" || key == "jpg" || key == "jpe" || key == "jfif" || key == "jif" || key == "jfi") return "jpeg";
  return std::nullopt;
}

std::optional<StoredSampleType> directSettledSampleType(const std::string& path, int channels,
                                                        StoredSampleType requested) {
  const std::optional<std::string> format = directWriterFormat(path);
  if (!format) return std::nullopt;
  // PNG is the one format here that keeps a 16-bit request; any other request settles on 8 bits.
  if (*format == "png") return requested == StoredSampleType::UInt16 ? requested : StoredSampleType::UInt8;
  // PNM takes grey or RGB only: for the others the module has no writer to
  // ask and keeps the request.
  if (*format == "pnm" && channels != 1 && channels != 3) return requested;
  return StoredSampleType::UInt8;
}

std::shared_ptr<DirectWriter> openDirectWriter(const WriterOpening& opening) {
  const std::optional<std::string> format = directWriterFormat(opening.formatPath);
  const ImageHeader& source = *opening.source;
  // An image with metadata is declined whatever the format, as is an unknown format name. The
  // caller has to handle the null result.
  if (!format || source.metadata) return nullptr;
  auto writer = std::make_shared<DirectWriter>();
  writer->name = opening.name;
  writer->out.fd = opening.fd;
  if (*format == "png" && pngWriterTakes(source, opening.sampleType)) {
    writer->png = startPngEncoding(writer->out, source, opening.sampleType, opening.name, opening.threads);
    return writer;
  }
  if (*format == "jpeg" && jpegWriterTakes(source, opening.sampleType)) {
    writer->jpeg = startJpegEncoding(writer->out, source, opening.quality, opening.fullChroma, opening.name);
    return writer;
  }
  // PNM is written directly only as 8-bit grey or RGB without alpha; anything else falls through
  // to null.
  if (*format == "pnm" && opening.sampleType == StoredSampleType::UInt8 &&
      (source.channels == 1 || source.channels == 3) && source.alphaIndex < 0) {
    const std::string text = pnmHeaderText(source.rows, source.cols, source.channels);
    // A failure here is only recorded, and surfaces with the first rows or at closing.
    writeAt(writer->out, text.data(), text.size(), 0);
    // A header of 15 bytes puts the first row at offset 15.
    writer->at = static_cast<std::int64_t>(text.size());
    writer->rowBytes = static_cast<std::size_t>(source.cols) * source.channels;
    return writer;
  }
  return nullptr;
}

namespace {

[[noreturn]] void writeFailed(const DirectWriter& writer) {
  throw std::runtime_error(writer.name + ": write failed: " + std::strerror(writer.out.error));
}

}  // namespace

void followDirectWriter(DirectWriter& writer, GrowingFile& file) {
  writer.out.growing = &file;
  // Bytes written before the reader was attached, such as a PNM header, were not announced, so the
  // current end is passed on now.
  growFile(file, writer.out.end);
}

// The first row's number is ignored: rows land in the order of the calls, so callers must pass
// them from the top down without gaps.
void writeDirectRows(DirectWriter& writer, int, int count, const void* rows) {
  if (writer.png) {
    encodePngRows(*writer.png, count, rows);
    return;
  }
  if (writer.jpeg) {
    encodeJpegRows(*writer.jpeg, count, rows);
    return;
  }
  writeNext(writer.out, rows, writer.rowBytes * static_cast<std::size_t>(count), writer.at);
  // PNM reports a failed write at once, whereas the codec branches leave `out.error` for
  // closeDirectWriter.
  if (writer.out.error != 0) writeFailed(writer);
}

void closeDirectWriter(DirectWriter& writer) {
  // Finishing comes before the error check because the encoder's last bytes can fail to be written
  // too.
  if (writer.png) finishPngEncoding(*writer.png);
  if (writer.jpeg) finishJpegEncoding(*writer.jpeg);
  if (writer.out.error != 0) writeFailed(writer);
}

// Returns nothing when the file read back whole, an empty string when its format or dimensions
// differ or no reader opened it, and otherwise the text of the error that stopped the reading.
std::optional<std::string> directReadBackFailure(const std::string& file, const std::string& format, int rows,
                                                 int cols, int channels, GrowingFile* growing) {
  // PNM has nothing to decode, and its reader checks the file's size:
  // it is read once it is whole.
  if (growing != nullptr && format == "pnm") {
    // No file reaches this length, so the wait lasts until the writer ends the file. After that it
    // is read as an ordinary file.
    waitForBytes(*growing, INT64_MAX);
    growing = nullptr;
  }
  try {
    ReaderOpening opening;
    opening.path = file;
    // A growing file's size is not known yet; its rows find a short end.
    struct stat info {};
    // The largest value keeps the claimed-size check from refusing a file whose length is still
    // open. A failed stat gives 0 bytes.
    opening.fileBytes = growing != nullptr              ? UINTMAX_MAX
                        : ::stat(file.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size)
                                                           : 0;
    // The limit is exactly the expected image, so a header claiming more pixels is refused before
    // decoding.
    opening.maxPixels = static_cast<std::int64_t>(rows) * cols;
    std::optional<OpenedDirectReader> opened = openReader(opening, true, growing);
    const ImageHeader* header = opened ? &opened->header : nullptr;
    const bool whole = header && header->formatName == format && header->rows == rows && header->cols == cols &&
                       header->channels == channels;
    if (!whole) return std::string();
    constexpr int kRowsAtOnce = 64;
    // The buffer is reused for each run and its pixels are dropped, since only successful decoding
    // counts.
    std::vector<unsigned char> pixels(rowBytes(*header) * kRowsAtOnce);
    // 150 rows are read as 64, 64 and 22.
    for (int row = 0; row < rows; row += kRowsAtOnce) {
      readDirectRows(*opened->reader, row, std::min(kRowsAtOnce, rows - row), pixels.data());
    }
  } catch (const std::runtime_error& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// Always throws. The message includes the file's size when stat succeeds, followed by the reason
// if there is one.
void throwNotReadBack(const std::string& file, const std::string& name, const std::string& reason) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    throw std::runtime_error(name + ": write failed: the file did not read back whole");
  }
  throw std::runtime_error(name + ": write failed: the file did not read back whole (" +
                           std::to_string(info.st_size) + " bytes written" +
                           (reason.empty() ? ")" : "; " + reason + ")"));
}

void verifyDirectReadable(const std::string& file, const std::string& format, const std::string& name, int rows,
                          int cols, int channels) {
  // The test is whether a failure exists, not whether it has text, so an empty reason still
  // throws.
  if (std::optional<std::string> failure = directReadBackFailure(file, format, rows, cols, channels)) {
    throwNotReadBack(file, name, *failure);
  }
}

}  // namespace quorvel

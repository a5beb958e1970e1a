/*
 * Encodes rows into an image file and accepts the result only after it has read back whole.
 * Opening settles the format and sample type, chooses the file to write (a temporary spool for
 * standard output) and tries the built-in writer before the codec module. Rows then go in order,
 * counted by `nextRow`, and finishing requires all of them. A built-in writer's file is decoded on
 * a second thread while it grows, a module's file after it is closed. When opening fails,
 * abandonImageWriter releases what was set up; callers can use it to drop a writer they will not
 * finish.
 */
#include "image_io/image_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "image_io/direct_codecs.h"
#include "image_io/growing_file.h"
#include "image_io/image_io_backend_loader.h"
#include "image_io/standard_streams.h"
#include "image_io/usage_error.h"

namespace quorvel {

StoredSampleType parseDepth(std::string_view name, std::string_view argument) {
  if (name == "uint8" || name == "8") return StoredSampleType::UInt8;
  if (name == "uint16" || name == "16") return StoredSampleType::UInt16;
  if (name == "half") return StoredSampleType::Half;
  if (name == "float") return StoredSampleType::Float32;
  throw UsageError(std::string(argument) + ": unknown sample type '" + std::string(name) +
                   "'; allowed: uint8, uint16, half, float");
}
namespace {

// libjpeg's limit on either side.
constexpr int kLargestJpegSide = 65500;

// Sends the spool file to standard output.
void sendToStandardOutput(const ImageWriter& writer) {
  const int out = claimStandardOutput();
  std::vector<unsigned char> chunk(1 << 20);
  // pread takes its own offset, so the copy starts at the first byte wherever the encoder left the
  // descriptor's position. An interrupted read is repeated at the same offset, and a read of 0
  // bytes is the end.
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(writer.fd, chunk.data(), chunk.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(writer.name + ": cannot read back the image: " + std::strerror(errno));
    if (got == 0) break;
    writeAllBytes(out, chunk.data(), static_cast<std::size_t>(got), writer.name);
    at += got;
  }
}

// Writers that store an orientation (the others write the pixels as
// stored, and a viewer no longer turns them).
bool keepsOrientation(const std::string& format) {
  return format == "jpeg" || format == "tiff" || format == "openexr";
}

const char* orientationName(int orientation) {
  switch (orientation) {
    case 2: return "mirrored left to right";
    case 3: return "turned half round";
    case 4: return "mirrored top to bottom";
    case 5: return "transposed";
    case 6: return "turned a quarter clockwise";
    case 7: return "transversed";
    case 8: return "turned a quarter counter-clockwise";
    default: return "turned";
  }
}

StoredSampleType settledSampleType(const std::string& path, int channels, StoredSampleType requested) {
  // The built-in answer comes first, so the codec module is opened only for formats the built-in
  // writers do not know.
  if (std::optional<StoredSampleType> settled = directSettledSampleType(path, channels, requested)) return *settled;
  return imageIoBackend().settledSampleType(path, channels, requested);
}

}  // namespace

// The read back of a built-in writer's file, beside its writing: the
// decoding waits for the bytes as the writer hands them to the file, so
// that only its tail is left once the writer ends.
struct ReadBackBeside {
  GrowingFile file;
  // Set by the thread before it ends: what did not read back, or what
  // else went wrong.
  std::optional<std::string> failure;
  std::exception_ptr error;
  // Declared last, so it is destroyed first: the jthread joins while the fields its function
  // writes and the file it waits on still exist. Keep it below them.
  std::jthread thread;
  // The file ends for the reader (no more bytes come) before the thread is
  // joined, however the writer stops.
  ~ReadBackBeside() { endFile(file); }
};

namespace {

void startReadBack(ImageWriter& writer) {
  writer.readBack = std::make_shared<ReadBackBeside>();
  ReadBackBeside& readBack = *writer.readBack;
  followDirectWriter(*writer.direct, readBack.file);
  // The names and shape are copied, because `writer` is a local variable of openImageWriter.
  // `readBack` can be taken by reference: it sits on the heap behind a shared_ptr, so moving the
  // ImageWriter leaves it in place, and its thread is joined before it goes.
  readBack.thread = std::jthread([&readBack, file = writer.file, format = writer.format, rows = writer.header.rows,
                                  cols = writer.header.cols, channels = writer.header.channels] {
    try {
      readBack.failure = directReadBackFailure(file, format, rows, cols, channels, &readBack.file);
    } catch (...) {
      // An exception leaving the thread's function would end the process, so it is kept for
      // finishImageWriter to rethrow on the caller's thread.
      readBack.error = std::current_exception();
    }
  });
}

}  // namespace

std::string writerFormatFor(const std::string& path) {
  if (std::optional<std::string> format = directWriterFormat(path)) return *format;
  // An empty result means that no writer is known; openImageWriter turns it into an error.
  return imageIoBackend().writerFormat(path);
}

std::vector<std::string> readableImageExtensions() { return imageIoBackend().readableExtensions(); }

StoredSampleType writtenSampleType(const std::string& path, int channels, StoredSampleType requested) {
  const StoredSampleType settled = settledSampleType(path, channels, requested);
  // A floating-point request that would drop to 8 bits is asked again as 16, to keep more
  // precision where the format can. Half settling on UInt8 thus becomes UInt16 if the format
  // stores it, and whatever the format settles on for UInt16 otherwise.
  if (isFloatingPoint(requested) && settled == StoredSampleType::UInt8) {
    return settledSampleType(path, channels, StoredSampleType::UInt16);
  }
  return settled;
}

// A type is held when the writer settles on it unchanged, asked here for three channels.
bool formatHolds(const std::string& path, StoredSampleType type) { return settledSampleType(path, 3, type) == type; }

ImageWriter openImageWriter(const std::string& given, const TemporaryFile& temporary, const ImageHeader& source,
                            const OutputSettings& settings) {
  const bool toStream = isStandardStream(given);
  // Standard output takes the source's format; a file's name selects it.
  const std::string formatPath = toStream ? source.formatName : given;
  ImageWriter writer;
  writer.name = given;
  writer.settings = settings;
  writer.format = writerFormatFor(formatPath);
  if (writer.format.empty()) throw std::runtime_error(given + ": no image format is known for " + formatPath);
  // libjpeg ends the process on what it cannot encode; refuse it first.
  if (writer.format == "jpeg" && std::max(source.rows, source.cols) > kLargestJpegSide) {
    throw std::runtime_error(given + ": JPEG holds at most " + std::to_string(kLargestJpegSide) +
                             " pixels a side, the image is " + std::to_string(source.cols) + " x " +
                             std::to_string(source.rows));
  }
  if (source.orientation > 1 && !keepsOrientation(writer.format)) {
    std::fprintf(stderr,
                 "quorvel: note: %s: %s keeps no orientation: the image is written as stored, not %s as the "
                 "input is shown\n",
                 given.c_str(), writer.format.c_str(), orientationName(source.orientation));
  }
  writer.header = source;
  // From here the header describes the output, no longer the source: a requested depth wins over
  // the source's type, and the format has the last word.
  writer.header.sampleType =
      writtenSampleType(formatPath, source.channels, settings.depth ? *settings.depth : source.sampleType);
  writer.header.formatName = writer.format;
  if (toStream) {
    // Reading back needs a file, and nothing may reach standard output before the image has
    // passed, so the encoding goes to a spool first.
    writer.spool =
        createTemporaryBeside((std::filesystem::temp_directory_path() / ("standard-output." + writer.format)).string());
    writer.file = writer.spool.path;
    writer.fd = writer.spool.fd;
  } else {
    writer.file = temporary.path;
    writer.fd = temporary.fd;
  }
  WriterOpening opening;
  opening.name = given;
  opening.formatPath = formatPath;
  opening.file = writer.file;
  opening.fd = writer.fd;
  opening.source = &source;
  opening.sampleType = writer.header.sampleType;
  opening.quality = settings.quality;
  opening.fullChroma = settings.fullChroma;
  opening.threads = settings.threads;
  // A failure from here on may leave a spool and a running read back, and both are cleared before
  // the error goes on. The caller's `temporary` is not touched.
  try {
    writer.direct = openDirectWriter(opening);
    if (writer.direct) {
      startReadBack(writer);
    } else {
      const ImageIoBackend& backend = imageIoBackend();
      writer.backend = withStandardErrorSilenced([&] { return backend.openWriter(opening); });
    }
  } catch (...) {
    abandonImageWriter(writer);
    throw;
  }
  return writer;
}

void writeImageRows(ImageWriter& writer, const void* rows, int count) {
  if (count < 0 || writer.nextRow + count > writer.header.rows) {
    throw std::logic_error(writer.name + ": rows written past the image's " + std::to_string(writer.header.rows));
  }
  if (writer.direct) {
    writeDirectRows(*writer.direct, writer.nextRow, count, rows);
  } else {
    const ImageIoBackend& backend = imageIoBackend();
    withStandardErrorSilenced([&] { backend.writeRows(*writer.backend, writer.nextRow, count, rows); });
  }
  // Counted only once the writer has taken the rows, so the total that finishImageWriter checks
  // leaves out a call that threw.
  writer.nextRow += count;
  if (writer.settings.progress) {
    // After 50 of 200 rows this reports 0.25. It reaches 1 with the last row, before the file is
    // closed and checked.
    writer.settings.progress(writer.settings.progressContext,
                             static_cast<float>(writer.nextRow) / static_cast<float>(writer.header.rows));
  }
}

void finishImageWriter(ImageWriter& writer) {
  if (writer.nextRow != writer.header.rows) {
    throw std::logic_error(writer.name + ": " + std::to_string(writer.nextRow) + " of " +
                           std::to_string(writer.header.rows) + " rows written");
  }
  // Remembered here, because `writer.direct` is reset before the check below needs to know which
  // writer it was.
  const bool direct = writer.direct != nullptr;
  if (direct) {
    closeDirectWriter(*writer.direct);
    // Must come before the join below: a decoder that wants more bytes than were written would
    // otherwise wait for ever.
    endFile(writer.readBack->file);
  } else {
    withStandardErrorSilenced([&] { imageIoBackend().closeWriter(*writer.backend); });
  }
  writer.backend.reset();
  writer.direct.reset();
  // fsync brings out write errors the system has put off, before success is reported. A spool is
  // skipped, as it is deleted once its bytes are sent.
  if (writer.spool.path.empty() && ::fsync(writer.fd) != 0) {
    throw std::runtime_error(writer.name + ": write failed: " + std::strerror(errno));
  }
  const ImageHeader& h = writer.header;
  if (direct) {
    writer.readBack->thread.join();
    // The join has ended the thread, so its results can be read without a lock. They are copied
    // out because the reset destroys them.
    const std::optional<std::string> failure = writer.readBack->failure;
    const std::exception_ptr error = writer.readBack->error;
    writer.readBack.reset();
    if (error) std::rethrow_exception(error);
    // The presence of a reason decides, not its text: an empty one still means the file did not
    // read back.
    if (failure) throwNotReadBack(writer.file, writer.name, *failure);
  } else {
    withStandardErrorSilenced(
        [&] { imageIoBackend().verifyReadable(writer.file, writer.format, writer.name, h.rows, h.cols, h.channels); });
  }
  if (!writer.spool.path.empty()) {
    // Comes after both kinds of check, so an image that fails to read back sends nothing to
    // standard output.
    sendToStandardOutput(writer);
    discardTemporary(writer.spool);
  }
}

void abandonImageWriter(ImageWriter& writer) {
  writer.backend.reset();
  // `direct` goes before `readBack`, whose GrowingFile it reports to and which must outlive it.
  // Resetting `readBack` then ends that file and joins the thread, so this call can wait for the
  // decoder to stop.
  writer.direct.reset();
  writer.readBack.reset();
  discardTemporary(writer.spool);
}

}  // namespace quorvel

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "image_io/image_io_backend.h"

namespace quorvel {

// The common files (PNG, 8-bit binary PNM; JPEG for reading) read and
// written on libpng, libjpeg and zlib, linked into the programs: no codec
// module is loaded for them. They take a file only where they give exactly
// what the codec module gives for it (the same pixels, header and metadata
// attributes; an output that reads back the same); every other file goes
// to the module. Functions throw std::runtime_error naming the file.
struct DirectReader;
struct DirectWriter;

struct OpenedDirectReader {
  std::shared_ptr<DirectReader> reader;
  ImageHeader header;
};

// Opens the file when the built-in readers take it, judged from its first
// bytes and headers; nullopt when they decline it.
std::optional<OpenedDirectReader> openDirectReader(const ReaderOpening& opening);

// Rows [firstRow, firstRow + count), read in order, packed in the header's
// row sample type. A damaged file throws.
void readDirectRows(DirectReader& reader, int firstRow, int count, void* buffer);

// The format the module's writer of this name (or format name) writes, for
// the names the built-in writers know; nullopt for the others.
std::optional<std::string> directWriterFormat(const std::string& path);

// The module's settled sample type for the formats the built-in writers
// know; nullopt for the others.
std::optional<StoredSampleType> directSettledSampleType(const std::string& path, int channels,
                                                        StoredSampleType requested);

// Opens the writer when the built-in writers take this output (its format,
// the source's channels and metadata, the sample type); null when they
// decline it.
std::shared_ptr<DirectWriter> openDirectWriter(const WriterOpening& opening);

struct GrowingFile;

// From now on `file` hears of every byte the writer hands to its file (and
// of those it has); it must outlive the writer.
void followDirectWriter(DirectWriter& writer, GrowingFile& file);

void writeDirectRows(DirectWriter& writer, int firstRow, int count, const void* rows);

// Ends the encoding; a short write (a full disk) or a codec error throws.
void closeDirectWriter(DirectWriter& writer);

// Reads back a file a built-in writer wrote, or is still writing
// (`growing`, whose reads wait for its bytes until it ends): nullopt when
// it holds the whole image of this shape, else the reader's reason (empty
// for a header of another shape or format).
std::optional<std::string> directReadBackFailure(const std::string& file, const std::string& format, int rows,
                                                 int cols, int channels, GrowingFile* growing = nullptr);

// The write failure of `name`, a file that did not read back whole, with
// its size and `reason`.
[[noreturn]] void throwNotReadBack(const std::string& file, const std::string& name, const std::string& reason);

// Reads back a file a built-in writer wrote: throws unless it holds the
// whole image of this shape.
void verifyDirectReadable(const std::string& file, const std::string& format, const std::string& name, int rows,
                          int cols, int channels);

}  // namespace quorvel

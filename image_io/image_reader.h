#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image_io/image_header.h"

namespace quorvel {

struct BackendReader;
struct DirectReader;

// Larger images are refused before their pixels are allocated (--max-pixels).
constexpr std::int64_t kDefaultMaxPixels = 1'000'000'000;

struct ReadLimits {
  std::int64_t maxPixels = kDefaultMaxPixels;  // width x height
};

// An image file open for reading its rows in order.
struct ImageReader {
  std::string path;  // as given; "-" is standard input
  ImageHeader header;
  int nextRow = 0;
  ReadLimits limits;
  std::shared_ptr<BackendReader> backend;  // the codec module's reader, or
  std::shared_ptr<DirectReader> direct;    // the built-in one's
};

// Opens the first subimage of a regular file, or of standard input for "-"
// (a format recognised by its first bytes; standard input is held in
// memory, so it can be opened again). Files the readers cannot take safely
// are refused first (reader_guards.h), and the claimed size is checked
// against `limits` and, where the format bounds its compression, against
// the file's size. Only grayscale or RGB, each with or without alpha.
// Further subimages are announced on stderr and left out. Throws
// std::runtime_error naming the file.
ImageReader openImageReader(const std::string& path, const ReadLimits& limits = {});

// Back to the first row, for a second pass: the file (or standard input's
// bytes) is opened anew.
void rewindImageReader(ImageReader& reader);

// A second reader of the same file (or of standard input's bytes), at its
// first row; `reader` is left as it is.
ImageReader reopenImageReader(const ImageReader& reader);

// Whether `reader` may read on one thread while other readers read on
// others: the built-in codecs' readers can; the codec module's silence
// stderr for the whole process while they read.
bool readsBesideOtherThreads(const ImageReader& reader);

// The next `count` rows into `buffer`, packed (cols * channels samples of
// rowSampleType(header.sampleType) per row). A read the library flags as
// damaged (a truncated file) throws.
void readImageRows(ImageReader& reader, void* buffer, int count);

}  // namespace quorvel

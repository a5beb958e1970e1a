#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_io/image_header.h"

namespace quorvel {

// What the codec library behind the image readers and writers does, as a
// table of functions. The library is large (hundreds of shared libraries
// with it), so it lives in a module of its own that is opened on the first
// call (image_io_backend_loader.h): commands that read or write no image
// start without it. Every function throws std::runtime_error naming the
// file; none touches the standard streams.
struct BackendReader;
struct BackendWriter;

struct ReaderOpening {
  std::string path;                                 // for messages; the file read unless `bytes`
  const std::vector<unsigned char>* bytes = nullptr;  // the whole file in memory (standard input)
  std::string format;                               // with `bytes`: the format its first bytes announce
  std::uintmax_t fileBytes = 0;
  std::int64_t maxPixels = 0;
};

struct OpenedReader {
  std::shared_ptr<BackendReader> reader;
  ImageHeader header;
  bool moreImages = false;  // further subimages, left out
};

struct WriterOpening {
  std::string name;        // for messages
  std::string formatPath;  // a file name or format name that selects the writer
  std::string file;        // where the encoded image goes
  int fd = -1;             // `file`, open for writing
  const ImageHeader* source = nullptr;  // shape, channel names, metadata
  StoredSampleType sampleType = StoredSampleType::UInt8;  // settled (settledSampleType)
  std::optional<int> quality;
  bool fullChroma = false;
  int threads = 0;  // threads the built-in PNG writer may compress on (0: every core)
};

struct ImageIoBackend {
  const char* libraryVersion;
  // The format a writer of this name (or format name) writes; empty for none.
  std::string (*writerFormat)(const std::string& path);
  // Extensions some reader knows, lower case with the dot.
  std::vector<std::string> (*readableExtensions)();
  // The sample type the writer of `path` settles on when asked for `requested`.
  StoredSampleType (*settledSampleType)(const std::string& path, int channels, StoredSampleType requested);
  OpenedReader (*openReader)(const ReaderOpening& opening);
  // Rows [firstRow, firstRow + count) packed in the header's row sample type.
  void (*readRows)(BackendReader& reader, int firstRow, int count, void* buffer);
  std::shared_ptr<BackendWriter> (*openWriter)(const WriterOpening& opening);
  void (*writeRows)(BackendWriter& writer, int firstRow, int count, const void* rows);
  // Ends the encoding; a short write (a full disk) or a codec error throws.
  void (*closeWriter)(BackendWriter& writer);
  // Reads `file` back row by row as `format`: throws unless it holds the
  // whole image of this shape.
  void (*verifyReadable)(const std::string& file, const std::string& format, const std::string& name, int rows,
                         int cols, int channels);
};

}  // namespace quorvel

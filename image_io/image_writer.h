#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_io/image_header.h"
#include "image_io/temporary_file.h"

namespace quorvel {

struct BackendWriter;
struct DirectWriter;
struct ReadBackBeside;

struct OutputSettings {
  std::optional<StoredSampleType> depth;  // default: the source's, as far as the format allows
  std::optional<int> quality;             // JPEG and WebP, 1 to 100
  bool fullChroma = false;                // JPEG: no chroma subsampling (4:4:4)
  int threads = 0;                        // PNG: threads that may compress at once (0: every core)
  // Hears how far the writing is (portion in [0, 1]), after each call of
  // writeImageRows; its answer is ignored.
  bool (*progress)(void* context, float portionDone) = nullptr;
  void* progressContext = nullptr;
};

// A depth by name: oiiotool's uint8, uint16, half, float, or 8 and 16;
// throws UsageError naming `argument` otherwise.
StoredSampleType parseDepth(std::string_view name, std::string_view argument);

// The format the writer of this file name (or format name) writes: "png",
// "tiff", ...; empty when no writer knows it.
std::string writerFormatFor(const std::string& path);

// Extensions some reader knows, lower case with the dot (".png").
std::vector<std::string> readableImageExtensions();

// The sample type an image of `channels` written to `path` gets when
// `requested` is asked for: the writer's nearest. Floating-point samples
// for a format without them go to 16 bits where it has those, rather than
// to the 8 bits writers fall back on.
StoredSampleType writtenSampleType(const std::string& path, int channels, StoredSampleType requested);

// Whether the writer of `path` stores samples of `type` as they are.
bool formatHolds(const std::string& path, StoredSampleType type);

// An image being written row by row into an output's temporary, or, for
// "-", into a spool file in $TMPDIR that goes to standard output once it
// reads back whole. A built-in writer's file is read back beside the
// writing, on a thread of its own, as its bytes come.
struct ImageWriter {
  std::string name;    // as given, for messages
  ImageHeader header;  // what is written: the source's with the written sample type
  std::string format;
  std::string file;    // the file being written
  int fd = -1;
  TemporaryFile spool;  // standard output's image, before it is sent
  // The built-in writer's file read as it is written; it outlives the
  // writer, which tells it of every write.
  std::shared_ptr<ReadBackBeside> readBack;
  std::shared_ptr<BackendWriter> backend;  // the codec module's writer, or
  std::shared_ptr<DirectWriter> direct;    // the built-in one's
  int nextRow = 0;
  OutputSettings settings;
};

// Opens the writer for an image of the source's shape, channel names,
// alpha and metadata, in the depth asked for or else the source's sample
// type, as far as the output format allows. `temporary` is the output's
// reserved file (none for "-"). The format follows the name; standard
// output takes the source's. Throws std::runtime_error naming `given`.
ImageWriter openImageWriter(const std::string& given, const TemporaryFile& temporary, const ImageHeader& source,
                            const OutputSettings& settings);

// The next `count` rows, packed in rowSampleType(writer.header.sampleType)
// with the source's channels.
void writeImageRows(ImageWriter& writer, const void* rows, int count);

// Ends the encoding, syncs the file and reads it back row by row; for "-"
// then sends it to standard output. Every codec failure, a short write (a
// full disk) or an image that does not read back whole throws
// std::runtime_error naming the output.
void finishImageWriter(ImageWriter& writer);

// Removes what a failed writer leaves of its own (the spool) and stops its
// read back; the output's temporary stays its owner's.
void abandonImageWriter(ImageWriter& writer);

}  // namespace quorvel

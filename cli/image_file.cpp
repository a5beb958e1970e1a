/*
 * Loads a whole image into separate colour and alpha planes, and writes processed colour back out
 * with the source's alpha. Reading goes from an ImageReader through one interleaved buffer to
 * planesFromPixels; writing runs the other way through pixelsFromPlanes and an ImageWriter. Output
 * settings are checked against the target format before a writer is opened, so an impossible
 * request throws UsageError before any pixel is converted.
 */
#include "cli/image_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "image_io/usage_error.h"
#include "image_io/output_files.h"
#include "denoise/interleaved_image.h"

namespace quorvel {
namespace {

// Rows converted and written at a time: the writer's progress moves with them.
constexpr int kRowsPerWrite = 64;

std::string sizeText(const ImageHeader& header) {
  return std::to_string(header.cols) + " x " + std::to_string(header.rows);
}

// As --depth names it.
std::string depthOptionName(StoredSampleType type) {
  switch (type) {
    case StoredSampleType::UInt8: return "uint8";
    case StoredSampleType::UInt16: return "uint16";
    case StoredSampleType::Half: return "half";
    case StoredSampleType::Float32: return "float";
    case StoredSampleType::Float64: return "double";
  }
  return "?";
}

}  // namespace

ImageFile readImageFile(const std::string& path, const ReadLimits& limits) {
  ImageReader reader = openImageReader(path, limits);
  return readRemainingImage(reader);
}

// Returns the full image even if rows were already taken from the reader, because it goes back to
// row 0 first. The reader is left advanced past the rows read here.
ImageFile readRemainingImage(ImageReader& reader) {
  if (reader.nextRow != 0) rewindImageReader(reader);
  const std::string& path = reader.path;
  ImageFile file;
  file.header = reader.header;
  file.formatName = reader.header.formatName;
  file.alphaIndex = reader.header.alphaIndex;
  const ImageHeader& header = file.header;
  try {
    std::vector<unsigned char> samples(rowBytes(header) * header.rows);
    readImageRows(reader, samples.data(), header.rows);
    ImagePlanes planes = planesFromPixels(
        {samples.data(), header.rows, header.cols, header.channels, 0, rowSampleType(header.sampleType)},
        file.alphaIndex);
    file.colour = std::move(planes.colour);
    file.alpha = std::move(planes.alpha);
  } catch (const std::bad_alloc&) {
    // The estimate counts 16 bytes per sample: 4000 x 3000 with 3 channels gives 576,000,000
    // bytes, reported as about 549 MiB. The leading cast makes the whole product a double, so
    // large dimensions cannot overflow int.
    const double mebibytes = static_cast<double>(header.rows) * header.cols * header.channels * 16.0 / (1024.0 * 1024.0);
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.0f", mebibytes);
    throw std::runtime_error(path + ": not enough memory to read its " + sizeText(header) + " pixels of " +
                             std::to_string(header.channels) + " channels (about " + amount + " MiB)");
  }
  return file;
}

std::string depthName(StoredSampleType type) { return storedSampleName(type); }

std::string outputFormatFor(const std::string& path, std::string_view argument) {
  const std::string format = writerFormatFor(path);
  if (format.empty()) {
    // A name such as ".png" has an empty extension under std::filesystem rules, so it gets the "no
    // extension" wording.
    const std::string extension = std::filesystem::path(path).extension().string();
    throw UsageError(std::string(argument) + ": no image format is known for '" + path + "'" +
                     (extension.empty() ? " (the name has no extension)" : " (extension " + extension + ")"));
  }
  return format;
}

// The format lookup comes first, so an unknown format throws even when neither quality nor depth
// is set.
void checkOutputSettings(const std::string& path, std::string_view argument, const OutputSettings& settings) {
  const std::string format = outputFormatFor(path, argument);
  if (settings.quality && format != "jpeg" && format != "webp") {
    throw UsageError("--quality: only JPEG and WebP outputs take a quality; " + path + " is " + format);
  }
  if (settings.depth && !formatHolds(path, *settings.depth)) {
    throw UsageError("--depth: " + format + " cannot hold " + depthOptionName(*settings.depth) + " samples (" + path +
                     ")");
  }
}

ImageWriter openOutputWriter(OutputFile& output, const ImageHeader& source, const OutputSettings& settings) {
  const bool toStream = isStandardStream(output.given);
  // A standard stream has no file name to tell the format, so the source's format name stands in
  // for the path; errors still cite the output as given.
  checkOutputSettings(toStream ? source.formatName : output.given, output.given, settings);
  return openImageWriter(output.given, output.temporary, source, settings);
}

// `colour` replaces source.colour's samples but must match its shape. The returned type is the
// writer's, which may differ from the source's.
StoredSampleType writeImageOutput(OutputFile& output, const ImageFile& source, const std::vector<double>& colour,
                                  const OutputSettings& settings) {
  ImageWriter writer = openOutputWriter(output, source.header, settings);
  try {
    const ImageHeader& header = writer.header;
    const ImageShape shape = source.colour.shape;
    const SampleType type = rowSampleType(header.sampleType);
    std::vector<unsigned char> samples(rowBytes(header) * shape.rows);
    pixelsFromPlanes(shape, colour, source.alpha, source.alphaIndex,
                     {samples.data(), shape.rows, shape.cols, header.channels, 0, type});
    // The last block may be short: 150 rows go out as 64, 64 and 22.
    for (int row = 0; row < shape.rows; row += kRowsPerWrite) {
      writeImageRows(writer, samples.data() + rowBytes(header) * row, std::min(kRowsPerWrite, shape.rows - row));
    }
    // Finishing stays inside the try so that a failure here also abandons the writer before the
    // exception goes on to the caller.
    finishImageWriter(writer);
  } catch (...) {
    abandonImageWriter(writer);
    throw;
  }
  return writer.header.sampleType;
}

}  // namespace quorvel

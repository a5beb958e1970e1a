/*
 * Maps stored sample types to names and row types, and sizes packed rows from them.
 */
#include "image_io/image_header.h"

namespace quorvel {

const char* storedSampleName(StoredSampleType type) {
  switch (type) {
    case StoredSampleType::UInt8: return "8";
    case StoredSampleType::UInt16: return "16";
    case StoredSampleType::Half: return "half";
    case StoredSampleType::Float32: return "float";
    case StoredSampleType::Float64: return "double";
  }
  // Reached only by a value outside the enum.
  return "?";
}

bool isFloatingPoint(StoredSampleType type) {
  // A type added to the enum counts as floating point unless it is excluded here.
  return type != StoredSampleType::UInt8 && type != StoredSampleType::UInt16;
}

SampleType rowSampleType(StoredSampleType type) {
  switch (type) {
    case StoredSampleType::UInt8: return SampleType::UInt8;
    case StoredSampleType::UInt16: return SampleType::UInt16;
    case StoredSampleType::Half:
    case StoredSampleType::Float32: return SampleType::Float32;
    case StoredSampleType::Float64: return SampleType::Float64;
  }
  return SampleType::Float64;
}

std::size_t rowBytes(const ImageHeader& header) {
  // The cast comes first, so the product is not formed in int. 1000 columns of 3 Half channels are
  // handed out as Float32: 12000 bytes.
  return static_cast<std::size_t>(header.cols) * header.channels * sampleBytes(rowSampleType(header.sampleType));
}

}  // namespace quorvel

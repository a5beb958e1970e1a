#pragma once

// What the fuzz targets need beyond the MEX API: the error a gateway raised,
// and arrays the host would build (sparse ones, whose data holds only the
// stored elements).

#include <stdexcept>
#include <string>

#include "mex.h"

namespace quorvel::fuzz {

// Thrown by mexErrMsgIdAndTxt in place of the host's jump out of the module.
struct MexError : std::runtime_error {
  MexError(std::string identifier, const std::string& message)
      : std::runtime_error(message), identifier(std::move(identifier)) {}
  std::string identifier;
};

// A sparse array of `storedElements` values (the host keeps only those).
mxArray* createSparseArray(mwSize rows, mwSize cols, mxClassID classId, mxComplexity flag, mwSize storedElements);

// Bytes of one element of the class (0 for cells and structs).
std::size_t elementBytes(mxClassID classId);

}  // namespace quorvel::fuzz

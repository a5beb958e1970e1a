/*
 * Provides a small in-memory version of the MEX array API, so code written against mex.h can run
 * without its host. The creation functions normalise the dimensions, then allocate zeroed data
 * sized from the class and the number of stored elements. The accessors read that struct directly,
 * and mxDestroyArray releases it with its nested cells. Two kinds of failure are kept apart:
 * detected misuse of the API prints a message and aborts, while an error raised through
 * mexErrMsgIdAndTxt becomes a C++ exception that a caller can catch.
 */
#include "fuzz/mex_stub/mex_stub.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// An array as the host keeps it: dimensions without trailing singletons
// beyond the second, real (and imaginary) data of exactly the stored
// elements, or cell elements (null for an empty element).
struct mxArray {
  mxClassID classId = mxDOUBLE_CLASS;
  bool complex = false;
  bool sparse = false;
  // Holds at least two entries after hostDimensions, which is why mxGetM can read dims[0] without
  // a check.
  std::vector<mwSize> dims;
  // Null when nothing is stored. The struct has no destructor of its own, so mxDestroyArray has to
  // free both data blocks.
  void* real = nullptr;
  void* imag = nullptr;
  // Owned elements, filled only for cell arrays.
  std::vector<mxArray*> cells;
};

namespace quorvel::fuzz {
namespace {

// Aborts rather than throws, so that misuse cannot be caught as a MexError and taken for an error
// the gateway raised.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "MEX stub: %s\n", what);
  std::abort();
}

// An empty range gives 1, the neutral factor. For 2 x 3 x 4, starting at 0 gives 24 and starting
// at 1 gives 12.
std::size_t product(const std::vector<mwSize>& dims, std::size_t from) {
  std::size_t n = 1;
  for (std::size_t d = from; d < dims.size(); ++d) n *= static_cast<std::size_t>(dims[d]);
  return n;
}

// Brings a shape to the form the host reports: {5} becomes 5 x 1, {2, 3, 1, 1} becomes 2 x 3, and
// no dimensions at all become 0 x 1.
std::vector<mwSize> hostDimensions(mwSize ndims, const mwSize* dims) {
  std::vector<mwSize> out(dims, dims + ndims);
  while (out.size() < 2) out.push_back(out.empty() ? 0 : 1);
  while (out.size() > 2 && out.back() == 1) out.pop_back();
  // Has to happen before product casts the values to size_t, where a negative one would turn into
  // a huge count.
  for (mwSize d : out) {
    if (d < 0) misuse("negative dimension");
  }
  return out;
}

// Exactly `bytes` bytes (null for none), so a read past the stored
// elements is out of bounds.
void* allocateData(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  // calloc zeroes the block, so a new array reads as zeros.
  void* data = std::calloc(1, bytes);
  if (data == nullptr) misuse("out of memory");
  return data;
}

// The stored count is separate from the dimensions because sparse arrays hold fewer elements than
// their shape: a 100 x 100 sparse double with 7 stored elements gets 56 bytes, yet still counts
// 10000 elements.
mxArray* createArray(std::vector<mwSize> dims, mxClassID classId, mxComplexity flag, bool sparse,
                     std::size_t storedElements) {
  // Owned by the caller through mxDestroyArray, as in the host.
  auto array = std::make_unique<mxArray>();
  array->classId = classId;
  array->complex = flag == mxCOMPLEX;
  array->sparse = sparse;
  array->dims = std::move(dims);
  const std::size_t bytes = storedElements * elementBytes(classId);
  array->real = allocateData(bytes);
  if (array->complex) array->imag = allocateData(bytes);
  return array.release();
}

}  // namespace

std::size_t elementBytes(mxClassID classId) {
  switch (classId) {
    case mxLOGICAL_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS: return 1;
    case mxCHAR_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS: return 2;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS: return 4;
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS: return 8;
    // Zero makes createArray leave the data null for cells and structs.
    default: return 0;
  }
}

mxArray* createSparseArray(mwSize rows, mwSize cols, mxClassID classId, mxComplexity flag, mwSize storedElements) {
  const mwSize dims[2] = {rows, cols};
  return createArray(hostDimensions(2, dims), classId, flag, true, static_cast<std::size_t>(storedElements));
}

}  // namespace quorvel::fuzz

using quorvel::fuzz::MexError;

void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
  char message[2048];
  va_list arguments;
  va_start(arguments, format);
  // Text beyond 2047 characters is cut, and the result stays terminated. The exception keeps its
  // own copy, so the local buffer may end with this call.
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  throw MexError(id, message);
}

void* mxMalloc(std::size_t n) {
  // malloc(0) may return null, which the next line would mistake for exhausted memory.
  void* memory = std::malloc(n == 0 ? 1 : n);
  if (memory == nullptr) mexErrMsgIdAndTxt("Octave:out-of-memory", "out of memory");
  return memory;
}

void mxFree(void* ptr) { std::free(ptr); }

mxArray* mxCreateNumericArray(mwSize ndims, const mwSize* dims, mxClassID classId, mxComplexity flag) {
  std::vector<mwSize> shape = quorvel::fuzz::hostDimensions(ndims, dims);
  // Counted before the shape is moved into createArray.
  const std::size_t elements = quorvel::fuzz::product(shape, 0);
  return quorvel::fuzz::createArray(std::move(shape), classId, flag, false, elements);
}

mxArray* mxCreateCellArray(mwSize ndims, const mwSize* dims) {
  std::vector<mwSize> shape = quorvel::fuzz::hostDimensions(ndims, dims);
  // No data elements are requested, since a cell array keeps its contents in `cells`, one null
  // slot for each element of the shape.
  mxArray* array = quorvel::fuzz::createArray(shape, mxCELL_CLASS, mxREAL, false, 0);
  array->cells.assign(quorvel::fuzz::product(shape, 0), nullptr);
  return array;
}

// The cell takes ownership of `value` and destroys the element it replaces. A null value empties
// the slot.
void mxSetCell(mxArray* cell, mwIndex index, mxArray* value) {
  if (cell == nullptr || cell->classId != mxCELL_CLASS) quorvel::fuzz::misuse("mxSetCell on a non-cell");
  if (index < 0 || static_cast<std::size_t>(index) >= cell->cells.size()) quorvel::fuzz::misuse("mxSetCell index");
  mxDestroyArray(cell->cells[static_cast<std::size_t>(index)]);
  cell->cells[static_cast<std::size_t>(index)] = value;
}

// Frees nested cells by recursion before the array's own data. Null is accepted, which unset cell
// elements rely on.
void mxDestroyArray(mxArray* array) {
  const std::unique_ptr<mxArray> owned(array);
  if (owned == nullptr) return;
  for (mxArray* element : owned->cells) mxDestroyArray(element);
  std::free(owned->real);
  std::free(owned->imag);
}

bool mxIsCell(const mxArray* array) { return array->classId == mxCELL_CLASS; }
bool mxIsComplex(const mxArray* array) { return array->complex; }
bool mxIsDouble(const mxArray* array) { return array->classId == mxDOUBLE_CLASS; }
// Relies on mex.h numbering the numeric classes as one run from double to uint64.
bool mxIsNumeric(const mxArray* array) { return array->classId >= mxDOUBLE_CLASS && array->classId <= mxUINT64_CLASS; }
bool mxIsSingle(const mxArray* array) { return array->classId == mxSINGLE_CLASS; }
bool mxIsSparse(const mxArray* array) { return array->sparse; }

std::size_t mxGetM(const mxArray* array) { return static_cast<std::size_t>(array->dims[0]); }
// All dimensions after the first are folded together, so 2 x 3 x 4 reports 12 columns.
std::size_t mxGetN(const mxArray* array) { return quorvel::fuzz::product(array->dims, 1); }
const mwSize* mxGetDimensions(const mxArray* array) { return array->dims.data(); }
mwSize mxGetNumberOfDimensions(const mxArray* array) { return static_cast<mwSize>(array->dims.size()); }
std::size_t mxGetNumberOfElements(const mxArray* array) { return quorvel::fuzz::product(array->dims, 0); }

// Converts the first stored element to double. The null test also stops a sparse array with a
// nonempty shape but nothing stored. 64-bit integers beyond 2^53 may be rounded.
double mxGetScalar(const mxArray* array) {
  if (mxGetNumberOfElements(array) == 0 || array->real == nullptr) quorvel::fuzz::misuse("mxGetScalar on an empty array");
  const void* p = array->real;
  switch (array->classId) {
    case mxDOUBLE_CLASS: return *static_cast<const double*>(p);
    case mxSINGLE_CLASS: return *static_cast<const float*>(p);
    case mxLOGICAL_CLASS: return *static_cast<const bool*>(p) ? 1.0 : 0.0;
    case mxCHAR_CLASS: return *static_cast<const std::uint16_t*>(p);
    case mxINT8_CLASS: return *static_cast<const std::int8_t*>(p);
    case mxUINT8_CLASS: return *static_cast<const std::uint8_t*>(p);
    case mxINT16_CLASS: return *static_cast<const std::int16_t*>(p);
    case mxUINT16_CLASS: return *static_cast<const std::uint16_t*>(p);
    case mxINT32_CLASS: return *static_cast<const std::int32_t*>(p);
    case mxUINT32_CLASS: return *static_cast<const std::uint32_t*>(p);
    case mxINT64_CLASS: return static_cast<double>(*static_cast<const std::int64_t*>(p));
    case mxUINT64_CLASS: return static_cast<double>(*static_cast<const std::uint64_t*>(p));
    default: quorvel::fuzz::misuse("mxGetScalar on a non-numeric array");
  }
}

void* mxGetData(const mxArray* array) { return array->real; }

const char* mxGetClassName(const mxArray* array) {
  switch (array->classId) {
    case mxCELL_CLASS: return "cell";
    case mxSTRUCT_CLASS: return "struct";
    case mxLOGICAL_CLASS: return "logical";
    case mxCHAR_CLASS: return "char";
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    case mxUINT8_CLASS: return "uint8";
    case mxINT16_CLASS: return "int16";
    case mxUINT16_CLASS: return "uint16";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxINT64_CLASS: return "int64";
    case mxUINT64_CLASS: return "uint64";
    case mxFUNCTION_CLASS: return "function_handle";
    default: return "unknown";
  }
}

// The returned element still belongs to the cell array, and is null where none was set.
mxArray* mxGetCell(const mxArray* array, mwIndex index) {
  if (array->classId != mxCELL_CLASS) quorvel::fuzz::misuse("mxGetCell on a non-cell");
  if (index < 0 || static_cast<std::size_t>(index) >= array->cells.size()) quorvel::fuzz::misuse("mxGetCell index out of range");
  return array->cells[static_cast<std::size_t>(index)];
}

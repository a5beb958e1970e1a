#pragma once

// The part of the MEX API the gateways use, for the fuzz targets: the same
// names and types as Octave's mex.h, backed by plain heap arrays so that the
// argument reading runs without an Octave process.

#include <cstddef>
#include <cstdint>

typedef std::int64_t mwSize;
typedef std::int64_t mwIndex;

enum mxClassID {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS,
  mxSTRUCT_CLASS,
  mxLOGICAL_CLASS,
  mxCHAR_CLASS,
  mxVOID_CLASS,
  mxDOUBLE_CLASS,
  mxSINGLE_CLASS,
  mxINT8_CLASS,
  mxUINT8_CLASS,
  mxINT16_CLASS,
  mxUINT16_CLASS,
  mxINT32_CLASS,
  mxUINT32_CLASS,
  mxINT64_CLASS,
  mxUINT64_CLASS,
  mxFUNCTION_CLASS
};

enum mxComplexity { mxREAL = 0, mxCOMPLEX };

struct mxArray;

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Raises the error in the host: never returns to the caller (the stub
// throws MexError, see mex_stub.h).
[[noreturn]] void mexErrMsgIdAndTxt(const char* id, const char* format, ...);

void* mxMalloc(std::size_t n);
void mxFree(void* ptr);

mxArray* mxCreateNumericArray(mwSize ndims, const mwSize* dims, mxClassID classId, mxComplexity flag);
mxArray* mxCreateCellArray(mwSize ndims, const mwSize* dims);
void mxSetCell(mxArray* cell, mwIndex index, mxArray* value);
void mxDestroyArray(mxArray* array);

bool mxIsCell(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsDouble(const mxArray* array);
bool mxIsNumeric(const mxArray* array);
bool mxIsSingle(const mxArray* array);
bool mxIsSparse(const mxArray* array);

std::size_t mxGetM(const mxArray* array);
std::size_t mxGetN(const mxArray* array);
const mwSize* mxGetDimensions(const mxArray* array);
mwSize mxGetNumberOfDimensions(const mxArray* array);
std::size_t mxGetNumberOfElements(const mxArray* array);
double mxGetScalar(const mxArray* array);
void* mxGetData(const mxArray* array);
const char* mxGetClassName(const mxArray* array);
mxArray* mxGetCell(const mxArray* array, mwIndex index);

// The MEX gateways (argument reading, checks, memory from mxMalloc, output
// creation) over the stub MEX API. Each input starts from a valid call of
// quorvel_thr_color or quorvel_wiener_color on a small image and replaces a
// few arguments by arrays of any class, shape, complexity and sparsity,
// scalars from the edges of their ranges, or cells. The gateway may answer
// with an error quorvel:<module>:<argument>; an internal error, a crash, a
// leak or a sanitizer report is a finding.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "denoise/transform_matrices.h"
#include "fuzz/fuzz_values.h"
#include "fuzz/mex_stub/mex_stub.h"

// Fuzz bytes become a MEX argument list, which is passed to one of two gateways, and the outcome
// is checked. runGateway picks a Gateway description, validCall builds the arguments, and up to
// six edits then replace some of them through the anyScalar, anyArray and stackCell generators.
// Arguments stay owned by Array handles, and the gateway sees only borrowed pointers. It either
// returns, and its first output is checked, or throws MexError, and the identifier is checked;
// other exceptions leave the target.
void thr_color_mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void wiener_color_mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

namespace {

using namespace quorvel;
using namespace quorvel::fuzz;

// Limits the element count of the arrays shaped by smallDimensions.
constexpr std::size_t kMostElements = 4096;

// Describes one gateway's argument list. inputs counts the arguments before the optional thread
// count, which therefore sits at index inputs; the last three fields are zero-based argument
// positions. They must agree with the slots validCall fills.
struct Gateway {
  const char* module;
  void (*run)(int, mxArray*[], int, const mxArray*[]);
  int inputs;
  int maxGroupSize, forwardStack, inverseStack;
};

constexpr Gateway kThr{"thr_color", thr_color_mexFunction, 21, 4, 1, 13};
constexpr Gateway kWiener{"wiener_color", wiener_color_mexFunction, 20, 5, 2, 13};

// Arrays come from the mxCreate functions, so they have to go back through mxDestroyArray rather
// than delete.
struct ArrayDeleter {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

// The cast is unchecked: T must be the storage type of the array's class.
template <typename T>
T* dataOf(const Array& array) {
  return static_cast<T*>(mxGetData(array.get()));
}

Array numeric(std::vector<mwSize> dims, mxClassID classId, mxComplexity flag = mxREAL) {
  return Array(mxCreateNumericArray(static_cast<mwSize>(dims.size()), dims.data(), classId, flag));
}

Array doubleScalar(double value) {
  Array array = numeric({1, 1}, mxDOUBLE_CLASS);
  *dataOf<double>(array) = value;
  return array;
}

// Copies as many values as both sides hold, so dims may ask for fewer than given: 16 values into a
// 15 x 1 array copy 15. T must match classId in size, since the byte count comes from sizeof(T).
template <typename T>
Array matrixOf(const std::vector<T>& values, std::vector<mwSize> dims, mxClassID classId) {
  Array array = numeric(std::move(dims), classId);
  const std::size_t count = std::min(values.size(), mxGetNumberOfElements(array.get()));
  if (count > 0) std::memcpy(mxGetData(array.get()), values.data(), count * sizeof(T));
  return array;
}

// Fills whatever bytes the array holds from the input or a pattern.
void fillBytes(FuzzedDataProvider& data, mxArray* array, std::size_t elements, mxClassID classId) {
  auto* bytes = static_cast<std::uint8_t*>(mxGetData(array));
  if (bytes == nullptr) return;
  // Floating classes go through valuesOf, which gives mostly values near [0, 1] instead of
  // arbitrary bit patterns.
  if (classId == mxDOUBLE_CLASS || classId == mxSINGLE_CLASS) {
    const std::vector<double> values = valuesOf<double>(data, elements);
    for (std::size_t t = 0; t < elements; ++t) {
      if (classId == mxDOUBLE_CLASS) {
        std::memcpy(bytes + 8 * t, &values[t], 8);
      } else {
        const float v = static_cast<float>(values[t]);
        std::memcpy(bytes + 4 * t, &v, 4);
      }
    }
    return;
  }
  // ConsumeBytes returns fewer bytes than asked once the input runs low; the rest of the array
  // then keeps its contents from creation.
  const std::vector<std::uint8_t> raw = data.ConsumeBytes<std::uint8_t>(elements * elementBytes(classId));
  if (!raw.empty()) std::memcpy(bytes, raw.data(), raw.size());
}

Array anyScalar(FuzzedDataProvider& data) {
  const double value = edgeReal(data, 4.0);
  const mxClassID classId = data.PickValueInArray({mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT32_CLASS, mxUINT8_CLASS,
                                                   mxINT64_CLASS, mxLOGICAL_CLASS, mxCHAR_CLASS});
  if (classId == mxDOUBLE_CLASS) return doubleScalar(value);
  if (classId == mxSINGLE_CLASS) return matrixOf(std::vector<float>{static_cast<float>(value)}, {1, 1}, classId);
  // The remaining classes ignore value and take raw input bytes for their single element.
  Array array = numeric({1, 1}, classId);
  fillBytes(data, array.get(), 1, classId);
  return array;
}

// Draws zero to four dimensions and turns one into 1 when it would push the product past
// kMostElements: 16, 16, 16, 2 becomes 16, 16, 16, 1. A zero counts as 1 in the product, so the
// dimensions after it stay limited as well.
std::vector<mwSize> smallDimensions(FuzzedDataProvider& data, int largest) {
  std::vector<mwSize> dims(data.ConsumeIntegralInRange(0, 4));
  std::size_t elements = 1;
  for (mwSize& d : dims) {
    d = data.ConsumeIntegralInRange(0, largest);
    if (elements * (d == 0 ? 1 : d) > kMostElements) d = 1;
    elements *= d == 0 ? 1 : d;
  }
  return dims;
}

// Declared ahead because anyCell and anyArray call each other.
Array anyArray(FuzzedDataProvider& data, int depth);

Array anyCell(FuzzedDataProvider& data, int depth) {
  std::vector<mwSize> dims = smallDimensions(data, 5);
  Array cell(mxCreateCellArray(static_cast<mwSize>(dims.size()), dims.data()));
  const std::size_t elements = mxGetNumberOfElements(cell.get());
  for (std::size_t t = 0; t < elements && data.remaining_bytes() > 0; ++t) {
    // release() hands the element to the cell; keeping it in the Array as well would destroy it
    // twice.
    if (data.ConsumeBool()) mxSetCell(cell.get(), static_cast<mwIndex>(t), anyArray(data, depth + 1).release());
  }
  return cell;
}

Array anyArray(FuzzedDataProvider& data, int depth) {
  const mxClassID classId = data.PickValueInArray(
      {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxDOUBLE_CLASS, mxSINGLE_CLASS, mxCELL_CLASS, mxSTRUCT_CLASS, mxLOGICAL_CLASS,
       mxCHAR_CLASS, mxINT8_CLASS, mxUINT16_CLASS, mxINT32_CLASS, mxUINT64_CLASS, mxFUNCTION_CLASS});
  if (classId == mxCELL_CLASS) {
    // Bounds the recursion: cells appear at depths 0 and 1, and a cell drawn at depth 2 becomes an
    // empty double array.
    if (depth < 2) return anyCell(data, depth);
    return numeric({0, 0}, mxDOUBLE_CLASS);
  }
  const mxComplexity flag = data.ConsumeIntegralInRange(0, 7) == 0 ? mxCOMPLEX : mxREAL;
  if (data.ConsumeIntegralInRange(0, 7) == 0) {
    const mwSize rows = data.ConsumeIntegralInRange(0, 16);
    const mwSize cols = data.ConsumeIntegralInRange(0, 16);
    const mwSize stored = data.ConsumeIntegralInRange<mwSize>(0, rows * cols);
    Array array(createSparseArray(rows, cols, classId, flag, stored));
    // Only the stored entries are filled, as a sparse array's data holds those and not rows * cols
    // elements.
    fillBytes(data, array.get(), static_cast<std::size_t>(stored), classId);
    return array;
  }
  Array array = numeric(smallDimensions(data, 16), classId, flag);
  fillBytes(data, array.get(), mxGetNumberOfElements(array.get()), classId);
  return array;
}

// Stack transforms for groups up to `largest` blocks, some entries spoilt.
Array stackCell(FuzzedDataProvider& data, int largest) {
  const mwSize dims[2] = {1, static_cast<mwSize>(lengthNear(data, static_cast<std::size_t>(std::max(0, largest))))};
  Array cell(mxCreateCellArray(2, dims));
  // Only power-of-two group sizes get a matrix, each at index size - 1. With a length of 4,
  // indices 0, 1 and 3 are set and index 2 is untouched; with a length of 3, only 0 and 1 are.
  for (mwSize size = 1; size <= dims[1]; size *= 2) {
    const int n = static_cast<int>(size);
    Array element;
    switch (data.ConsumeIntegralInRange(0, 15)) {
      case 0: break;  // left empty
      case 1: element = anyArray(data, 2); break;
      // One element short of a square matrix; for size 1 this is an empty 0 x 1 array.
      case 2: element = matrixOf(haarMatrix(n), {size * size - 1, 1}, mxSINGLE_CLASS); break;
      default: element = matrixOf(haarMatrix(n), {size, size}, mxSINGLE_CLASS); break;
    }
    mxSetCell(cell.get(), size - 1, element.release());
  }
  return cell;
}

// A valid call on an R x C x K image with n x n blocks.
std::vector<Array> validCall(FuzzedDataProvider& data, const Gateway& gateway, int& maxGroupSize) {
  const mwSize rows = data.ConsumeIntegralInRange(1, 16);
  const mwSize cols = data.ConsumeIntegralInRange(1, 16);
  const mwSize channels = data.ConsumeIntegralInRange(1, 4);
  // A block never exceeds the image, which also keeps rows - nn + 1 below at 1 or more.
  const int n = data.ConsumeIntegralInRange(1, static_cast<int>(std::min(rows, cols)));
  const mwSize nn = static_cast<mwSize>(n);
  maxGroupSize = data.PickValueInArray({1, 2, 4, 8, 16, 32});
  const std::size_t pixels = static_cast<std::size_t>(rows * cols * channels);
  const std::vector<mwSize> imageDims = {rows, cols, channels};

  std::vector<Array> in(static_cast<std::size_t>(gateway.inputs));
  // Slots not assigned below stay empty 0 x 0 doubles. Both stack transforms are among them, so
  // stack cells come only from the edits in runGateway.
  for (Array& a : in) a = numeric({0, 0}, mxDOUBLE_CLASS);
  // base shifts the slots after the pilot: maxGroupSize lands at 4 for kThr and at 5 for kWiener,
  // matching their descriptions.
  const int base = gateway.inputs == kThr.inputs ? 0 : 1;  // the Wiener stage takes the pilot second
  in[0] = matrixOf(valuesOf<double>(data, pixels), imageDims, mxDOUBLE_CLASS);
  if (base == 1) in[1] = matrixOf(valuesOf<float>(data, pixels), imageDims, mxSINGLE_CLASS);
  in[2 + base] = doubleScalar(std::min(3, n));
  in[3 + base] = doubleScalar(n);
  in[4 + base] = doubleScalar(maxGroupSize);
  in[7] = doubleScalar(0.3);
  // An n-high block has rows - n + 1 vertical positions, so 10 rows with n = 8 give 3 here, and 16
  // rows with n = 8 give the cap of 4.
  in[8] = doubleScalar(static_cast<double>(std::min<mwSize>(4, rows - nn + 1)));
  in[9] = doubleScalar(0.1);
  in[11] = matrixOf(dctMatrix(n), {nn, nn}, mxSINGLE_CLASS);
  in[12] = matrixOf(dctMatrix(n), {nn, nn}, mxSINGLE_CLASS);
  // These trailing slots are counted from the end because the two lists differ in length: the
  // window is at 18 for kThr and at 17 for kWiener.
  in[gateway.inputs - 3] = matrixOf(kaiserWindow(n, 2.0), {nn, nn}, mxDOUBLE_CLASS);
  in[gateway.inputs - 4] = matrixOf(std::vector<double>(channels, 1.0), {1, channels}, mxDOUBLE_CLASS);
  in[gateway.inputs - 2] = doubleScalar(0);
  in[gateway.inputs - 1] = doubleScalar(1);
  if (base == 0) {
    in[6] = doubleScalar(2.7);
    in[10] = doubleScalar(0);
    in[14] = matrixOf(std::vector<float>(static_cast<std::size_t>(n) * n, 1.0f), {nn, nn}, mxSINGLE_CLASS);
  }
  return in;
}

// A scalar argument's value, or 0 when it is no readable scalar.
double scalarValue(const mxArray* array) {
  // Tested before mxGetScalar because an edit may have put a cell, a sparse or an empty array
  // here. The resulting 0 passes both cost limits in runGateway.
  if (!mxIsNumeric(array) || mxIsSparse(array) || mxGetNumberOfElements(array) == 0) return 0.0;
  return mxGetScalar(array);
}

void runGateway(FuzzedDataProvider& data) {
  const Gateway& gateway = data.ConsumeBool() ? kThr : kWiener;
  int maxGroupSize = 0;
  std::vector<Array> in = validCall(data, gateway, maxGroupSize);
  if (data.ConsumeBool()) in.push_back(doubleScalar(data.ConsumeIntegralInRange(0, kMostThreads)));
  // Resizing can drop arguments or append null handles; the loop below turns the nulls into empty
  // arrays, since later code reads each argument through its pointer.
  if (data.ConsumeIntegralInRange(0, 15) == 0) in.resize(data.ConsumeIntegralInRange<std::size_t>(0, 24));
  for (Array& a : in) {
    if (a == nullptr) a = numeric({0, 0}, mxDOUBLE_CLASS);
  }
  const int edits = data.ConsumeIntegralInRange(0, 6);
  for (int e = 0; e < edits && !in.empty(); ++e) {
    const std::size_t at = data.ConsumeIntegralInRange<std::size_t>(0, in.size() - 1);
    switch (data.ConsumeIntegralInRange(0, 5)) {
      case 0:
      case 1: in[at] = anyScalar(data); break;
      case 2:
      case 3: in[at] = anyArray(data, 0); break;
      default:
        // inverseStack is the highest of the three positions used here, so this one test covers
        // the other two.
        if (static_cast<std::size_t>(gateway.inverseStack) < in.size()) {
          const double given = scalarValue(in[static_cast<std::size_t>(gateway.maxGroupSize)].get());
          // Sizes the cells for the current group size, which an earlier edit may have changed:
          // 32.9 truncates to 32, while 100 or NaN falls back to the size validCall drew.
          const int largest = given >= 1.0 && given <= 64.0 ? static_cast<int>(given) : maxGroupSize;
          in[static_cast<std::size_t>(gateway.forwardStack)] = stackCell(data, largest);
          in[static_cast<std::size_t>(gateway.inverseStack)] = stackCell(data, largest);
        }
        break;
    }
  }
  // What a call may cost grows with maxGroupSize and the thread count; keep
  // both to what a caller would pass.
  if (static_cast<std::size_t>(gateway.maxGroupSize) < in.size() &&
      scalarValue(in[static_cast<std::size_t>(gateway.maxGroupSize)].get()) > kLargestGroupSize) {
    return;
  }
  // The thread count exists only when the list is longer than inputs. A value of 3.4 still runs,
  // 3.5 is dropped.
  if (in.size() > static_cast<std::size_t>(gateway.inputs) &&
      scalarValue(in[static_cast<std::size_t>(gateway.inputs)].get()) > kMostThreads + 0.49) {
    return;
  }

  const int nlhs = data.ConsumeIntegralInRange(0, 15) == 0 ? data.ConsumeIntegralInRange(0, 3) : 1;
  std::vector<const mxArray*> prhs;
  for (const Array& a : in) prhs.push_back(a.get());
  // Four null slots exceed the largest nlhs of 3. Slot 0 is checked after a return even when nlhs
  // is 0, so the gateway has to set it regardless.
  mxArray* plhs[4] = {};
  const std::string prefix = std::string("quorvel:") + gateway.module + ":";
  try {
    gateway.run(nlhs, plhs, static_cast<int>(prhs.size()), prhs.data());
    // A call that returns has checked its image and gives it back filtered.
    if (plhs[0] == nullptr || !mxIsSingle(plhs[0]) ||
        mxGetNumberOfElements(plhs[0]) != mxGetNumberOfElements(prhs[0])) {
      std::fprintf(stderr, "gateway returned without an estimate of the image's size\n");
      std::abort();
    }
  } catch (const MexError& error) {
    const std::string& id = error.identifier;
    // For kThr the prefix is quorvel:thr_color: and an identifier that stops there names no
    // argument, so it aborts, as do the internal identifier and an empty message.
    if (id.rfind(prefix, 0) != 0 || id.size() == prefix.size() || id == prefix + "internal" || error.what()[0] == 0) {
      std::fprintf(stderr, "gateway error '%s': %s\n", id.c_str(), error.what());
      std::abort();
    }
  }
  // Runs after a return and after an accepted MexError, so outputs created before the error are
  // released too. Unset slots are passed as null.
  for (mxArray* out : plhs) mxDestroyArray(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  runGateway(data);
  return 0;
}

/*
 * Moves data between NumPy arrays and the library's two layouts. Images with interleaved channels
 * are passed as views without a copy where the strides allow it: packedPixels supplies a suitable
 * array, and viewOf or mutableViewOf wraps its buffer, which must outlive the view. The stages'
 * arrays are copied into column-major vectors instead, and planesToArray turns such planes back
 * into an array.
 */
#include "python/numpy_image.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace quorvel::python {
namespace {

template <typename Value>
std::vector<Value> columnMajor(const py::array& array) {
  // NumPy does the conversion (and any error names the dtype).
  const auto values = py::array_t<Value, py::array::f_style | py::array::forcecast>::ensure(array);
  // ensure clears NumPy's error and gives a null array, so the failure is raised here.
  if (!values) throw py::type_error("expected a real numeric array");
  return std::vector<Value>(values.data(), values.data() + values.size());
}

template <typename Data>
InterleavedView<Data> interleavedView(Data* data, const py::array& a) {
  InterleavedView<Data> view;
  view.data = data;
  view.rows = static_cast<int>(a.shape(0));
  view.cols = static_cast<int>(a.shape(1));
  view.channels = static_cast<int>(a.shape(2));
  // NumPy strides count bytes, so rowStride does too.
  view.rowStride = a.strides(0);
  view.sampleType = sampleTypeOf(a, "image");
  return view;
}

}  // namespace

// A byte-swapped dtype compares unequal to the native one and ends in the TypeError.
SampleType sampleTypeOf(const py::array& array, std::string_view argument) {
  const py::dtype type = array.dtype();
  if (type.equal(py::dtype::of<std::uint8_t>())) return SampleType::UInt8;
  if (type.equal(py::dtype::of<std::uint16_t>())) return SampleType::UInt16;
  if (type.equal(py::dtype::of<float>())) return SampleType::Float32;
  if (type.equal(py::dtype::of<double>())) return SampleType::Float64;
  throw py::type_error(std::string(argument) + ": dtype " +
                       py::cast<std::string>(py::str(static_cast<const py::handle&>(type))) +
                       " is not supported; allowed: uint8, uint16, float32, float64");
}

py::array packedPixels(const py::array& image) {
  const py::ssize_t item = image.itemsize();
  // For uint16 RGB, item is 2, so the strides must be 2 and 6, with rows at least 6 * W bytes
  // apart. Rows in reverse order have a negative stride and are copied.
  const bool packed = image.strides(2) == item && image.strides(1) == item * image.shape(2) &&
                      (image.shape(0) == 1 || image.strides(0) >= item * image.shape(2) * image.shape(1));
  if (packed && image.shape(0) > 1) return image;
  // Also a single row: its stride may be anything, the view's must not be 0.
  return py::array::ensure(image, py::array::c_style | py::array::forcecast);
}

InterleavedImageView viewOf(const py::array& packed) { return interleavedView<const void>(packed.data(), packed); }

MutableInterleavedImageView mutableViewOf(py::array& packed) {
  return interleavedView<void>(packed.mutable_data(), packed);
}

std::vector<double> columnMajorDoubles(const py::array& array) { return columnMajor<double>(array); }
std::vector<float> columnMajorSingles(const py::array& array) { return columnMajor<float>(array); }

py::array_t<float> planesToArray(std::span<const float> planes, ImageShape shape, bool withChannelAxis) {
  // Column-major planes are the Fortran-ordered H x W x K array.
  std::vector<py::ssize_t> dims{shape.rows, shape.cols};
  // For 20 x 24 x 3 floats the strides are 4, 80 and 1920 bytes.
  std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(sizeof(float)),
                                   static_cast<py::ssize_t>(sizeof(float)) * shape.rows};
  if (withChannelAxis) {
    dims.push_back(shape.channels);
    strides.push_back(static_cast<py::ssize_t>(sizeof(float)) * shape.rows * shape.cols);
  }
  py::array_t<float> out(dims, strides);
  std::copy(planes.begin(), planes.end(), out.mutable_data());
  return out;
}

}  // namespace quorvel::python

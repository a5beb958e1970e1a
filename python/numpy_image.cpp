#include "python/numpy_image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::python {
namespace {

// Sample (r, c, k) of a 3-D array through its byte strides.
template <typename Sample>
Sample sampleAt(const py::array& a, py::ssize_t r, py::ssize_t c, py::ssize_t k) {
  const auto* base = static_cast<const char*>(a.data());
  return *reinterpret_cast<const Sample*>(base + r * a.strides(0) + c * a.strides(1) + k * a.strides(2));
}

template <typename Sample>
void readPlanes(const py::array& a, double scale, int channels, std::vector<double>& values) {
  const py::ssize_t rows = a.shape(0);
  const py::ssize_t cols = a.shape(1);
  std::size_t t = 0;
  for (int k = 0; k < channels; ++k) {
    for (py::ssize_t c = 0; c < cols; ++c) {
      for (py::ssize_t r = 0; r < rows; ++r) values[t++] = static_cast<double>(sampleAt<Sample>(a, r, c, k)) * scale;
    }
  }
}

template <typename Sample>
Sample quantized(float value, double maximum) {
  const double v = value;
  const double clipped = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
  return static_cast<Sample>(std::lround(clipped * maximum));
}

template <typename Sample>
void writePixels(std::span<const float> planes, const py::array& like, int colourChannels, py::array& out) {
  const py::ssize_t rows = like.shape(0);
  const py::ssize_t cols = like.shape(1);
  const py::ssize_t channels = like.shape(2);
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  auto* target = static_cast<Sample*>(out.mutable_data());
  for (py::ssize_t r = 0; r < rows; ++r) {
    for (py::ssize_t c = 0; c < cols; ++c) {
      const std::size_t at = static_cast<std::size_t>(r) + static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
      for (py::ssize_t k = 0; k < channels; ++k) {
        Sample& s = target[(r * cols + c) * channels + k];
        if (k >= colourChannels) {
          s = sampleAt<Sample>(like, r, c, k);
        } else if constexpr (std::is_same_v<Sample, std::uint8_t>) {
          s = quantized<Sample>(planes[at + plane * k], 255.0);
        } else if constexpr (std::is_same_v<Sample, std::uint16_t>) {
          s = quantized<Sample>(planes[at + plane * k], 65535.0);
        } else {
          s = static_cast<Sample>(planes[at + plane * k]);
        }
      }
    }
  }
}

template <typename Value>
std::vector<Value> columnMajor(const py::array& array) {
  // NumPy does the conversion (and any error names the dtype).
  const auto values = py::array_t<Value, py::array::f_style | py::array::forcecast>::ensure(array);
  if (!values) throw py::type_error("expected a real numeric array");
  return std::vector<Value>(values.data(), values.data() + values.size());
}

}  // namespace

SampleType sampleTypeOf(const py::array& array, std::string_view argument) {
  const py::dtype type = array.dtype();
  if (type.is(py::dtype::of<std::uint8_t>())) return SampleType::UInt8;
  if (type.is(py::dtype::of<std::uint16_t>())) return SampleType::UInt16;
  if (type.is(py::dtype::of<float>())) return SampleType::Float32;
  if (type.is(py::dtype::of<double>())) return SampleType::Float64;
  if (type.equal(py::dtype::of<std::uint8_t>())) return SampleType::UInt8;
  if (type.equal(py::dtype::of<std::uint16_t>())) return SampleType::UInt16;
  if (type.equal(py::dtype::of<float>())) return SampleType::Float32;
  if (type.equal(py::dtype::of<double>())) return SampleType::Float64;
  throw py::type_error(std::string(argument) + ": dtype " + py::cast<std::string>(py::str(static_cast<const py::handle&>(type))) +
                       " is not supported; allowed: uint8, uint16, float32, float64");
}

PlanarImage planesOf(const py::array& image, SampleType type, int colourChannels) {
  PlanarImage planes;
  planes.shape = {static_cast<int>(image.shape(0)), static_cast<int>(image.shape(1)), colourChannels};
  planes.values.resize(static_cast<std::size_t>(image.shape(0)) * static_cast<std::size_t>(image.shape(1)) *
                       static_cast<std::size_t>(colourChannels));
  switch (type) {
    case SampleType::UInt8: readPlanes<std::uint8_t>(image, 1.0 / 255.0, colourChannels, planes.values); break;
    case SampleType::UInt16: readPlanes<std::uint16_t>(image, 1.0 / 65535.0, colourChannels, planes.values); break;
    case SampleType::Float32: readPlanes<float>(image, 1.0, colourChannels, planes.values); break;
    case SampleType::Float64: readPlanes<double>(image, 1.0, colourChannels, planes.values); break;
  }
  return planes;
}

py::array imageArrayOf(std::span<const float> planes, const py::array& like, SampleType type, int colourChannels) {
  py::array out(like.dtype(), {like.shape(0), like.shape(1), like.shape(2)});
  switch (type) {
    case SampleType::UInt8: writePixels<std::uint8_t>(planes, like, colourChannels, out); break;
    case SampleType::UInt16: writePixels<std::uint16_t>(planes, like, colourChannels, out); break;
    case SampleType::Float32: writePixels<float>(planes, like, colourChannels, out); break;
    case SampleType::Float64: writePixels<double>(planes, like, colourChannels, out); break;
  }
  return out;
}

std::vector<double> columnMajorDoubles(const py::array& array) { return columnMajor<double>(array); }
std::vector<float> columnMajorSingles(const py::array& array) { return columnMajor<float>(array); }

py::array_t<float> planesToArray(std::span<const float> planes, ImageShape shape, bool withChannelAxis) {
  // Column-major planes are the Fortran-ordered H x W x K array.
  std::vector<py::ssize_t> dims{shape.rows, shape.cols};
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

#pragma once

// NumPy arrays as the library's interleaved views (the one conversion
// between pixels and planes, denoise/interleaved_image.h), and the stages'
// arrays as column-major values.

#include <pybind11/numpy.h>

#include <span>
#include <string_view>
#include <vector>

#include "denoise/interleaved_image.h"

namespace quorvel::python {

namespace py = pybind11;

// The sample type of an image array; TypeError naming `argument` for others.
SampleType sampleTypeOf(const py::array& array, std::string_view argument);

// An H x W x C image array whose pixels are packed (channels adjacent,
// columns C samples apart; rows any positive stride), the array itself
// when it is, else a C-ordered copy.
py::array packedPixels(const py::array& image);

// Views of a packed H x W x C array (packedPixels, or one made here).
InterleavedImageView viewOf(const py::array& packed);
MutableInterleavedImageView mutableViewOf(py::array& packed);

// A real array of any layout as doubles or singles in column-major order
// (m[i, j] at i + rows*j): the stages' images, matrices, windows, weights.
std::vector<double> columnMajorDoubles(const py::array& array);
std::vector<float> columnMajorSingles(const py::array& array);

// A float32 array of `shape` from column-major planes.
py::array_t<float> planesToArray(std::span<const float> planes, ImageShape shape, bool withChannelAxis);

}  // namespace quorvel::python

#pragma once

// NumPy arrays to the library's column-major planes and back, as the
// command line converts image files: integer samples scaled onto [0, 1] by
// their full range, floating-point samples as they are; estimates written
// back rounded and clipped for integers, as they are for floats.

#include <pybind11/numpy.h>

#include <span>
#include <string_view>
#include <vector>

#include "denoise/image_utils.h"

namespace quorvel::python {

namespace py = pybind11;

enum class SampleType { UInt8, UInt16, Float32, Float64 };

// The sample type of an image array; TypeError naming `argument` for others.
SampleType sampleTypeOf(const py::array& array, std::string_view argument);

// An H x W x C array (any strides): channels 0 ... colourChannels - 1 as
// planes (r + H*c + H*W*k), scaled by the sample type's range.
PlanarImage planesOf(const py::array& image, SampleType type, int colourChannels);

// An array of `like`'s sample type and an H x W x C shape (C-ordered): the
// estimate's planes in the colour channels (integers clipped to [0, 1] and
// rounded half away from zero, NaN to 0), the channels from colourChannels
// on copied from `like` as they are (alpha).
py::array imageArrayOf(std::span<const float> planes, const py::array& like, SampleType type, int colourChannels);

// A real array of any layout as doubles or singles in column-major order
// (m[i, j] at i + rows*j): the stages' matrices, windows and weights.
std::vector<double> columnMajorDoubles(const py::array& array);
std::vector<float> columnMajorSingles(const py::array& array);

// A float32 array of `shape` from column-major planes.
py::array_t<float> planesToArray(std::span<const float> planes, ImageShape shape, bool withChannelAxis);

}  // namespace quorvel::python

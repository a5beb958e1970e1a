#pragma once

// Image files from Python through the image I/O module: a file denoised row
// by row as the command line does it, and whole images read into and
// written from NumPy arrays. Outputs go to a hidden temporary beside the
// target and are renamed into place only when complete.

#include <pybind11/pybind11.h>

#include "image_io/usage_error.h"

namespace quorvel::python {

namespace py = pybind11;

// A request that cannot run as given becomes ValueError with its message.
void translateUsageError(const UsageError& error);

void defineImageFileFunctions(py::module_& m);

}  // namespace quorvel::python

#pragma once

// A library call run with the GIL released: the progress report takes the
// GIL after every block row, lets Python handle pending signals (Ctrl-C)
// and calls the caller's progress callable. A Python exception from either
// (KeyboardInterrupt, or one the callable raised) cancels the run between
// block rows and is raised once the call has returned.

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>

#include "core/stage_setup.h"

namespace quorvel::python {

namespace py = pybind11;

struct PythonProgress {
  py::object callable = py::none();  // None or a callable (rows done, rows)
  std::atomic<bool> cancelled{false};
  std::exception_ptr error;
};

// The report that drives `progress` (callback, context and cancel flag).
ProgressReport progressReportOf(PythonProgress& progress);

// Runs `work` without the GIL and raises the Python exception that
// cancelled it, also when the run had already done every row.
template <typename Work>
auto withoutGil(PythonProgress& progress, Work work) {
  try {
    auto result = [&] {
      py::gil_scoped_release released;
      return work();
    }();
    if (progress.error) std::rethrow_exception(progress.error);
    return result;
  } catch (const StageCancelled&) {
    if (progress.error) std::rethrow_exception(progress.error);
    throw;
  }
}

}  // namespace quorvel::python

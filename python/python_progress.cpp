/*
 * Turns the library's progress reports into signal checks and calls of the Python callable; an
 * exception is stored and sets the cancel flag instead of passing through the library.
 */
#include "python/python_progress.h"

namespace quorvel::python {
namespace {

void reportToPython(void* context, int rowsDone, int rowCount) {
  auto& progress = *static_cast<PythonProgress*>(context);
  if (progress.cancelled.load()) return;
  py::gil_scoped_acquire gil;
  try {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!progress.callable.is_none()) progress.callable(rowsDone, rowCount);
  } catch (...) {
    // Stored before the flag is set, so a cancelled run has its error ready.
    progress.error = std::current_exception();
    progress.cancelled.store(true);
  }
}

}  // namespace

ProgressReport progressReportOf(PythonProgress& progress) {
  return ProgressReport{reportToPython, &progress, &progress.cancelled};
}

}  // namespace quorvel::python

// Linked into a program (a fuzz target, a test), the readers and writers on
// OpenImageIO serve it directly: no module is opened.
#include "image_io/image_io_backend_loader.h"
#include "image_io/oiio_backend.h"

namespace {

const bool kLinked = [] {
  quorvel::useLinkedImageIoBackend(quorvel::oiioImageIoBackend());
  return true;
}();

}  // namespace

// The entry point of the module that carries OpenImageIO, found by name
// when the module is opened.
#include "image_io/oiio_backend.h"

extern "C" __attribute__((visibility("default"))) const quorvel::ImageIoBackend* quorvelImageIoBackend() {
  return &quorvel::oiioImageIoBackend();
}

#pragma once

#include "image_io/image_io_backend.h"

namespace quorvel {

// The readers and writers, opened on the first call: the module
// libquorvel_image_io_oiio.so beside the program, else in the
// installation's library folder (lib/quorvel beside bin). Throws
// std::runtime_error naming the places tried when none opens.
const ImageIoBackend& imageIoBackend();

// For a program that links the readers and writers in: no module is opened.
void useLinkedImageIoBackend(const ImageIoBackend& backend);

}  // namespace quorvel

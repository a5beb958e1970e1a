#pragma once

#include "image_io/image_io_backend.h"

namespace quorvel {

// The readers and writers on OpenImageIO.
const ImageIoBackend& oiioImageIoBackend();

}  // namespace quorvel

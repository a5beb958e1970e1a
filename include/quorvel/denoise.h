#pragma once

// The one-call denoiser: quorvel::denoise on planes of doubles
// (PlanarImage) or on interleaved pixels (InterleavedImageView), its
// options and result, and ArgumentError, which every call throws for an
// argument outside its limits.
#include "core/argument_error.h"
#include "core/processing_variant.h"
#include "denoise/denoise.h"
#include "denoise/image_utils.h"
#include "denoise/interleaved_image.h"
#include "quorvel/version.h"

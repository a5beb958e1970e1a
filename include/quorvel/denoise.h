#pragma once

// The one-call denoiser: quorvel::denoise on planes of doubles
// (PlanarImage) or on interleaved pixels (InterleavedImageView),
// denoiseRows from a row source into a row sink, their options and result,
// and ArgumentError, which every call throws for an argument outside its
// limits.
#include "core/argument_error.h"
#include "core/processing_variant.h"
#include "denoise/denoise.h"
#include "denoise/image_utils.h"
#include "denoise/interleaved_image.h"
#include "denoise/row_stream.h"
#include "quorvel/version.h"

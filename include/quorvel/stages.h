#pragma once

// The two stages on their own: quorvelThrColor (hard thresholding) and
// quorvelWienerColor (Wiener filtering piloted by the first stage's
// estimate), their parameters and processing variants.
#include "core/argument_error.h"
#include "core/processing_variant.h"
#include "thr_module/thr_color.h"
#include "wiener_module/wiener_color.h"

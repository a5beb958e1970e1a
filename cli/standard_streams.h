#pragma once

#include <string>
#include <vector>

namespace quorvel {

// All of standard input, read once (an image named "-"); throws
// std::runtime_error when it cannot be read or holds more than `maximum`
// bytes.
const std::vector<unsigned char>& standardInputBytes(std::size_t maximum);

// Standard output for image data ("-o -"): from the first call on, the
// program's text (reports, JSON) goes to standard error instead, so that
// the image stays the only thing on standard output. Returns the descriptor
// the image is written to.
int claimStandardOutput();

}  // namespace quorvel

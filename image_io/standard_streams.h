#pragma once

#include <string>
#include <type_traits>
#include <vector>

namespace quorvel {

// "-" names standard input or output.
bool isStandardStream(const std::string& path);

// All of standard input, read once (an image named "-"); throws
// std::runtime_error when it cannot be read or holds more than `maximum`
// bytes.
const std::vector<unsigned char>& standardInputBytes(std::size_t maximum);

// Standard output for image data ("-o -"): from the first call on, the
// program's text (reports, JSON) goes to standard error instead, so that
// the image stays the only thing on standard output. Returns the descriptor
// the image is written to.
int claimStandardOutput();

// Writes every byte or throws std::runtime_error naming `name`.
void writeAllBytes(int fd, const unsigned char* bytes, std::size_t count, const std::string& name);

// Codec libraries print lines of their own on stderr (libpng's "libpng
// error: ..."); the library reports the same through its error text, which
// quorvel's one-line message carries. Runs `work` with stderr sent to
// /dev/null.
int silenceStandardError();  // returns the descriptor to restore
void restoreStandardError(int saved);

template <typename Work>
auto withStandardErrorSilenced(Work work) {
  const int saved = silenceStandardError();
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      restoreStandardError(saved);
    } else {
      auto result = work();
      restoreStandardError(saved);
      return result;
    }
  } catch (...) {
    restoreStandardError(saved);
    throw;
  }
}

}  // namespace quorvel

/*
 * Moves bytes through the process's standard descriptors and redirects them where image data and
 * text would mix. Input is gathered into one static buffer that later calls return again. Claiming
 * output keeps a duplicate of the real standard output and points descriptor 1 at standard error.
 * Silencing returns a saved descriptor that must be handed to the restoring call.
 */
#include "image_io/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quorvel {

bool isStandardStream(const std::string& path) { return path == "-"; }

const std::vector<unsigned char>& standardInputBytes(std::size_t maximum) {
  static std::vector<unsigned char> bytes;
  static bool read = false;
  if (read) return bytes;
  read = true;
  unsigned char chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(std::string("-: cannot read standard input: ") + std::strerror(errno));
    if (got == 0) break;
    // Checked before appending, so the buffer does not grow past the maximum.
    if (bytes.size() + static_cast<std::size_t>(got) > maximum) {
      throw std::runtime_error("-: standard input holds more than " + std::to_string(maximum) +
                               " bytes, more than any image within --max-pixels");
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

int claimStandardOutput() {
  static int imageFd = -1;
  if (imageFd >= 0) return imageFd;
  // Text still buffered belongs to the old destination and must leave before the switch.
  std::fflush(stdout);
  imageFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (imageFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    throw std::runtime_error(std::string("-o -: cannot use standard output: ") + std::strerror(errno));
  }
  return imageFd;
}

int silenceStandardError() {
  std::fflush(stderr);
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Without a saved copy there would be no way back, so standard error then stays as it is.
  if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  if (null >= 0) ::close(null);
  return saved;
}

void restoreStandardError(int saved) {
  if (saved < 0) return;
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

void writeAllBytes(int fd, const unsigned char* bytes, std::size_t count, const std::string& name) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    // A return of zero sets no errno, so it is reported as a full device.
    if (written <= 0) throw std::runtime_error(name + ": write failed: " + std::strerror(written < 0 ? errno : ENOSPC));
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

}  // namespace quorvel

/*
 * Creates locked files under random names in the target's folder and sweeps away those that nobody
 * holds locked. Several processes may do both at once, so creator and sweeper each lock first and
 * then check that the path still leads to the inode they opened. A created file ends either
 * closed, which leaves it on disk, or discarded, which unlinks it. Both ways end its registration
 * for removal on a signal.
 */
#include "image_io/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "image_io/signal_cleanup.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = ".quorvel-";
constexpr const char* kSuffix = ".tmp";
constexpr std::size_t kRandomDigits = 16;

std::string folderOf(const std::string& target) {
  const fs::path parent = fs::path(target).parent_path();
  // A bare file name has no parent path; its folder is the current one.
  return parent.empty() ? "." : parent.string();
}

// `.NAME.quorvel-` with NAME cut so that the whole name fits the folder's
// limit: a target whose name is already near it still gets a temporary.
std::string temporaryPrefix(const std::string& target) {
  const long limit = ::pathconf(folderOf(target).c_str(), _PC_NAME_MAX);
  const std::size_t maximum = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  // This comes to 1 + 9 + 16 + 4 = 30 characters, so under a limit of 255 a name longer than 225
  // is cut.
  const std::size_t fixed = 1 + std::strlen(kMarker) + kRandomDigits + std::strlen(kSuffix);
  std::string name = fs::path(target).filename().string();
  if (name.size() + fixed > maximum) name.resize(maximum > fixed ? maximum - fixed : 0);
  return "." + name + kMarker;
}

std::string randomDigits() {
  static std::random_device device;
  // Two 32-bit draws fill the 64 bits that print as exactly 16 hexadecimal digits, padded with
  // zeros.
  const unsigned long long value = (static_cast<unsigned long long>(device()) << 32) ^ device();
  char text[kRandomDigits + 1];
  std::snprintf(text, sizeof text, "%016llx", value);
  return text;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` still is the file at `path` (a remover may have unlinked it
// between its creation and its lock).
bool stillAt(int fd, const std::string& path) {
  // lstat does not follow a symbolic link, so a link put at the path does not pass for the file.
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && sameInode(opened, named);
}

}  // namespace

void removeStaleTemporaries(const std::string& target) {
  const std::string folder = folderOf(target);
  const std::string prefix = temporaryPrefix(target);
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
    const std::string path = (fs::path(folder) / name).string();
    // O_NONBLOCK keeps the open from hanging on a FIFO of a matching name, and O_NOFOLLOW refuses
    // symbolic links.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        stillAt(fd, path)) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(listing);
}

TemporaryFile createTemporaryBeside(const std::string& target) {
  removeStaleTemporaries(target);
  const std::string base = (fs::path(folderOf(target)) / temporaryPrefix(target)).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    TemporaryFile file;
    file.path = base + randomDigits() + kSuffix;
    // Registered before the file exists, so a signal right after the creation still finds the
    // path.
    file.cleanupHandle = registerCleanupPath(file.path);
    file.fd = ::open(file.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file.fd < 0) {
      const int error = errno;
      forgetCleanupPath(file.cleanupHandle);
      if (error == EEXIST) continue;
      throw std::runtime_error(target + ": cannot create the output: " + std::strerror(error));
    }
    // Waits while a sweeper holds the lock. If the sweeper has unlinked the file by then, the
    // check fails and the loop tries a new name.
    if (::flock(file.fd, LOCK_EX) == 0 && stillAt(file.fd, file.path)) return file;
    ::close(file.fd);
    forgetCleanupPath(file.cleanupHandle);
  }
  throw std::runtime_error(target + ": cannot create the output: no free temporary name beside it");
}

void closeTemporary(TemporaryFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  if (file.cleanupHandle >= 0) forgetCleanupPath(file.cleanupHandle);
  file.fd = -1;
  file.cleanupHandle = -1;
}

void discardTemporary(TemporaryFile& file) {
  if (file.path.empty()) return;
  ::unlink(file.path.c_str());
  // Closing comes after the unlink, so the lock is held until the name is gone.
  closeTemporary(file);
  file.path.clear();
}

}  // namespace quorvel

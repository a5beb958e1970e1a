/*
 * Carries a run's outputs from a given name to a finished file. checkedOutputTarget settles which
 * file is replaced, reserveOutput puts a temporary beside it, and commitOutputs renames the
 * temporaries over their targets. During the commit, hard links keep the old files reachable until
 * the last rename has succeeded, so a failure can walk back over the renames already made. The
 * target must be set before reserveOutput, and an output whose temporary path is empty is passed
 * over by the commit.
 */
#include "image_io/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "image_io/usage_error.h"
#include "image_io/signal_cleanup.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::string systemError(int error) { return std::strerror(error); }

std::string folderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare name such as "out.png" has an empty parent, which pathconf and open would not accept as
  // a folder.
  return parent.empty() ? "." : parent.string();
}

void checkNameLength(const std::string& target) {
  const long limit = ::pathconf(folderOf(target).c_str(), _PC_NAME_MAX);
  const std::string name = fs::path(target).filename().string();
  // pathconf gives -1 both on failure and where there is no limit, and the check is skipped then.
  // The limit counts bytes, so an accented letter in UTF-8 counts more than once.
  if (limit > 0 && name.size() > static_cast<std::size_t>(limit)) {
    throw std::runtime_error(target + ": cannot create the output: " + systemError(ENAMETOOLONG) + " (" +
                             std::to_string(name.size()) + " bytes, the folder allows " + std::to_string(limit) + ")");
  }
}

// A second name for the file a rename is about to replace, to put it back
// should a later rename of the same run fail. Empty when the target does not
// exist or takes no second name.
std::string linkBackup(const std::string& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) return "";
  // A temporary's unique name, so that one left by a crash is removed as stale.
  TemporaryFile spare = createTemporaryBeside(target);
  const std::string backup = spare.path;
  discardTemporary(spare);
  return ::link(target.c_str(), backup.c_str()) == 0 ? backup : "";
}

void syncFolder(const std::string& target) {
  // Syncing the folder makes the rename itself last through a crash. It is a best effort: the
  // files are already in place, so a failure here is not reported.
  const int fd = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

struct Replaced {
  std::string target;
  std::string backup;  // empty: the target did not exist before
};

// Undoes the renames already made; returns what it did, for the message.
std::string putBack(const std::vector<Replaced>& replaced) {
  std::string report;
  // Newest first, so that if two outputs share a target, the backup of the first, which holds the
  // original file, is put back last.
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    const bool restored = it->backup.empty() ? ::unlink(it->target.c_str()) == 0
                                             : ::rename(it->backup.c_str(), it->target.c_str()) == 0;
    report += "; " + it->target +
              (restored ? (it->backup.empty() ? " removed again" : " put back as it was")
                        : " could not be put back: " + systemError(errno));
  }
  return report;
}

void commitHeld(std::vector<OutputFile>& outputs) {
  std::vector<Replaced> replaced;
  for (OutputFile& output : outputs) {
    if (output.temporary.path.empty()) continue;
    struct stat existing {};
    // A replaced file hands its permission bits on to its successor; a new target keeps the mode
    // of the temporary.
    if (::stat(output.target.c_str(), &existing) == 0) ::fchmod(output.temporary.fd, existing.st_mode & 07777);
    const std::string backup = linkBackup(output.target);
    if (::rename(output.temporary.path.c_str(), output.target.c_str()) != 0) {
      // Taken at once, because the unlink and rename calls below may overwrite errno.
      const std::string reason = systemError(errno);
      if (!backup.empty()) ::unlink(backup.c_str());
      const std::string undone = putBack(replaced);
      for (const Replaced& r : replaced) {
        if (!r.backup.empty()) ::unlink(r.backup.c_str());
      }
      throw std::runtime_error(output.target + ": cannot move the finished file into place: " + reason + undone);
    }
    closeTemporary(output.temporary);
    // An empty path marks this output as done, since the name now belongs to the target.
    output.temporary.path.clear();
    replaced.push_back({output.target, backup});
  }
  for (const Replaced& r : replaced) {
    if (!r.backup.empty()) ::unlink(r.backup.c_str());
    syncFolder(r.target);
  }
}

}  // namespace

std::string checkedOutputTarget(const std::string& given, std::string_view argument, bool overwrite) {
  if (isStandardStream(given)) return given;
  const std::string label = std::string(argument) + ": " + given;
  std::string target = given;
  struct stat link {};
  // lstat looks at the link itself, where stat would already follow it.
  if (::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(given, ec);
    if (ec) throw UsageError(label + " is a symbolic link to a missing file; name the file itself");
    target = resolved.string();
  }
  // Comes before the stat, which would fail on a name that is too long and make it look like a
  // file that does not exist yet.
  checkNameLength(target);
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) throw UsageError(label + " is a folder; give a file name");
    if (!S_ISREG(info.st_mode)) throw UsageError(label + " exists and is not a regular file");
    if (!overwrite) throw UsageError(label + " exists; add --overwrite to replace it");
  }
  return target;
}

void reserveOutput(OutputFile& output) {
  if (isStandardStream(output.given)) return;
  output.temporary = createTemporaryBeside(output.target);
}

void commitOutputs(std::vector<OutputFile>& outputs) {
  holdSignalCleanup();
  try {
    commitHeld(outputs);
  } catch (...) {
    releaseSignalCleanup();
    discardOutputs(outputs);
    throw;
  }
  releaseSignalCleanup();
}

void discardOutputs(std::vector<OutputFile>& outputs) {
  for (OutputFile& output : outputs) discardTemporary(output.temporary);
}

}  // namespace quorvel

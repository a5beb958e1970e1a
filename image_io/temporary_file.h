#pragma once

#include <string>

namespace quorvel {

// A file beside its target, `.NAME.quorvel-RANDOM.tmp`, created exclusively
// and locked (flock) for as long as it is open: a lock marks a live writer,
// so an unlocked file of that pattern is left over from a run that died.
// Registered for removal should a signal end the program.
struct TemporaryFile {
  std::string path;  // empty: none
  int fd = -1;
  int cleanupHandle = -1;
};

// Removes the target's stale temporaries, then creates a new one. Throws
// std::runtime_error naming `target` when the folder takes no new file.
TemporaryFile createTemporaryBeside(const std::string& target);

// Closes the file (and so releases its lock); after a rename, the path is
// no longer its own, so it is no longer removed on a signal.
void closeTemporary(TemporaryFile& file);

// Closes and removes the file; no-op for none.
void discardTemporary(TemporaryFile& file);

// Unlocked temporaries of `target` left behind by runs that died.
void removeStaleTemporaries(const std::string& target);

}  // namespace quorvel

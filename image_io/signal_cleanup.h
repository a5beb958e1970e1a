#pragma once

#include <string>

namespace quorvel {

// SIGINT, SIGTERM and SIGHUP end the program only after the files
// registered here are removed; the exit status is then the signal's own
// (a shell shows 128 + its number). A dedicated thread takes the signals,
// so every other thread, and the work it does, never sees them.
// Call before any other thread starts.
void installSignalCleanup();

// Paths to remove when a signal ends the program; returns a handle for
// forgetCleanupPath.
int registerCleanupPath(const std::string& path);
void forgetCleanupPath(int handle);

// While held (between these two), a signal waits: a group of renames is
// never cut halfway.
void holdSignalCleanup();
void releaseSignalCleanup();

}  // namespace quorvel

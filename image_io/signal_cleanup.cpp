/*
 * Deletes the registered files when one of three signals arrives, then ends the process by that
 * same signal. A detached thread waits for the signals, which are blocked in the installing thread
 * and the threads it starts later. That thread and the callers share one map of paths behind a
 * recursive mutex. Whoever holds the mutex delays the deletion.
 */
#include "image_io/signal_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace quorvel {
namespace {

struct CleanupRegistry {
  std::recursive_mutex mutex;  // recursive: held across a commit that forgets paths
  std::map<int, std::string> paths;
  int nextHandle = 0;
};

CleanupRegistry& registry() {
  static CleanupRegistry instance;
  return instance;
}

sigset_t cleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  return set;
}

[[noreturn]] void removeFilesAndDie(int signal) {
  CleanupRegistry& files = registry();
  files.mutex.lock();  // held until the process ends: nothing registers anew
  for (const auto& [handle, path] : files.paths) ::unlink(path.c_str());
  // The default action, so that the parent sees the signal itself.
  ::signal(signal, SIG_DFL);
  // This thread inherited the blocked mask, so the raised signal would merely stay pending if it
  // were not unblocked first.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

void installSignalCleanup() {
  const sigset_t set = cleanupSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal = 0;
    while (::sigwait(&set, &signal) != 0) {
    }
    removeFilesAndDie(signal);
  }).detach();
}

int registerCleanupPath(const std::string& path) {
  CleanupRegistry& files = registry();
  const std::lock_guard<std::recursive_mutex> lock(files.mutex);
  // Handles count up and are not reused, so forgetting one twice cannot drop another path.
  const int handle = files.nextHandle++;
  files.paths.emplace(handle, path);
  return handle;
}

void forgetCleanupPath(int handle) {
  CleanupRegistry& files = registry();
  const std::lock_guard<std::recursive_mutex> lock(files.mutex);
  files.paths.erase(handle);
}

// The same thread must release it.
void holdSignalCleanup() { registry().mutex.lock(); }

void releaseSignalCleanup() { registry().mutex.unlock(); }

}  // namespace quorvel

/*
 * Supplies the codec function table, either one linked into the program or one from a module
 * opened at run time. A linked table is looked up first on each call; without one, the first call
 * searches the candidate folders with dlopen and keeps the table it gets for later calls. A
 * program that links the codecs in must therefore register its table before the first image is
 * read or written.
 */
#include "image_io/image_io_backend_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quorvel {
namespace {

constexpr const char* kModuleName = "libquorvel_image_io_oiio.so";
constexpr const char* kEntryPoint = "quorvelImageIoBackend";

std::atomic<const ImageIoBackend*>& linkedBackend() {
  static std::atomic<const ImageIoBackend*> backend{nullptr};
  return backend;
}

std::filesystem::path programFolder() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminating zero, so the length it returns bounds the string.
  if (length <= 0) return {};
  return std::filesystem::path(std::string(path, static_cast<std::size_t>(length))).parent_path();
}

// The folder of the shared object this code is linked into (a Python
// extension module), when that is not the program itself.
std::filesystem::path libraryFolder() {
  Dl_info info{};
  // The address of a function in this file leads dladdr to the object that contains it.
  if (::dladdr(reinterpret_cast<const void*>(&programFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

const ImageIoBackend* openModule() {
  const std::filesystem::path folder = programFolder();
  std::vector<std::filesystem::path> candidates{folder / kModuleName,
                                                folder / QUORVEL_IMAGE_IO_MODULE_FOLDER / kModuleName};
  const std::filesystem::path library = libraryFolder();
  // Both paths are resolved first, so links or relative spellings do not make the program's own
  // folder count as another.
  if (!library.empty() && std::filesystem::weakly_canonical(library) != std::filesystem::weakly_canonical(folder)) {
    candidates.insert(candidates.begin(), library / kModuleName);
  }
  std::string tried;
  for (const std::filesystem::path& candidate : candidates) {
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of an image; RTLD_LOCAL
    // keeps the module's symbols from later loaded objects.
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* reason = ::dlerror();
      // A module that exists but does not load ends the search with the loader's reason; only a
      // missing one lets the next folder be tried.
      if (std::filesystem::exists(candidate)) {
        throw std::runtime_error("cannot open the image reading module " + candidate.string() + ": " +
                                 (reason ? reason : "unknown error"));
      }
      tried += (tried.empty() ? "" : ", ") + candidate.lexically_normal().string();
      continue;
    }
    using Entry = const ImageIoBackend* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(module, kEntryPoint));
    if (entry == nullptr) throw std::runtime_error(candidate.string() + ": not quorvel's image reading module");
    // The module is never closed, as the table's functions live in it.
    return entry();
  }
  throw std::runtime_error(std::string("cannot find the image reading module ") + kModuleName + " (looked for " +
                           tried + ")");
}

}  // namespace

const ImageIoBackend& imageIoBackend() {
  if (const ImageIoBackend* linked = linkedBackend().load()) return *linked;
  static std::once_flag opened;
  static const ImageIoBackend* backend = nullptr;
  // If openModule throws, the flag stays unset and the next call searches again.
  std::call_once(opened, [] { backend = openModule(); });
  return *backend;
}

// Only the address is kept, so the table must live as long as images are read or written.
void useLinkedImageIoBackend(const ImageIoBackend& backend) { linkedBackend().store(&backend); }

}  // namespace quorvel

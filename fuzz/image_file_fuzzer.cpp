// The command line's image reading (readImageFile and the OpenImageIO
// readers under it) on arbitrary file contents. The bytes are written to a
// file without an extension, so every reader gets the chance to claim them.
// A runtime_error naming the file is the expected answer to a bad file; any
// other exception, a crash or a sanitizer report is a finding.

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/image_file.h"
#include "cli/reader_guards.h"

namespace {

// Headers may claim any size; the reading allocates what they claim. The
// command line bounds it (--max-pixels); here inputs above this are skipped
// before readImageFile sees them.
constexpr double kMostSamples = 1 << 22;

std::string inputPath() {
  static const std::string path = [] {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quorvel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return (folder / "input").string();
  }();
  return path;
}

bool claimsTooMuch(const std::string& path) {
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(path);
  if (!input) {
    OIIO::geterror();
    return false;
  }
  const OIIO::ImageSpec& spec = input->spec();
  const double samples = static_cast<double>(spec.width) * spec.height * std::max(1, spec.depth) * spec.nchannels;
  return samples > kMostSamples;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OIIO::attribute("threads", 1);
  OIIO::attribute("exr_threads", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string& path = inputPath();
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  try {
    // As readImageFile does first: the size check below opens the file too.
    quorvel::refuseFilesReadersCannotTake(path);
    if (claimsTooMuch(path)) return 0;
    const quorvel::ImageFile image = quorvel::readImageFile(path);
    const quorvel::ImageShape s = image.colour.shape;
    const std::size_t plane = static_cast<std::size_t>(s.rows) * s.cols;
    if (image.colour.values.size() != plane * s.channels || (!image.alpha.empty() && image.alpha.size() != plane)) {
      std::fprintf(stderr, "image of %zu values (alpha %zu) for %dx%dx%d\n", image.colour.values.size(),
                   image.alpha.size(), s.rows, s.cols, s.channels);
      std::abort();
    }
  } catch (const std::runtime_error& error) {
    if (std::string(error.what()).rfind(path, 0) != 0) {
      std::fprintf(stderr, "error not naming the file: %s\n", error.what());
      std::abort();
    }
  }
  return 0;
}

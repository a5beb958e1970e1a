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
#include <stdexcept>
#include <string>

#include "cli/image_file.h"

namespace {

// Headers may claim any size; the reading allocates what they claim below
// the pixel limit (--max-pixels), kept small here.
constexpr std::int64_t kMostPixels = 1 << 20;

std::string inputPath() {
  static const std::string path = [] {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quorvel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return (folder / "input").string();
  }();
  return path;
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
    const quorvel::ImageFile image = quorvel::readImageFile(path, quorvel::ReadLimits{kMostPixels});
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

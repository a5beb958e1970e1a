#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// Refuses a claimed size the limit or the file cannot hold, before any
// pixel is allocated: an empty image, more pixels than `maxPixels`, or more
// samples than `fileBytes` can carry at `samplesPerByte` (0: unbounded).
void checkClaimedSize(int width, int height, int channels, double samplesPerByte, const std::string& formatName,
                      std::uintmax_t fileBytes, const std::string& path, std::int64_t maxPixels);

}  // namespace quorvel

#pragma once

#include <string>

namespace quorvel {

// Refuses files that the readers of the installed OpenImageIO cannot take
// safely, before any reader sees them: headers on which a reader aborts the
// whole process (assertions left on in the Debian build), corrupts memory, or
// allocates by a size the file cannot hold (gigabytes for a few hundred
// bytes):
// - IFF: a header flagging black fill, or placing the image
//   anywhere but at the origin;
// - DPX: a user data block larger than the file;
// - PNG: a chunk longer than the rest of the file;
// - OpenEXR: a header attribute longer than the rest of the file, or an
//   attribute name or type longer than the format allows.
// Throws std::runtime_error naming the file.
void refuseFilesReadersCannotTake(const std::string& path);

}  // namespace quorvel

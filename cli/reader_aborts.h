#pragma once

#include <string>

namespace quorvel {

// Refuses files that make a reader of the installed OpenImageIO abort the
// whole process (an assertion left on in the Debian build), before any
// reader sees them: an IFF header flagging both RGB and black fill. Throws
// std::runtime_error naming the file.
void refuseFilesReadersAbortOn(const std::string& path);

}  // namespace quorvel

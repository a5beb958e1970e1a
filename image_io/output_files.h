#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "image_io/standard_streams.h"
#include "image_io/temporary_file.h"

namespace quorvel {

// One file a run writes. It is written whole into a temporary beside its
// target first; only when every output of the run is written are they moved
// into place, so a failure leaves every target as it was.
struct OutputFile {
  std::string given;   // as named on the command line; "-" is standard output
  std::string target;  // the file replaced: `given` with symbolic links followed
  TemporaryFile temporary;
};

// The file an output name replaces: a symbolic link is written through to
// the file it points at. Throws UsageError (naming `argument`) for a link to
// nothing, a folder, a file that is not a regular one, or an existing file
// without `overwrite`; std::runtime_error for a name longer than the folder
// allows. Nothing is created.
std::string checkedOutputTarget(const std::string& given, std::string_view argument, bool overwrite);

// Creates the output's temporary (none for standard output): the check that
// the output can be created, made before the work.
void reserveOutput(OutputFile& output);

// Moves the temporaries into place in order (the main output last). If one
// cannot be moved, the targets this call had already replaced are put back
// as they were (or removed when they did not exist) and the error says so.
// Signals wait until it returns.
void commitOutputs(std::vector<OutputFile>& outputs);

// Removes every temporary still held.
void discardOutputs(std::vector<OutputFile>& outputs);

}  // namespace quorvel

#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace quorvel {

// A bar per stage on stderr, drawn only when it is a terminal and the run
// has lasted longer than `delaySeconds`; short runs stay silent.
struct ProgressBar {
  bool enabled = false;
  double delaySeconds = 1.0;
  std::string label;       // the file being denoised
  int firstStageRows = 0;  // rows of the first stage within the reported total
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point lastDraw;
  int stageDrawn = -1;  // stage whose bar is on the current line
};

// Whether bars may be drawn at all: stderr is a terminal and not --quiet.
bool progressWanted(bool quiet);

void startProgress(ProgressBar& bar, std::string label, int firstStageRows);

// Matches the denoise options' progress callback; context is a ProgressBar.
void reportProgress(void* context, int rowsDone, int rowCount);

// Ends the line of a bar that was drawn.
void finishProgress(ProgressBar& bar);

}  // namespace quorvel

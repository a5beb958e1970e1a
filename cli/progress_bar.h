#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace quorvel {

// Bars on stderr: one over both stages (their block rows together: in a
// streamed run they overlap), then one for the write where it is apart;
// drawn only when stderr is a terminal and the run has lasted longer than
// `delaySeconds`, so short runs stay silent. Each line
// fits the terminal's width: the label is shortened, the bar narrowed.
struct ProgressBar {
  bool enabled = false;
  double delaySeconds = 1.0;
  int columns = 80;        // width of the terminal
  std::string label;       // the file being denoised
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point stageStart;  // for the time left
  std::chrono::steady_clock::time_point lastDraw;
  int stage = -1;         // 0 the stages, 2 the write of the output
  bool lineOpen = false;  // a bar is on the current line
};

// Whether bars may be drawn at all: stderr is a terminal and not --quiet.
bool progressWanted(bool quiet);

// Columns of the terminal on stderr, else $COLUMNS, else 80.
int terminalColumns();

void startProgress(ProgressBar& bar, std::string label);

// Matches the denoise options' progress callback; context is a ProgressBar.
void reportProgress(void* context, int rowsDone, int rowCount);

// Matches the image writer's progress callback (portion in [0, 1]); never
// asks the writer to stop.
bool reportWriteProgress(void* context, float portionDone);

// Ends the line of a bar that was drawn.
void finishProgress(ProgressBar& bar);

// One line of at most columns - 1 characters (the last column would wrap
// on some terminals): label, what runs, the bar, the count and the time left.
std::string progressLine(const std::string& label, const std::string& stage, double fraction,
                         const std::string& count, double secondsLeft, int columns);

}  // namespace quorvel

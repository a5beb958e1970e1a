#include "cli/progress_bar.h"

#include <unistd.h>

#include <algorithm>

namespace quorvel {
namespace {

constexpr int kBarWidth = 30;

void drawBar(const ProgressBar& bar, int stage, int done, int total, bool twoStages) {
  const int filled = total > 0 ? static_cast<int>(static_cast<long long>(kBarWidth) * done / total) : kBarWidth;
  std::string cells(static_cast<std::size_t>(filled), '#');
  cells.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  const char* name = stage == 0 ? "first stage " : "Wiener stage";
  if (twoStages) {
    std::fprintf(stderr, "\r%s  %s %d/2 [%s] %d/%d rows", bar.label.c_str(), name, stage + 1, cells.c_str(), done, total);
  } else {
    std::fprintf(stderr, "\r%s  %s [%s] %d/%d rows", bar.label.c_str(), name, cells.c_str(), done, total);
  }
  std::fflush(stderr);
}

}  // namespace

bool progressWanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

void startProgress(ProgressBar& bar, std::string label, int firstStageRows) {
  bar.label = std::move(label);
  bar.firstStageRows = firstStageRows;
  bar.start = std::chrono::steady_clock::now();
  bar.lastDraw = bar.start;
  bar.stageDrawn = -1;
}

void reportProgress(void* context, int rowsDone, int rowCount) {
  ProgressBar& bar = *static_cast<ProgressBar*>(context);
  if (!bar.enabled) return;
  const auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - bar.start).count() < bar.delaySeconds) return;
  const bool twoStages = rowCount > bar.firstStageRows;
  const int stage = rowsDone > bar.firstStageRows ? 1 : 0;
  const int done = stage == 0 ? rowsDone : rowsDone - bar.firstStageRows;
  const int total = stage == 0 ? std::min(bar.firstStageRows, rowCount) : rowCount - bar.firstStageRows;
  if (stage != bar.stageDrawn) {
    // Close the previous stage's bar as complete before the next one.
    if (bar.stageDrawn == 0 || (bar.stageDrawn < 0 && stage == 1)) {
      drawBar(bar, 0, bar.firstStageRows, bar.firstStageRows, twoStages);
      std::fputc('\n', stderr);
    }
    bar.stageDrawn = stage;
  } else if (done != total && std::chrono::duration<double>(now - bar.lastDraw).count() < 0.1) {
    return;  // redraw ten times a second at most
  }
  bar.lastDraw = now;
  drawBar(bar, stage, done, total, twoStages);
}

void finishProgress(ProgressBar& bar) {
  if (bar.stageDrawn >= 0) std::fputc('\n', stderr);
  std::fflush(stderr);
  bar.stageDrawn = -1;
}

}  // namespace quorvel

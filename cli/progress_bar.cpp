#include "cli/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorvel {
namespace {

constexpr int kWidestBar = 30;
constexpr int kNarrowestBar = 10;
constexpr int kShortestLabel = 8;  // below this the label is left out

using Clock = std::chrono::steady_clock;

// Bars go to the terminal stderr was when the first was drawn: codecs run
// with stderr silenced, and the bar of the write is drawn while they do.
void emit(const std::string& text) {
  static const int terminal = ::dup(STDERR_FILENO);
  if (terminal >= 0 && ::write(terminal, text.data(), text.size()) < 0) return;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// "12 s left", "3 min 05 s left"; empty while nothing is done yet.
std::string timeLeftText(double seconds) {
  if (!(seconds >= 0.0) || !std::isfinite(seconds)) return "";
  const long whole = std::lround(seconds);
  char text[48];
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%ld s left", whole);
  } else {
    std::snprintf(text, sizeof text, "%ld min %02ld s left", whole / 60, whole % 60);
  }
  return text;
}

// The name cut in the middle to `width` characters, its end (the
// extension and what tells files apart) kept.
std::string shortened(const std::string& name, int width) {
  if (static_cast<int>(name.size()) <= width) return name;
  const int kept = width - 3;
  const int head = kept / 3;
  return name.substr(0, head) + "..." + name.substr(name.size() - (kept - head));
}

void draw(ProgressBar& bar, const std::string& stage, double fraction, const std::string& count,
          Clock::time_point now) {
  const double elapsed = secondsBetween(bar.stageStart, now);
  const double left = fraction > 0.0 && fraction < 1.0 ? elapsed * (1.0 - fraction) / fraction : -1.0;
  const std::string line = progressLine(bar.label, stage, fraction, count, left, bar.columns);
  // Clear to the end of the line: a shorter line leaves no rest of the last.
  emit("\r" + line + "\x1b[K");
  bar.lastDraw = now;
}

// Whether the run is old enough for bars and the last draw old enough for
// another; a finished bar is always drawn.
bool dueForDraw(const ProgressBar& bar, Clock::time_point now, bool finished) {
  if (!bar.enabled || secondsBetween(bar.start, now) < bar.delaySeconds) return false;
  return finished || secondsBetween(bar.lastDraw, now) >= 0.1;  // ten redraws a second at most
}

}  // namespace

std::string progressLine(const std::string& label, const std::string& stage, double fraction,
                         const std::string& count, double secondsLeft, int columns) {
  const int available = std::max(1, columns - 1);
  std::string tail = " " + count;
  const std::string left = timeLeftText(secondsLeft);
  if (!left.empty()) tail += ", " + left;
  const int fixed = static_cast<int>(stage.size() + tail.size()) + 3;  // " [" and "]"
  int labelRoom = available - fixed - 2 - kWidestBar;                  // "  " after the label
  int barWidth = kWidestBar;
  if (labelRoom < static_cast<int>(label.size())) {
    // Narrow the bar first, then shorten the label, then leave it out.
    barWidth = std::clamp(available - fixed - 2 - static_cast<int>(label.size()), kNarrowestBar, kWidestBar);
    labelRoom = available - fixed - 2 - barWidth;
  }
  std::string line;
  if (labelRoom >= std::min(kShortestLabel, static_cast<int>(label.size())) && !label.empty()) {
    line = shortened(label, labelRoom) + "  ";
  } else {
    barWidth = std::clamp(available - fixed, 0, kWidestBar);
  }
  const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * barWidth);
  line += stage + " [" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(barWidth - filled), '.') + "]" + tail;
  if (static_cast<int>(line.size()) > available) line.resize(static_cast<std::size_t>(available));
  return line;
}

bool progressWanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

int terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return 80;
}

void startProgress(ProgressBar& bar, std::string label) {
  bar.label = std::move(label);
  bar.columns = terminalColumns();
  bar.start = Clock::now();
  bar.stageStart = bar.start;
  bar.lastDraw = bar.start;
  bar.stage = -1;
  bar.lineOpen = false;
}

void reportProgress(void* context, int rowsDone, int rowCount) {
  ProgressBar& bar = *static_cast<ProgressBar*>(context);
  const Clock::time_point now = Clock::now();
  if (bar.stage != 0) {
    bar.stage = 0;
    bar.stageStart = now;
  }
  if (!dueForDraw(bar, now, rowsDone >= rowCount)) return;
  draw(bar, "denoising", rowCount > 0 ? static_cast<double>(rowsDone) / rowCount : 1.0,
       std::to_string(rowsDone) + "/" + std::to_string(rowCount) + " rows", now);
  bar.lineOpen = true;
}

bool reportWriteProgress(void* context, float portionDone) {
  ProgressBar& bar = *static_cast<ProgressBar*>(context);
  const Clock::time_point now = Clock::now();
  if (bar.stage != 2) {
    finishProgress(bar);
    bar.stage = 2;
    bar.stageStart = now;
  }
  const double fraction = std::clamp(static_cast<double>(portionDone), 0.0, 1.0);
  if (!dueForDraw(bar, now, fraction >= 1.0)) return false;
  draw(bar, "writing", fraction, std::to_string(static_cast<int>(std::lround(100.0 * fraction))) + "%", now);
  bar.lineOpen = true;
  return false;
}

void finishProgress(ProgressBar& bar) {
  if (bar.lineOpen) emit("\n");
  bar.lineOpen = false;
  bar.stage = -1;
}

}  // namespace quorvel

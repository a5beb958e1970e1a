/*
 * Plots measured noise variance against mean level, with the fitted line of each channel, and
 * saves the picture as a PNG. The axis limits are settled first, from both the points and the
 * lines, because every later position is scaled by them. Everything is then painted into one
 * canvas in memory, where later marks cover earlier ones: background, grid, axes, lines with their
 * points, and labels. Lines, squares and text all end in the same clipped rectangle fill. Only the
 * finished canvas goes to disk, and a failure on the way discards the output and passes the
 * exception on.
 */
#include "cli/variance_plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "image_io/output_files.h"
#include "image_io/image_writer.h"

namespace quorvel {
namespace {

// The margins leave a plot area of 680 x 470 pixels, x from 90 to 770 and y from 30 to 500. The
// left one has room for a variance label of ten characters: 80 pixels plus the gap of 8.
constexpr int kWidth = 800;
constexpr int kHeight = 560;
constexpr int kLeft = 90;
constexpr int kRight = 30;
constexpr int kTop = 30;
constexpr int kBottom = 60;

using Colour = std::array<float, 3>;

// kHeight rows of kWidth RGB pixels, 8 bits each.
using Canvas = std::vector<unsigned char>;

// Both corners are inclusive, and a rectangle wholly off the canvas draws nothing. Colour
// components must lie in [0, 1] to fit a byte: 0.88 becomes 224.
void fill(Canvas& image, int x0, int y0, int x1, int y1, const Colour& colour) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, kWidth - 1);
  y1 = std::min(y1, kHeight - 1);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      for (int c = 0; c < 3; ++c) {
        image[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] =
            static_cast<unsigned char>(std::lround(colour[c] * 255.0f));
      }
    }
  }
}

// A 3x5 pixel font for the axis numbers and titles, drawn at kTextScale, so
// the plot needs no font files. Each glyph is five rows of three bits.
constexpr int kTextScale = 2;
struct Glyph {
  char character;
  std::array<const char*, 5> rows;
};
// Covers what "%.4g" prints for finite numbers and the letters of "mean" and "variance". A new
// title may need more glyphs, each row exactly three characters long.
constexpr Glyph kGlyphs[] = {
    {'0', {"111", "101", "101", "101", "111"}}, {'1', {"010", "110", "010", "010", "111"}},
    {'2', {"111", "001", "111", "100", "111"}}, {'3', {"111", "001", "111", "001", "111"}},
    {'4', {"101", "101", "111", "001", "001"}}, {'5', {"111", "100", "111", "001", "111"}},
    {'6', {"111", "100", "111", "101", "111"}}, {'7', {"111", "001", "001", "001", "001"}},
    {'8', {"111", "101", "111", "101", "111"}}, {'9', {"111", "101", "111", "001", "111"}},
    {'.', {"000", "000", "000", "000", "010"}}, {'-', {"000", "000", "111", "000", "000"}},
    {'+', {"000", "010", "111", "010", "000"}}, {'e', {"000", "111", "111", "100", "111"}},
    {'m', {"000", "101", "111", "101", "101"}}, {'a', {"000", "011", "101", "101", "011"}},
    {'n', {"000", "110", "101", "101", "101"}}, {'v', {"000", "101", "101", "101", "010"}},
    {'r', {"000", "110", "100", "100", "100"}}, {'i', {"010", "000", "010", "010", "010"}},
    {'c', {"000", "011", "100", "100", "011"}},
};

// Draws `text` with its top left corner at (x, y); unknown characters are
// left blank.
void drawText(Canvas& image, int x, int y, const std::string& text, const Colour& colour) {
  for (char ch : text) {
    for (const Glyph& glyph : kGlyphs) {
      if (glyph.character != ch) continue;
      for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 3; ++col) {
          if (glyph.rows[row][col] != '1') continue;
          // The end is inclusive, hence the - 1: each font pixel becomes a 2 x 2 block that does
          // not overlap the next.
          fill(image, x + col * kTextScale, y + row * kTextScale, x + (col + 1) * kTextScale - 1,
               y + (row + 1) * kTextScale - 1, colour);
        }
      }
    }
    // Three columns and a blank one, 8 pixels in all, also for a character without a glyph.
    // textWidth must use the same step.
    x += 4 * kTextScale;
  }
}

int textWidth(const std::string& text) { return static_cast<int>(text.size()) * 4 * kTextScale; }

std::string axisNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

}  // namespace

void writeVariancePlot(const std::string& path, const std::vector<SensorNoiseFit>& fits) {
  double meanLimit = 0.0;
  double varianceLimit = 0.0;
  for (const SensorNoiseFit& fit : fits) {
    for (const NoiseLevel& level : fit.levels) {
      meanLimit = std::max(meanLimit, level.mean);
      varianceLimit = std::max(varianceLimit, level.variance);
    }
  }
  // The 5% keeps the outermost point off the edge. The fallback of 1.0, for no levels or only zero
  // means, avoids a division by zero in px.
  meanLimit = meanLimit > 0.0 ? 1.05 * meanLimit : 1.0;
  for (const SensorNoiseFit& fit : fits) {
    const SensorNoise& n = fit.noise;
    // Needs the widened meanLimit, since a rising line is highest at the right edge. With a limit
    // of 105, gain 2 and read sigma 3 the line reaches 219, and the axis then ends at 229.95.
    varianceLimit = std::max(varianceLimit, n.gain * meanLimit + n.readSigma * n.readSigma);
  }
  varianceLimit = varianceLimit > 0.0 ? 1.05 * varianceLimit : 1.0;

  Canvas image(static_cast<std::size_t>(kWidth) * kHeight * 3);
  const Colour white{1, 1, 1}, grid{0.88f, 0.88f, 0.88f}, black{0, 0, 0};
  fill(image, 0, 0, kWidth - 1, kHeight - 1, white);
  const int plotWidth = kWidth - kLeft - kRight;
  const int plotHeight = kHeight - kTop - kBottom;
  auto px = [&](double mean) { return kLeft + static_cast<int>(std::lround(mean / meanLimit * plotWidth)); };
  // Rows count downwards, so the variance is subtracted from the bottom: 0 lands on row 500, the
  // limit on row 30.
  auto py = [&](double variance) {
    return kTop + plotHeight - static_cast<int>(std::lround(variance / varianceLimit * plotHeight));
  };
  for (int k = 0; k <= 10; ++k) {
    const int x = kLeft + plotWidth * k / 10;
    const int y = kTop + plotHeight * k / 10;
    fill(image, x, kTop, x, kTop + plotHeight, grid);
    fill(image, kLeft, y, kLeft + plotWidth, y, grid);
  }
  // Drawn after the grid, whose first vertical and last horizontal line lie on the same pixels.
  fill(image, kLeft, kTop, kLeft, kTop + plotHeight, black);
  fill(image, kLeft, kTop + plotHeight, kLeft + plotWidth, kTop + plotHeight, black);

  const std::array<Colour, 3> channelColours = {Colour{0.85f, 0.1f, 0.1f}, Colour{0.1f, 0.6f, 0.1f},
                                                Colour{0.1f, 0.2f, 0.85f}};
  for (std::size_t c = 0; c < fits.size(); ++c) {
    // A single fit is black; with more, the colours repeat from the fourth on.
    const Colour colour = fits.size() == 1 ? black : channelColours[c % 3];
    const SensorNoise& n = fits[c].noise;
    // One sample per pixel column is enough for a line without gaps: a rising line climbs at most
    // 470 rows over 680 columns, less than one row per step.
    for (int x = kLeft; x <= kLeft + plotWidth; ++x) {
      const double mean = static_cast<double>(x - kLeft) / plotWidth * meanLimit;
      const int y = py(n.gain * mean + n.readSigma * n.readSigma);
      if (y >= kTop && y <= kTop + plotHeight) fill(image, x, y, x, y + 1, colour);
    }
    for (const NoiseLevel& level : fits[c].levels) {
      const int x = px(level.mean);
      const int y = py(level.variance);
      fill(image, x - 3, y - 3, x + 3, y + 3, colour);
      // A level left out of the fit gets a white centre, so it shows as a hollow square.
      if (!level.fitted) fill(image, x - 1, y - 1, x + 1, y + 1, white);
    }
  }

  // Labels every second grid line. Numbers on the mean axis are centred under their line; those on
  // the variance axis end 8 pixels left of it, raised by 5, half the text height.
  for (int k = 0; k <= 10; k += 2) {
    const std::string x = axisNumber(meanLimit * k / 10);
    const std::string y = axisNumber(varianceLimit * k / 10);
    drawText(image, kLeft + plotWidth * k / 10 - textWidth(x) / 2, kTop + plotHeight + 8, x, black);
    drawText(image, kLeft - 8 - textWidth(y), kTop + plotHeight - plotHeight * k / 10 - 5, y, black);
  }
  drawText(image, kLeft + plotWidth / 2 - textWidth("mean") / 2, kHeight - 22, "mean", black);
  drawText(image, 8, 10, "variance", black);

  // Into a temporary beside the file, renamed into place once whole.
  ImageHeader header;
  header.rows = kHeight;
  header.cols = kWidth;
  header.channels = 3;
  header.formatName = "png";
  std::vector<OutputFile> outputs{{path, checkedOutputTarget(path, "--plot", true), {}}};
  try {
    reserveOutput(outputs.front());
    ImageWriter writer = openImageWriter(path, outputs.front().temporary, header, {});
    // The inner handler exists only once a writer is open, and abandons it before the outer one
    // discards the temporary. A failed commit skips it, as the writer is finished by then.
    try {
      writeImageRows(writer, image.data(), kHeight);
      finishImageWriter(writer);
    } catch (...) {
      abandonImageWriter(writer);
      throw;
    }
    commitOutputs(outputs);
  } catch (...) {
    discardOutputs(outputs);
    throw;
  }
}

}  // namespace quorvel

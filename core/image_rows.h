#pragma once

#include <cstddef>

namespace quorvel {

// Where a stage finds the image rows its bands are computed from: whole
// column-major planes (the default), or a ring of `ringRows` rows that a
// streamed run refills as its scan moves down the image. In the ring, image
// row r sits at storage row r mod ringRows, and the first N1 - 1 storage
// rows are repeated below the last, so that the rows of every block lie in
// one stretch of each column.
struct ImageRowLayout {
  std::ptrdiff_t columnStride = 0;   // values from one column to the next; 0: the image's rows M
  std::ptrdiff_t channelStride = 0;  // values from one channel to the next; 0: M * N
  int ringRows = 0;                  // 0: every row at its own index
};

inline std::ptrdiff_t imageColumnStride(const ImageRowLayout& layout, int rows) {
  return layout.columnStride != 0 ? layout.columnStride : rows;
}

inline std::ptrdiff_t imageChannelStride(const ImageRowLayout& layout, int rows, int cols) {
  return layout.channelStride != 0 ? layout.channelStride
                                   : static_cast<std::ptrdiff_t>(rows) * static_cast<std::ptrdiff_t>(cols);
}

inline int storedImageRow(const ImageRowLayout& layout, int row) {
  return layout.ringRows == 0 ? row : row % layout.ringRows;
}

// Storage rows per column of a ring of `ringRows` rows for blocks of N1.
inline int imageRingStorageRows(int ringRows, int blockSize) { return ringRows + blockSize - 1; }

}  // namespace quorvel

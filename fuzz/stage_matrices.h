#pragma once

// Matrices for the fuzz targets: the ones the stages recognise (so that the
// fixed-size and fast variants run) or values from the input.

#include <vector>

#include "core/bior8.h"
#include "core/stage_plan.h"
#include "denoise/transform_matrices.h"
#include "fuzz/fuzz_values.h"

namespace quorvel::fuzz {

// An n x n block transform, mostly of n*n values; a few values for block
// sizes the checks reject.
inline std::vector<float> blockMatrixOf(FuzzedDataProvider& data, int n) {
  if (n < 1 || n > 64) return valuesOf<float>(data, data.ConsumeIntegralInRange<std::size_t>(0, 16));
  const std::size_t wanted = static_cast<std::size_t>(n) * n;
  std::vector<float> matrix;
  switch (data.ConsumeIntegralInRange(0, 5)) {
    case 0: matrix = identityMatrix(n); break;
    case 1:
      if (n == 8) {
        const auto w = data.ConsumeBool() ? biorTwoLevelMatrix() : biorThreeLevelMatrix();
        matrix.assign(w.begin(), w.end());
        break;
      }
      [[fallthrough]];
    case 2:
      if ((n & (n - 1)) == 0) {
        matrix = haarMatrix(n);
        break;
      }
      [[fallthrough]];
    case 3:
    case 4: matrix = dctMatrix(n); break;
    default: matrix = valuesOf<float>(data, wanted); break;
  }
  matrix.resize(lengthNear(data, wanted));
  return matrix;
}

// Stack transforms for every power-of-two group size up to maxGroupSize,
// with an occasional entry missing or short.
struct StackMatrixStore {
  std::vector<std::vector<float>> forward;
  std::vector<std::vector<float>> inverse;
  StackMatrixLists lists;
};

inline void fillStackMatrices(FuzzedDataProvider& data, int maxGroupSize, StackMatrixStore& store) {
  if (maxGroupSize < 1) {
    if (data.ConsumeBool()) store.lists.forward.emplace_back();
    return;
  }
  const std::size_t entries = lengthNear(data, static_cast<std::size_t>(maxGroupSize));
  const bool withInverse = data.remaining_bytes() == 0 || data.ConsumeIntegralInRange(0, 15) != 0;
  store.forward.resize(entries);
  store.inverse.resize(withInverse ? entries : 0);
  for (std::size_t size = 1; size <= entries; size *= 2) {
    const int n = static_cast<int>(size);
    const bool own = data.ConsumeIntegralInRange(0, 7) == 0;
    store.forward[size - 1] = own ? valuesOf<float>(data, size * size) : haarMatrix(n);
    store.forward[size - 1].resize(lengthNear(data, size * size));
    if (withInverse) store.inverse[size - 1] = store.forward[size - 1];
  }
  for (const auto& m : store.forward) store.lists.forward.emplace_back(m);
  for (const auto& m : store.inverse) store.lists.inverse.emplace_back(m);
}

}  // namespace quorvel::fuzz

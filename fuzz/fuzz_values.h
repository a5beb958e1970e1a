#pragma once

// Decoding fuzz bytes into the values a caller could pass: small shapes,
// integers and reals drawn from the edges of their ranges, arrays filled
// from the input or from a cheap pattern once the input runs out.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorvel::fuzz {

// A call's time and memory grow with maxGroupSize and the thread count; the
// targets keep both to what callers pass.
inline constexpr int kLargestGroupSize = 256;
inline constexpr int kMostThreads = 3;

// An integer near the limits the checks draw, or any int.
inline int edgeInteger(FuzzedDataProvider& data, int typicalLow, int typicalHigh) {
  if (typicalHigh < typicalLow) typicalHigh = typicalLow;
  switch (data.ConsumeIntegralInRange(0, 7)) {
    case 0: return data.ConsumeIntegral<int>();
    case 1: return data.PickValueInArray({std::numeric_limits<int>::min(), -1, 0, 1, 64, 65,
                                          std::numeric_limits<int>::max(), 1518500249, 1518500250});
    default: return data.ConsumeIntegralInRange(typicalLow, typicalHigh);
  }
}

// A real from the edges (zero, tiny, huge, infinite, NaN) or any double.
inline double edgeReal(FuzzedDataProvider& data, double typical) {
  switch (data.ConsumeIntegralInRange(0, 9)) {
    case 0: {
      const std::uint64_t bits = data.ConsumeIntegral<std::uint64_t>();
      double value;
      static_assert(sizeof value == sizeof bits);
      __builtin_memcpy(&value, &bits, sizeof value);
      return value;
    }
    case 1: return data.PickValueInArray({0.0, -0.0, -1.0, 0.5, 2.5, -0.6, 1e-300, 1e19, 1e37, 1e300,
                                          3.5e38, std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(), 2147483647.5, 2147483648.0});
    case 2: return data.ConsumeFloatingPointInRange(-1e6, 1e6);
    default: return typical * (0.5 + data.ConsumeProbability<double>());
  }
}

// n values: taken from the input while it lasts, else a pattern seeded from
// it (so large arrays cost a few input bytes). Values near [0, 1], with an
// occasional edge value.
template <typename T>
std::vector<T> valuesOf(FuzzedDataProvider& data, std::size_t n) {
  std::vector<T> values(n);
  const int mode = data.ConsumeIntegralInRange(0, 3);
  std::uint32_t state = data.ConsumeIntegral<std::uint32_t>() | 1u;
  for (std::size_t t = 0; t < n; ++t) {
    if (mode == 0 && data.remaining_bytes() > 0) {
      values[t] = static_cast<T>(data.ConsumeIntegral<std::uint8_t>() / 255.0);
    } else if (mode == 1 && data.remaining_bytes() >= 2) {
      values[t] = static_cast<T>(edgeReal(data, 0.5));
    } else {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      values[t] = static_cast<T>((state % 1000) / 999.0);
    }
  }
  return values;
}

// A length close to `wanted`: mostly exact, sometimes one short or long,
// or none at all.
inline std::size_t lengthNear(FuzzedDataProvider& data, std::size_t wanted) {
  switch (data.ConsumeIntegralInRange(0, 15)) {
    case 0: return 0;
    case 1: return wanted > 0 ? wanted - 1 : 0;
    case 2: return wanted + 1;
    default: return wanted;
  }
}

}  // namespace quorvel::fuzz

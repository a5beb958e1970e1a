#pragma once

namespace quorvel {

// Calls run.template operator()<kN>() with the group size n (a power of two
// up to 64) as a compile-time constant; any other n runs as 64.
template <typename Run>
decltype(auto) withGroupSize(int n, Run&& run) {
  switch (n) {
    case 1: return run.template operator()<1>();
    case 2: return run.template operator()<2>();
    case 4: return run.template operator()<4>();
    case 8: return run.template operator()<8>();
    case 16: return run.template operator()<16>();
    case 32: return run.template operator()<32>();
    default: return run.template operator()<64>();
  }
}

}  // namespace quorvel

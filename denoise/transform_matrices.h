#pragma once

#include <vector>

namespace quorvel {

// Matrices the stages take, computed in double and rounded once to single,
// column-major (element (row k, column n) at k + size*n).

// Orthonormal DCT-II: D(k, n) = c_k cos(pi (2n + 1) k / (2 size)).
std::vector<float> dctMatrix(int size);

// Orthonormal Haar matrix of a power-of-two size, rows in the coefficient
// order of the built-in stack transform (approximation, then details coarse
// to fine).
std::vector<float> haarMatrix(int size);

std::vector<float> identityMatrix(int size);

// Outer product of a 1-D Kaiser window of length size with itself, in double
// (the aggregation window).
std::vector<double> kaiserWindow(int size, double beta);

}  // namespace quorvel

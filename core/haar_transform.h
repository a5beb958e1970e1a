#pragma once

namespace quorvel {

// Orthonormal Haar transform along the stack of a group, coefficient order
// coarse to fine: y[0] approximation, y[1] coarsest detail, y[n/2 ... n-1]
// finest details. n is a power of two (the groups use 1 ... 64).
//
// haarForward leaves its input unchanged for n <= 32; above that the first
// n/2 values of the input serve as scratch.
void haarForward(float* input, int n, float* output);

// haarInverse scales its input in place for n >= 4 (the input no longer holds
// the coefficients afterwards); for n = 1 and 2 it is left unchanged.
void haarInverse(float* input, int n, float* output);

}  // namespace quorvel

/*
 * Checks the fast 8 x 8 DCT and biorthogonal transforms against plain matrix products, tabulated
 * matrix entries and exact float results. Blocks and matrices share one layout, element (r, c) at
 * r + 8 * c. realisedBiorMatrix reads the matrix of a fast transform off its impulse responses,
 * fastThreeLevelMatrix builds the expected one independently, and matrixSpectrum turns such a
 * matrix into a reference spectrum. EXPECT_EQ on floats pins the exact rounding, while EXPECT_NEAR
 * and maxAbsDiff leave room for another order of summation.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "core/bior8.h"
#include "core/dct8x8.h"

namespace quorvel {
namespace {

using Block = std::array<float, 64>;

// The standard fixes what mt19937 yields but leaves the mapping of uniform_real_distribution to
// the library, so tests must compute their references from the block instead of storing numbers
// for a seed.
Block randomBlock(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  Block x{};
  for (float& v : x) v = dist(rng);
  return x;
}

// S = A·X·Aᵀ by the plain single-precision products, summed from l = 0 up.
Block matrixSpectrum(const Block& a, const Block& x) {
  Block t{};
  Block s{};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      float sum = 0.0f;
      for (int l = 0; l < 8; ++l) sum = sum + a[r + 8 * l] * x[l + 8 * c];
      t[r + 8 * c] = sum;
    }
  }
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      float sum = 0.0f;
      // Reading a[c + 8 * l], row c of A, applies the transpose without forming it.
      for (int l = 0; l < 8; ++l) sum = sum + t[r + 8 * l] * a[c + 8 * l];
      s[r + 8 * c] = sum;
    }
  }
  return s;
}

float maxAbsDiff(const Block& p, const Block& q) {
  float m = 0.0f;
  for (int i = 0; i < 64; ++i) m = std::fmax(m, std::fabs(p[i] - q[i]));
  return m;
}

// Selection sum over three elements, added in double as the dispatch does.
double fingerprint(const Block& a, int i, int j, int k) {
  return static_cast<double>(a[i]) + static_cast<double>(a[j]) + static_cast<double>(a[k]);
}

Block transposed(const Block& a) {
  Block t{};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) t[c + 8 * r] = a[r + 8 * c];
  }
  return t;
}

// The matrix the fast 1-D transform realises: column n is the transform of
// the unit impulse at n.
Block realisedBiorMatrix(int levels) {
  Block m{};
  for (int n = 0; n < 8; ++n) {
    float x[8] = {};
    x[n] = 1.0f;
    float y[8];
    bior8Forward(x, y, 1, levels);
    for (int k = 0; k < 8; ++k) m[k + 8 * n] = y[k];
  }
  return m;
}

// Three-level fast matrix: an orthonormal Haar step on W2's two coarsest
// rows, formed in double and rounded once.
Block fastThreeLevelMatrix() {
  Block w2 = biorTwoLevelMatrix();
  Block f = w2;
  const double h = std::sqrt(0.5);
  for (int n = 0; n < 8; ++n) {
    const double r0 = w2[0 + 8 * n];
    const double r1 = w2[1 + 8 * n];
    // With the table values below, column 0 gives (0.40234731 + 0.08350605) * h = 0.34355 and
    // column 1 gives (0.56935940 - 0.08350605) * h = 0.34355, so row 0 comes out flat.
    f[0 + 8 * n] = static_cast<float>((r0 + r1) * h);
    // The order of the difference sets the sign: column 0 gives (0.08350605 - 0.40234731) * h =
    // -0.22545.
    f[1 + 8 * n] = static_cast<float>((r1 - r0) * h);
  }
  return f;
}

// ---------------------------------------------------------------- DCT ----

TEST(Dct8x8, ConstantBlockHasOnlyTheDcTerm) {
  Block x;
  x.fill(1.0f);
  Block s{};
  dct8x8Forward(x.data(), s.data());
  // Exact arithmetic would give 64 / 8 = 8; the transform lands on the next float below.
  EXPECT_EQ(s[0], 7.9999995f);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(s[i], 0.0f) << "position " << i;
}

TEST(Dct8x8, ImpulseGivesProductsOfFirstColumn) {
  Block x{};
  x[0] = 1.0f;
  Block s{};
  dct8x8Forward(x.data(), s.data());
  EXPECT_EQ(s[0], 0.12499999f);
  EXPECT_EQ(s[1], 0.17337997f);
  // Position 9 is k = 1, l = 1, the square of the matrix entry 0.49039; position 1 pairs that
  // entry with 0.35355.
  EXPECT_EQ(s[9], 0.24048492f);
  const Block d = dctMatrix8();
  for (int k = 0; k < 8; ++k) {
    for (int l = 0; l < 8; ++l) {
      EXPECT_NEAR(s[k + 8 * l], d[k] * d[l], 1e-7f) << "k " << k << " l " << l;
    }
  }
}

TEST(Dct8x8, InverseOfDcTermIsFlat) {
  Block s{};
  s[0] = 8.0f;
  Block x{};
  dct8x8Inverse(s.data(), x.data());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(x[i], 0.99999994f) << "pixel " << i;
}

TEST(Dct8x8, MatchesMatrixProductsAndRoundTrips) {
  const Block d = dctMatrix8();
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    const Block x = randomBlock(seed);
    Block s{};
    dct8x8Forward(x.data(), s.data());
    // A random block is not symmetric, so this also fixes which index of the
    // spectrum follows which index of the block.
    EXPECT_LT(maxAbsDiff(s, matrixSpectrum(d, x)), 1e-5f) << "seed " << seed;
    // The inverse is Dᵀ·S·D, i.e. the same products with Dᵀ.
    Block back{};
    dct8x8Inverse(s.data(), back.data());
    EXPECT_LT(maxAbsDiff(back, matrixSpectrum(transposed(d), s)), 1e-5f) << "seed " << seed;
    EXPECT_LT(maxAbsDiff(back, x), 1e-5f) << "seed " << seed;
  }
}

// ------------------------------------------------------- biorthogonal ----

TEST(Bior8Matrices, MatchTheirTables) {
  const float p = 0.40234731f, q = 0.56935940f, e = 0.08350605f, h = 0.70710678f;
  const float u = 0.35355339f, v = 0.21941765f, w = 0.44928376f;
  const float rows2[8][8] = {
      {p, q, q, p, e, -e, -e, e},  {e, -e, -e, e, p, q, q, p},  {q, p, -p, -q, -e, e, -e, e},
      {-e, e, -e, e, q, p, -p, -q}, {h, -h, 0, 0, 0, 0, 0, 0},   {0, 0, h, -h, 0, 0, 0, 0},
      {0, 0, 0, 0, h, -h, 0, 0},   {0, 0, 0, 0, 0, 0, h, -h},
  };
  const float rows3[2][8] = {{u, u, u, u, u, u, u, u}, {v, w, w, v, -v, -w, -w, -v}};
  const Block w2 = biorTwoLevelMatrix();
  const Block w3 = biorThreeLevelMatrix();
  // Eight digits of the table plus the rounding to single.
  const float tol = 4e-8f;
  for (int k = 0; k < 8; ++k) {
    for (int n = 0; n < 8; ++n) {
      // Floats between 0.5 and 1 lie about 6e-8 apart, so there the tolerance demands the very
      // same float; below 0.5 one step of 3e-8 or less still passes.
      EXPECT_NEAR(w2[k + 8 * n], rows2[k][n], tol) << "W2 row " << k << " col " << n;
      // W3 replaces just the two coarsest rows of W2; rows 2 to 7 are common to both.
      const float expected3 = k < 2 ? rows3[k][n] : rows2[k][n];
      EXPECT_NEAR(w3[k + 8 * n], expected3, tol) << "W3 row " << k << " col " << n;
    }
  }
}

TEST(Bior8Matrices, FingerprintsSelectOnlyTheRecognisedMatrices) {
  const double twoLevel = 1.22222495f;
  const double threeLevel = 0.20358169f;
  const double dctTarget = 0.80465198f;
  const double tol = 0.0010000000475f;
  struct Case {
    const char* name;
    Block matrix;
    bool dct, two, three;
  };
  const Case cases[] = {
      {"W2", biorTwoLevelMatrix(), false, true, false},
      {"W3", biorThreeLevelMatrix(), false, false, true},
      {"F3", fastThreeLevelMatrix(), false, false, false},
      {"D", dctMatrix8(), true, false, false},
      {"D transposed", transposed(dctMatrix8()), false, false, false},
  };
  for (const Case& c : cases) {
    // Indices 49, 11 and 2 are the entries (1, 6), (3, 1) and (2, 0). In W2 they add up to 0.56936
    // + 0.08351 + 0.56936 = 1.22222; in W3 the first is -0.44928, which gives 0.20358.
    const double fb = fingerprint(c.matrix, 49, 11, 2);
    // Entries (0, 5), (0, 2) and (7, 0): the DCT gives 0.35355 + 0.35355 + 0.09755 = 0.80465. The
    // transposed matrix gives 1.09328, so the sum also tells the orientation.
    const double fd = fingerprint(c.matrix, 40, 16, 7);
    EXPECT_EQ(std::fabs(fd - dctTarget) < tol, c.dct) << c.name << " " << fd;
    EXPECT_EQ(std::fabs(fb - twoLevel) < tol, c.two) << c.name << " " << fb;
    EXPECT_EQ(std::fabs(fb - threeLevel) < tol, c.three) << c.name << " " << fb;
  }
  // F3 has 0.46165 at (1, 6) where W2 has 0.56936, so its sum misses both biorthogonal targets by
  // far more than the tolerance.
  EXPECT_NEAR(fingerprint(fastThreeLevelMatrix(), 49, 11, 2), 1.1145111, 1e-6);
  EXPECT_NEAR(fingerprint(transposed(dctMatrix8()), 40, 16, 7), 1.0932783, 1e-6);
}

TEST(Bior8Forward, RealisesTwoLevelMatrixAndFastThreeLevelMatrix) {
  EXPECT_LT(maxAbsDiff(realisedBiorMatrix(2), biorTwoLevelMatrix()), 1e-7f);

  // Three levels: W3's rows 2 ... 7, but rows 0 and 1 rescaled.
  const Block f3 = realisedBiorMatrix(3);
  const Block w3 = biorThreeLevelMatrix();
  const float r = 0.22545481f, s = 0.46164560f;
  const float row1[8] = {-r, -s, -s, -r, r, s, s, r};
  for (int n = 0; n < 8; ++n) {
    EXPECT_NEAR(f3[0 + 8 * n], 0.34355021f, 1e-7f) << "col " << n;
    // Row 0 is W3's row times about 0.9717, but row 1 is W3's row times about -1.0275, so its sign
    // flips as well.
    EXPECT_NEAR(f3[1 + 8 * n], row1[n], 1e-7f) << "col " << n;
    for (int k = 2; k < 8; ++k) EXPECT_NEAR(f3[k + 8 * n], w3[k + 8 * n], 1e-7f);
  }
}

TEST(Bior8x8, ImpulseSpectra) {
  struct Case {
    int levels;
    float s0, s1, s2, s9;
  };
  const Case cases[] = {
      {2, 0.16188334f, 0.033598434f, 0.22908023f, 0.0069732601f},
      {3, 0.11802673f, -0.077455044f, 0.19560353f, 0.050829872f},
  };
  for (const Case& c : cases) {
    Block x{};
    x[0] = 1.0f;
    Block s{}, t{};
    bior8x8Forward(x.data(), s.data(), t.data(), c.levels);
    // The impulse leaves products of first-column entries. At two levels s[0] is 0.40235 squared
    // and s[9] is 0.08351 squared; at three levels s[1] is 0.34355 * -0.22545 = -0.07746.
    EXPECT_EQ(s[0], c.s0) << "levels " << c.levels;
    EXPECT_EQ(s[1], c.s1) << "levels " << c.levels;
    EXPECT_EQ(s[2], c.s2) << "levels " << c.levels;
    EXPECT_EQ(s[9], c.s9) << "levels " << c.levels;
  }
}

TEST(Bior8x8, BlockOfOnes) {
  Block x;
  x.fill(1.0f);
  Block s{}, t{};
  bior8x8Forward(x.data(), s.data(), t.data(), 2);
  for (int i = 0; i < 64; ++i) {
    const bool coarse = i == 0 || i == 1 || i == 8 || i == 9;
    // Rows 0 and 1 of W2 each sum to 2 * (0.40235 + 0.56936) = 1.94341 and the others to zero, so
    // four positions hold the square, 3.77686.
    EXPECT_EQ(s[i], coarse ? 3.7768555f : 0.0f) << "two levels, position " << i;
  }
  // s and t still hold the two-level data, so the result must not depend on cleared buffers. Row 0
  // now sums to 8 * 0.34355 = 2.74840, whose square is 7.55371, and row 1 cancels.
  bior8x8Forward(x.data(), s.data(), t.data(), 3);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(s[i], i == 0 ? 7.5537105f : 0.0f) << "three levels, position " << i;
  }
}

TEST(Bior8x8, MatchesMatrixProducts) {
  const struct {
    int levels;
    // Three levels need the fast matrix here: W3 scales rows 0 and 1 differently by about three
    // percent, far beyond the tolerance.
    Block matrix;
  } cases[] = {{2, biorTwoLevelMatrix()}, {3, fastThreeLevelMatrix()}};
  for (const auto& c : cases) {
    for (unsigned seed : {11u, 12u, 13u}) {
      const Block x = randomBlock(seed);
      Block s{}, t{};
      bior8x8Forward(x.data(), s.data(), t.data(), c.levels);
      EXPECT_LT(maxAbsDiff(s, matrixSpectrum(c.matrix, x)), 1e-5f)
          << "levels " << c.levels << " seed " << seed;
    }
  }
}

TEST(Bior8x8, RoundTrips) {
  for (int levels : {2, 3}) {
    for (unsigned seed : {21u, 22u, 23u, 24u}) {
      const Block x = randomBlock(seed);
      Block s{}, t{}, back{};
      bior8x8Forward(x.data(), s.data(), t.data(), levels);
      const Block spectrum = s;
      bior8x8Inverse(s.data(), back.data(), t.data(), levels);
      EXPECT_LT(maxAbsDiff(back, x), 1e-5f) << "levels " << levels << " seed " << seed;
      // Only the three-level inverse uses its input as scratch.
      if (levels == 2) {
        EXPECT_EQ(s, spectrum) << "seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel

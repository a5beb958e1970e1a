/*
 * Checks the variance-stabilising transform, its unbiased inverse and the parameter check. The
 * bias test needs the exact mean of the stabilised noisy values, which a helper computes by
 * numerical summation instead of random sampling, so the tolerances can be tight and the results
 * repeat. The other tests use closed-form values, the limit at high counts, and a sweep over the
 * inverse's input range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/argument_error.h"
#include "denoise/variance_stabilisation.h"

namespace quorvel {
namespace {

// E[stabilise(z)] for z = gain * Poisson(counts) + N(0, readSigma^2): a sum
// over the counts, the Gaussian part integrated on a fine grid of +-8 sigma.
double expectedStabilised(double counts, const SensorNoise& noise) {
  // Without read noise, steps is 0 and the inner loop runs once with x = 0 and weight 1, so no
  // Gaussian is integrated.
  const int steps = noise.readSigma > 0 ? 400 : 0;
  double total = 0.0;
  // The sum stops 12 standard deviations above the mean, plus 30 to cover the long tail at low
  // counts: counts = 1 gives 43.
  const int largest = static_cast<int>(counts + 12.0 * std::sqrt(counts) + 30.0);
  for (int k = 0; k <= largest; ++k) {
    // Working in logarithms avoids overflow: for counts = 200, k reaches 399, whose factorial does
    // not fit a double. counts must be above 0, or 0 * log(0) makes the k = 0 term NaN.
    const double p = std::exp(-counts + k * std::log(counts) - std::lgamma(k + 1.0));
    double sum = 0.0;
    double weights = 0.0;
    for (int i = -steps; i <= steps; ++i) {
      const double x = steps == 0 ? 0.0 : 8.0 * i / steps;
      const double w = std::exp(-0.5 * x * x);
      sum += w * stabilise(noise.gain * k + noise.readSigma * x, noise);
      weights += w;
    }
    // Dividing by the summed weights normalises the Gaussian, so neither the grid step nor its
    // constant factor is needed.
    total += p * sum / weights;
  }
  return total;
}

TEST(VarianceStabilisation, ForwardOnKnownValues) {
  const SensorNoise poisson{2.0, 0.0};
  EXPECT_DOUBLE_EQ(stabilise(0.0, poisson), 2.0 * std::sqrt(0.375));
  // 8 / 2 is 4 counts, and 4 + 3/8 = 4.375.
  EXPECT_DOUBLE_EQ(stabilise(8.0, poisson), 2.0 * std::sqrt(4.375));
  const SensorNoise mixed{0.5, 1.0};  // (readSigma / gain)^2 = 4
  EXPECT_DOUBLE_EQ(stabilise(1.0, mixed), 2.0 * std::sqrt(2.0 + 0.375 + 4.0));
  // At and below the domain's edge, -(3/8 + 4) * gain, the transform is 0.
  EXPECT_EQ(stabilise(-4.375 * 0.5, mixed), 0.0);
  EXPECT_EQ(stabilise(-100.0, mixed), 0.0);
  // -4.3 counts lies just inside the domain and leaves 0.075 under the root.
  EXPECT_GT(stabilise(-4.3 * 0.5, mixed), 0.0);
}

// The inverse returns the clean value from the mean of the stabilised noisy
// values, also at low counts where the algebraic inverse is off by about a
// quarter count or more.
TEST(VarianceStabilisation, InverseIsUnbiased) {
  struct Case {
    double counts;
    double readSigmaInCounts;
    double tolerance;  // counts
  };
  const Case cases[] = {{0.5, 0.0, 0.01}, {1.0, 0.0, 0.01}, {2.0, 0.0, 0.01}, {5.0, 0.0, 0.01},
                        {1.0, 0.5, 0.04}, {5.0, 0.5, 0.01}, {1.0, 2.0, 0.03}, {20.0, 2.0, 0.02},
                        {200.0, 1.0, 0.02}};
  for (const Case& c : cases) {
    for (double gain : {1.0, 0.01}) {
      // Read noise is scaled with the gain, so both gains pose the same problem in counts and
      // share one tolerance.
      const SensorNoise noise{gain, c.readSigmaInCounts * gain};
      const double mean = expectedStabilised(c.counts, noise);
      EXPECT_NEAR(unstabilise(mean, noise) / gain, c.counts, c.tolerance)
          << "counts " << c.counts << ", read sigma " << c.readSigmaInCounts << ", gain " << gain;
      if (c.counts <= 2.0) {
        EXPECT_GT(std::fabs(algebraicUnstabilise(mean, noise) / gain - c.counts), 0.1);
      }
    }
  }
}

TEST(VarianceStabilisation, InverseApproachesTheAlgebraicOneShiftedByAQuarterCount) {
  const SensorNoise noise{3.0, 2.0};
  for (double counts : {1e3, 1e5}) {
    const double d = stabilise(counts * noise.gain, noise);
    // The allowed error shrinks with the counts, from about 0.0063 at 1e3 to 0.00063 at 1e5.
    EXPECT_NEAR((unstabilise(d, noise) - algebraicUnstabilise(d, noise)) / noise.gain, 0.25, 0.2 / std::sqrt(counts));
    EXPECT_NEAR(algebraicUnstabilise(d, noise) / noise.gain, counts, 1e-9 * counts);
  }
}

TEST(VarianceStabilisation, InverseIsNonDecreasingAndZeroBelowItsDomain) {
  for (const SensorNoise& noise : {SensorNoise{1.0, 0.0}, SensorNoise{0.1, 0.3}, SensorNoise{2.0, 0.2}}) {
    // This is the transform of 0 without read noise; with read noise the transform of 0 is larger,
    // so the input lies below it.
    EXPECT_EQ(unstabilise(2.0 * std::sqrt(0.375), noise), 0.0);
    EXPECT_EQ(unstabilise(0.0, noise), 0.0);
    EXPECT_EQ(unstabilise(-5.0, noise), 0.0);
    double previous = 0.0;
    for (int i = 0; i <= 20000; ++i) {
      const double value = unstabilise(i * 0.005, noise);
      ASSERT_GE(value, previous) << "at " << i * 0.005;
      previous = value;
    }
    // An inverse that returned 0 throughout would pass the loop; this rules it out.
    EXPECT_GT(previous, 0.0);
  }
}

TEST(VarianceStabilisation, RejectsBadParameters) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const SensorNoise& bad : {SensorNoise{0.0, 1.0}, SensorNoise{-1.0, 1.0}, SensorNoise{nan, 1.0},
                                 SensorNoise{inf, 1.0}, SensorNoise{1.0, -0.1}, SensorNoise{1.0, nan},
                                 SensorNoise{1.0, inf}}) {
    // A plain try block lets the test check which argument the error names as well as that it was
    // thrown.
    try {
      checkSensorNoise(bad, "sensorNoise");
      ADD_FAILURE() << "accepted gain " << bad.gain << ", read sigma " << bad.readSigma;
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), "sensorNoise");
    }
  }
  EXPECT_NO_THROW(checkSensorNoise({1e-6, 0.0}, "sensorNoise"));
}

}  // namespace
}  // namespace quorvel

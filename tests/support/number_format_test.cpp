/*
 * Checks how numbers become text and text becomes numbers. One form is the shortest that reads
 * back to the same double, the other has two decimals and must equal printf's, and two readers
 * give an empty optional unless the whole text is a number. Tables pin chosen values, while the
 * two-decimal form is also compared with printf_fixed2, the reference, on many random values.
 */
#include "support/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace {

// The rows sit on both sides of the switch to an exponent: 0.0001 stays plain and 1e-5 does not,
// and 1e16 is the first large row with one.
TEST(ShortestRepr, ShowsPointOrExponentAndRoundTrips) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.05, "0.05"},
      {15.0, "15.0"},
      {4e9, "4000000000.0"},
      {1e16, "1e+16"},
      {9223372036854775807.0 / 1000, "9223372036854776.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {123456.789, "123456.789"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::shortest_repr(c.value), c.text) << "value " << c.text;
    // Compared without tolerance: 0.1 + 0.2 needs its 17 digits because "0.3" reads back as a
    // different double.
    EXPECT_EQ(std::stod(support::shortest_repr(c.value)), c.value) << "round trip " << c.text;
  }
}

std::string printf_fixed2(double v) {
  // The largest double prints 309 digits, a point, two decimals and perhaps a sign, 313 characters
  // at most, so n is always the count written.
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::string(buf, static_cast<size_t>(n));
}

TEST(Fixed2, RoundsToTwoDecimals) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {1.005, "1.00"},  // binary 1.005 lies below the midpoint
      {2.675, "2.67"},
      {0.0, "0.00"},
      {12345.678, "12345.68"},
      {0.125, "0.12"},  // exact midpoints round to even
      {0.375, "0.38"},
      {-0.125, "-0.12"},
      {-0.001, "-0.00"},  // printf keeps the sign of a value rounded to nothing
      {-0.0, "-0.00"},
      {0.005, "0.01"},  // binary 0.005 lies above the midpoint
      {0.995, "0.99"},
      {0.9951, "1.00"},
      {99.999, "100.00"},
      {9999999999999.99, "9999999999999.99"},
      {1e13, "10000000000000.00"},
      {1e300, printf_fixed2(1e300)},
      {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::fixed2(c.value), c.text) << "value " << printf_fixed2(c.value);
}

// The short path for values of ordinary size must print what printf prints, above all next
// to the midpoints between hundredths, where the product by 100 is rounded.
TEST(Fixed2, AgreesWithPrintfAcrossMagnitudesAndNearMidpoints) {
  // A fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 random(20261215);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-6, 14);
  // The bound lies below 2^52, so adding 0.5 to such a count is exact and only the division by 100
  // rounds.
  std::uniform_int_distribution<long long> hundredths(0, 2000000000000000);
  for (int i = 0; i < 200000; ++i) {
    double v = mantissa(random) * std::pow(10.0, exponent(random));
    if (i % 2) v = -v;
    // Stops at the first mismatch, and hexfloat shows the exact double, which decimal output might
    // round.
    ASSERT_EQ(support::fixed2(v), printf_fixed2(v)) << "value " << std::hexfloat << v;
    // A midpoint between hundredths and its neighbouring doubles.
    double mid = (static_cast<double>(hundredths(random) >> (i % 40)) + 0.5) / 100;
    // A count of 12 gives 0.125, an exact midpoint that goes to even, "0.12"; the double just
    // above it must give "0.13".
    for (double w : {std::nextafter(mid, 0.0), mid, std::nextafter(mid, INFINITY)})
      ASSERT_EQ(support::fixed2(w), printf_fixed2(w)) << "value " << std::hexfloat << w;
  }
}

// A sign needs a digit after it, a leading blank is refused, and twenty nines exceed long long and
// give no value instead of a clamped one.
TEST(ParseWhole, AcceptsOnlyDecimalWholeNumbers) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  } cases[] = {{"0", 0},
               {"1000", 1000},
               {"-1", -1},
               {"+7", 7},
               {"", std::nullopt},
               {"1.5", std::nullopt},
               {"abc", std::nullopt},
               {"12a", std::nullopt},
               {" 1", std::nullopt},
               {"-", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(support::parse_whole(c.text), c.value) << "text '" << c.text << "'";
}

TEST(ParseNumber, ReadsCounterTexts) {
  EXPECT_EQ(support::parse_number("1234.500000"), 1234.5);
  EXPECT_EQ(support::parse_number("7"), 7.0);
  EXPECT_EQ(support::parse_number("<not counted>"), std::nullopt);
  EXPECT_EQ(support::parse_number("1.5x"), std::nullopt);
  EXPECT_EQ(support::parse_number(""), std::nullopt);
}

}  // namespace

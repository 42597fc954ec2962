#include "support/number_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ShortestRepr, ShowsPointOrExponentAndRoundTrips) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},         {0.05, "0.05"},           {15.0, "15.0"},
      {4e9, "4000000000.0"}, {1e16, "1e+16"},          {9223372036854775807.0 / 1000, "9223372036854776.0"},
      {0.0, "0.0"},         {-2.5, "-2.5"},           {1e-5, "1e-05"},
      {0.0001, "0.0001"},   {123456.789, "123456.789"}, {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::shortest_repr(c.value), c.text) << "value " << c.text;
    EXPECT_EQ(std::stod(support::shortest_repr(c.value)), c.value) << "round trip " << c.text;
  }
}

TEST(Fixed2, RoundsToTwoDecimals) {
  EXPECT_EQ(support::fixed2(1.005), "1.00");  // binary 1.005 lies below the midpoint
  EXPECT_EQ(support::fixed2(2.675), "2.67");
  EXPECT_EQ(support::fixed2(0.0), "0.00");
  EXPECT_EQ(support::fixed2(12345.678), "12345.68");
}

TEST(ParseWhole, AcceptsOnlyDecimalWholeNumbers) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  } cases[] = {{"0", 0},          {"1000", 1000},     {"-1", -1},          {"+7", 7},
               {"", std::nullopt}, {"1.5", std::nullopt}, {"abc", std::nullopt}, {"12a", std::nullopt},
               {" 1", std::nullopt}, {"-", std::nullopt},  {"99999999999999999999", std::nullopt}};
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

/*
 * Tables of cases that pin down how counter readings become rates per second and how a rate is
 * written as text.
 */
#include "kavel_hostscope/counter_rates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(CounterRates, FiguresOnlyForCountersWithAnEarlierValueNoLarger) {
  using readings = counter_rates::readings;
  // The third value is the largest a 64-bit unsigned counter holds; unchanged, it must still give
  // exactly 0. For the first, growth from 100 to 150 in half a second is 100 per second.
  const readings previous = {{"a", 100}, {"b", 100}, {"c", 18446744073709551615ull}};
  struct Case {
    const char* name;
    readings current;
    double seconds;
    counter_rates::rates expected;
  } cases[] = {
      {"growth over a fraction of a second", {{"a", 150}}, 0.5, {{"a", 100.0}}},
      {"unchanged", {{"b", 100}}, 1.0, {{"b", 0.0}}},
      {"went down", {{"a", 99}}, 1.0, {}},
      {"new counter", {{"d", 5}}, 1.0, {}},
      {"largest value, unchanged", {{"c", 18446744073709551615ull}}, 1.0, {{"c", 0.0}}},
      {"no time passed", {{"a", 150}}, 0.0, {}},
      {"clock went back", {{"a", 150}}, -1.0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(counter_rates::per_second(previous, c.current, c.seconds), c.expected) << c.name;
}

// Rounding comes before the choice of form: 9.96 becomes "+10/s", and 2.96 loses its zero decimal
// as "+3/s". The halfway value 0.25 rounds up to 0.3.
TEST(CounterRates, ShownWholeFromTenAndWithOneDecimalBelow) {
  struct Case {
    double rate;
    const char* shown;
  } cases[] = {
      {0, "+0/s"},     {0.04, "+0/s"},    {0.25, "+0.3/s"},          {2.96, "+3/s"}, {9.5, "+9.5/s"}, {9.96, "+10/s"},
      {312, "+312/s"}, {312.6, "+313/s"}, {1.25e9, "+1250000000/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(counter_rates::shown(c.rate), c.shown) << c.rate;
}

}  // namespace

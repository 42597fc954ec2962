// Unix times of a local date and time of day, in time zones with and without daylight saving.
#include "outside_tools/wall_clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

// Sets TZ for the scope and puts the old value back after it.
class time_zone {
 public:
  explicit time_zone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~time_zone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  time_zone(const time_zone&) = delete;
  time_zone& operator=(const time_zone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(WallClock, LocalDateAndTimeOfDayGiveTheirUnixTime) {
  struct Case {
    const char* name;
    const char* tz;
    int year, month, day, seconds;
    long long unix_time;
  } cases[] = {
      {"utc", "UTC0", 2024, 3, 31, 10 * 3600, 1711879200},
      {"utc, day 32 of December", "UTC0", 2026, 12, 32, 3, 1798761603},
      {"fixed offset east", "JST-9", 2026, 12, 15, 9 * 3600, 1797292800},
      {"Berlin, winter", "Europe/Berlin", 2024, 1, 10, 12 * 3600, 1704884400},
      {"Berlin, summer", "Europe/Berlin", 2024, 7, 10, 12 * 3600, 1720605600},
      // On the days the clock changes, a time of day after the change takes the new offset.
      {"Berlin, spring change, before", "Europe/Berlin", 2024, 3, 31, 3600 + 59 * 60, 1711846740},
      {"Berlin, spring change, after", "Europe/Berlin", 2024, 3, 31, 10 * 3600, 1711872000},
      {"Berlin, autumn change, after", "Europe/Berlin", 2024, 10, 27, 10 * 3600, 1730019600},
  };
  ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) << "the time zone database";
  for (const auto& c : cases) {
    time_zone zone(c.tz);
    EXPECT_EQ(outside::unix_time_of_local(c.year, c.month, c.day, c.seconds), c.unix_time) << c.name;
  }
}

}  // namespace

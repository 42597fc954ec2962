#include "outside_tools/wall_clock.h"

#include <time.h>

#include <cerrno>

namespace outside {

std::string local_time_of_day() {
  time_t now = ::time(nullptr);
  struct tm local {};
  // Without a time zone the clock is still worth showing, as UTC.
  if (::localtime_r(&now, &local) == nullptr) ::gmtime_r(&now, &local);
  char text[16];
  if (::strftime(text, sizeof text, "%H:%M:%S", &local) == 0) return "??:??:??";
  return text;
}

double unix_time_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<long long> unix_time_of_local(int year, int month, int day, int seconds_of_day) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  // The clock's fields one by one: a time of day given as seconds past midnight would take the
  // offset of midnight, and a day of a daylight saving change is an hour off after it.
  local.tm_hour = seconds_of_day / 3600;
  local.tm_min = seconds_of_day / 60 % 60;
  local.tm_sec = seconds_of_day % 60;
  local.tm_isdst = -1;  // whether daylight saving time applied is the time zone's to tell
  errno = 0;
  const time_t t = ::mktime(&local);
  // -1 is also one second before the epoch; only errno tells a failure.
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<long long>(t);
}

}  // namespace outside

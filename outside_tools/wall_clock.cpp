#include "outside_tools/wall_clock.h"

#include <time.h>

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

}  // namespace outside

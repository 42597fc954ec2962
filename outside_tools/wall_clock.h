// The local time of day, as a report shows when it read its figures.
#pragma once

#include <string>

namespace outside {

// The current local time as "HH:MM:SS" (24-hour clock, the host's time zone).
std::string local_time_of_day();

// The current time as seconds since the Unix epoch, with the fraction of the second.
double unix_time_seconds();

}  // namespace outside

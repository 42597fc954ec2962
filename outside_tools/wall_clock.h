// The local time of day, as a report shows when it read its figures.
#pragma once

#include <optional>
#include <string>

namespace outside {

// The current local time as "HH:MM:SS" (24-hour clock, the host's time zone).
std::string local_time_of_day();

// The current time as seconds since the Unix epoch, with the fraction of the second.
double unix_time_seconds();

// The Unix time of a date and time of day on the host's clock (its time zone, its daylight
// saving time as it was on that date). A day past the month's end counts on into the next
// month (day 32 of December is the 1st of January). None for a time that the C library cannot
// represent.
std::optional<long long> unix_time_of_local(int year, int month, int day, int seconds_of_day);

}  // namespace outside

/*
 * Works out how long a collection is planned to last, in milliseconds from the interval, the
 * duration or a default, and passes it on in seconds together with whether a command is run.
 */
#include "kavel_pmustat/recording_notice.h"

#include "outside_tools/progress.h"
#include "support/number_format.h"

namespace pmustat {

namespace {

std::optional<double> number(const cli::record& opts, const std::string& dest) {
  if (!opts.given(dest)) return std::nullopt;
  return support::parse_number(opts.text(dest));
}

}  // namespace

std::string recording_notice_of(const cli::record& opts) {
  bool command = opts.given("command");
  std::optional<double> ms;
  if (opts.given("interval")) {
    // An interval takes precedence: duration is then not looked at, even when no usable count
    // follows and the length stays unknown.
    auto interval = number(opts, "interval");
    auto count = number(opts, "interval_count");
    // A count of 0 leaves the counting tool reporting until it is stopped.
    if (interval && count && *count > 0) ms = *interval * *count;
  } else if (opts.given("duration")) {
    ms = number(opts, "duration");
  } else if (!command) {
    ms = 15000;
  }
  std::optional<double> seconds;
  if (ms) seconds = *ms / 1000;
  return outside::recording_notice(seconds, command);
}

}  // namespace pmustat

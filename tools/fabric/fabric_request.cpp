/*
 * Reads the command line of the two fabric tools into a fabric_request and writes their usage
 * text. One loop goes through the arguments, with the tool kind deciding which metrics and options
 * are accepted; a metric and one form of measuring time must both have turned up by its end. The
 * first argument that does not fit throws usage_error.
 */
#include "tools/fabric/fabric_request.h"

#include <algorithm>
#include <cmath>

#include "support/number_format.h"

namespace fabric {

namespace {

// The counting tool refuses print intervals below 10 ms.
constexpr long long kShortestIntervalMs = 10;

// A text shorter than the prefix compares unequal, so no length check is needed.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

long long non_negative_whole(const std::string& option, const std::string& value) {
  auto n = support::parse_whole(value);
  // The sign tests refuse "+5" and "-0", which the range test alone would not. The empty test has
  // to come before value[0].
  if (!n || *n < 0 || value.empty() || value[0] == '+' || value[0] == '-')
    throw usage_error(option + " takes a whole number of 0 or more, not '" + value + "'");
  return *n;
}

}  // namespace

const char* tool_name(tool_kind kind) { return kind == tool_kind::bandwidth ? "fabric_bandwidth" : "fabric_latency"; }

const std::vector<std::string>& metric_options(tool_kind kind) {
  static const std::vector<std::string> bandwidth = {"-di", "-do", "-cm", "-iom", "-skt_in", "-skt_out"};
  static const std::vector<std::string> latency = {"-cs0",  "-cs1",  "-cs2",  "-cs3",  "-ccm0", "-ccm1",
                                                   "-ccm2", "-ccm3", "-iom0", "-iom1", "-iom2", "-iom3"};
  return kind == tool_kind::bandwidth ? bandwidth : latency;
}

fabric_request parse_fabric_request(tool_kind kind, const std::vector<std::string>& args) {
  fabric_request r;
  const auto& metrics = metric_options(kind);
  bool timing_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The measuring time must come last: after "-i=3 1" even -h is refused.
    if (timing_given) throw usage_error("unexpected argument '" + a + "' after the measuring time");
    if (a == "-h" || a == "--help") {
      r.help = true;
      // Returns before the checks at the end, so a request with help set may lack a metric and a
      // measuring time.
      return r;
    }
    // Metrics are compared as whole words, so "-iom" is not mistaken for the "-i=" option. Naming
    // the same metric twice is refused too.
    if (std::find(metrics.begin(), metrics.end(), a) != metrics.end()) {
      if (!r.metric.empty()) throw usage_error("only one metric at a time: " + r.metric + " and " + a);
      r.metric = a;
    } else if (starts_with(a, "-node=")) {
      if (kind != tool_kind::latency) throw usage_error("-node= belongs to fabric_latency");
      r.node = non_negative_whole("-node=", a.substr(6));
    } else if (starts_with(a, "-csv=")) {
      r.csv_path = a.substr(5);
      if (r.csv_path.empty()) throw usage_error("-csv= needs a file name");
    } else if (starts_with(a, "-i=")) {
      r.interval_form = true;
      r.interval_count = non_negative_whole("-i=", a.substr(3));
      if (i + 1 >= args.size()) throw usage_error("-i=<count> must be followed by the interval in seconds");
      // Steps over the seconds so that the loop does not take them for an argument of their own.
      const std::string& seconds_text = args[++i];
      auto seconds = support::parse_number(seconds_text);
      if (!seconds || !std::isfinite(*seconds) || *seconds <= 0)
        throw usage_error("the interval must be a number of seconds above 0, not '" + seconds_text + "'");
      // Rounded to whole milliseconds before the limit is tested: 0.25 gives 250, 0.0096 becomes
      // 10 and passes, 0.0094 becomes 9 and is refused.
      double ms = std::round(*seconds * 1000.0);
      if (ms < kShortestIntervalMs) throw usage_error("the interval must be at least 0.01 seconds");
      // Keeps the cast below in range, as converting a double too large for long long is
      // undefined.
      if (ms > 1e15) throw usage_error("the interval of " + seconds_text + " seconds is too long");
      r.interval_ms = static_cast<long long>(ms);
      timing_given = true;
    } else if (a == "--") {
      // Everything after "--" belongs to the command, even words that look like options of this
      // tool, which is why the loop stops here.
      r.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      if (r.command.empty()) throw usage_error("-- must be followed by the command to measure");
      timing_given = true;
      break;
    } else if (std::find(metric_options(tool_kind::bandwidth).begin(), metric_options(tool_kind::bandwidth).end(), a) !=
                   metric_options(tool_kind::bandwidth).end() ||
               std::find(metric_options(tool_kind::latency).begin(), metric_options(tool_kind::latency).end(), a) !=
                   metric_options(tool_kind::latency).end()) {
      // A metric of the other tool gets its own message: "-cs0" given to fabric_bandwidth points
      // to fabric_latency.
      throw usage_error(a + " is a metric of " +
                        tool_name(kind == tool_kind::bandwidth ? tool_kind::latency : tool_kind::bandwidth));
    } else {
      throw usage_error("unknown argument '" + a + "'");
    }
  }
  // Reached after the "--" form as well, so a command without a metric is refused here.
  if (r.metric.empty()) throw usage_error("no metric given");
  if (!timing_given) throw usage_error("no measuring time given: -i=<count> <seconds> or -- <command>");
  return r;
}

std::string usage_text(tool_kind kind) {
  std::string metrics;
  // Taken from the list the parser uses, so the usage names exactly the metrics that are accepted.
  // The node option is likewise shown for the latency tool only.
  for (const auto& m : metric_options(kind)) metrics += (metrics.empty() ? "" : " | ") + m;
  std::string name = tool_name(kind);
  std::string node = kind == tool_kind::latency ? " [-node=<n>]" : "";
  return "usage: " + name + node + " <metric> [-csv=<file>] (-i=<count> <seconds> | -- <command>...)\n" +
         "  metric: " + metrics + "\n" +
         (kind == tool_kind::latency ? "  -node=<n>            NUMA node to measure (default 0)\n" : "") +
         "  -csv=<file>          append each result to this CSV file\n"
         "  -i=<count> <seconds> measure <count> intervals (0: until interrupted)\n"
         "  -- <command>...      start the command and measure until it ends\n";
}

}  // namespace fabric

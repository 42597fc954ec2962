// One counter record of the counting tool's JSON mode ("stat -j"): one JSON object per line,
// written on the tool's standard error (callers merge it into the output they read).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace outside {

// Its texts refer to the line read or to the parser that read it, so a record is good for as long
// as both: until that parser reads its next line, and while the line itself is kept.
struct counter_record {
  std::string_view counter_value;  // always text: "1234.000000", "<not counted>", "<not supported>"
  // The counter value read as a number while parsing, when its text is plain decimal digits
  // with at most one point between them and at most 15 digits: the same double a full number
  // parser gives that text. None for any other text, which a reader parses itself.
  std::optional<double> counter_number;
  std::string_view event;                     // as named with -e
  std::optional<double> interval;             // seconds since the start, only with -I
  std::optional<double> event_runtime;        // nanoseconds the counter was enabled
  std::optional<double> pcnt_running;         // percent of that time it was scheduled
  std::optional<long long> aggregate_number;  // CPUs summed into the record
  // Label of the aggregate: "cpu" under --no-aggr, "cache" under --per-cache, "node" under
  // --per-node, "socket" under --per-socket. Empty kind: no aggregate label in the record.
  std::string_view label_kind;
  std::string_view label;
  // A field whose number cannot be a whole number of this program (beyond the range of a
  // 64-bit integer), as "<field> <number as written>"; empty when there is none. The field
  // itself is left as if it were missing, and the record's value is unusable.
  std::string out_of_range;
};

// Reads records line by line. It owns the parser and a padded copy of the line, both reused,
// so that a stream of records costs no allocation or copy per line once the buffers have grown.
// One instance per thread.
class counter_record_parser {
 public:
  counter_record_parser();
  ~counter_record_parser();
  counter_record_parser(const counter_record_parser&) = delete;
  counter_record_parser& operator=(const counter_record_parser&) = delete;

  // Parses one line into `into` (its strings keep their storage). False when the line is not
  // one JSON object (warnings, usage text...); `into` then holds nothing of use. Fields that
  // are missing stay empty; a field of the wrong JSON type is treated as missing.
  bool parse(std::string_view line, counter_record& into);

  // The same, always through the full JSON parser. parse() reads the plain one-level lines
  // the counting tool prints without it and gives the same result.
  bool parse_json(std::string_view line, counter_record& into);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Parses one line with a parser of the calling thread. nullopt when the line is not a JSON
// object. The record is good until the thread parses its next line this way.
std::optional<counter_record> parse_counter_record(std::string_view line);

}  // namespace outside

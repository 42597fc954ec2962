// One-pass reading of the lines the counting tool prints in its JSON mode, for the counter
// record parser: one flat object of plain strings and numbers, in the same layout line after
// line. Whatever this reader is not sure to read exactly as the JSON parser does, it leaves to
// that parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside_tools/counter_record.h"
#include "outside_tools/counter_record_fields.h"

namespace outside::plain_record {

// A number given as JSON text reads as strtod reads it, the whole text consumed; a value
// beyond the range of a double is no number.
std::optional<double> number_in_text(std::string_view s);

// A number as the text of a field: a whole number in decimal, another with six decimals. False
// when it is a whole number beyond the range of a whole number.
bool text_of_number(double d, std::string& out);

// The counter value as a number, when its text is plain decimal digits with at most one point
// between them and at most 15 digits: the same double a full number parser gives that text.
std::optional<double> plain_decimal(std::string_view text);

// Where a string ends, given the text after its opening quote: the offset of its closing quote,
// or none when the string holds an escape, a control character or a byte beyond ASCII, or has
// no closing quote (the JSON parser reads those). string_end scans as fast as this processor
// allows; string_end_portable is the plain scan of processors without vector instructions, and
// gives the same answers.
std::optional<size_t> string_end(std::string_view text);
std::optional<size_t> string_end_portable(std::string_view text);

// Empties every field of a record.
void reset(counter_record& r);

// The layout of the last line read in one pass. The counting tool writes the same keys in the
// same order, with the same blanks, on every line of a run, so the next line is first read as
// that layout: the text between two values is compared as a whole, instead of reading a key
// and looking it up. Text between values that was read as JSON once reads the same again.
struct record_layout {
  struct field {
    std::string lead;  // the text up to the value: `{"interval" : `, then `, "cpu" : `
    std::string key;
    record_fields::field_kind kind = record_fields::field_kind::other;
  };
  std::vector<field> fields;  // entries beyond `size` are kept for their storage
  size_t size = 0;
  std::string tail;  // the text after the last value: `}`
  bool known = false;
};

// Reads a line that starts with its '{' into `r` (reset first): true when it was read, false
// when it is left to the JSON parser. Texts of numbers are laid out in `texts`; the other texts
// of the record refer to `line`, or to `layout`. A line read is noted as `layout`, and the next
// line is tried in that layout first.
bool read(std::string_view line, counter_record& r, record_fields::number_texts& texts, record_layout& layout);

}  // namespace outside::plain_record

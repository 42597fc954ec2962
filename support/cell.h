// A value of a report: a whole number, a fraction or a text. The kind is kept from the
// formula to the output, because the text table and the CSV write each kind differently
// (a whole 0 stays "0", a fraction 0 is "0.00" in a table and "0.0" in CSV).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace support {

using whole = std::int64_t;
using cell = std::variant<whole, double, std::string>;

inline bool is_whole(const cell& c) { return std::holds_alternative<whole>(c); }
inline bool is_text(const cell& c) { return std::holds_alternative<std::string>(c); }

// The numeric value of a whole or a fraction; 0.0 for a text.
double as_double(const cell& c);

}  // namespace support

// Number forms shared by the reports of both programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// Shortest decimal text that reads back to the same double, always showing a decimal point or
// an exponent: 1.0, 0.05, 4000000000.0, 1e+16, 1e-05, inf, nan. Exponent form is used when the
// decimal exponent is below -4 or at least 16.
std::string shortest_repr(double v);
// The same, appended to out.
void append_shortest_repr(std::string& out, double v);

// Fixed notation with two decimals, as printf("%.2f").
std::string fixed2(double v);
// The same, appended to out.
void append_fixed2(std::string& out, double v);

// A decimal whole number: optional sign and digits only, nothing else. Out of range: nullopt.
std::optional<long long> parse_whole(std::string_view text);
// parse_whole of the text with blanks (space, tab, line ends, vertical tab, form feed) around
// it removed, as a count of seconds typed on a command line may come.
std::optional<long long> parse_whole_between_blanks(std::string_view text);

// A decimal or exponent number as the counting tool prints it ("12.5", "3", "1e3"); the whole
// text must be consumed (surrounding blanks allowed). nullopt when it is not a number.
std::optional<double> parse_number(std::string_view text);

}  // namespace support

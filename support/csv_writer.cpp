/*
 * Builds CSV by appending to one string, from block to row to field, so no field needs a temporary
 * string. The kind of each cell picks its form, and header names are quoted by the same rule as
 * text cells. The functions that return a string wrap the appending ones.
 */
#include "support/csv_writer.h"

#include <charconv>

#include "support/number_format.h"

namespace support {

namespace {

void append_text_field(std::string& out, std::string_view s) {
  if (s.find_first_of(";\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  // For example, a"b;c becomes "a""b;c".
  out += '"';
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

void append_field(std::string& out, const cell& c) {
  if (auto w = std::get_if<whole>(&c)) {
    // The longest 64-bit whole number takes 20 characters with its sign, so the conversion cannot
    // run out of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, *w);
    out.append(buf, res.ptr);
  } else if (auto d = std::get_if<double>(&c)) {
    append_shortest_repr(out, *d);
  } else {
    append_text_field(out, std::get<std::string>(c));
  }
}

}  // namespace

std::string csv_field(const cell& c) {
  std::string out;
  append_field(out, c);
  return out;
}

void append_csv_row(std::string& out, const std::vector<cell>& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += ';';
    append_field(out, row[i]);
  }
  out += "\r\n";
}

std::string csv_row(const std::vector<cell>& row) {
  std::string out;
  append_csv_row(out, row);
  return out;
}

void append_csv_block(std::string& out, const std::vector<std::string>& header,
                      const std::vector<std::vector<cell>>& rows) {
  for (size_t i = 0; i < header.size(); ++i) {
    if (i) out += ';';
    append_text_field(out, header[i]);
  }
  out += "\r\n";
  // Row lengths are not compared with the header's; keeping them equal is up to the caller.
  for (const auto& r : rows) append_csv_row(out, r);
}

std::string csv_block(const std::vector<std::string>& header, const std::vector<std::vector<cell>>& rows) {
  std::string out;
  append_csv_block(out, header, rows);
  return out;
}

}  // namespace support

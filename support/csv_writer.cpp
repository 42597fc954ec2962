#include "support/csv_writer.h"

#include "support/number_format.h"

namespace support {

namespace {

std::string quote_if_needed(const std::string& s) {
  if (s.find_first_of(";\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

std::string csv_field(const cell& c) {
  if (auto w = std::get_if<whole>(&c)) return std::to_string(*w);
  if (auto d = std::get_if<double>(&c)) return shortest_repr(*d);
  return quote_if_needed(std::get<std::string>(c));
}

std::string csv_row(const std::vector<cell>& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += ';';
    out += csv_field(row[i]);
  }
  out += "\r\n";
  return out;
}

std::string csv_block(const std::vector<std::string>& header,
                      const std::vector<std::vector<cell>>& rows) {
  std::vector<cell> head(header.begin(), header.end());
  std::string out = csv_row(head);
  for (const auto& r : rows) out += csv_row(r);
  return out;
}

}  // namespace support

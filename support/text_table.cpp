#include "support/text_table.h"

#include <algorithm>

#include "support/number_format.h"

namespace support {

namespace {

bool reads_as_number(const cell& c) {
  if (!is_text(c)) return true;
  return parse_number(std::get<std::string>(c)).has_value();
}

// Splits a cell's text into lines of at most `width` characters, breaking at blanks when a
// blank lies inside the window.
std::vector<std::string> wrap(const std::string& text, std::optional<size_t> width) {
  if (!width || *width == 0 || text.size() <= *width) return {text};
  std::vector<std::string> lines;
  std::string rest = text;
  while (rest.size() > *width) {
    size_t cut = rest.rfind(' ', *width);
    if (cut == std::string::npos || cut == 0) {
      lines.push_back(rest.substr(0, *width));
      rest = rest.substr(*width);
    } else {
      lines.push_back(rest.substr(0, cut));
      rest = rest.substr(cut + 1);
    }
  }
  lines.push_back(rest);
  return lines;
}

std::string pad(const std::string& s, size_t width, align a) {
  if (s.size() >= width) return s;
  size_t gap = width - s.size();
  switch (a) {
    case align::right:
      return std::string(gap, ' ') + s;
    case align::center: {
      size_t left = gap / 2;
      return std::string(left, ' ') + s + std::string(gap - left, ' ');
    }
    default:
      return s + std::string(gap, ' ');
  }
}

}  // namespace

std::string table_text(const cell& c) {
  if (auto w = std::get_if<whole>(&c)) return std::to_string(*w);
  if (auto d = std::get_if<double>(&c)) return fixed2(*d);
  const auto& s = std::get<std::string>(c);
  if (auto v = parse_number(s)) {
    if (!parse_whole(s)) return fixed2(*v);
  }
  return s;
}

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<cell>>& rows, const table_style& style) {
  size_t ncols = header.size();
  for (const auto& r : rows) ncols = std::max(ncols, r.size());

  auto cap = [&](size_t col) -> std::optional<size_t> {
    return col < style.max_width.size() ? style.max_width[col] : std::nullopt;
  };

  // Lines of every cell, after wrapping.
  std::vector<std::vector<std::vector<std::string>>> body(rows.size());
  std::vector<bool> numeric(ncols, true);
  std::vector<size_t> width(ncols, 0);
  std::vector<std::vector<std::string>> head(ncols);
  for (size_t c = 0; c < ncols; ++c) {
    head[c] = wrap(c < header.size() ? header[c] : std::string(), cap(c));
    for (const auto& l : head[c]) width[c] = std::max(width[c], l.size());
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    body[r].resize(ncols);
    for (size_t c = 0; c < ncols; ++c) {
      cell v = c < rows[r].size() ? rows[r][c] : cell{std::string()};
      if (!reads_as_number(v)) numeric[c] = false;
      body[r][c] = wrap(table_text(v), cap(c));
      for (const auto& l : body[r][c]) width[c] = std::max(width[c], l.size());
    }
  }

  auto column_align = [&](size_t c) {
    align a = c < style.per_column.size() ? style.per_column[c] : style.all;
    if (a == align::automatic) a = numeric[c] && !rows.empty() ? align::right : align::left;
    return a;
  };

  auto emit = [&](const std::vector<std::vector<std::string>>& cells, bool is_header) {
    size_t height = 1;
    for (const auto& lines : cells) height = std::max(height, lines.size());
    std::string out;
    for (size_t line = 0; line < height; ++line) {
      std::string text;
      for (size_t c = 0; c < ncols; ++c) {
        if (c) text += "  ";
        const std::string& s = line < cells[c].size() ? cells[c][line] : std::string();
        align a = column_align(c);
        if (is_header && a == align::automatic) a = align::left;
        text += pad(s, width[c], a);
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out += text + "\n";
    }
    return out;
  };

  std::string out = emit(head, true);
  for (size_t c = 0; c < ncols; ++c) {
    if (c) out += "  ";
    out += std::string(width[c], '-');
  }
  out += "\n";
  for (const auto& r : body) out += emit(r, false);
  return out;
}

}  // namespace support

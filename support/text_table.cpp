#include "support/text_table.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "support/display_width.h"
#include "support/number_format.h"

namespace support {

namespace {

// A piece of the scratch text: one line of a cell after wrapping.
struct piece {
  size_t begin = 0;
  size_t size = 0;
};

// Where the lines of one cell lie in the list of pieces.
struct cell_lines {
  size_t first = 0;
  size_t count = 0;
};

// Appends how a cell prints; tells whether it reads as a number.
bool append_table_text(std::string& out, const cell& c) {
  if (auto w = std::get_if<whole>(&c)) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, *w);
    out.append(buf, res.ptr);
    return true;
  }
  if (auto d = std::get_if<double>(&c)) {
    append_fixed2(out, *d);
    return true;
  }
  const auto& s = std::get<std::string>(c);
  auto v = parse_number(s);
  if (v && !parse_whole(s))
    append_fixed2(out, *v);
  else
    out += s;
  return v.has_value();
}

// Cuts the text at [begin, end) of `text` into lines of at most `width` bytes, breaking at the
// last blank inside the window when there is one (the blank itself is dropped). Positions
// only: each line is cut once, so a long text costs time in proportion to its length.
void wrap(const std::string& text, size_t begin, size_t end, std::optional<size_t> width,
          std::vector<piece>& lines) {
  if (!width || *width == 0 || end - begin <= *width) {
    lines.push_back({begin, end - begin});
    return;
  }
  const size_t w = *width;
  size_t pos = begin;
  while (end - pos > w) {
    size_t cut = pos + w;  // the window's last position, as a blank there still ends a line
    while (cut > pos && text[cut] != ' ') --cut;
    if (cut == pos) {  // no blank, or only one at the very start: a hard cut
      lines.push_back({pos, w});
      pos += w;
    } else {
      lines.push_back({pos, cut - pos});
      pos = cut + 1;
    }
  }
  lines.push_back({pos, end - pos});
}

void pad_into(std::string& out, std::string_view s, size_t width, align a) {
  size_t shown = display_width(s);
  if (shown >= width) {
    out += s;
    return;
  }
  size_t gap = width - shown;
  switch (a) {
    case align::right:
      out.append(gap, ' ');
      out += s;
      break;
    case align::center: {
      size_t left = gap / 2;
      out.append(left, ' ');
      out += s;
      out.append(gap - left, ' ');
      break;
    }
    default:
      out += s;
      out.append(gap, ' ');
  }
}

}  // namespace

std::string table_text(const cell& c) {
  std::string out;
  append_table_text(out, c);
  return out;
}

void render_table_into(std::string& out, const std::vector<std::string>& header,
                       const std::vector<std::vector<cell>>& rows, const table_style& style) {
  size_t ncols = header.size();
  for (const auto& r : rows) ncols = std::max(ncols, r.size());

  auto cap = [&](size_t col) -> std::optional<size_t> {
    return col < style.max_width.size() ? style.max_width[col] : std::nullopt;
  };

  // Every cell's text goes into one scratch text, and its lines are kept as positions there.
  // A thread renders one table at a time, so the scratch storage is reused from table to table.
  thread_local std::string text;
  thread_local std::vector<piece> lines;
  thread_local std::vector<cell_lines> cells;  // header cells first, then row by row
  text.clear();
  lines.clear();
  cells.clear();
  std::vector<bool> numeric(ncols, true);
  std::vector<size_t> width(ncols, 0);

  auto add_cell = [&](size_t col, auto&& append) {
    size_t begin = text.size();
    bool number = append();
    cell_lines where{lines.size(), 0};
    wrap(text, begin, text.size(), cap(col), lines);
    where.count = lines.size() - where.first;
    for (size_t l = where.first; l < lines.size(); ++l)
      width[col] = std::max(width[col], display_width(std::string_view(text).substr(lines[l].begin, lines[l].size)));
    cells.push_back(where);
    return number;
  };
  for (size_t c = 0; c < ncols; ++c)
    add_cell(c, [&] {
      if (c < header.size()) text += header[c];
      return true;
    });
  for (const auto& r : rows)
    for (size_t c = 0; c < ncols; ++c) {
      bool number = add_cell(c, [&] { return c < r.size() ? append_table_text(text, r[c]) : false; });
      if (!number) numeric[c] = false;
    }

  std::vector<align> aligns(ncols);
  for (size_t c = 0; c < ncols; ++c) {
    align a = c < style.per_column.size() ? style.per_column[c] : style.all;
    if (a == align::automatic) a = numeric[c] && !rows.empty() ? align::right : align::left;
    aligns[c] = a;
  }

  auto emit = [&](const cell_lines* row) {
    size_t height = 1;
    for (size_t c = 0; c < ncols; ++c) height = std::max(height, row[c].count);
    for (size_t line = 0; line < height; ++line) {
      size_t start = out.size();
      for (size_t c = 0; c < ncols; ++c) {
        if (c) out += "  ";
        std::string_view s;
        if (line < row[c].count) {
          const piece& p = lines[row[c].first + line];
          s = std::string_view(text).substr(p.begin, p.size);
        }
        pad_into(out, s, width[c], aligns[c]);
      }
      while (out.size() > start && out.back() == ' ') out.pop_back();
      out += '\n';
    }
  };

  emit(cells.data());
  for (size_t c = 0; c < ncols; ++c) {
    if (c) out += "  ";
    out.append(width[c], '-');
  }
  out += '\n';
  for (size_t r = 0; r < rows.size(); ++r) emit(cells.data() + (r + 1) * ncols);
}

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<cell>>& rows, const table_style& style) {
  std::string out;
  render_table_into(out, header, rows, style);
  return out;
}

}  // namespace support

#include "support/text_table.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "support/display_width.h"
#include "support/number_format.h"

namespace support {

namespace {

// A piece of the scratch text: one line of a cell after wrapping.
struct piece {
  size_t begin = 0;
  size_t size = 0;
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

// Whether a text of `size` bytes is cut into lines under the column's `width`.
bool needs_cutting(size_t size, std::optional<size_t> width) { return width && *width != 0 && size > *width; }

// Cuts the text at [begin, end) of `text` into lines of at most `width` bytes, breaking at the
// last blank inside the window when there is one (the blank itself is dropped). Positions
// only: each line is cut once, so a long text costs time in proportion to its length.
void wrap(const std::string& text, size_t begin, size_t end, std::optional<size_t> width, std::vector<piece>& lines) {
  if (!needs_cutting(end - begin, width)) {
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

void render_table_rows_into(std::string& out, const std::vector<std::string>& header, size_t row_count,
                            const row_source& row_at, const table_style& style) {
  auto cap = [&](size_t col) -> std::optional<size_t> {
    return col < style.max_width.size() ? style.max_width[col] : std::nullopt;
  };

  // One pass over the rows: every cell's text goes into one scratch text, where only its end
  // is kept, and the widths, number columns and line count are taken on the way. The lines a
  // capped cell wraps into are cut again as the rows are written: cutting is cheaper than
  // keeping every piece of a large table, whose memory is new to the process and costs a
  // page fault per page. A thread renders one table at a time, so the scratch storage is
  // reused from table to table.
  thread_local std::string text;
  thread_local std::vector<size_t> cell_end;    // header cells first, then row by row
  thread_local std::vector<size_t> row_first;   // index in cell_end of each row's first cell
  thread_local std::vector<size_t> row_height;  // lines of each row
  thread_local std::vector<piece> lines;
  thread_local std::vector<bool> numeric;  // per column: every body cell a number
  thread_local std::vector<size_t> width;  // per column: its widest line
  text.clear();
  cell_end.clear();
  row_first.clear();
  row_height.clear();
  cell_end.reserve((row_count + 1) * header.size());
  row_first.reserve(row_count + 2);
  row_height.reserve(row_count + 1);
  size_t ncols = header.size();
  size_t shortest_row = SIZE_MAX;  // the fewest cells of any row
  numeric.assign(ncols, true);
  width.assign(ncols, 0);
  size_t line_count = 0;

  // Adds the cell just appended to text; returns how many lines it wraps into.
  auto add_cell = [&](size_t col, size_t begin) -> size_t {
    size_t end = text.size();
    cell_end.push_back(end);
    if (!needs_cutting(end - begin, cap(col))) {  // most cells: no pieces to keep
      width[col] = std::max(width[col], display_width(std::string_view(text).substr(begin, end - begin)));
      return 1;
    }
    lines.clear();
    wrap(text, begin, end, cap(col), lines);
    for (const piece& l : lines)
      width[col] = std::max(width[col], display_width(std::string_view(text).substr(l.begin, l.size)));
    return lines.size();
  };
  auto widen = [&](size_t cols) {
    if (cols <= ncols) return;
    ncols = cols;
    numeric.resize(ncols, true);
    width.resize(ncols, 0);
  };

  row_first.push_back(0);
  size_t height = 1;
  for (size_t c = 0; c < header.size(); ++c) {
    size_t begin = text.size();
    text += header[c];
    height = std::max(height, add_cell(c, begin));
  }
  line_count += height;
  row_height.push_back(height);
  for (size_t r = 0; r < row_count; ++r) {
    const std::vector<cell>& row = row_at(r);
    widen(row.size());
    shortest_row = std::min(shortest_row, row.size());
    row_first.push_back(cell_end.size());
    height = 1;
    for (size_t c = 0; c < row.size(); ++c) {
      size_t begin = text.size();
      if (c < 64 && (style.special_columns >> c & 1) && style.special_text(text, row[c]))
        numeric[c] = false;
      else if (!append_table_text(text, row[c]))
        numeric[c] = false;
      height = std::max(height, add_cell(c, begin));
    }
    line_count += height;
    row_height.push_back(height);
  }
  row_first.push_back(cell_end.size());
  // A missing cell is an empty text: it prints as a blank line and makes no number column.
  for (size_t c = shortest_row; c < ncols; ++c) numeric[c] = false;

  thread_local std::vector<align> aligns;
  aligns.resize(ncols);
  for (size_t c = 0; c < ncols; ++c) {
    align a = c < style.per_column.size() ? style.per_column[c] : style.all;
    if (a == align::automatic) a = numeric[c] && row_count > 0 ? align::right : align::left;
    aligns[c] = a;
  }

  // A line of plain ASCII is at most as long as the widths, the blanks between and its line
  // end, so one reservation of that much per line holds such a table (wider characters only
  // let it grow), and what shorter lines leave of it is never touched.
  size_t line_bytes = ncols + 1;
  for (size_t w : width) line_bytes += w + 2;
  out.reserve(out.size() + (line_count + 1) * line_bytes);

  thread_local std::vector<size_t> first_line;  // per column: its first piece in lines
  auto emit = [&](size_t row) {
    size_t first = row_first[row];
    size_t cells = row_first[row + 1] - first;
    auto cell_begin = [&](size_t c) { return first + c == 0 ? 0 : cell_end[first + c - 1]; };
    auto cell_text = [&](size_t c) {
      return std::string_view(text).substr(cell_begin(c), cell_end[first + c] - cell_begin(c));
    };
    if (row_height[row] == 1) {  // every cell fits its column: no cutting
      size_t start = out.size();
      for (size_t c = 0; c < ncols; ++c) {
        if (c) out += "  ";
        pad_into(out, c < cells ? cell_text(c) : std::string_view(), width[c], aligns[c]);
      }
      while (out.size() > start && out.back() == ' ') out.pop_back();
      out += '\n';
      return;
    }
    lines.clear();
    first_line.assign(ncols + 1, 0);
    size_t tallest = 1;
    for (size_t c = 0; c < ncols; ++c) {
      first_line[c] = lines.size();
      if (c < cells) {
        wrap(text, cell_begin(c), cell_end[first + c], cap(c), lines);
      } else {
        lines.push_back({text.size(), 0});
      }
      tallest = std::max(tallest, lines.size() - first_line[c]);
    }
    first_line[ncols] = lines.size();
    for (size_t line = 0; line < tallest; ++line) {
      size_t start = out.size();
      for (size_t c = 0; c < ncols; ++c) {
        if (c) out += "  ";
        std::string_view s;
        if (line < first_line[c + 1] - first_line[c]) {
          const piece& p = lines[first_line[c] + line];
          s = std::string_view(text).substr(p.begin, p.size);
        }
        pad_into(out, s, width[c], aligns[c]);
      }
      while (out.size() > start && out.back() == ' ') out.pop_back();
      out += '\n';
    }
  };

  emit(0);
  for (size_t c = 0; c < ncols; ++c) {
    if (c) out += "  ";
    out.append(width[c], '-');
  }
  out += '\n';
  for (size_t r = 0; r < row_count; ++r) emit(r + 1);
}

void render_table_into(std::string& out, const std::vector<std::string>& header,
                       const std::vector<std::vector<cell>>& rows, const table_style& style) {
  render_table_rows_into(
      out, header, rows.size(), [&](size_t r) -> const std::vector<cell>& { return rows[r]; }, style);
}

std::string render_table(const std::vector<std::string>& header, const std::vector<std::vector<cell>>& rows,
                         const table_style& style) {
  std::string out;
  render_table_into(out, header, rows, style);
  return out;
}

}  // namespace support

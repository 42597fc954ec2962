// A plain-text table without borders: one header line, a rule of dashes under each column,
// one line per row, columns two blanks apart. Cells are padded by the columns their text
// takes on a terminal (see display_width), so a name with accents or wide characters keeps
// the columns after it in line. Whole numbers print in decimal, fractions with
// two decimals; a text cell that reads as a fractional number prints with two decimals too.
// By default number columns align right and text columns left; a caller may set the
// alignment of every column and cap column widths, in which case longer cells wrap onto
// further lines of the same row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/cell.h"

namespace support {

enum class align { automatic, left, center, right };

struct table_style {
  align all = align::automatic;                  // applies to every column unless per_column is set
  std::vector<align> per_column;                 // empty: use `all`
  std::vector<std::optional<size_t>> max_width;  // per column; nullopt or missing: no cap
  // Columns (bit c for column c) whose cells a caller prints in a form of its own: each body
  // cell there goes to special_text, which appends its text and says true, or says false
  // without appending for a cell that prints as any other. Its text is a text cell's.
  std::uint64_t special_columns = 0;
  bool (*special_text)(std::string& out, const cell& c) = nullptr;
};

// The whole table as text, each line ended by "\n" (no line feed after the last row's last
// line is omitted: every line ends with one).
std::string render_table(const std::vector<std::string>& header, const std::vector<std::vector<cell>>& rows,
                         const table_style& style = {});
// The same table appended to out, whose storage a caller can reuse from table to table.
void render_table_into(std::string& out, const std::vector<std::string>& header,
                       const std::vector<std::vector<cell>>& rows, const table_style& style = {});

// Row r of a table (0 <= r < the row count); the reference need only last until the next call.
using row_source = std::function<const std::vector<cell>&(size_t r)>;
// The same table with its rows asked for one at a time, in order and once each, so a caller
// with many rows need not hold them all at once.
void render_table_rows_into(std::string& out, const std::vector<std::string>& header, size_t row_count,
                            const row_source& row_at, const table_style& style = {});

// How a cell prints in a table (before alignment).
std::string table_text(const cell& c);

}  // namespace support

#include "kavel_pmustat/table_writer.h"

#include <cstdint>

#include "support/csv_writer.h"
#include "support/text_table.h"

namespace pmustat {

namespace {

// The text of the piece being written. A reader writes one piece at a time, so the text's
// storage is reused from piece to piece.
std::string& piece_text() {
  thread_local std::string text;
  text.clear();
  return text;
}

// The cells of the unit columns print in their unit form straight into the table's text: the
// rows stay plain numbers for every other writer, and no cell is copied to be shown.
bool unit_text(std::string& out, const support::cell& value) { return append_unit_text(out, value); }

void render_into(std::string& out, const reader_setup& setup, const report_table& table) {
  thread_local support::table_style style = [] {
    support::table_style s;
    s.all = support::align::center;
    s.special_text = unit_text;
    return s;
  }();
  style.special_columns = 0;
  if (table.metric) {
    const size_t leading = leading_columns(setup.mode);
    if (leading < 64) style.special_columns = std::uint64_t{table.metric->unit_values} << leading;
  }
  support::render_table_into(out, table.header, table.rows, style);
}

}  // namespace

void table_writer::table(const reader_setup& setup, const report_table& table) {
  std::string& text = piece_text();
  if (csv_) {
    support::append_csv_block(text, table.header, table.rows);
    sink_.report(text);
  } else if (sink_.to_file()) {
    if (table.metric) text += '\n';
    text += table.name;
    text += ":\n";
    render_into(text, setup, table);
    sink_.report(text);
  } else {
    render_into(text, setup, table);
    text += '\n';
    sink_.console(text);
  }
}

void table_writer::tree(const reader_setup&, const report_tree& tree) {
  std::string& text = piece_text();
  append_topdown_tree(text, tree.tree, csv_);
  sink_.report(text);
}

}  // namespace pmustat

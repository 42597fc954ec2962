/*
 * Builds the JSON lines of a table or tree in a per-thread buffer and hands them to the sink in
 * one call. The stamp is taken once per piece, so its lines share one timestamp.
 */
#include "kavel_pmustat/json_lines_writer.h"

#include "kavel_pmustat/json_rows.h"
#include "outside_tools/wall_clock.h"

namespace pmustat {

namespace {

// Reused from piece to piece, as each reader writes one piece at a time.
std::string& piece_text() {
  // Each call on a thread returns this same string, emptied, so a piece must be sent before the
  // next begins.
  thread_local std::string text;
  text.clear();
  return text;
}

}  // namespace

void json_lines_writer::table(const reader_setup& setup, const report_table& table) {
  std::string& text = piece_text();
  const json_stamp stamp{host_, outside::unix_time_seconds()};
  append_json_rows(text, stamp, table.name, table.metric, table.header, table.rows,
                   setup.mode == collection_mode::task);
  if (!text.empty()) sink_.report(text);
}

void json_lines_writer::tree(const reader_setup& setup, const report_tree& tree) {
  std::string& text = piece_text();
  const json_stamp stamp{host_, outside::unix_time_seconds()};
  append_json_tree(text, stamp, tree.time, setup.mode == collection_mode::task ? "task" : tree.object, tree.tree);
  sink_.report(text);
}

}  // namespace pmustat

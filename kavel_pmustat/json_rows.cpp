/*
 * Appends table rows and breakdown nodes to a caller's string as JSON objects, one per line. For a
 * table, the keys and unit changes are settled once from the header and the metric's definition,
 * then applied to each row by column position. A tree needs no such plan, since its members are
 * fixed.
 */
#include "kavel_pmustat/json_rows.h"

#include <variant>

#include "support/json_writer.h"
#include "support/strings.h"

namespace pmustat {

namespace {

void cell_value(support::json_writer& w, const support::cell& c) {
  std::visit([&](const auto& v) { w.value(v); }, c);
}

}  // namespace

void append_json_rows(std::string& out, const json_stamp& stamp, std::string_view metric, const metric_def* def,
                      const std::vector<std::string>& header, const std::vector<metric_row>& rows, bool task) {
  // The keys and units are the same for every row of the table.
  const size_t first_value = leading_columns(task ? collection_mode::task : collection_mode::system_wide);
  std::vector<std::string> keys;
  // A null entry means that the cell is written as it stands.
  std::vector<const scrape_value*> scaled(header.size(), nullptr);
  for (size_t i = 0; i < header.size(); ++i) {
    if (i == 0) {
      keys.emplace_back("time");
    } else if (i == 1 && !task) {
      keys.emplace_back("object");
    } else if (def != nullptr && i >= first_value && i - first_value < def->scrape_values.size()) {
      // Scrape values are counted from the first value column: if first_value is 2, column 3 takes
      // scrape_values[1]. Columns before first_value or past the end of scrape_values get their
      // key from the header instead.
      const scrape_value& value = def->scrape_values[i - first_value];
      keys.emplace_back(value.name);
      scaled[i] = &value;
    } else {
      keys.push_back(column_key(header[i]));
    }
  }
  for (const auto& row : rows) {
    support::json_writer w(out);
    w.begin_object().member("host", stamp.host).member("timestamp", stamp.timestamp);
    // Stops at the shorter of row and header, as a cell without a key could not be written.
    for (size_t i = 0; i < row.size() && i < keys.size(); ++i) {
      w.key(keys[i]);
      // A whole count keeps its digits; only a value in another unit than the table's changes.
      if (scaled[i] != nullptr && scaled[i]->power_of_ten != 0 && !support::is_text(row[i]))
        w.value(scaled[i]->scaled(support::as_double(row[i])));
      else
        cell_value(w, row[i]);
      // The metric's name after the columns that say when and where.
      if (i == (task ? 0 : 1)) w.member("metric", metric);
    }
    w.end_object();
    out += '\n';
  }
}

void append_json_tree(std::string& out, const json_stamp& stamp, double time, std::string_view object,
                      const std::vector<topdown_section>& tree) {
  // Indexed like the tree, by section and then by node, so both loops must keep the tree's order.
  auto paths = topdown_node_paths(tree);
  for (size_t s = 0; s < tree.size(); ++s) {
    for (size_t n = 0; n < tree[s].size(); ++n) {
      const topdown_node& node = tree[s][n];
      support::json_writer w(out);
      // A percentage node of 25 is written as 0.25 with unit "ratio"; another node keeps its
      // value, with unit "cycles".
      w.begin_object()
          .member("host", stamp.host)
          .member("timestamp", stamp.timestamp)
          .member("time", time)
          .member("object", object)
          .member("metric", "topdown-details")
          .member("path", paths[s][n])
          .member("level", node.level)
          .member("value", node.is_percent ? node.value / 100 : node.value)
          .member("unit", node.is_percent ? "ratio" : "cycles")
          .end_object();
      out += '\n';
    }
  }
}

}  // namespace pmustat

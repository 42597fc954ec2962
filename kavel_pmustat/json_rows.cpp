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

void append_json_rows(std::string& out, std::string_view metric, const std::vector<std::string>& header,
                      const std::vector<metric_row>& rows, bool task) {
  // The keys are the same for every row of the table.
  std::vector<std::string> keys;
  for (size_t i = 0; i < header.size(); ++i) {
    if (i == 0)
      keys.emplace_back("time");
    else if (i == 1 && !task)
      keys.emplace_back("object");
    else
      keys.push_back(column_key(header[i]));
  }
  for (const auto& row : rows) {
    support::json_writer w(out);
    w.begin_object();
    for (size_t i = 0; i < row.size() && i < keys.size(); ++i) {
      w.key(keys[i]);
      cell_value(w, row[i]);
      // The metric's name after the columns that say when and where.
      if (i == (task ? 0 : 1)) w.member("metric", metric);
    }
    w.end_object();
    out += '\n';
  }
}

void append_json_tree(std::string& out, double time, std::string_view object,
                      const std::vector<topdown_section>& tree) {
  auto paths = topdown_node_paths(tree);
  for (size_t s = 0; s < tree.size(); ++s) {
    for (size_t n = 0; n < tree[s].size(); ++n) {
      const topdown_node& node = tree[s][n];
      support::json_writer w(out);
      w.begin_object()
          .member("time", time)
          .member("object", object)
          .member("metric", "topdown-details")
          .member("node", paths[s][n])
          .member("level", node.level)
          .member("value", node.value)
          .member("unit", node.is_percent ? "percent" : "cycles")
          .end_object();
      out += '\n';
    }
  }
}

}  // namespace pmustat

#include "kavel_pmustat/metrics_file.h"

#include <utility>
#include <variant>

#include "outside_tools/output_file.h"
#include "outside_tools/wall_clock.h"

namespace pmustat {

namespace {

std::string_view kind_of(std::string_view level_field, collection_mode mode) {
  if (mode == collection_mode::task) return "task";
  // The counting tool names a CCX by its L3 cache.
  if (level_field == "cache") return "ccx";
  return level_field;
}

// The breakdown's shares are worked out from counts that the core does not take at one
// instant, so a share can come out a little below 0 (or a sum above 1); the file shows what
// was measured, and the help says what the value is rather than a range it may leave.
constexpr std::string_view topdown_share_family = "kavel_topdown_details_ratio";
constexpr std::string_view topdown_share_help =
    "Share of the pipeline's work in the interval attributed to the breakdown node at path, as a ratio (the "
    "tree's percentage over 100); derived from counts taken at different moments, so it can lie a little "
    "outside 0 to 1.";
constexpr std::string_view topdown_latency_family = "kavel_topdown_details_latency_cycles";
constexpr std::string_view topdown_latency_help =
    "Average latency of the breakdown node at path in the interval, in core cycles.";

}  // namespace

metrics_file::metrics_file(std::string path, std::string host) : path_(std::move(path)), host_(std::move(host)) {
  // Opened and dropped: a temporary file that is never committed leaves nothing behind.
  outside::output_file::open(path_, outside::output_file::shape::whole, outside::output_file::name::published);
}

void metrics_file::set_rows(const metric_def& metric, collection_mode mode, std::string_view level_field,
                            std::span<const metric_row> rows) {
  // The columns before the values: time, and outside task mode the label and the CPU count.
  const size_t first_value = leading_columns(mode);
  const std::string kind(kind_of(level_field, mode));
  std::lock_guard<std::mutex> hold(mutex_);
  auto& reading = source(metric.kind).reading;
  for (const auto& row : rows) {
    std::string object = mode == collection_mode::task ? "task" : std::get<std::string>(row.at(1));
    support::exposition_text::labels labels{{"object", object}, {"kind", kind}, {"host", host_}};
    for (size_t i = first_value; i < row.size() && i - first_value < metric.scrape_values.size(); ++i) {
      if (support::is_text(row[i])) continue;
      const scrape_value& value = metric.scrape_values[i - first_value];
      reading.set(scrape_family(value), value.help, labels, value.scaled(support::as_double(row[i])),
                  value.type == scrape_type::counter ? support::exposition_text::family_type::counter
                                                     : support::exposition_text::family_type::gauge);
    }
  }
}

void metrics_file::set_tree(const metric_def& metric, std::string_view object, std::string_view level_field,
                            collection_mode mode, const std::vector<topdown_section>& tree) {
  auto paths = topdown_node_paths(tree);
  const std::string kind(kind_of(level_field, mode));
  const std::string shown_object = mode == collection_mode::task ? "task" : std::string(object);
  std::lock_guard<std::mutex> hold(mutex_);
  auto& reading = source(metric.kind).reading;
  for (size_t s = 0; s < tree.size(); ++s) {
    for (size_t n = 0; n < tree[s].size(); ++n) {
      const topdown_node& node = tree[s][n];
      support::exposition_text::labels labels{{"object", shown_object},
                                              {"kind", kind},
                                              {"host", host_},
                                              {"level", std::to_string(node.level)},
                                              {"path", paths[s][n]}};
      if (node.is_percent)
        reading.set(topdown_share_family, topdown_share_help, labels, node.value / 100);
      else
        reading.set(topdown_latency_family, topdown_latency_help, labels, node.value);
    }
  }
}

void metrics_file::row(const reader_setup& setup, const report_row& row) {
  set_rows(row.metric, setup.mode, setup.level_field, {&row.row, 1});
}

void metrics_file::tree(const reader_setup& setup, const report_tree& tree) {
  set_tree(tree.metric, tree.object, setup.level_field, setup.mode, tree.tree);
}

void metrics_file::interval_end(child_kind source, bool whole) {
  if (whole)
    publish(source);
  else
    drop(source);
}

void metrics_file::publish(child_kind kind) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (failed_) return;
  source_values& ended = source(kind);
  ended.reading.accumulate_into(ended.totals);
  ended.published = std::exchange(ended.reading, {});
  support::exposition_text values;
  for (const auto& s : sources_) values.add(s.published);
  values.set("kavel_last_update_timestamp_seconds", "Unix time at which kavel_pmustat last wrote this file",
             {{"host", host_}}, outside::unix_time_seconds());
  const std::string text = values.text();
  try {
    auto file =
        outside::output_file::open(path_, outside::output_file::shape::whole, outside::output_file::name::published);
    // A write that a stop cut short leaves the earlier file in place: only a whole text is
    // renamed over it.
    if (file.write(text)) file.commit();
  } catch (const outside::output_error&) {
    failed_ = true;
    throw;
  }
}

bool metrics_file::failed() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return failed_;
}

void metrics_file::drop(child_kind kind) {
  std::lock_guard<std::mutex> hold(mutex_);
  source(kind).reading = {};
}

}  // namespace pmustat

// The scrape file through the intervals of a run: each source's last ended interval, whole, and
// nothing that interval did not have.
#include "kavel_pmustat/metrics_file.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "harness/test_files.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "outside_tools/child_process.h"

namespace {

using pmustat::child_kind;
using pmustat::metric_row;
using support::whole;

// The sample lines of the file but the timestamp's, which changes with every write.
std::set<std::string> samples(const std::string& text) {
  // A set makes the comparison independent of the order in which the file lists its series.
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("#") && !line.starts_with("kavel_last_update_timestamp_seconds")) out.insert(line);
  return out;
}

// The cells are time, object, CPU count, frequency, instructions, IPC and branch miss ratio, in
// the order of the "ipc" table. The IPC is a cell and not a double so that a test can also put
// text there.
metric_row ipc_row(const std::string& cpu, support::cell ipc) {
  return {0.1, cpu, whole{1}, 3.0, whole{6000}, std::move(ipc), 1.0};
}

// The value is passed as text because the file's number format is part of what is compared: a cell
// of 2.0 appears as "2".
std::string ipc_line(const std::string& cpu, const std::string& value) {
  return "kavel_instructions_per_cycle{object=\"" + cpu + "\",kind=\"cpu\",host=\"h\"} " + value;
}

// The steps share one metrics_file and build on each other, so their order matters. Each names the
// source whose interval ends, the rows it had, and whether it is published or dropped; the
// expected set always covers both sources.
TEST(metrics_file, each_interval_replaces_all_its_source_published_before) {
  harness::temp_dir dir("metrics_file");
  const std::string path = dir / "kavel.prom";
  pmustat::metrics_file file(path, "h");
  const auto& ipc = *pmustat::find_metric("ipc");
  const auto& l3 = *pmustat::find_metric("l3");
  // Despite its name this keeps two families, the IPC and the L3 miss ratio. The other series made
  // from the same rows are left out, so the expected sets stay short.
  auto only_ipc = [](const std::string& text) {
    std::set<std::string> out;
    for (const auto& s : samples(text))
      if (s.starts_with("kavel_instructions_per_cycle{") || s.starts_with("kavel_l3_cache_miss_ratio{")) out.insert(s);
    return out;
  };
  // The row below holds the miss ratio as 10 percent, and the file carries it as the ratio 0.1.
  const std::string l3_line = "kavel_l3_cache_miss_ratio{object=\"cache-0\",kind=\"ccx\",host=\"h\"} 0.1";
  enum class end { publish, drop };
  struct Step {
    const char* name;
    child_kind source;
    std::vector<metric_row> rows;
    end how;
    std::set<std::string> file;  // the samples of the two families afterwards
  } steps[] = {
      {"first interval of the core child",
       child_kind::cpu,
       {ipc_row("cpu-0", 2.0), ipc_row("cpu-1", 1.0)},
       end::publish,
       {ipc_line("cpu-0", "2"), ipc_line("cpu-1", "1")}},
      {"the L3 child's interval joins it",
       child_kind::l3,
       {{0.1, std::string("cache-0"), whole{8}, 5000.0, 10.0}},
       end::publish,
       {ipc_line("cpu-0", "2"), ipc_line("cpu-1", "1"), l3_line}},
      {"a CPU missing from the window leaves the file",
       child_kind::cpu,
       {ipc_row("cpu-1", 1.5)},
       end::publish,
       {ipc_line("cpu-1", "1.5"), l3_line}},
      {"a text cell is no value: the series leaves the file",
       child_kind::cpu,
       {ipc_row("cpu-0", std::string("n/a")), ipc_row("cpu-1", 3.0)},
       end::publish,
       {ipc_line("cpu-1", "3"), l3_line}},
      {"a dropped interval leaves the file as it was",
       child_kind::cpu,
       {ipc_row("cpu-0", 9.0)},
       end::drop,
       {ipc_line("cpu-1", "3"), l3_line}},
      {"an interval of nothing usable empties its source only, and the dropped values stay out",
       child_kind::l3,
       {},
       end::publish,
       {ipc_line("cpu-1", "3")}},
  };
  for (const auto& step : steps) {
    // With no rows set_rows is not called at all, so the last step publishes an interval for which
    // nothing was set. That must remove the L3 series and leave the core ones.
    if (!step.rows.empty())
      file.set_rows(step.source == child_kind::cpu ? ipc : l3, pmustat::collection_mode::system_wide,
                    step.source == child_kind::cpu ? "cpu" : "cache", step.rows);
    if (step.how == end::publish)
      file.publish(step.source);
    else
      file.drop(step.source);
    // The file is read after a drop as well, to show that the earlier content is still there in
    // full.
    const std::string text = harness::slurp(path);
    EXPECT_EQ(only_ipc(text), step.file) << step.name << ":\n" << text;
    // The leading line end in the searched text requires the timestamp to start a line of its own.
    EXPECT_NE(text.find("\nkavel_last_update_timestamp_seconds{host=\"h\"} "), std::string::npos) << step.name;
  }
}

// The file of a run that counts every metric with rows and the breakdown tree, per CPU: what a
// scraper's linter says of every family it can hold.
TEST(metrics_file, every_family_follows_the_naming_conventions_of_scrapers) {
  if (!outside::which("promtool")) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh test)";
  harness::temp_dir dir("metrics_file");
  const std::string path = dir / "kavel.prom";
  pmustat::metrics_file file(path, "h");
  for (const auto& metric : pmustat::metric_table()) {
    if (metric.output == pmustat::metric_output::row) {
      // The first three cells are time, object and CPU count. The values after them are 1, 2, 3
      // and so on, one for each value header, so every series of the metric gets a number.
      metric_row row{0.1, std::string("cpu-0"), whole{1}};
      for (size_t i = 0; i < metric.value_headers.size(); ++i) row.emplace_back(whole{static_cast<long long>(i + 1)});
      file.set_rows(metric, pmustat::collection_mode::system_wide, "cpu", {&row, 1});
    } else if (metric.output == pmustat::metric_output::tree) {
      // Two nodes on two levels are enough to produce the level and path labels. The 40 of the
      // first one comes back at the end of the test as 0.4.
      const std::vector<pmustat::topdown_section> tree = {{{0, "Retired", 40, true}, {1, "Latency", 12.5, false}}};
      file.set_tree(metric, "cpu-0", "cpu", pmustat::collection_mode::system_wide, tree);
    }
  }
  // Values that were set reach the file when their source is published, so all sources that were
  // given rows have to be published before the file is read.
  for (auto source : {child_kind::cpu, child_kind::l3, child_kind::sw}) file.publish(source);
  const std::string text = harness::slurp(path);
  outside::spawn_options o;
  // promtool reads the metrics from its standard input, so the text is handed over there and needs
  // no further file.
  o.input = text;
  o.search_path = true;
  auto verdict = outside::run_capture({"promtool", "check", "metrics"}, o);
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  // The output must be empty as well as the status zero, so that a remark printed by the linter
  // also fails the test.
  EXPECT_EQ(verdict.output, "") << text;
  // Names the conventions rule out, whatever a linter knows of.
  for (const char* word : {"_percent", "_ghz", "_ipc_ipc", "_l3_l3_", "node=\""})
    EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
  // These families count events over the whole run, so their names end in _total and their TYPE
  // line must say counter.
  for (const char* family : {"kavel_retired_instructions_total", "kavel_l3_cache_accesses_total",
                             "kavel_page_faults_total", "kavel_l1_dcache_accesses_total"})
    EXPECT_NE(text.find("# TYPE " + std::string(family) + " counter\n"), std::string::npos) << family << "\n" << text;
  // The tree's percent value 40 is written as the ratio 0.4, and the node name "Retired" becomes
  // the path "retired" in lower case.
  EXPECT_NE(
      text.find(
          "kavel_topdown_details_ratio{object=\"cpu-0\",kind=\"cpu\",host=\"h\",level=\"0\",path=\"retired\"} 0.4\n"),
      std::string::npos)
      << text;
}

}  // namespace

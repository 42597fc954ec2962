// Interval mode of the kernel engine (-I): the options of each interval and what is written
// after it.
#include <cmath>
#include <cstdio>

#include "kavel_hostscope/lib_sched.h"
#include "kavel_hostscope/sched_metrics.h"
#include "outside_tools/environment.h"
#include "outside_tools/output_file.h"
#include "support/number_format.h"
#include "support/utf8.h"

// Turns the interval options into a plan of length, count and open destinations, then writes one
// table per interval to each of them. The plan is the only state carried between the calls: it is
// built first, passed to every write, and finished last, when its streams are committed. A
// destination not asked for stays a null pointer and is passed over, except that the text table
// then goes to the console.
lib_sched::interval_plan lib_sched::plan_intervals(const cli::record& args) const {
  interval_plan plan;
  auto seconds = support::parse_number(args.text("interval"));
  // A millisecond at least: the engine is read every 10 ms, and an interval shorter than the
  // reorder window would hand most events to the next one.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.001 || *seconds > 1e9) out_.Error("Invalid interval value.");
  // Relies on Error not returning, since an empty value would be dereferenced here.
  plan.seconds = *seconds;
  if (args.given("interval_count")) {
    auto count = support::parse_whole_between_blanks(args.text("interval_count"));
    if (!count || *count <= 0) out_.Error("Invalid count value.");
    plan.count = *count;
  }
  if (args.has("svg") && args.given("svg"))
    out_.usage_error("-svg can not be used with -I; the picture is drawn of one table.");
  size_t top = sched_metrics::kDefaultTop;
  if (args.given("prom_top")) {
    if (!args.given("prom")) out_.usage_error("-prom-top must be used with -prom.");
    auto given = support::parse_whole_between_blanks(args.text("prom_top"));
    if (!given || *given < 0 || *given > 1'000'000) out_.Error("Invalid prom-top value.");
    top = static_cast<size_t>(*given);
  }
  if (args.given("prom")) {
    if (args.text("prom") == "-") out_.usage_error("-prom writes a file that a scraper reads; not standard output.");
    plan.prom = std::make_shared<sched_metrics>(args.text("prom"), outside::host_name(), top);
    plan.prom->check();
  }
  using outside::output_file;
  if (args.given("output"))
    plan.output = std::make_shared<output_file>(output_file::open(args.text("output"), output_file::shape::stream));
  if (report.csv) plan.csv = std::make_shared<output_file>(output_file::open(*report.csv, output_file::shape::stream));
  if (report.json) plan.json = std::make_shared<output_file>(output_file::stream_or_standard_output(*report.json));
  return plan;
}

void lib_sched::write_interval(const std::vector<task_info>& tasks, interval_plan& plan, long long number, double start,
                               double end, std::uint64_t lost) const {
  const std::pair<double, double> bounds{start, end};
  char heading[96];
  std::snprintf(heading, sizeof heading, "Interval %lld: %.3f to %.3f (Unix seconds)\n", number, start, end);
  std::string text = heading;
  text += render_process_table(tasks, report.hist);
  // An interval without tasks still gets its heading and table, but no histogram.
  if (report.hist && !tasks.empty()) text += render_delay_histograms(tasks, report.per_task);
  text += "\n";
  if (plan.output)
    plan.output->write(text);
  else
    out_.sink().report(text);
  if (plan.csv) {
    // The bounds become the first two columns, so rows of different intervals stay distinguishable
    // in one file. Numbering must start at 1, or the header would be cut from the first block too.
    std::string csv = render_process_csv(tasks, report.hist, &bounds);
    // The header once, at the top of the file.
    if (number > 1) csv.erase(0, csv.find('\n') + 1);
    plan.csv->write(csv);
  }
  // The interval's end serves as each object's timestamp; without tasks the text is empty.
  if (plan.json) plan.json->write(render_process_json(tasks, report.hist, outside::host_name(), end, &bounds));
  if (plan.prom) {
    plan.prom->add(tasks);
    plan.prom->publish(lost, end);
  }
}

void lib_sched::finish_intervals(interval_plan& plan) const {
  // The metrics file is not among these, as it is published after every interval.
  for (auto* file : {plan.output.get(), plan.csv.get(), plan.json.get()})
    if (file) file->commit();
}

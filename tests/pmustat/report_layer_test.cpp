/*
 * Feeds hand-made records of the counting tool, line by line, through report_result and
 * finish_result, and checks what reaches the console, the files and a capturing writer. A
 * sample_buffer carries the records gathered so far from one line to the next; a system sample
 * prints with its last record, an aggregate window when a later interval starts or the stream
 * ends. The fixture rebuilds the reader setup and the writers from its options and plan before
 * each line, so a test changes those first and feeds afterwards. Record parsing, window detection
 * and option parsing are also tested directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "harness/topdown_samples.h"
#include "kavel_pmustat/json_lines_writer.h"
#include "kavel_pmustat/json_rows.h"
#include "kavel_pmustat/pcm_bin_report.h"
#include "kavel_pmustat/report_formats.h"
#include "kavel_pmustat/table_writer.h"
#include "pmustat/capturing_writer.h"
#include "support/csv_writer.h"
#include "support/json_writer.h"
#include "support/orderly_exit.h"
#include "support/text_table.h"

namespace {

using pmustat::child_kind;
using pmustat::report_plan;
using pmustat::sample_buffer;

// A record as the counting tool prints it in JSON mode, with its line end.
std::string record(const std::string& event, const std::string& value, double interval = -1,
                   const std::string& label_field = "", const std::string& label = "", int aggregate = 0) {
  // Optional fields are left out by their defaults: a negative interval, an empty label field, an
  // aggregate number of 0. The value is text, so "<not counted>" can stand in its place. The run
  // time is fixed at 2e9 ns with 100 percent running, from which the tests derive their times.
  std::string s = "{";
  if (interval >= 0) s += "\"interval\" : " + std::to_string(interval) + ", ";
  if (!label_field.empty()) s += "\"" + label_field + "\" : \"" + label + "\", ";
  if (aggregate) s += "\"aggregate-number\" : " + std::to_string(aggregate) + ", ";
  s += "\"counter-value\" : \"" + value + "\", \"unit\" : \"\", \"event\" : \"" + event +
       "\", \"event-runtime\" : 2000000000, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
       "\"metric-unit\" : \"\"}\n";
  return s;
}

// The order is that of the metric's events. Samples are matched by position, so ipc_sample has to
// write its values in the same order.
const std::vector<std::string> ipc_events = {"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/",
                                             "cpu/event=0xc3/"};
const std::vector<std::string> tlb_events = {"cpu/event=0x84/",
                                             "cpu/event=0x85,umask=0xff/",
                                             "cpu/event=0x94,umask=0xff/",
                                             "cpu/event=0x45,umask=0xff/",
                                             "cpu/event=0x45,umask=0x70/",
                                             "cpu/event=0x40/"};

// One "ipc" sample: 1000 ms of clock, cycles, instructions, branches, misses.
std::vector<std::string> ipc_sample(double cycles, double insn, double interval = -1, const std::string& field = "",
                                    const std::string& label = "") {
  // With 1000 ms of clock, 3e9 cycles give 3.00 GHz; 6e9 instructions over them give an IPC of
  // 2.00, and 10 misses in 1000 branches give 1.00 percent. The last figure is the same in every
  // sample made here.
  std::vector<std::string> values = {"1000.0", std::to_string(cycles), std::to_string(insn), "1000", "10"};
  std::vector<std::string> lines;
  for (size_t i = 0; i < 5; ++i) lines.push_back(record(ipc_events[i], values[i], interval, field, label));
  return lines;
}

// The plan, options, buffer and capturing writer are shared by the helpers below. What has to last
// from line to line lives in these members, not in the setup or the writer list, which are
// replaced each time.
struct fixture : testing::Test {
  std::ostringstream console;
  report_plan plan;
  // The option texts the reader setup is made of before each line.
  pmustat::reader_options options;
  // Holds records that do not yet make a whole sample. A test that needs an independent stream
  // uses a buffer of its own.
  sample_buffer buffer;
  std::filesystem::path dir;
  // Beside the run's own writers, what the report layer handed them.
  std::shared_ptr<pmustat_test::capturing_writer> captured = std::make_shared<pmustat_test::capturing_writer>();

  void SetUp() override {
    plan.console = &console;
    options.metric = "ipc";
    plan.count_core_events = 5;
    // With two CPUs a system-wide record of 2e9 ns gives 2e9 / 2, a time of 1.00 s. Many expected
    // rows below start with that value.
    plan.count_cpus = 2;
    plan.l3_count_cpus = 2;
    plan.df_count_cpus = 2;
    plan.threads_per_ccx = 1;
    plan.threads_per_node = 2;
    // The process id and the test name keep the directories apart when several test programs or
    // several tests run at the same time.
    dir = std::filesystem::temp_directory_path() / ("report_layer_" + std::to_string(::getpid()) + "_" +
                                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Reports go to this file in dir, opened once as a run opens its output.
  void to_file(const std::string& name) {
    // The writers take the open file from the plan, and they are made anew before each line.
    // Calling this in the middle of a test therefore redirects the reports from the next line on.
    plan.output = (dir / name).string();
    plan.output_file = std::make_shared<outside::output_file>(
        outside::output_file::open(*plan.output, outside::output_file::shape::stream));
  }

  // One line into a buffer, with the reader setup of the options as the test has left them.
  pmustat::reader_step report(child_kind kind, long long count, std::string_view line, sample_buffer& into) {
    // Setup and writers are rebuilt here so that a change of options takes effect on the next
    // line. The capturing writer is appended after them, since format_writers returns a new list
    // without it.
    plan.setup = pmustat::reader_setup_of(options);
    plan.writers = pmustat::format_writers(plan);
    plan.writers.push_back(captured);
    return pmustat::report_result(plan, kind, count, line, into);
  }
  // Ignores the step that report returns. A test that expects the reader to stop calls report
  // itself.
  void feed(child_kind kind, long long count, const std::vector<std::string>& lines) {
    for (const auto& l : lines) report(kind, count, l, buffer);
  }
  // Ends the stream. This flushes the last aggregate window and drops a sample that is still
  // incomplete.
  void end(child_kind kind) {
    plan.setup = pmustat::reader_setup_of(options);
    plan.writers = pmustat::format_writers(plan);
    plan.writers.push_back(captured);
    pmustat::finish_result(plan, kind, buffer);
  }

  // The rows of every table the report layer handed its writers, read from the capturing
  // writer: each cell as a whole number, a two-decimal fraction or its text.
  std::vector<std::vector<std::string>> taken_rows() const {
    // The cells are shown without their unit form, so 6e9 instructions read "6000000000.00" here,
    // while the console shows "6000 M".
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : captured->table_rows()) {
      std::vector<std::string> shown;
      for (const auto& c : r) shown.push_back(support::table_text(c));
      rows.push_back(std::move(shown));
    }
    return rows;
  }
  // Forgets what the console shows and the writers were handed, for the next part of a test.
  void forget_output() {
    // Clears what was shown and captured but not the buffer. Records still waiting there, and what
    // it knows from earlier windows, carry over to the next part.
    console.str("");
    captured->tables.clear();
    captured->rows.clear();
    captured->trees.clear();
    captured->intervals.clear();
  }

  static std::string slurp(const std::filesystem::path& p) {
    // Binary mode keeps CR LF as it is, which the exact CSV comparisons need.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The data rows of every table on the console (lines after a rule line, up to an empty line).
std::vector<std::vector<std::string>> table_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  bool in_table = false;
  for (const auto& l : lines_of(text)) {
    // The empty line has to be tested first: it contains nothing but dashes and spaces either, so
    // the next condition would take it for a rule line.
    if (l.empty()) {
      in_table = false;
    } else if (l.find_first_not_of("- ") == std::string::npos) {
      // Rows count from the rule line on, which leaves out the header above it. Error lines and
      // titles outside a table are skipped in the same way.
      in_table = true;
    } else if (in_table) {
      rows.push_back(words(l));
    }
  }
  return rows;
}

using row = std::vector<std::string>;

TEST_F(fixture, SystemWideSampleIsOneRowLabelledSystem) {
  auto sample = ipc_sample(3e9, 6e9);
  // Four of the five records must print nothing; the fifth completes the sample and prints it at
  // once, without waiting for the end of the stream.
  feed(child_kind::cpu, 5, {sample.begin(), sample.end() - 1});
  EXPECT_EQ(console.str(), "");
  feed(child_kind::cpu, 5, {sample.back()});
  std::string printed = console.str();
  end(child_kind::cpu);
  EXPECT_EQ(console.str(), printed) << "the end of the stream drops only an incomplete sample";
  // Time: 2e9 ns enabled, 100 % running, 2 CPUs: 1 s per CPU. The table holds the values as
  // computed; the text shows the count in its unit form.
  ASSERT_EQ(captured->tables.size(), 1u);
  EXPECT_EQ(captured->tables[0].name, "ipc");
  EXPECT_EQ(captured->tables[0].rows,
            (std::vector<pmustat::metric_row>{{1.0, std::string("system"), support::whole{2}, 3.0, 6e9, 2.0, 1.0}}));
  // The row splits into eight words under seven headers because the instruction count prints as
  // "6000 M".
  ASSERT_EQ(table_rows(console.str()), (std::vector<row>{{"1.00", "system", "2", "3.00", "6000", "M", "2.00", "1.00"}}))
      << console.str();
  auto lines = lines_of(console.str());
  EXPECT_EQ(words(lines[0]),
            (row{"Time", "Level", "logical-cpus", "cpu-freq(GHz)", "retired-insn", "IPC", "branch-miss-ratio(%)"}));
  EXPECT_EQ(lines.back(), "");  // a console table is followed by an empty line
}

TEST_F(fixture, ScrapeFileAndPictureTakePlainNumbersWhileTheTableShowsUnits) {
  // The same rows, computed once, go to the text table in unit form and to the scrape file and
  // the picture as numbers, on the system path and on the aggregate path.
  struct Case {
    const char* name;
    std::string aggregate;
    std::vector<std::string> lines;
    std::string object;
  } cases[] = {
      {"system", "sys", ipc_sample(3e9, 6e9, 1.0), "system"},
      {"per CPU", "core", ipc_sample(3e9, 6e9, 1.0, "cpu", "3"), "cpu-3"},
  };
  // Each case runs the same lines twice, first without and then with the scrape file and the
  // pictures. The console text of the two runs must be equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.aggregate_obj = c.aggregate;
    options.interval = "1000";
    // The second pass of the previous case left both set, so they have to be cleared before the
    // run that serves as the reference.
    plan.prom.reset();
    plan.pictures.reset();
    forget_output();
    sample_buffer plain_buffer;
    for (const auto& l : c.lines) report(child_kind::cpu, 5, l, plain_buffer);
    pmustat::finish_result(plan, child_kind::cpu, plain_buffer);
    const std::string without = console.str();
    // Makes sure that the reference really shows a unit. Otherwise the comparison could not tell
    // whether the other writers had been given unit text.
    ASSERT_NE(without.find("6000 M"), std::string::npos) << without;

    const auto file = dir / (std::string(c.aggregate) + ".prom");
    plan.prom = std::make_shared<pmustat::metrics_file>(file.string(), "h");
    plan.pictures = std::make_shared<pmustat::interval_pictures>(options.mode);
    forget_output();
    sample_buffer with_buffer;
    for (const auto& l : c.lines) report(child_kind::cpu, 5, l, with_buffer);
    pmustat::finish_result(plan, child_kind::cpu, with_buffer);
    EXPECT_EQ(console.str(), without);
    const std::string scraped = slurp(file);
    EXPECT_NE(scraped.find("kavel_retired_instructions_total{object=\"" + c.object + "\""), std::string::npos)
        << scraped;
    // The scrape file must hold all the digits of 6e9 and not the "6000 M" of the table.
    EXPECT_NE(scraped.find("} 6000000000\n"), std::string::npos) << scraped;
  }
}

TEST_F(fixture, IntervalSamplesEachPrintTheirOwnTime) {
  options.interval = "1000";
  // Cycles grow with the interval while instructions stay at 1e9, so the IPC falls from 1.00
  // through 0.50 to 0.33. A value taken from the wrong interval would show in the row.
  for (int i = 1; i <= 3; ++i) feed(child_kind::cpu, 5, ipc_sample(1e9 * i, 1e9, i * 1.0));
  end(child_kind::cpu);
  EXPECT_EQ(taken_rows(), (std::vector<row>{{"1.00", "system", "2", "1.00", "1000000000.00", "1.00", "1.00"},
                                            {"2.00", "system", "2", "2.00", "1000000000.00", "0.50", "1.00"},
                                            {"3.00", "system", "2", "3.00", "1000000000.00", "0.33", "1.00"}}));
}

// Aggregate rows cannot print with their last record, as the reader does not know how many sockets
// will follow. They wait for a record of a later interval or for the end of the stream.
TEST_F(fixture, PerSocketWindowsGroupRowsInFirstSeenOrder) {
  options.aggregate_obj = "skt";
  options.interval = "1000";
  for (double t : {1.0001, 2.0002}) {
    // The socket met first leads, whatever its label.
    for (const auto& l : ipc_sample(4e9, 2e9, t, "socket", "S1")) feed(child_kind::cpu, 5, {l});
    for (const auto& l : ipc_sample(2e9, 2e9, t, "socket", "S0")) feed(child_kind::cpu, 5, {l});
  }
  // At this point both windows have been fed, but nothing has come after the second. Two rows are
  // therefore out and two still wait in the buffer.
  auto first_window_only = taken_rows();
  EXPECT_EQ(first_window_only.size(), 2u) << "the second window's first record flushes the first";
  end(child_kind::cpu);
  EXPECT_EQ(taken_rows(), (std::vector<row>{{"1.00", "socket-S1", "2", "4.00", "2000000000.00", "0.50", "1.00"},
                                            {"1.00", "socket-S0", "2", "2.00", "2000000000.00", "1.00", "1.00"},
                                            {"2.00", "socket-S1", "2", "4.00", "2000000000.00", "0.50", "1.00"},
                                            {"2.00", "socket-S0", "2", "2.00", "2000000000.00", "1.00", "1.00"}}));
}

// Formats like the table's fractions, so that expected rows can be computed from the same numbers
// that are fed in.
std::string two_decimals(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// Two windows merged into one would mix the records of two intervals. The steps here come out
// shorter than the nominal 50 ms, down to 30 ms, and must still separate the windows.
TEST_F(fixture, IntervalWindowsStaySeparateWhenTheirStepsJitterAroundTheInterval) {
  options.aggregate_obj = "skt";
  options.interval = "50";
  struct Case {
    const char* name;
    std::vector<double> times;  // of the windows, as the counting tool stamps them
  } cases[] = {
      // Steps of exactly 50 ms; 0.15 - 0.1 and 0.3 - 0.25 come out a hair below 0.05.
      {"exact steps", {0.05, 0.1, 0.15, 0.2, 0.25, 0.3}},
      // Steps of 49.999, 66, 37 and 30 ms.
      {"jittered steps", {0.050123, 0.100122, 0.166122, 0.203122, 0.233122}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_output();
    std::vector<row> expected;
    for (size_t w = 0; w < c.times.size(); ++w) {
      // Each window's own cycles show as its own cpu-freq: w + 1 GHz on S0, w + 11 GHz on S1.
      for (const auto& [socket, ghz] : {std::pair{"S0", w + 1.0}, std::pair{"S1", w + 11.0}}) {
        // Window 1 gives 2 GHz on S0 and 12 GHz on S1. Instructions are twice the cycles, so the
        // IPC is 2.00 throughout and the frequency identifies the window and the socket.
        feed(child_kind::cpu, 5, ipc_sample(ghz * 1e9, ghz * 2e9, c.times[w], "socket", socket));
        expected.push_back({two_decimals(c.times[w]), std::string("socket-") + socket, two_decimals(ghz), "2.00"});
      }
    }
    // Flushes the last window, which no later record ends. It also leaves the buffer ready for the
    // next case, whose times start again near zero.
    end(child_kind::cpu);
    std::vector<row> got;
    for (const auto& r : taken_rows()) {
      // Checked before the cells are picked by index, as a row of another shape would be read past
      // its end.
      ASSERT_EQ(r.size(), 7u) << console.str();
      got.push_back({r[0], r[1], r[3], r[5]});  // time, level, cpu-freq, IPC
    }
    EXPECT_EQ(got, expected) << console.str();
  }
}

TEST_F(fixture, TwoMetricsOfOneSampleGiveTwoTables) {
  options.metric = "ipc,l3,tlb";  // "l3" belongs to the L3 child and takes no core records
  // Five events of "ipc" and six of "tlb" make one sample of eleven records. The L3 metric adds
  // none here, although it is named between the two.
  plan.count_core_events = 11;
  auto lines = ipc_sample(3e9, 6e9);
  std::vector<std::string> tlb_values = {"10", "30", "60", "5", "1", "100"};
  for (size_t i = 0; i < 6; ++i) lines.push_back(record(tlb_events[i], tlb_values[i]));
  feed(child_kind::cpu, 11, lines);
  auto out = lines_of(console.str());
  ASSERT_GE(out.size(), 8u) << console.str();
  EXPECT_EQ(words(out[0])[3], "cpu-freq(GHz)");
  // The first table takes four lines (header, rule, row and empty line), so the second header is
  // at index 4.
  EXPECT_EQ(words(out[4])[3], "l1-itlb-miss-ratio(%)");
  // The counts were chosen for round results: 10 + 30 of 10 + 30 + 60 is 40 percent, 30 of 10 + 30
  // is 75, 5 of 100 is 5, and 1 of 5 is 20.
  EXPECT_EQ(taken_rows()[1], (row{"1.00", "system", "2", "40.00", "75.00", "5.00", "20.00"}));
}

// Task rows have no object and no CPU count, so the values follow the time directly and the time
// column has another name.
TEST_F(fixture, TaskModeUsesOnCpuTimeHeader) {
  options.mode = pmustat::collection_mode::task;
  options.metric = "l1";
  // With one CPU the 2e9 ns are not shared out, so the time is 2.00. The misses, 10 of 1000 and 20
  // of 2000, both give 1.00 percent.
  plan.count_cpus = 1;
  std::vector<std::string> events = {"cpu/event=0x80/", "cpu/event=0x286/", "cpu/event=0x40/", "cpu/event=0x54/",
                                     "cpu-clock"};
  std::vector<std::string> values = {"1000", "10", "2000", "20", "500"};
  for (size_t i = 0; i < 5; ++i) feed(child_kind::cpu, 5, {record(events[i], values[i])});
  auto out = lines_of(console.str());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(words(out[0]), (row{"OnCpuTime", "l1-icache-access", "l1-icache-miss-ratio(%)", "l1-icache-bandwidth(B/s)",
                                "l1-dcache-access", "l1-dcache-miss-ratio(%)", "l1-dcache-bandwidth(B/s)"}));
  EXPECT_EQ(taken_rows()[0], (row{"2.00", "1000.00", "1.00", "64000.00", "2000.00", "1.00", "256000.00"}));
}

// Five events are few enough for the reader to go on. It prints one error per record and no row,
// and the five places still count, so the sample after them starts cleanly.
TEST_F(fixture, NotCountedSampleOfFewEventsShowsErrorsAndNextSampleIsFine) {
  for (const auto& e : ipc_events) feed(child_kind::cpu, 5, {record(e, "<not counted>")});
  EXPECT_EQ(lines_of(console.str()).size(), 5u) << console.str();
  EXPECT_TRUE(taken_rows().empty());
  forget_output();
  feed(child_kind::cpu, 5, ipc_sample(3e9, 6e9));
  EXPECT_EQ(taken_rows(), (std::vector<row>{{"1.00", "system", "2", "3.00", "6000000000.00", "2.00", "1.00"}}));
}

// With more than six events a record that was not counted ends the reader, where a smaller set
// merely reports it. The first such record is enough.
TEST_F(fixture, NotCountedWithMoreThanSixEventsEndsTheReader) {
  options.metric = "ipc,fp";
  plan.count_core_events = 10;
  EXPECT_EQ(report(child_kind::cpu, 10, record("cpu-clock", "<not counted>"), buffer), pmustat::reader_step::stop);
  EXPECT_EQ(console.str(), "ERROR: Multiplexing is not supported when process is idle.\n");
  // The L3 event count counts too, whatever child the record comes from.
  plan.count_core_events = 5;
  plan.count_l3_events = 7;
  EXPECT_EQ(report(child_kind::sw, 4, record("page-faults", "<not counted>"), buffer), pmustat::reader_step::stop);
}

TEST_F(fixture, UnusableRecordKeepsItsPlaceSoLaterSamplesStayAligned) {
  auto first = ipc_sample(3e9, 6e9);
  // The second of five records has no usable value. If it were thrown away, the first record of
  // the next sample would fill the gap and every later sample would be shifted by one.
  first[1] = record("cpu/event=0x76/", "<not supported>");
  feed(child_kind::cpu, 5, first);
  auto errors = lines_of(console.str());
  ASSERT_EQ(errors.size(), 1u) << console.str();
  EXPECT_NE(errors[0].find("<not supported>"), std::string::npos);
  EXPECT_TRUE(taken_rows().empty());
  // Two more samples show that the alignment lasts: 6e9 instructions over 2e9 and 1e9 cycles give
  // 3.00 and 6.00.
  feed(child_kind::cpu, 5, ipc_sample(2e9, 6e9));
  feed(child_kind::cpu, 5, ipc_sample(1e9, 6e9));
  EXPECT_EQ(taken_rows(), (std::vector<row>{{"1.00", "system", "2", "2.00", "6000000000.00", "3.00", "1.00"},
                                            {"1.00", "system", "2", "1.00", "6000000000.00", "6.00", "1.00"}}));
}

TEST_F(fixture, UnusableRecordInOneGroupSparesTheOtherGroups) {
  options.aggregate_obj = "core";
  auto cpu0 = ipc_sample(3e9, 6e9, -1, "cpu", "0");
  auto cpu1 = ipc_sample(3e9, 3e9, -1, "cpu", "1");
  // The unusable record still carries its CPU label, so the reader knows which group it spoils.
  // CPU 1 loses its row and CPU 0 keeps its own.
  cpu1[2] = record("cpu/event=0xc0/", "oops", -1, "cpu", "1");
  feed(child_kind::cpu, 5, cpu0);
  feed(child_kind::cpu, 5, cpu1);
  end(child_kind::cpu);
  auto rows = taken_rows();
  // --no-aggr: one CPU per record, so 2e9 ns at 100 % is 2 s.
  EXPECT_EQ(rows, (std::vector<row>{{"2.00", "cpu-0", "1", "3.00", "6000000000.00", "2.00", "1.00"}})) << console.str();
}

// Labels are numbered by their text: texts that read as the same number, large numbers, and a
// label of another aggregate field must each keep their own group, in the order first met.
TEST_F(fixture, AggregateLabelsAreGroupedByTheirText) {
  // Each group has its own cycle count, so groups that were wrongly merged would show a wrong
  // frequency or a missing row. The record labelled by node appears as plain "cpu", because the
  // per-CPU level finds no label of its field there.
  options.aggregate_obj = "core";
  struct Group {
    const char* field;
    const char* label;
    double cycles;
    row shown;
  } groups[] = {
      {"cpu", "1", 1e9, {"2.00", "cpu-1", "1", "1.00", "6000000000.00", "6.00", "1.00"}},
      {"cpu", "01", 2e9, {"2.00", "cpu-01", "1", "2.00", "6000000000.00", "3.00", "1.00"}},
      {"cpu", "65537", 3e9, {"2.00", "cpu-65537", "1", "3.00", "6000000000.00", "2.00", "1.00"}},
      {"node", "1", 6e9, {"2.00", "cpu", "1", "6.00", "6000000000.00", "1.00", "1.00"}},
      {"cpu", "0", 4e9, {"2.00", "cpu-0", "1", "4.00", "6000000000.00", "1.50", "1.00"}},
  };
  std::vector<row> want;
  for (const auto& g : groups) {
    feed(child_kind::cpu, 5, ipc_sample(g.cycles, 6e9, -1, g.field, g.label));
    want.push_back(g.shown);
  }
  end(child_kind::cpu);
  EXPECT_EQ(taken_rows(), want) << console.str();
  // The next window finds the same labels again, met in another order.
  forget_output();
  // The same buffer goes on, so it has met these labels before. Row order must follow the second
  // window, in which they arrive from last to first, and not the numbering of the first.
  for (int i = 4; i >= 0; --i)
    feed(child_kind::cpu, 5, ipc_sample(groups[i].cycles, 6e9, -1, groups[i].field, groups[i].label));
  end(child_kind::cpu);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(taken_rows(), want) << console.str();
}

TEST_F(fixture, UnusableValuesAreReportedEscapedAndTheirRecordKeepsItsPlace) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  } cases[] = {
      {"aggregate number",
       R"({"aggregate-number" : 1e300, "counter-value" : "3000000000", "unit" : "", "event" : "cpu/event=0x76/", "event-runtime" : 2000000000, "pcnt-running" : 100.00})"
       "\n",
       "ERROR: aggregate-number 1e+300 of event 'cpu/event=0x76/' is out of range"},
      {"aggregate number below the range",
       R"({"aggregate-number" : -1e19, "counter-value" : "3000000000", "unit" : "", "event" : "cpu/event=0x76/", "event-runtime" : 2000000000, "pcnt-running" : 100.00})"
       "\n",
       "ERROR: aggregate-number -1e+19 of event 'cpu/event=0x76/' is out of range"},
      {"counter value as a JSON number",
       R"({"counter-value" : 1e300, "unit" : "", "event" : "cpu/event=0x76/", "event-runtime" : 2000000000, "pcnt-running" : 100.00})"
       "\n",
       "ERROR: counter-value 1e+300 of event 'cpu/event=0x76/' is out of range"},
      // What the tool says is outside text: its error line shows it escaped.
      {"event name with terminal controls",
       R"({"counter-value" : 1e300, "unit" : "", "event" : "cpu/\u001b]0;x\u0007/", "event-runtime" : 2000000000, "pcnt-running" : 100.00})"
       "\n",
       "ERROR: counter-value 1e+300 of event 'cpu/\\x1b]0;x\\x07/' is out of range"},
      {"counter value that is no number",
       R"({"counter-value" : "12\u001b[2J", "unit" : "", "event" : "cpu/event=0x76/", "event-runtime" : 2000000000, "pcnt-running" : 100.00})"
       "\n",
       "ERROR: counter value '12\\x1b[2J' of event 'cpu/event=0x76/' is no number"},
  };
  for (const auto& c : cases) {
    forget_output();
    auto sample = ipc_sample(3e9, 6e9);
    // The odd record replaces the second of the sample, so the count stays at five and the sample
    // ends where it should.
    sample[1] = c.line;
    feed(child_kind::cpu, 5, sample);
    // Comparing the whole console text also shows that no table was printed from the four good
    // records.
    EXPECT_EQ(console.str(), c.error + "\n") << c.name;
    // The record kept its place: the next sample is whole and prints.
    forget_output();
    feed(child_kind::cpu, 5, ipc_sample(2e9, 6e9));
    EXPECT_EQ(taken_rows(), (std::vector<row>{{"1.00", "system", "2", "2.00", "6000000000.00", "3.00", "1.00"}}))
        << c.name;
  }
}

TEST_F(fixture, LinesThatAreNoRecordsAreReportedAndSkipped) {
  auto lines = ipc_sample(3e9, 6e9);
  // The line is inserted and replaces nothing, so all five records are still there. The sample
  // must print as if the line had not come.
  lines.insert(lines.begin() + 2, "Warning: something odd\n");
  feed(child_kind::cpu, 5, lines);
  auto out = lines_of(console.str());
  // The error comes first on the console because it is printed when the line is met, before the
  // sample is complete.
  EXPECT_EQ(out[0], "ERROR: not a counter record: Warning: something odd");
  EXPECT_EQ(taken_rows().size(), 1u);
}

// The IPC of every object in a scrape file.
std::map<std::string, double> scraped_ipc(const std::string& text) {
  // The map sorts by object name, so its first entry is "socket-S0" when there are two sockets.
  // The test below relies on that order.
  std::map<std::string, double> out;
  for (const auto& l : lines_of(text)) {
    if (!l.starts_with("kavel_instructions_per_cycle{")) continue;
    // The 8 is the length of the text object=" that stands before the name. The value is whatever
    // follows the last space of the line.
    const size_t at = l.find("object=\"") + 8;
    out[l.substr(at, l.find('"', at) - at)] = std::stod(l.substr(l.rfind(' ') + 1));
  }
  return out;
}

// Four intervals of -I 100 in which a line that is no counter record takes the place of one
// or two records: only the sample (system-wide) or the aggregate's rows (per socket) it falls
// in are lost, each interval after it prints its own values, and the scrape file never holds
// a short interval.
TEST_F(fixture, ALostRecordCostsOnlyItsSampleAndEveryLaterIntervalStaysRight) {
  options.interval = "100";
  struct place {
    int interval;  // 1 to 4
    int socket;    // 0 on the system path
    int record;    // 0 to 4
  };
  const std::string bad = "ERROR: not a counter record: not json";
  // A case lists the records to overwrite, the error lines this must give in their order, and the
  // rows that must then be missing. Rows not listed as lost have to print with their own values.
  struct Case {
    const char* name;
    const char* aggregate;
    std::vector<place> replaced;
    std::vector<std::string> errors;
    std::vector<std::pair<int, int>> lost;  // the rows (interval, socket) not printed
  } cases[] = {
      {"system, the very first line",
       "sys",
       {{1, 0, 0}},
       {bad, "ERROR: sample at 0.10 s holds 4 of its 5 counter records and is left out"},
       {{1, 0}}},
      {"system, the first record of an interval",
       "sys",
       {{2, 0, 0}},
       {bad, "ERROR: sample at 0.20 s holds 4 of its 5 counter records and is left out"},
       {{2, 0}}},
      {"system, a record in the middle",
       "sys",
       {{2, 0, 2}},
       {bad, "ERROR: sample at 0.20 s holds 4 of its 5 counter records and is left out"},
       {{2, 0}}},
      {"system, the last record of an interval",
       "sys",
       {{3, 0, 4}},
       {bad, "ERROR: sample at 0.30 s holds 4 of its 5 counter records and is left out"},
       {{3, 0}}},
      {"system, two records of one interval",
       "sys",
       {{2, 0, 1}, {2, 0, 3}},
       {bad, bad, "ERROR: sample at 0.20 s holds 3 of its 5 counter records and is left out"},
       {{2, 0}}},
      {"system, in the last interval the end of the stream drops the sample", "sys", {{4, 0, 2}}, {bad}, {{4, 0}}},
      {"per socket, the very first line",
       "skt",
       {{1, 0, 0}},
       {bad, "ERROR: sample of socket-S0 at 0.10 s holds 4 of its 5 counter records and is left out"},
       {{1, 0}}},
      {"per socket, the first record of an interval",
       "skt",
       {{2, 0, 0}},
       {bad, "ERROR: sample of socket-S0 at 0.20 s holds 4 of its 5 counter records and is left out"},
       {{2, 0}}},
      {"per socket, the first record of the second socket",
       "skt",
       {{2, 1, 0}},
       {bad, "ERROR: sample of socket-S1 at 0.20 s holds 4 of its 5 counter records and is left out"},
       {{2, 1}}},
      {"per socket, a record in the middle",
       "skt",
       {{1, 1, 2}},
       {bad, "ERROR: sample of socket-S1 at 0.10 s holds 4 of its 5 counter records and is left out"},
       {{1, 1}}},
      {"per socket, the last record of an interval",
       "skt",
       {{3, 1, 4}},
       {bad, "ERROR: sample of socket-S1 at 0.30 s holds 4 of its 5 counter records and is left out"},
       {{3, 1}}},
      {"per socket, two records of one socket",
       "skt",
       {{2, 1, 1}, {2, 1, 3}},
       {bad, bad, "ERROR: sample of socket-S1 at 0.20 s holds 3 of its 5 counter records and is left out"},
       {{2, 1}}},
      {"per socket, one record of each socket",
       "skt",
       {{2, 0, 3}, {2, 1, 1}},
       {bad, bad, "ERROR: sample of socket-S0 at 0.20 s holds 4 of its 5 counter records and is left out",
        "ERROR: sample of socket-S1 at 0.20 s holds 4 of its 5 counter records and is left out"},
       {{2, 0}, {2, 1}}},
      {"per socket, in the last interval the end of the stream drops the aggregate",
       "skt",
       {{4, 1, 2}},
       {bad},
       {{4, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.aggregate_obj = c.aggregate;
    const bool system = std::string(c.aggregate) == "sys";
    const int sockets = system ? 1 : 2;
    const auto file = dir / "kavel.prom";
    // The file and its writer are made anew for each case, so that no state of the previous case
    // is taken for one of this case.
    std::filesystem::remove(file);
    plan.prom = std::make_shared<pmustat::metrics_file>(file.string(), "h");
    forget_output();
    sample_buffer reader;

    // Interval i of socket s: (i + 10 s) GHz and 6e9 instructions, so an IPC of 6 / (i + 10 s).
    std::vector<std::string> stream;
    std::vector<row> expected;
    for (int i = 1; i <= 4; ++i) {
      for (int s = 0; s < sockets; ++s) {
        const std::string label = "S" + std::to_string(s);
        const double ghz = i + 10.0 * s;
        auto lines =
            system ? ipc_sample(ghz * 1e9, 6e9, 0.1 * i) : ipc_sample(ghz * 1e9, 6e9, 0.1 * i, "socket", label);
        // The bad line takes the place of a record, so the stream keeps its number of lines but
        // the sample has a record too few. The bad line carries no time and no socket, so the loss
        // has to be found from the records around it.
        for (const auto& p : c.replaced)
          if (p.interval == i && p.socket == s) lines[p.record] = "not json\n";
        stream.insert(stream.end(), lines.begin(), lines.end());
        // On the socket path the other socket of the same interval is still expected. Interval 2
        // of S1, for example, shows 12 GHz and an IPC of 0.50.
        if (std::find(c.lost.begin(), c.lost.end(), std::pair{i, s}) == c.lost.end())
          expected.push_back(
              {two_decimals(0.1 * i), system ? "system" : "socket-" + label, two_decimals(ghz), two_decimals(6 / ghz)});
      }
    }
    // Every state of the scrape file, by the interval of its first object's IPC.
    std::vector<int> published;
    std::string last_state;
    // Records a new state whenever the bytes of the file have changed. The file need not exist
    // yet, which counts as no state.
    auto note_state = [&] {
      std::string text = std::filesystem::exists(file) ? slurp(file) : "";
      if (text.empty() || text == last_state) return;
      last_state = text;
      auto ipc = scraped_ipc(text);
      // A whole interval has one IPC per socket, or a single one on the system path. Fewer means
      // that the file was published from an incomplete interval.
      if (ipc.size() != static_cast<size_t>(sockets)) {
        ADD_FAILURE() << "a short interval was published:\n" << text;
        return;
      }
      // The first object runs at i GHz with an IPC of 6 / i, so 6 divided by the scraped value
      // gives back the interval. Rounding removes what the text form lost: for interval 3, 6 / 2
      // is 3.
      published.push_back(static_cast<int>(std::lround(6 / ipc.begin()->second)));
    };
    // The file is looked at after every line and not just at the end, as a short interval might be
    // there for a moment and then be replaced.
    for (const auto& l : stream) {
      report(child_kind::cpu, 5, l, reader);
      note_state();
    }
    // At the end of the stream an incomplete sample is dropped without an error line of its own.
    // The cases that damage interval 4 therefore expect just the error for the bad line.
    pmustat::finish_result(plan, child_kind::cpu, reader);
    note_state();

    std::vector<row> got;
    for (const auto& r : taken_rows())
      got.push_back(r.size() == 7 ? row{r[0], r[1], r[3], r[5]} : r);  // time, level, cpu-freq, IPC
    EXPECT_EQ(got, expected) << console.str();
    std::vector<std::string> errors;
    for (const auto& l : lines_of(console.str()))
      if (l.starts_with("ERROR")) errors.push_back(l);
    EXPECT_EQ(errors, c.errors) << console.str();
    std::vector<int> whole;
    // One lost socket is enough to keep the whole interval out of the scrape file, while the table
    // still prints the other socket. The two expectations therefore differ for the same loss.
    for (int i = 1; i <= 4; ++i) {
      bool short_interval = false;
      for (const auto& [li, ls] : c.lost) short_interval |= li == i;
      if (!short_interval) whole.push_back(i);
    }
    EXPECT_EQ(published, whole) << "the intervals the scrape file held, in turn";
  }
}

TEST_F(fixture, OutputFileGetsTitledTablesAndConsoleStaysQuiet) {
  to_file("out.txt");
  options.interval = "1000";
  feed(child_kind::cpu, 5, ipc_sample(3e9, 6e9, 1.0));
  feed(child_kind::cpu, 5, ipc_sample(3e9, 6e9, 2.0));
  EXPECT_EQ(console.str(), "");
  auto text = slurp(dir / "out.txt");
  auto lines = lines_of(text);
  // In a file each sample takes five lines: an empty line, the title, the header, the rule and the
  // row. The second sample's title is therefore at index 6.
  ASSERT_EQ(lines.size(), 10u) << text;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "ipc:");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "ipc:");
}

TEST_F(fixture, CsvRepeatsTheHeaderPerSampleWithExactBytes) {
  to_file("data.csv");
  plan.csv = true;
  options.interval = "1000";
  feed(child_kind::cpu, 5, ipc_sample(4e9, 4e9, 1.0));
  // With no cycles there is nothing to divide by, and the IPC is written as the whole number "0".
  // The frequency is a computed zero and appears as "0.0", so the bytes tell the two apart.
  feed(child_kind::cpu, 5, ipc_sample(0, 4e9, 2.0));
  const std::string header = "Time;Level;logical-cpus;cpu-freq(GHz);retired-insn;IPC;branch-miss-ratio(%)\r\n";
  EXPECT_EQ(slurp(dir / "data.csv"),
            header + "1.0;system;2;4.0;4000000000.0;1.0;1.0\r\n" + header + "2.0;system;2;0.0;4000000000.0;0;1.0\r\n");
  EXPECT_EQ(console.str(), "");
}

// The same three intervals are written twice, the second time with the file renamed in between.
// The run keeps its file open and does not look it up by name, so the bytes must be the same.
TEST_F(fixture, CsvFileHeldOpenForTheRunGetsTheSameBytesAndStaysWithItsFile) {
  options.aggregate_obj = "skt";
  options.interval = "1000";
  plan.csv = true;
  auto stream = [](double interval) {
    std::vector<std::string> lines;
    for (const char* socket : {"S0", "S1"})
      for (const auto& l : ipc_sample(3e9, 6e9, interval, "socket", socket)) lines.push_back(l);
    return lines;
  };

  to_file("per_table.csv");
  for (double t : {1.0, 2.0, 3.0}) feed(child_kind::cpu, 5, stream(t));
  end(child_kind::cpu);

  // The second stream starts again at time 1.0, so it gets a buffer of its own.
  sample_buffer held;
  auto feed_held = [&](const std::vector<std::string>& lines) {
    for (const auto& l : lines) report(child_kind::cpu, 5, l, held);
  };
  to_file("held.csv");
  feed_held(stream(1.0));
  feed_held(stream(2.0));  // the first interval is written now, and followable at once
  // One of three intervals has been flushed by now. All three are equally long, as their times
  // 1.0, 2.0 and 3.0 have the same width, so the file must hold exactly a third of the reference.
  EXPECT_EQ(slurp(dir / "held.csv").size(), slurp(dir / "per_table.csv").size() / 3);
  // A file moved away while the run writes keeps receiving the run's rows.
  std::filesystem::rename(dir / "held.csv", dir / "moved.csv");
  feed_held(stream(3.0));
  // finish_result is called directly because the fixture's end works on the fixture's own buffer.
  // The writers are still those from the last line fed.
  plan.setup = pmustat::reader_setup_of(options);
  pmustat::finish_result(plan, child_kind::cpu, held);
  // Opening the file by name again would have created it anew here and split the rows over two
  // files.
  EXPECT_FALSE(std::filesystem::exists(dir / "held.csv"));
  EXPECT_EQ(slurp(dir / "moved.csv"), slurp(dir / "per_table.csv"));
  EXPECT_EQ(console.str(), "");
}

TEST_F(fixture, FabricBlockIsRelayedWithAnEmptyLineAfterEachLine) {
  // The block is held back until its closing empty line. That line adds nothing to the output, as
  // the empty lines shown belong to the three text lines.
  for (const char* l : {"node 0 bandwidth\n", "di: 12.5 GB/s\n", "do: 3.0 GB/s\n", "\n"})
    pmustat::report_df_metric_result(plan, l, buffer);
  EXPECT_EQ(console.str(), "node 0 bandwidth\n\ndi: 12.5 GB/s\n\ndo: 3.0 GB/s\n\n");
  forget_output();
  pmustat::report_df_metric_result(plan, "tail line\n", buffer);
  // A line without a closing empty line stays in the buffer, so nothing may be shown before the
  // stream ends.
  EXPECT_EQ(console.str(), "");
  pmustat::finish_df_metric_result(plan, buffer);
  EXPECT_EQ(console.str(), "tail line\n\n");
  // The first call has emptied the buffer, so ending the stream again must not print the tail a
  // second time.
  pmustat::finish_df_metric_result(plan, buffer);
  EXPECT_EQ(console.str(), "tail line\n\n");
}

TEST_F(fixture, FabricBlocksAppendToTheOutputFile) {
  to_file("data.csv");
  {
    // The fabric tool writes its own CSV under the same name once the run has emptied it.
    std::ofstream pre(dir / "data.csv", std::ios::binary | std::ios::app);
    pre << "written by the tool\n";
  }
  for (const char* l : {"a\n", "\n"}) pmustat::report_df_metric_result(plan, l, buffer);
  // The run opened the file before the other text was written to it. Its block has to land after
  // that text and not over it, so it must be written at the current end.
  EXPECT_EQ(slurp(dir / "data.csv"), "written by the tool\na\n\n");
}

// The 101 records of one "topdown-details" sample of the worked sample `name`, values written
// to their last digit.
std::vector<std::string> topdown_sample(const std::string& name, double interval) {
  std::vector<std::string> lines;
  for (double count : harness::worked_sample_named(name).counts) {
    char value[40];
    // Seventeen significant digits give back the same double when read, so the tree is computed
    // from exactly the counts of the worked sample.
    std::snprintf(value, sizeof value, "%.17g", count);
    // All records have the same event name. The counts are assigned by their position in the
    // sample, so the name does not matter here.
    lines.push_back(record("cpu/event=0x1/", value, interval));
  }
  return lines;
}

// Takes the first list by value, so the caller's sample stays as it is and can be joined again in
// another order.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A tree and a table are pieces of the same report: whichever way the report goes (console or
// held-open file, text or CSV), both arrive there in the order the metrics were named, and the
// other way stays quiet.
TEST_F(fixture, TreeAndRowMetricsGoThroughTheSameSinkInTheOrderNamed) {
  struct way {
    const char* name;
    bool file;
    bool csv;
  };
  for (const way w : {way{"console text", false, false}, way{"console csv", false, true}, way{"file text", true, false},
                      way{"file csv", true, true}}) {
    SCOPED_TRACE(w.name);
    plan.csv = w.csv;
    options.interval = "1000";
    const auto ipc = ipc_sample(3e9, 6e9, 1.0);
    const auto tree = topdown_sample("realistic", 1.0);
    // Each call that writes to a file gets a new name, so what is read back comes from that one
    // call.
    int run = 0;
    // What one sample of `metrics` printed, and what the other way got meanwhile.
    auto printed = [&](const std::string& metrics, const std::vector<std::string>& lines) {
      options.metric = metrics;
      forget_output();
      const std::string name = "out" + std::to_string(run++);
      if (w.file) {
        to_file(name);
      } else {
        plan.output_file.reset();
        plan.output.reset();
      }
      sample_buffer own;
      // The number of lines is passed as the size of the sample: 5, 101 or, for both metrics, 106.
      // The last line completes it, so there is no need to end the stream.
      for (const auto& l : lines) report(child_kind::cpu, static_cast<long long>(lines.size()), l, own);
      std::string report = w.file ? slurp(dir / name) : console.str();
      std::string other = w.file ? console.str() : "";
      return std::pair{report, other};
    };
    // The two metrics are first printed one by one. These texts are the parts from which the
    // expected output of the combined runs is put together.
    auto [table, quiet_table] = printed("ipc", ipc);
    auto [alone, quiet_tree] = printed("topdown-details", tree);
    EXPECT_EQ(quiet_table + quiet_tree, "");
    const auto worked = harness::worked_sample_named("realistic");
    EXPECT_EQ(alone, w.csv ? harness::worked_tree_csv(worked) : harness::worked_tree_text(worked));
    ASSERT_NE(table.find("IPC"), std::string::npos) << table;

    auto [row_first, quiet1] = printed("ipc,topdown-details", joined(ipc, tree));
    // Equality with the plain concatenation shows both the order and that no bytes are added, lost
    // or mixed between the two pieces.
    EXPECT_EQ(row_first, table + alone);
    auto [tree_first, quiet2] = printed("topdown-details,ipc", joined(tree, ipc));
    EXPECT_EQ(tree_first, alone + table);
    EXPECT_EQ(quiet1 + quiet2, "");
  }
}

// Each sample's tree is one whole piece appended to the file the run holds open.
TEST_F(fixture, TreesOfTwoSamplesLandWholeInTheHeldFileInTheirOrder) {
  // The search moves on by one character after a match, so overlapping matches are counted too.
  // Four line ends in a row would count twice for a pattern of three and upset the numbers below.
  auto occurrences = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  options.metric = "topdown-details";
  options.interval = "1000";
  for (bool csv : {false, true}) {
    SCOPED_TRACE(csv ? "csv" : "text");
    plan.csv = csv;
    const std::string name = csv ? "out.csv" : "out.txt";
    to_file(name);
    sample_buffer own;
    for (const auto& l : joined(topdown_sample("realistic", 1.0), topdown_sample("all_zero", 2.0)))
      report(child_kind::cpu, 101, l, own);
    auto layout = [csv](const std::string& sample) {
      const auto worked = harness::worked_sample_named(sample);
      return csv ? harness::worked_tree_csv(worked) : harness::worked_tree_text(worked);
    };
    const std::string content = slurp(dir / name);
    // There was no call to end the stream: each tree is written with the last of its 101 records.
    EXPECT_EQ(content, layout("realistic") + layout("all_zero"));
    // Two headers, 2 x 56 nodes, 2 x 4 separators.
    if (csv) {
      EXPECT_EQ(occurrences(content, "Level;Metric;Value\r\n"), 2u);
      // Each of the two headers and the 2 x 56 nodes ends in CR LF, 114 in all. The separators use
      // bare line ends and do not add to this number.
      EXPECT_EQ(occurrences(content, "\r\n"), 2u + 112u);
      EXPECT_EQ(occurrences(content, "\r\n\n\n"), 8u);
    } else {
      EXPECT_EQ(occurrences(content, "\n\n\n"), 8u);
    }
    EXPECT_EQ(console.str(), "");
  }
}

// A tree that the output cannot take ends the reader like a table would: output_error passes
// the report layer, and the console shows nothing of the tree.
TEST_F(fixture, TreeThatTheOutputCannotTakeEndsTheReader) {
  options.metric = "topdown-details";
  // On Linux, writing to this device fails as if the disk were full, while opening it succeeds.
  // The error thus appears at the write, when the tree is finished.
  plan.output = "/dev/full";
  plan.output_file = std::make_shared<outside::output_file>(
      outside::output_file::open(*plan.output, outside::output_file::shape::stream));
  const auto lines = topdown_sample("realistic", 1.0);
  // All records but the last are fed outside the check, which shows that gathering them does not
  // touch the output.
  for (size_t i = 0; i + 1 < lines.size(); ++i) report(child_kind::cpu, 101, lines[i], buffer);
  EXPECT_THROW(report(child_kind::cpu, 101, lines.back(), buffer), outside::output_error);
  EXPECT_EQ(console.str(), "");
}

struct config_fixture : fixture {
  void SetUp() override {
    fixture::SetUp();
    // Has to follow the base SetUp, which selects "ipc". Without a metric the reader prints one
    // row per event, with the event's name and its value.
    options.metric.reset();
  }
};

TEST_F(config_fixture, KindTitleInFileHasNoEmptyLineBefore) {
  to_file("out.txt");
  // Sixteen CPUs at eight threads per CCX make two L3 instances, the number in the third column.
  plan.l3_count_cpus = 16;
  plan.threads_per_ccx = 8;
  feed(child_kind::l3, 2, {record("amd_l3/event=0x1,umask=0x80/", "100"), record("amd_l3/event=0x6,umask=0x1/", "7")});
  auto lines = lines_of(slurp(dir / "out.txt"));
  // The five lines are the title, the header, the rule and one row for each of the two events.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "amd_l3:");
  EXPECT_EQ(words(lines[1]), (row{"Time", "Level", "l3-instances", "event", "data"}));
  // 2e9 ns over two L3 instances.
  EXPECT_EQ(words(lines[3]), (row{"1.00", "system", "2", "amd_l3/event=0x1,umask=0x80/", "100.00"}));
}

TEST_F(config_fixture, AggregateFlushOfNothingPrintsTheHeaderAlone) {
  options.aggregate_obj = "node";
  // Nothing was fed, so the flush has no rows to show but still has to print a complete, empty
  // table.
  end(child_kind::cpu);
  EXPECT_EQ(lines_of(console.str()).size(), 3u) << console.str();  // header, rule, empty line
  EXPECT_EQ(words(lines_of(console.str())[0]), (row{"Time", "Level", "logical-cpus", "event", "data"}));
}

TEST_F(config_fixture, FabricEventsCountedByPerfShowTheirNodes) {
  // Sixteen CPUs at eight threads per node make two nodes, so the 2e9 ns of the record give a time
  // of 1.00.
  plan.threads_per_node = 8;
  plan.df_count_cpus = 16;
  feed(child_kind::df, 1, {record("amd_df/event=71,umask=0x1/", "42")});
  auto out = lines_of(console.str());
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(words(out[0]), (row{"Time", "Level", "node", "event", "data"}));
  EXPECT_EQ(words(out[2]), (row{"1.00", "system", "2", "amd_df/event=71,umask=0x1/", "42.00"}));
}

TEST_F(config_fixture, AggregateWindowsFlushWhenTheIntervalHasPassed) {
  options.aggregate_obj = "skt";
  options.interval = "500";
  options.mode = pmustat::collection_mode::system_wide;
  // The third record is 0.5 s later than the first, at least half the interval, so it closes the
  // window of the first two. It starts a window itself and is not among the rows yet.
  feed(child_kind::cpu, 2,
       {record("cpu/event=0x76,umask=0x0/", "1", 0.5, "socket", "S0", 4),
        record("cpu/event=0x76,umask=0x0/", "2", 0.5, "socket", "S1", 4),
        record("cpu/event=0x76,umask=0x0/", "3", 1.0, "socket", "S0", 4)});
  EXPECT_EQ(taken_rows(), (std::vector<row>{{"0.50", "socket-S0", "4", "cpu/event=0x76,umask=0x0/", "1.00"},
                                            {"0.50", "socket-S1", "4", "cpu/event=0x76,umask=0x0/", "2.00"}}));
}

TEST_F(config_fixture, ASystemSampleThatLostARecordIsReportedAndTheNextIntervalStartsItsOwn) {
  options.interval = "100";
  const std::string a = "cpu/event=0x76/", b = "cpu/event=0xc0/";
  // The second sample has one record left when the time changes to 0.3. Counting records alone
  // would pair the value 3 with the 5 of the next interval; the change of time makes the reader
  // drop the 3 and start again.
  feed(child_kind::cpu, 2,
       {record(a, "1", 0.1), record(b, "2", 0.1), record(a, "3", 0.2), "not json\n", record(a, "5", 0.3),
        record(b, "6", 0.3)});
  EXPECT_EQ(taken_rows(), (std::vector<row>{{"0.10", "system", "2", a, "1.00"},
                                            {"0.10", "system", "2", b, "2.00"},
                                            {"0.30", "system", "2", a, "5.00"},
                                            {"0.30", "system", "2", b, "6.00"}}))
      << console.str();
  std::vector<std::string> errors;
  for (const auto& l : lines_of(console.str()))
    if (l.starts_with("ERROR")) errors.push_back(l);
  EXPECT_EQ(errors, (std::vector<std::string>{"ERROR: not a counter record: not json",
                                              "ERROR: sample at 0.20 s holds 1 of its 2 counter records and is left "
                                              "out"}));
}

TEST_F(config_fixture, AggregateWindowsOfExactStepsStaySeparate) {
  options.aggregate_obj = "node";
  options.interval = "50";
  const std::string event = "cpu/event=0x76,umask=0x0/";
  std::vector<row> expected;
  int value = 1;
  for (double t : {0.1, 0.15, 0.2, 0.25, 0.3}) {
    for (const char* node : {"N0", "N1"}) {
      // Each node sends a single record per window, and the value grows by one with each record. A
      // record that lands in the wrong window or node is therefore visible.
      feed(child_kind::cpu, 1, {record(event, std::to_string(value), t, "node", node, 16)});
      expected.push_back({two_decimals(t), std::string("node-") + node, "16", event, two_decimals(value)});
      ++value;
    }
  }
  end(child_kind::cpu);
  EXPECT_EQ(taken_rows(), expected) << console.str();
  // One table per window: a header line for each of the five.
  size_t headers = 0;
  // The test for an empty list of words comes first, as the empty lines between the tables have no
  // first word to compare.
  for (const auto& l : lines_of(console.str())) headers += !words(l).empty() && words(l)[0] == "Time";
  EXPECT_EQ(headers, 5u) << console.str();
}

// A record is turned into a time, a label and a count. The count is the record's own aggregate
// number where that applies, otherwise the units of the child; the time is the interval stamp if
// there is one, otherwise the run time divided by the count.
TEST(ParseLineResult, CountLabelAndTimeFollowTheAggregation) {
  using enum pmustat::collection_mode;
  struct Case {
    const char* name;
    std::string aggregate;
    pmustat::collection_mode mode;
    child_kind kind;  // of the child that delivered the line
    std::string line;
    double time;
    std::string label;
    long long count;
  } cases[] = {
      {"system-wide core event counts every CPU", "sys", system_wide, child_kind::cpu, record("cpu-clock", "1"), 0.5,
       "system", 4},
      {"per-socket record states its CPUs", "skt", system_wide, child_kind::cpu,
       record("cpu-clock", "1", -1, "socket", "S0", 2), 1.0, "socket-S0", 2},
      {"per-CPU records count one", "core", system_wide, child_kind::cpu, record("cpu-clock", "1", -1, "cpu", "3"), 2.0,
       "cpu-3", 1},
      {"L3 events count L3 instances", "sys", system_wide, child_kind::l3, record("amd_l3/event=0x1,umask=0x80/", "1"),
       1.0, "system", 2},
      {"fabric events count nodes", "sys", system_wide, child_kind::df, record("kavel_df/event=7,umask=0x1/", "1"), 2.0,
       "system", 1},
      {"task mode ignores the aggregate number", "sys", task, child_kind::sw, record("page-faults", "1", -1, "", "", 8),
       0.5, "system", 4},
      {"interval wins over the run time", "sys", system_wide, child_kind::cpu, record("cpu-clock", "1", 3.25), 3.25,
       "system", 4},
      {"label field of another level is not used", "node", system_wide, child_kind::cpu,
       record("cpu-clock", "1", -1, "socket", "S0", 2), 1.0, "node", 2},
      // The child, not the event's name, tells what a record without a count stands for.
      {"an L3 child's event of any name counts L3 instances", "sys", system_wide, child_kind::l3,
       record("l3-access", "1"), 1.0, "system", 2},
      {"a core child's event named like an L3 one counts every CPU", "sys", system_wide, child_kind::cpu,
       record("kavel_l3/event=0x1,umask=0x80/", "1"), 0.5, "system", 4},
  };
  for (const auto& c : cases) {
    report_plan plan;
    plan.setup = pmustat::reader_setup_of({.aggregate_obj = c.aggregate, .mode = c.mode});
    // The plan gives four CPUs, 16 / 8 = 2 L3 instances and 16 / 16 = 1 node. With 2e9 ns of run
    // time the expected times are thus 0.5, 1.0 and 2.0 s.
    plan.count_cpus = 4;
    plan.l3_count_cpus = 16;
    plan.threads_per_ccx = 8;
    plan.df_count_cpus = 16;
    plan.threads_per_node = 16;
    auto rec = outside::parse_counter_record(c.line);
    ASSERT_TRUE(rec) << c.name;
    auto t = pmustat::parse_line_result(*rec, c.kind, plan);
    EXPECT_DOUBLE_EQ(t.time, c.time) << c.name;
    EXPECT_EQ(t.label, c.label) << c.name;
    EXPECT_EQ(t.count, c.count) << c.name;
  }
}

// The run time and the percentage are both zero here, as for an event that never ran, and
// computing the time must not fail on that or give NaN.
TEST(ParseLineResult, NothingRunningGivesTimeZeroInsteadOfFailing) {
  report_plan plan;
  plan.count_cpus = 4;
  auto rec = outside::parse_counter_record(
      R"({"counter-value" : "<not counted>", "unit" : "", "event" : "cycles", "event-runtime" : 0, "pcnt-running" : 0.00})");
  EXPECT_EQ(pmustat::parse_line_result(*rec, child_kind::cpu, plan).time, 0.0);
}

TEST(CheckInterval, NewWindowOnceHalfTheIntervalHasPassed) {
  // With an interval of 1000 ms the limit is 0.5 s after the window's first record: 1.4 after 1.0
  // still belongs to it, 1.5 starts the next. At 50 ms the limit is 0.025 s, which 0.124 after 0.1
  // does not reach. Without a first record or an interval no new window starts.
  struct Case {
    double time;
    std::optional<double> first;
    std::optional<long long> interval_ms;
    bool starts;
  } cases[] = {
      {5.0, std::nullopt, 1000, false},
      {1.9, 1.0, 1000, true},
      {2.0, 1.0, 1000, true},
      {2.5, 1.0, std::nullopt, false},
      {1.06, 1.0, 50, true},
      // Records of one interval share their time; the next interval may come early.
      {1.0, 1.0, 1000, false},
      {1.4, 1.0, 1000, false},
      {1.5, 1.0, 1000, true},
      {0.15, 0.1, 50, true},  // 0.04999999999999999: an exact step that rounds short
      {0.137, 0.1, 50, true},
      {0.124, 0.1, 50, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pmustat::check_interval(c.time, c.first, c.interval_ms), c.starts)
        << c.time << " after " << c.first.value_or(-1) << " with " << c.interval_ms.value_or(-1) << " ms";
}

TEST(ReaderSetup, OptionTextsGiveTheirKindsAndValuesOrTheirError) {
  using pmustat::aggregate_level;
  using names = std::vector<std::string_view>;
  // A case holds either the expected setup or the expected error line. For the error cases the
  // setup fields are left empty and are not looked at.
  struct Case {
    const char* name;
    std::optional<std::string> metric;
    std::string aggregate_obj;
    std::optional<std::string> interval;
    // The setup, or the error line of the texts.
    aggregate_level level;
    std::string_view level_field;
    std::optional<long long> interval_ms;
    std::array<names, 4> metrics;  // cpu, l3, df, sw
    std::string error;
  } cases[] = {
      {"configuration mode on the system",
       std::nullopt,
       "sys",
       std::nullopt,
       aggregate_level::sys,
       "system",
       std::nullopt,
       {},
       ""},
      {"per CPU", "ipc", "core", std::nullopt, aggregate_level::core, "cpu", std::nullopt, {names{"ipc"}}, ""},
      {"per CCX with an interval", "l3", "ccx", "50", aggregate_level::ccx, "cache", 50, {names{}, names{"l3"}}, ""},
      {"per node",
       "sw-event",
       "node",
       "1000",
       aggregate_level::node,
       "node",
       1000,
       {names{}, names{}, names{}, names{"sw-event"}},
       ""},
      {"metrics go to their child in the order named, one named twice twice",
       "tlb,l3,di,ipc,sw-event,tlb",
       "skt",
       "1000",
       aggregate_level::skt,
       "socket",
       1000,
       {names{"tlb", "ipc", "tlb"}, names{"l3"}, names{"di"}, names{"sw-event"}},
       ""},
      {"unknown aggregate object",
       "ipc",
       "socket",
       std::nullopt,
       {},
       {},
       {},
       {},
       "ERROR: Unknown input aggregate object."},
      {"aggregate objects are matched whole",
       "ipc",
       "sys,core",
       std::nullopt,
       {},
       {},
       {},
       {},
       "ERROR: core/ccx/node/skt cannot be selected at the same time"},
      {"interval in another notation",
       "ipc",
       "sys",
       "1e3",
       {},
       {},
       {},
       {},
       "ERROR: interval '1e3' is not a whole number of milliseconds"},
      {"empty interval",
       std::nullopt,
       "skt",
       "",
       {},
       {},
       {},
       {},
       "ERROR: interval '' is not a whole number of milliseconds"},
      {"misspelt metric",
       "ipc,ipcc",
       "sys",
       std::nullopt,
       {},
       {},
       {},
       {},
       "ERROR: do not support 'ipcc', please check again in './kavel_pmustat collect -h'!"},
      {"trailing comma names an empty metric",
       "ipc,",
       "sys",
       std::nullopt,
       {},
       {},
       {},
       {},
       "ERROR: do not support '', please check again in './kavel_pmustat collect -h'!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pmustat::reader_setup setup;
    try {
      setup = pmustat::reader_setup_of({.metric = c.metric, .aggregate_obj = c.aggregate_obj, .interval = c.interval});
    } catch (const std::invalid_argument& e) {
      // Also catches a valid case that throws: its expected error is empty and cannot equal the
      // message.
      EXPECT_EQ(e.what(), c.error);
      continue;
    }
    // This is reached when nothing was thrown, so a case that expects an error fails here before
    // its empty setup fields are compared.
    ASSERT_EQ(c.error, "") << "no error";
    EXPECT_EQ(setup.level, c.level);
    EXPECT_EQ(setup.level_field, c.level_field);
    EXPECT_EQ(setup.interval_ms, c.interval_ms);
    EXPECT_EQ(setup.metric_rows, c.metric.has_value()) << "metric rows, or configuration rows without -m";
    for (auto kind : {child_kind::cpu, child_kind::l3, child_kind::df, child_kind::sw}) {
      names got;
      for (const auto* m : setup.metrics_of(kind)) got.push_back(m->name);
      // The kind is used as an index, so the lists in each case have to stand in the order of the
      // enum: cpu, l3, df, sw.
      EXPECT_EQ(got, c.metrics[static_cast<size_t>(kind)]) << "metrics of " << pmustat::kind_name(kind);
    }
  }
}

}  // namespace

namespace {

std::string json_value(const support::cell& c) {
  // Uses the program's own JSON writer, so the expected text has the same number format as the
  // file under test.
  std::string out;
  support::json_writer w(out);
  std::visit([&](const auto& v) { w.value(v); }, c);
  return out;
}

}  // namespace

// One stream of two intervals of two CPUs through every writer at once: each format carries
// the values of the rows the report layer computed, the text table in its unit form, CSV and
// JSON as the plain numbers in the scrape file's units, the scrape file the last interval's
// values and the counts of both.
TEST_F(fixture, EveryFormatCarriesTheValuesOfTheSameRows) {
  options.aggregate_obj = "core";
  options.interval = "1000";
  // The setup and the writers are made once by hand. The fixture's report would replace the writer
  // list with each line, so this test calls report_result itself.
  plan.setup = pmustat::reader_setup_of(options);
  auto csv_file = std::make_shared<outside::output_file>(
      outside::output_file::open((dir / "rows.csv").string(), outside::output_file::shape::stream));
  auto json_file = std::make_shared<outside::output_file>(
      outside::output_file::open((dir / "rows.json").string(), outside::output_file::shape::stream));
  const auto prom_path = dir / "rows.prom";
  auto prom = std::make_shared<pmustat::metrics_file>(prom_path.string(), "h");
  auto pictures = std::make_shared<pmustat::interval_pictures>(options.mode);
  plan.writers = {captured,
                  prom,
                  pictures,
                  std::make_shared<pmustat::json_lines_writer>(outside::report_sink(console, json_file.get()), "h"),
                  std::make_shared<pmustat::table_writer>(outside::report_sink(console, csv_file.get()), true),
                  std::make_shared<pmustat::table_writer>(outside::report_sink(console), false)};
  std::vector<std::string> stream;
  for (int i = 1; i <= 2; ++i)
    for (const char* cpu : {"0", "3"}) {
      // The cycles are 2e9 and 3e9 in the first interval and 4e9 and 5e9 in the second, with 7.5e9
      // and 15e9 instructions. CPU 0 has the same IPC of 3.75 twice, CPU 3 has 2.50 and then 3.00.
      auto lines = ipc_sample(2e9 * i + (cpu[0] == '3' ? 1e9 : 0), 7.5e9 * i, i, "cpu", cpu);
      stream.insert(stream.end(), lines.begin(), lines.end());
    }
  for (const auto& l : stream) pmustat::report_result(plan, child_kind::cpu, 5, l, buffer);
  pmustat::finish_result(plan, child_kind::cpu, buffer);
  // The sinks were given plain pointers to these files, so the files must outlive the last report.
  // From here on nothing more may be written through the plan's writers.
  csv_file.reset();
  json_file.reset();

  const auto rows = captured->table_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(captured->rows.size(), rows.size()) << "each row of a table was handed on as it was made";
  const auto& ipc = *pmustat::find_metric("ipc");
  const std::string csv = slurp(dir / "rows.csv"), scraped = slurp(prom_path);
  const auto json = lines_of(slurp(dir / "rows.json"));
  const auto text = table_rows(console.str());
  ASSERT_EQ(json.size(), rows.size());
  ASSERT_EQ(text.size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& cells = rows[r];
    const std::string object = std::get<std::string>(cells[1]);
    SCOPED_TRACE("row " + std::to_string(r) + " of " + object);
    EXPECT_NE(csv.find(support::csv_row(cells)), std::string::npos) << csv;
    EXPECT_NE(json[r].find("\"object\":\"" + object + "\""), std::string::npos) << json[r];
    std::vector<std::string> shown;
    for (size_t c = 0; c < cells.size(); ++c) {
      // The first three cells are time, object and CPU count and have no unit form. A value with a
      // unit gives two words, which is why the shown row is collected word by word.
      for (const auto& w : words(support::table_text(c >= 3 ? pmustat::unit_format(cells[c]) : cells[c])))
        shown.push_back(w);
      if (c < 3) continue;
      // JSON and the scrape file carry the value in the same unit; a count is the interval's in
      // JSON and the run's so far in the scrape file.
      const pmustat::scrape_value& value = ipc.scrape_values[c - 3];
      // A value that needs no scaling is passed on as the cell it is, so a whole number stays one
      // in the JSON text. A scaled value becomes a double.
      const support::cell in_unit =
          value.power_of_ten == 0 ? cells[c] : support::cell{value.scaled(support::as_double(cells[c]))};
      const std::string key(value.name);
      EXPECT_NE(json[r].find("\"" + key + "\":" + json_value(in_unit)), std::string::npos) << key << ": " << json[r];
      if (support::as_double(cells[0]) < 2) continue;  // the scrape file holds the last interval
      // A counter adds up over the run while the other values are those of the last interval. The
      // instructions of CPU 0 must therefore read 7.5e9 + 15e9 = 2.25e10 in the scrape file,
      // although JSON has 1.5e10 for the second interval.
      double scraped_value = support::as_double(in_unit);
      if (value.type == pmustat::scrape_type::counter)
        for (size_t earlier = 0; earlier < r; ++earlier)
          if (std::get<std::string>(rows[earlier][1]) == object) scraped_value += support::as_double(rows[earlier][c]);
      const std::string series = pmustat::scrape_family(value) + "{object=\"" + object + "\",kind=\"cpu\",host=\"h\"} ";
      const auto at = scraped.find(series);
      ASSERT_NE(at, std::string::npos) << series << "\n" << scraped;
      // The searched text ends with the space before the value, so the number starts right behind
      // the match.
      EXPECT_DOUBLE_EQ(std::strtod(scraped.c_str() + at + series.size(), nullptr), scraped_value) << series;
    }
    EXPECT_EQ(text[r], shown) << console.str();
  }
  // The next interval's first record ends the first; the end of the stream ends the second,
  // whole, as it holds every aggregate with all its records.
  EXPECT_EQ(captured->intervals,
            (std::vector<std::pair<child_kind, bool>>{{child_kind::cpu, true}, {child_kind::cpu, true}}));
}

// The run's status is the reported errors', not what the printed text looks like: a reader
// that goes on past an unusable value or a damaged line fails the run, and a stream of good
// records leaves it a success.
TEST_F(fixture, ErrorsTheReaderGoesOnPastFailTheRun) {
  // The status is kept outside the reader in noted_status, where a reported error leaves its mark.
  // The cases cover a clean stream, an unusable value and a line that is no record.
  struct status_case {
    const char* name;
    std::vector<std::string> lines;
    int status;
  };
  auto unusable = ipc_sample(3e9, 6e9);
  unusable[2] = record(ipc_events[2], "<not supported>");
  const status_case cases[] = {
      {"good records", ipc_sample(3e9, 6e9), 0},
      {"an unusable value", unusable, support::status_failed},
      {"a line that is no record", {"ERROR: from the counting tool, not a record\n"}, support::status_failed},
  };
  for (const auto& c : cases) {
    // The value is shared by the whole program, so an error from an earlier case or test would
    // otherwise count against this one.
    support::noted_status.store(0);
    sample_buffer fresh;
    for (const auto& l : c.lines) report(child_kind::cpu, 5, l, fresh);
    EXPECT_EQ(support::run_status(0), c.status) << c.name << ":\n" << console.str();
    // A failing status that the run already has is kept: the usage status must come out unchanged,
    // whether or not the reader noted an error.
    EXPECT_EQ(support::run_status(support::status_usage), support::status_usage) << c.name;
  }
  // Leaves no noted error behind for tests that run later in the same process.
  support::noted_status.store(0);
}

// End to end: `collect` runs its counting children on a fake host and reports their records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include <pugixml.hpp>

#include "harness/fake_host.h"
#include "harness/svg_render.h"
#include "harness/test_files.h"
#include "outside_tools/child_process.h"
#include "support/svg_plot.h"

using testing::HasSubstr;

namespace {

std::string record(const std::string& event, const std::string& value, const std::string& extra = "") {
  return "{" + extra + "\"counter-value\" : \"" + value + "\", \"unit\" : \"\", \"event\" : \"" + event +
         "\", \"event-runtime\" : 3200000000, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
         "\"metric-unit\" : \"\"}\n";
}

// A counting tool that says "counting" and prints one sample of the software events only when
// it is interrupted, as a run under a workload that the user stops with Ctrl+C sees it. Like
// the real tool it prints them once, however many interrupts come: the terminal's and the
// run's own may both reach it while it prints.
void counts_software_events_when_interrupted(harness::fake_host& h) {
  // The records are pasted into a single-quoted trap argument and then into a here-document the
  // shell expands, so a record here must hold neither a single quote nor a dollar sign or
  // backquote. The JSON's double quotes pass through unchanged.
  std::string sample;
  // Each count is 5, so a test can look for that one value whichever column it reads.
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    sample += record(e, "5");
  // The order inside the script matters. The trap is set before "counting" is printed, so a test
  // that interrupts on seeing that word cannot hit the shell while an interrupt would still kill
  // it. The trap's first act is to ignore further interrupts, which keeps a second one from
  // cutting `cat` short or printing the sample twice.
  h.tool(harness::dist_perf,
         "case \"$1\" in\n"
         "  list) echo 'alignment-faults page-faults context-switches cpu-migrations' ;;\n"
         "  stat) trap 'trap \"\" INT; cat <<EOF >&2\n" +
             sample +
             "EOF\nexit 0' INT\n"
             "        echo 'counting' >&2\n"
             // The shell waits with its builtin, which a trapped signal interrupts: a shell
             // waiting for a foreground command may pass over an interrupt that came as it
             // started the command, if the command then ends normally.
             "        while :; do sleep 0.05 & wait $!; done ;;\n"
             "esac");
}

// The order is fixed: `ipc_sample` pairs these with its values by index, and other tests turn the
// array into a vector with `ipc_events + 5`. An added event needs a value in each of those places
// and changes the "of its 5 counter records" messages.
const char* ipc_events[] = {"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/", "cpu/event=0xc3/"};

// One full ipc sample of five records, all carrying the same `extra`, so they belong to one
// interval and one socket or CPU. Two calls joined together make two samples.
std::string ipc_sample(const std::string& extra = "") {
  // These values give round results: 3000000000 over 1000.0 ms is 3.00 GHz, 6000000000 /
  // 3000000000 is an IPC of 2.00, and 10 / 1000 is a ratio of 1.00 %. The 6000000000 itself is
  // printed as "6000 M" on the console. Changing one of them changes the expected rows of many
  // tests below.
  const char* values[] = {"1000.0", "3000000000", "6000000000", "1000", "10"};
  std::string s;
  for (int i = 0; i < 5; ++i) s += record(ipc_events[i], values[i], extra);
  return s;
}

// Splits on runs of white space, so column widths do not matter to a comparison. A scaled count
// such as "6000 M" becomes two words, which is why an ipc row has eight cells under a header of
// seven names.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A record the counting tool prints for an event that did not run (an idle task, say).
std::string not_counted(const std::string& event, const std::string& extra = "") {
  // Mirrors the layout of `record`, with the same rule for `extra`. What differs is the text in
  // place of the count and a run time of 0. A change to the field layout has to be made in both
  // functions.
  return "{" + extra + "\"counter-value\" : \"<not counted>\", \"unit\" : \"\", \"event\" : \"" + event +
         "\", \"event-runtime\" : 0, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
         "\"metric-unit\" : \"\"}\n";
}

// A field to pass as `extra`, with the trailing comma `record` needs. Second 2 becomes 2.000100:
// the tables round that to "2.00", while picture tooltips show it as 2.0001.
std::string interval(int second) { return "\"interval\" : " + std::to_string(second) + ".000100, "; }

// Records of `events` with `values`, one each, in order.
std::string sample(const std::vector<std::string>& events, const std::vector<std::string>& values,
                   const std::string& extra = "") {
  // `values.at` throws when a list is shorter than `events`, so a mistyped case fails loudly.
  // Surplus values would go unnoticed, since the loop follows `events`.
  std::string s;
  for (size_t i = 0; i < events.size(); ++i) s += record(events[i], values.at(i), extra);
  return s;
}

// Values are matched to these by position. Numbering them v0 to v5, the four columns are
// (v0+v1)/(v0+v1+v2), v1/(v0+v1), v3/v5 and v4/v3, in percent. There are exactly six, which the
// test of the "more than six events" limit relies on.
const std::vector<std::string> tlb_events = {"cpu/event=0x84/",
                                             "cpu/event=0x85,umask=0xff/",
                                             "cpu/event=0x94,umask=0xff/",
                                             "cpu/event=0x45,umask=0xff/",
                                             "cpu/event=0x45,umask=0x70/",
                                             "cpu/event=0x40/"};
// Five events, the first of which also appears in `ipc_events`. Together with ipc they give a
// child ten records per sample, well over the six at which an idle process ends the reader.
const std::vector<std::string> fp_events = {"cpu/event=0xc0/", "cpu/event=0xcb,umask=0x02/",
                                            "cpu/event=0xcb,umask=0x04/", "cpu/event=0xcb,umask=0x01/",
                                            "cpu/event=0xcb,umask=0x07/"};
// Both names start with "amd_l3/", the text `replay_per_child` looks for to pick the L3 child. The
// second count over the first is the miss ratio: 500 / 5000 is 10 %.
const std::vector<std::string> l3_events = {"amd_l3/event=0x1,umask=0x80/", "amd_l3/event=0x6,umask=0x1/"};
// Listed in the order of the table's columns, so the values given to `sample` read like the
// expected row.
const std::vector<std::string> sw_events = {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"};

// The counting tool replays one stream per child: the first entry whose key appears in the
// child's arguments decides (an empty key matches any child). Children run at the same time,
// so one shared stream would hand every child the others' records.
void replay_per_child(harness::fake_host& h, const std::vector<std::pair<std::string, std::string>>& streams) {
  // The script answers the `list` query itself and leaves `stat` to an inner `case` on the whole
  // argument line. If no key matches, the child prints nothing and ends with status 0.
  std::string body =
      "case \"$1\" in\n"
      "  list) echo 'alignment-faults page-faults context-switches cpu-migrations' ;;\n"
      "  stat) case \"$*\" in\n";
  // One pattern per stream, in the order given. As the shell takes the first match, an entry with
  // an empty key has to come last, or the entries after it are never reached.
  for (size_t i = 0; i < streams.size(); ++i) {
    // The stream goes through a file of its own, so its quotes, dollar signs and raw bytes never
    // pass through shell parsing. The index keeps the names distinct within one host.
    std::string file = h.root() + "/child-" + std::to_string(i) + ".out";
    std::ofstream(file, std::ios::binary) << streams[i].second;
    // The key is quoted inside the pattern and so matches literally; a slash or an equals sign
    // needs no care, but a single quote would end the quoting. The records go to standard error,
    // as the counting tool's do.
    body += "    *'" + streams[i].first + "'*) cat '" + file + "' >&2 ;;\n";
  }
  body += "  esac ;;\nesac";
  h.tool(harness::dist_perf, body);
}

// Lines of the output that are rows of a metric table (they start with the time).
std::vector<std::vector<std::string>> rows(const std::string& out) {
  // Gathers the rows of all tables into one list and drops headers and table borders. That suits
  // tests of a single kind of table; where grouping or the header counts, use `tables`.
  std::vector<std::vector<std::string>> r;
  std::istringstream in(out);
  // True from a rule line until the next empty line. Anything printed outside such a stretch, a
  // warning or a header for instance, is skipped.
  bool after_rule = false;
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) {
      after_rule = false;
    } else if (l.find_first_not_of("- ") == std::string::npos) {
      // A line of nothing but dashes and spaces is the rule under a header. It switches collecting
      // on and is not itself a row.
      after_rule = true;
    } else if (after_rule) {
      r.push_back(words(l));
    }
  }
  return r;
}

using row = std::vector<std::string>;

// One printed table: its header row and its rows, each split into words.
struct table {
  // Holds column names, which contain no spaces. A row may still have more words than the header,
  // because a scaled count splits in two.
  row header;
  std::vector<row> rows;
  // Compares header, rows and their order, so an expected table also fails when columns are
  // renamed or rows swap places.
  bool operator==(const table&) const = default;
};

// googletest finds this overload through the type's namespace and uses it in failure messages.
// Without it a mismatch would be shown as raw bytes or as bare containers.
std::ostream& operator<<(std::ostream& os, const table& t) {
  auto line = [&os](const row& r) {
    os << "\n   ";
    for (const auto& w : r) os << ' ' << w;
  };
  line(t.header);
  for (const auto& r : t.rows) line(r);
  return os;
}

// The tables of an output in the order printed: a header line, a rule line under it, rows up to
// the first line that is no row (an empty line on the console, the next title in a file).
std::vector<table> tables(const std::string& out) {
  // The lines are kept in a vector because a header is recognised by the line after it, which a
  // single pass over the stream could not see.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The same test for a rule as in `rows`, but an empty line is excluded explicitly:
  // `find_first_not_of` returns npos for it as well.
  auto rule = [](const std::string& l) { return !l.empty() && l.find_first_not_of("- ") == std::string::npos; };
  std::vector<table> found;
  // `i + 1 < lines.size()` rather than `i < lines.size() - 1`: with empty output the subtraction
  // would wrap around to a huge number.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // A table starts where a line that is no rule is followed by one that is. This skips titles,
    // warnings and error lines without knowing their text.
    if (!rule(lines[i + 1]) || rule(lines[i])) continue;
    table t{words(lines[i]), {}};
    // Starts two lines on, past header and rule. A title such as "tlb:" ends the rows in a file
    // that puts no empty line between tables. Two tables with neither a title nor an empty line
    // between them would be read as one.
    for (i += 2; i < lines.size() && !lines[i].empty() && !lines[i].ends_with(":"); ++i)
      t.rows.push_back(words(lines[i]));
    // The inner loop stops on the line that ended the table. Stepping back makes the outer
    // increment land on that same line, so no line goes unexamined.
    --i;
    found.push_back(std::move(t));
  }
  return found;
}

// The printed tables with this header, in printed order.
std::vector<table> tables_headed(const std::string& out, const row& header) {
  // Meant for runs with several children. They report at the same time, so tables of different
  // kinds may interleave in different ways from run to run, while those of one kind keep their
  // order.
  std::vector<table> picked;
  // The range-for keeps the temporary vector alive for the whole loop, so moving tables out of it
  // is valid.
  for (auto& t : tables(out))
    if (t.header == header) picked.push_back(std::move(t));
  return picked;
}

// Headers of the modes with a Level column. Runs on a process, thread or command print a different
// set that starts with the time alone, and those tests spell it out themselves.
const row ipc_header = {"Time",         "Level", "logical-cpus",        "cpu-freq(GHz)",
                        "retired-insn", "IPC",   "branch-miss-ratio(%)"};
const row tlb_header = {"Time",
                        "Level",
                        "logical-cpus",
                        "l1-itlb-miss-ratio(%)",
                        "l2-itlb-miss-ratio(%)",
                        "l1-dtlb-miss-ratio(%)",
                        "l2-dtlb-miss-ratio(%)"};
// The third column counts L3 instances, not CPUs, and the time in the first one is divided by that
// number accordingly.
const row l3_header = {"Time", "Level", "l3-instances", "l3-cache-access", "l3-cache-miss-ratio(%)"};

// The host is given 32 CPUs explicitly because that number shows up twice in the row: as the third
// cell and as the divisor behind "0.10".
TEST(collect_report, system_wide_ipc_is_one_row_for_the_whole_host) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32, .threads_per_core = 2});
  h.perf_stat_output(ipc_sample());
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc"});
  EXPECT_EQ(r.status, 0);
  // 3.2e9 ns at 100 % over 32 CPUs: 0.1 s per CPU.
  EXPECT_EQ(rows(r.output),
            (std::vector<std::vector<std::string>>{{"0.10", "system", "32", "3.00", "6000", "M", "2.00", "1.00"}}))
      << r.output;
}

// Runs the same command three times: both streams into the harness, both on a terminal, and
// standard output redirected while standard error stays on the terminal. The progress line must
// depend on standard error alone and must never mix into the report.
TEST(collect_report, progress_line_only_on_an_error_stream_that_is_a_terminal) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32, .threads_per_core = 2});
  h.perf_stat_output(ipc_sample());
  // `script` takes the command as one shell string, so this repeats the arguments of the plain run
  // below. The two must stay the same, as the last check compares their reports byte for byte.
  const std::string program = h.dist() + "/kavel_pmustat collect -q -m ipc -d 2000";
  const std::string file = h.root() + "/report.txt";

  // The streams are split here so that an empty `errors` proves that the line was not written at
  // all, and not merely that it is absent from the report.
  auto plain = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-d", "2000"}, {.split_stderr = true});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.errors, "") << "standard error is no terminal";
  ASSERT_EQ(rows(plain.output).size(), 1u) << plain.output;

  // `script` gives the command a pseudo-terminal and discards its own log into /dev/null. The
  // terminal turns "\n" into "\r\n", hence the carriage return in the expected text.
  auto on_terminal = h.run({"script", "-qec", program, "/dev/null"});
  EXPECT_THAT(on_terminal.output, HasSubstr("Recording 2 s, Ctrl+C to stop early\r\n"));

  // The shell inside `script` redirects standard output only. What still arrives is standard
  // error, so the comparison can be exact: the progress line and nothing else.
  auto output_to_file = h.run({"script", "-qec", program + " > " + file, "/dev/null"});
  EXPECT_EQ(output_to_file.output, "Recording 2 s, Ctrl+C to stop early\r\n");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), plain.output);
}

// The warning has to be the very first thing printed, and being no error it leaves the status at
// 0. The table must equal the one an explicit "-m ipc" gives.
TEST(collect_report, without_events_named_ipc_is_reported_after_a_warning) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32, .threads_per_core = 2});
  h.perf_stat_output(ipc_sample());
  auto r = h.run({"kavel_pmustat", "collect", "-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.output.starts_with("WARNING: No event is selected, statistics metric 'ipc' as default!\n")) << r.output;
  EXPECT_EQ(tables(r.output),
            (std::vector<table>{{ipc_header, {{"0.10", "system", "32", "3.00", "6000", "M", "2.00", "1.00"}}}}))
      << r.output;
}

// With intervals the first column is the time stamp in the records, not the run time spread over
// the CPUs: 1.000100 is shown as "1.00".
TEST(collect_report, interval_samples_print_one_table_each) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  std::string stream;
  for (int i = 1; i <= 3; ++i) stream += ipc_sample("\"interval\" : " + std::to_string(i) + ".000100, ");
  h.perf_stat_output(stream);
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-I", "1000", "-count", "3"});
  auto got = rows(r.output);
  ASSERT_EQ(got.size(), 3u) << r.output;
  EXPECT_EQ(got[0][0], "1.00");
  EXPECT_EQ(got[2][0], "3.00");
}

// The stream names S1 before S0 on purpose. Sorting the rows by label would put S0 first and fail,
// so the order can only come from the stream.
TEST(collect_report, per_socket_rows_follow_first_seen_order) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.sockets = 2});
  h.perf_stat_output(ipc_sample("\"socket\" : \"S1\", \"aggregate-number\" : 16, ") +
                     ipc_sample("\"socket\" : \"S0\", \"aggregate-number\" : 16, "));
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-A", "skt"});
  auto got = rows(r.output);
  ASSERT_EQ(got.size(), 2u) << r.output;
  EXPECT_EQ(got[0][1], "socket-S1");
  EXPECT_EQ(got[1][1], "socket-S0");
  // The CPU count of an aggregate row is the "aggregate-number" of its records and not the total
  // of the host.
  EXPECT_EQ(got[0][2], "16");
}

TEST(collect_report, csv_file_gets_exact_bytes_with_a_header_per_sample) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32});
  h.perf_stat_output(ipc_sample() + ipc_sample());
  harness::run_options o;
  o.cwd = h.root();
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-csv", "-o", h.root() + "/out.csv"}, o);
  EXPECT_EQ(r.status, 0);
  // Opened in binary mode, and compared as one string, so that the "\r\n" line ends are part of
  // what is checked.
  std::ifstream in(h.root() + "/out.csv", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string header = "Time;Level;logical-cpus;cpu-freq(GHz);retired-insn;IPC;branch-miss-ratio(%)\r\n";
  const std::string row = "0.1;system;32;3.0;6000000000.0;2.0;1.0\r\n";
  EXPECT_EQ(ss.str(), header + row + header + row);
}

// Without -o the report goes to data.csv in the working directory. That is why the link is created
// in the host's root and the run started there: from elsewhere it would never meet the link.
TEST(collect_report, default_csv_name_is_never_written_through_a_link) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32});
  h.perf_stat_output(ipc_sample());
  const std::string precious = h.root() + "/precious";
  std::ofstream(precious) << "keep\n";
  std::filesystem::create_symlink(precious, h.root() + "/data.csv");
  harness::run_options o;
  o.cwd = h.root();
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-csv"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, testing::EndsWith("ERROR: data.csv is a symbolic link; refusing to write through it.\n"));
  // Element 0 of a call is the program and element 1 its first argument. Other uses of the tool,
  // such as `list`, are allowed; a `stat` call would mean that counting began before the output
  // was checked.
  for (const auto& call : r.calls(harness::dist_perf)) EXPECT_NE(call.at(1), "stat") << "nothing is counted";
  std::ifstream in(precious);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");
}

// The last two tlb values are 0 to reach both forms of zero: 5 / 0 has no result and is written as
// "0", while 0 / 5 is a true ratio and is written as "0.0".
TEST(collect_report, csv_file_gets_one_block_per_metric_of_a_sample) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32});
  h.perf_stat_output(ipc_sample() + sample(tlb_events, {"10", "30", "60", "5", "0", "0"}));
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc,tlb", "-csv", "-o", h.root() + "/out.csv"});
  EXPECT_EQ(r.status, 0);
  // With -o nothing of the report may also appear on the console.
  EXPECT_EQ(r.output, "");
  std::ifstream in(h.root() + "/out.csv", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A division by a zero count is the whole number 0 (no decimal point), other ratios fractions.
  EXPECT_EQ(ss.str(),
            "Time;Level;logical-cpus;cpu-freq(GHz);retired-insn;IPC;branch-miss-ratio(%)\r\n"
            "0.1;system;32;3.0;6000000000.0;2.0;1.0\r\n"
            "Time;Level;logical-cpus;l1-itlb-miss-ratio(%);l2-itlb-miss-ratio(%);l1-dtlb-miss-ratio(%);"
            "l2-dtlb-miss-ratio(%)\r\n"
            "0.1;system;32;40.0;75.0;0;0.0\r\n");
}

TEST(collect_report, text_file_titles_each_metric_table_after_an_empty_line) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32});
  h.perf_stat_output(ipc_sample() + sample(tlb_events, {"10", "30", "60", "5", "1", "100"}));
  const std::string file = h.root() + "/out.txt";
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc,tlb", "-o", file});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  std::ifstream in(file, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::istringstream text_lines(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(text_lines, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 10u) << text;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "ipc:");
  EXPECT_EQ(words(lines[2]), ipc_header);
  EXPECT_EQ(words(lines[4]), (row{"0.10", "system", "32", "3.00", "6000", "M", "2.00", "1.00"}));
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "tlb:");
  EXPECT_EQ(words(lines[7]), tlb_header);
  EXPECT_EQ(words(lines[9]), (row{"0.10", "system", "32", "40.00", "75.00", "5.00", "20.00"}));
}

TEST(collect_report, fabric_tool_blocks_are_relayed_with_an_empty_line_after_each_line) {
  REQUIRE_FAKE_HOST();
  // The tool's own CSV lines go to the file it is given; its console blocks end with an empty
  // line, except a last one cut short.
  const std::string tool_body =
      "for a in \"$@\"; do case \"$a\" in -csv=*) echo 'tool;row' >> \"${a#-csv=}\" ;; esac; done\n"
      "printf 'node 0 bandwidth\\ndi: 12.5 GB/s\\ndo: 3.0 GB/s\\n\\ntail line\\n'";
  // Each non-empty line is followed by one empty line, and the tool's own empty line adds nothing
  // further. Otherwise there would be three line ends before "tail line". The unfinished last
  // block is passed on as well.
  const std::string relayed = "node 0 bandwidth\n\ndi: 12.5 GB/s\n\ndo: 3.0 GB/s\n\ntail line\n\n";
  struct relay_case {
    const char* name;
    std::vector<std::string> args;  // output options, the file below the host's root
    std::string console;
    std::string file;
  } cases[] = {
      {"console", {}, relayed, ""},
      {"output file", {"-o", "out.txt"}, "", relayed},
      {"csv file shared with the tool", {"-csv", "-o", "out.txt"}, "", "tool;row\n" + relayed},
  };
  // In the shared CSV case the tool appends its line before it prints the blocks, so "tool;row"
  // has to come first. Had the program truncated the file when it wrote the blocks, that line
  // would be lost.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so that out.txt never holds what an earlier case wrote.
    harness::fake_host h;
    h.tool("bin/dependency/fabric_bandwidth", tool_body);
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-q", "-m", "di", "-d", "1000"};
    // The table is built before any host exists, so "out.txt" stands for a path that can be
    // completed only here.
    for (const auto& a : c.args) argv.push_back(a == "out.txt" ? h.root() + "/out.txt" : a);
    auto r = h.run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, c.console);
    if (!c.file.empty()) {
      std::ifstream in(h.root() + "/out.txt", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file);
    }
  }
}

// The interrupt waits for the error line the tool's "counting" causes, which proves that the tool
// has set its trap. That same error line is what makes the status 1.
TEST(collect_report, ctrl_c_warns_and_the_reports_still_complete) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  counts_software_events_when_interrupted(h);
  harness::run_options o;
  o.interrupt_when = "ERROR: not a counter record: counting";
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "sleep 30"}, o);
  EXPECT_EQ(r.status, 1) << r.output << "\nthe run said ERROR";
  EXPECT_THAT(r.output, HasSubstr("\nWARNING: Signal Catched! You have just type Ctrl+C!\n\n"));
  EXPECT_THAT(r.output, HasSubstr("context-switches"));
  // The report closes with the section for the command's output. It is empty because `sleep`
  // prints nothing, and being last it shows that the run went through to its end after the
  // interrupt.
  EXPECT_TRUE(r.output.ends_with("\nCommand Output =>\n\n")) << r.output;
}

// The cells of a table row from `from` on, a count above 9999 (a number and a unit word) taken
// as one.
std::vector<std::string> counts_of(const std::vector<std::string>& row, size_t from) {
  // Turns printed cells back into one entry per column: {"64", "K", "2000.00"} becomes {"64 K",
  // "2000.00"}. `from` skips leading cells that are not counts.
  std::vector<std::string> counts;
  for (size_t i = from; i < row.size(); ++i) {
    // A unit letter is joined to the entry before it. The check for an empty list comes first in
    // effect: a letter with nothing before it is kept as an entry of its own instead of calling
    // `back` on an empty vector.
    if (std::string("KMGT").find(row[i]) != std::string::npos && !counts.empty())
      counts.back() += " " + row[i];
    else
      counts.push_back(row[i]);
  }
  return counts;
}

// Runs the real counting tool on the real machine, so exact values cannot be known. The test
// checks the shape of the row and the one count that cannot be zero.
TEST(collect_report, real_perf_counts_software_events) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  h.real_perf();
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-d", "1000"});
  EXPECT_EQ(r.status, 0);
  auto got = rows(r.output);
  ASSERT_EQ(got.size(), 1u) << r.output;
  EXPECT_EQ(got[0][1], "system");
  // The four counts after time, level and CPUs.
  auto counts = counts_of(got[0], 3);
  ASSERT_EQ(counts.size(), 4u) << r.output;
  // An idle host can go a second without a page fault, never without a context switch.
  EXPECT_GT(std::stod(counts[2]), 0.0) << "context switches of a whole host in one second\n" << r.output;
}

TEST(collect_report, real_perf_reports_a_command_that_ends_at_once) {
  // The counting tool is stopped when the command ends; stopped before it handles the
  // interrupt itself, it would end without a word and leave no table.
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  h.real_perf();
  // One command that is over immediately and one that lasts 10 ms, to reach both an end during the
  // tool's start and an end shortly after it.
  for (const char* command : {"true", "sleep 0.01"}) {
    SCOPED_TRACE(command);
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", command});
    EXPECT_EQ(r.status, 0);
    auto got = rows(r.output);
    ASSERT_EQ(got.size(), 1u) << r.output;
    EXPECT_THAT(r.output, HasSubstr("OnCpuTime  alignment-faults  page-faults  context-switches  cpu-migrations\n"));
    // Task rows have no level or CPU cells, so counting starts at 0: the time and four counts make
    // five.
    EXPECT_EQ(counts_of(got[0], 0).size(), 5u) << r.output;
    EXPECT_TRUE(r.output.ends_with("\nCommand Output =>\n\n")) << r.output;
  }
}

// A counter configuration with core, L3 and fabric sources, as the file names them.
const char* three_sources = R"(<counters>
  <source unit="cpu">
    <event value="76"><mask value="0x0"/></event>
    <event value="c0"><mask value="0x0"/></event>
  </source>
  <source unit="amd_l3"><event value="04"><mask value="0xff"/></event></source>
  <source unit="amd_df"><event value="7"><mask value="0x38"/><constid value="1"/></event></source>
</counters>)";

// A single core event, for tests where exactly one counting child should run.
const char* core_source =
    R"(<counters><source unit="cpu"><event value="76"><mask value="0x0"/></event></source></counters>)";

// Returns the path for use with -i. The temporary stream closes at the end of its statement, so
// the file is complete before the caller starts a run. The name is fixed: a second call on the
// same host replaces the first configuration.
std::string write_config(const harness::fake_host& h, const std::string& xml) {
  std::string path = h.root() + "/counters.xml";
  std::ofstream(path) << xml;
  return path;
}

TEST(collect_report, real_perf_aggregates_label_their_rows_and_cover_every_cpu) {
  REQUIRE_FAKE_HOST();
  // The real tool counts the CPUs of the machine the test runs on, so the expected sum is asked of
  // the system and not taken from the fake host's description.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::pair<const char*, const char*> aggregates[] = {{"core", "cpu-"}, {"node", "node-"}, {"skt", "socket-"}};
  for (const auto& [aggregate, prefix] : aggregates) {
    SCOPED_TRACE(aggregate);
    harness::fake_host h;
    h.real_perf();
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-A", aggregate, "-d", "500"});
    EXPECT_EQ(r.status, 0);
    auto found = tables(r.output);
    ASSERT_EQ(found.size(), 1u) << r.output;
    long cpus = 0;
    // A set drops duplicates, so comparing its size with the number of rows detects a label that
    // was printed twice. The sum over the CPU cells then shows that no CPU was left out or counted
    // twice.
    std::set<std::string> labels;
    for (const auto& row : found[0].rows) {
      EXPECT_TRUE(row.at(1).starts_with(prefix)) << r.output;
      labels.insert(row.at(1));
      cpus += std::stol(row.at(2));
    }
    EXPECT_EQ(labels.size(), found[0].rows.size()) << "one row per aggregate\n" << r.output;
    EXPECT_EQ(cpus, online) << r.output;
  }
}

// The three metrics need two children: ipc and tlb share one, l3 has its own. Both streams are
// replayed separately, and the two core tables must keep the order of the command line.
TEST(collect_report, metrics_of_one_sample_print_one_table_each_in_the_order_named) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32, .threads_per_core = 2, .ccx_threads = 8});
  // "l3" sits between the two core metrics but takes none of the core child's records.
  replay_per_child(h, {{"amd_l3/", sample(l3_events, {"5000", "500"})},
                       {"", ipc_sample() + sample(tlb_events, {"10", "30", "60", "5", "1", "100"})}});
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc,l3,tlb"});
  EXPECT_EQ(r.status, 0);
  auto core = tables(r.output);
  // The L3 child reports independently, so its table may come before, between or after the core
  // tables. It is taken out here and checked on its own, which leaves the order of the other two
  // to compare.
  std::erase_if(core, [](const table& t) { return t.header == l3_header; });
  // 3.2e9 ns at 100 % over 32 CPUs is 0.1 s; TLB: (10+30)/(10+30+60), 30/(10+30), 5/100, 1/5.
  EXPECT_EQ(core, (std::vector<table>{{ipc_header, {{"0.10", "system", "32", "3.00", "6000", "M", "2.00", "1.00"}}},
                                      {tlb_header, {{"0.10", "system", "32", "40.00", "75.00", "5.00", "20.00"}}}}))
      << r.output;
  // Four CCXs of eight CPUs: 3.2e9 ns over 4 instances is 0.8 s.
  EXPECT_EQ(tables_headed(r.output, l3_header),
            (std::vector<table>{{l3_header, {{"0.80", "system", "4", "5000.00", "10.00"}}}}))
      << r.output;
}

// Two windows, each with two metrics and two sockets, give four tables: ipc then tlb for second 1,
// then the same for second 2, with S1 above S0 in each. A row placed in the wrong window or table
// breaks the comparison.
TEST(collect_report, metrics_of_one_window_print_one_table_each_with_a_row_per_socket) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.sockets = 2});
  const std::vector<std::string> tlb_s1 = {"10", "30", "60", "5", "1", "100"};
  const std::vector<std::string> tlb_s0 = {"0", "0", "0", "0", "0", "0"};
  std::string stream;
  for (int second : {1, 2}) {
    for (const char* socket : {"S1", "S0"}) {
      std::string extra = interval(second) + "\"socket\" : \"" + socket + "\", \"aggregate-number\" : 16, ";
      // Making one side a `std::string` forces a comparison of text. Comparing two `const char*`
      // would compare addresses.
      stream += ipc_sample(extra) + sample(tlb_events, socket == std::string("S1") ? tlb_s1 : tlb_s0, extra);
    }
  }
  h.perf_stat_output(stream);
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc,tlb", "-A", "skt", "-I", "1000", "-count", "2"});
  EXPECT_EQ(r.status, 0);
  std::vector<table> expected;
  for (const char* t : {"1.00", "2.00"}) {
    expected.push_back({ipc_header,
                        {{t, "socket-S1", "16", "3.00", "6000", "M", "2.00", "1.00"},
                         {t, "socket-S0", "16", "3.00", "6000", "M", "2.00", "1.00"}}});
    // Zero counts divide to the whole number 0, which the table shows without decimals.
    expected.push_back(
        {tlb_header,
         {{t, "socket-S1", "16", "40.00", "75.00", "5.00", "20.00"}, {t, "socket-S0", "16", "0", "0", "0", "0"}}});
  }
  EXPECT_EQ(tables(r.output), expected) << r.output;
}

TEST(collect_report, task_targets_print_the_task_header_and_their_rows) {
  REQUIRE_FAKE_HOST();
  struct task_case {
    const char* name;
    std::vector<std::string> args;
    std::string stream;
    table expected;
    // The empty default lets the cases that use -m leave this field out. A non-empty text adds -i
    // with a file made for that case's host.
    std::string config{};  // a counter configuration instead of -m
  };
  // One CPU in task mode: 3.2e9 ns at 100 % is 3.2 s on the CPU.
  const task_case cases[] = {
      {"process id with l1",
       {"-p", "4242", "-m", "l1"},
       sample({"cpu/event=0x80/", "cpu/event=0x286/", "cpu/event=0x40/", "cpu/event=0x54/", "cpu-clock"},
              {"1000", "10", "2000", "20", "500"}),
       {{"OnCpuTime", "l1-icache-access", "l1-icache-miss-ratio(%)", "l1-icache-bandwidth(B/s)", "l1-dcache-access",
         "l1-dcache-miss-ratio(%)", "l1-dcache-bandwidth(B/s)"},
        {{"3.20", "1000.00", "1.00", "64", "K", "2000.00", "1.00", "256", "K"}}}},
      {"thread id with software events",
       {"-t", "4343", "-m", "sw-event"},
       sample(sw_events, {"0", "12", "3", "1"}),
       {{"OnCpuTime", "alignment-faults", "page-faults", "context-switches", "cpu-migrations"},
        {{"3.20", "0.00", "12.00", "3.00", "1.00"}}}},
      {"process id with a counter configuration",
       {"-p", "4242"},
       record("cpu/event=0x76,umask=0x0/", "3000"),
       {{"OnCpuTime", "event", "data"}, {{"3.20", "cpu/event=0x76,umask=0x0/", "3000.00"}}},
       core_source},
      // The counting child ends first and stops the workload.
      {"workload with ipc",
       {"-cmd", "sleep 30", "-m", "ipc"},
       ipc_sample(),
       {{"OnCpuTime", "cpu-freq(GHz)", "retired-insn", "IPC", "branch-miss-ratio(%)"},
        {{"3.20", "3.00", "6000", "M", "2.00", "1.00"}}}},
      // L3 counters are shared by a CCX: their time is wall-clock time per L3 instance (4 here).
      {"workload with l3",
       {"-cmd", "sleep 30", "-m", "l3"},
       sample(l3_events, {"5000", "500"}),
       {{"WallClkTime", "l3-cache-access", "l3-cache-miss-ratio(%)"}, {{"0.80", "5000.00", "10.00"}}}},
      {"workload with an L3 counter configuration",
       {"-cmd", "sleep 30"},
       record("amd_l3/event=0x04,umask=0xff/", "500"),
       {{"WallClkTime", "event", "data"}, {{"0.80", "amd_l3/event=0x04,umask=0xff/", "500.00"}}},
       R"(<counters><source unit="amd_l3"><event value="04"><mask value="0xff"/></event></source></counters>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h;
    h.perf_stat_output(c.stream);
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-q"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (!c.config.empty()) {
      argv.push_back("-i");
      argv.push_back(write_config(h, c.config));
    }
    // Each case must give exactly one table and come from exactly one `stat` child. A second child
    // would replay the same stream and show up as a further table or call.
    auto r = h.run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tables(r.output), std::vector<table>{c.expected}) << r.output;
    auto perf = r.calls(harness::dist_perf);
    // Drops calls such as `list`, so that the count below concerns counting children only.
    std::erase_if(perf, [](const auto& call) { return call.at(1) != "stat"; });
    ASSERT_EQ(perf.size(), 1u);
    if (c.args[0] != "-cmd") {
      // The target has to be handed on unchanged as the child's last two arguments, for example
      // "-p" and "4242". The cases therefore name the target first in `args`, where `c.args[0]`
      // and `c.args[1]` find it.
      EXPECT_EQ(std::vector<std::string>(perf[0].end() - 2, perf[0].end()),
                (std::vector<std::string>{c.args[0], c.args[1]}));
    } else {
      EXPECT_TRUE(r.output.ends_with("\nCommand Output =>\n\n")) << r.output;
    }
  }
}

// The idle sample must not yield a table, nor disturb the one after it. The cases sit below and
// exactly at the limit, with five and six events, so both must go on reading.
TEST(collect_report, not_counted_sample_of_few_events_shows_errors_and_the_next_sample_prints) {
  REQUIRE_FAKE_HOST();
  struct few_case {
    const char* metric;
    std::vector<std::string> events;
    std::vector<std::string> values;
    table expected;  // of the good sample after the idle one
  };
  // Six events are still few: only more than six stop the reader.
  const few_case cases[] = {
      {"ipc",
       {ipc_events, ipc_events + 5},
       {"1000.0", "3000000000", "6000000000", "1000", "10"},
       {{"OnCpuTime", "cpu-freq(GHz)", "retired-insn", "IPC", "branch-miss-ratio(%)"},
        {{"2.00", "3.00", "6000", "M", "2.00", "1.00"}}}},
      {"tlb",
       tlb_events,
       {"10", "30", "60", "5", "1", "100"},
       {{"OnCpuTime", "l1-itlb-miss-ratio(%)", "l2-itlb-miss-ratio(%)", "l1-dtlb-miss-ratio(%)",
         "l2-dtlb-miss-ratio(%)"},
        {{"2.00", "40.00", "75.00", "5.00", "20.00"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric);
    harness::fake_host h;
    std::string stream;
    // All records of second 1 are uncounted and those of second 2 are good. The table expected is
    // therefore the one stamped "2.00", and a table for "1.00" would be one too many.
    for (const auto& e : c.events) stream += not_counted(e, interval(1));
    stream += sample(c.events, c.values, interval(2));
    h.perf_stat_output(stream);
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-p", "4242", "-m", c.metric, "-I", "1000", "-count", "2"});
    EXPECT_EQ(r.status, 1) << "the run said ERROR";
    // One error line per record of the idle sample, in order, then the next sample's table.
    std::istringstream out(r.output);
    std::string line;
    // Reads one output line per event, so the loop checks number, order and text of the errors.
    // What it leaves in `out` has to start after them.
    for (const auto& e : c.events) {
      ASSERT_TRUE(std::getline(out, line)) << r.output;
      EXPECT_TRUE(line.starts_with("ERROR: ")) << line;
      EXPECT_THAT(line, HasSubstr("<not counted>"));
      EXPECT_THAT(line, HasSubstr(e));
    }
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function named `rest`.
    std::string rest((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(tables(rest), std::vector<table>{c.expected}) << r.output;
    EXPECT_THAT(r.output, testing::Not(HasSubstr("Multiplexing")));
  }
}

// An unsupported event takes away only the metric that needs it. In the second case the tlb table
// of second 1 is absent, the ipc table of the same second is still there, and second 2 has both.
TEST(collect_report, unsupported_record_costs_only_its_own_metric_and_later_samples_stay_aligned) {
  REQUIRE_FAKE_HOST();
  const std::vector<std::string> ipc_list(ipc_events, ipc_events + 5);
  const std::vector<std::string> tlb_values = {"10", "30", "60", "5", "1", "100"};
  // Takes the values by copy, so the lists shared between samples keep their numbers. `at` throws
  // for a position outside the list.
  auto with_unsupported = [](std::vector<std::string> values, size_t at) {
    values.at(at) = "<not supported>";
    return values;
  };
  // Puts the time, the level and the host's 32 CPUs in front of metric cells that are the same in
  // each second, so the cases differ visibly in their time alone.
  auto in_second = [](const char* time, const row& values) {
    row r{time, "system", "32"};
    r.insert(r.end(), values.begin(), values.end());
    return r;
  };
  const row ipc_row = {"3.00", "6000", "M", "2.00", "1.00"};
  const row tlb_row = {"40.00", "75.00", "5.00", "20.00"};
  struct unsupported_case {
    const char* name;
    const char* metric;
    std::string stream;
    std::vector<table> expected;
  } cases[] = {
      {"cycles of the first sample",
       "ipc",
       sample(ipc_list, with_unsupported({"1000.0", "3000000000", "6000000000", "1000", "10"}, 1), interval(1)) +
           ipc_sample(interval(2)) + ipc_sample(interval(3)),
       {{ipc_header, {in_second("2.00", ipc_row)}}, {ipc_header, {in_second("3.00", ipc_row)}}}},
      {"a tlb event spares the ipc row of its sample",
       "ipc,tlb",
       ipc_sample(interval(1)) + sample(tlb_events, with_unsupported(tlb_values, 5), interval(1)) +
           ipc_sample(interval(2)) + sample(tlb_events, tlb_values, interval(2)),
       {{ipc_header, {in_second("1.00", ipc_row)}},
        {ipc_header, {in_second("2.00", ipc_row)}},
        {tlb_header, {in_second("2.00", tlb_row)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h({.cpus = 32});
    h.perf_stat_output(c.stream);
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", c.metric, "-I", "1000", "-count", "3"});
    // A run that said ERROR, about any record, ends with status 1.
    EXPECT_EQ(r.status, r.output.find("ERROR: ") != std::string::npos ? 1 : 0) << r.output;
    EXPECT_EQ(tables(r.output), c.expected) << r.output;
    // One error line for the unsupported record, before any table of its sample's metrics.
    std::istringstream out(r.output);
    std::vector<std::string> errors;
    for (std::string l; std::getline(out, l);)
      if (l.starts_with("ERROR: ")) errors.push_back(l);
    // Exactly one error: the lost value must not be reported again for a metric or a later sample
    // that depends on it.
    ASSERT_EQ(errors.size(), 1u) << r.output;
    EXPECT_THAT(errors[0], HasSubstr("<not supported>"));
    EXPECT_TRUE(r.output.starts_with(errors[0])) << r.output;
  }
}

// What the counting tool prints that is no record is outside text: its error line shows it
// escaped (terminal controls, an OSC title sequence, broken UTF-8) and cut, with its length.
TEST(collect_report, a_line_that_is_no_record_is_shown_escaped_and_cut) {
  REQUIRE_FAKE_HOST();
  // Holds what could act on a terminal: an escape sequence that sets the title, a bell, a
  // clear-screen sequence and two bytes that are not valid UTF-8. The expected text shows each
  // control byte as \x and its hexadecimal value, and each invalid byte as one replacement
  // character.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J junk \xff\xfe";
  // 20 << 20 is 20971520, the length the error line has to state. It counts the bytes received,
  // not the shortened text.
  std::string huge(20u << 20, 'z');
  // An escape byte near the start falls within the part that is shown, so the cut line has to be
  // escaped as well: "zzz\x1bzzzz".
  huge[3] = '\x1b';
  harness::fake_host h;
  // Both bad lines come before the sample, so its table at the end proves that the reader
  // recovered from them.
  h.perf_stat_output(hostile + "\n" + huge + "\n" + ipc_sample());
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-d", "1000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("ERROR: not a counter record: \\x1b]0;owned\\x07\\x1b[2J junk "
                                  "\xef\xbf\xbd\xef\xbf\xbd\n"));
  EXPECT_THAT(r.output, HasSubstr("ERROR: not a counter record: zzz\\x1bzzzz"));
  EXPECT_THAT(r.output, HasSubstr("zzz\xe2\x80\xa6 (20971520 bytes)\n"));
  // Nothing raw reaches the terminal, and the huge line costs it a few hundred bytes.
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.output.find('\x07'), std::string::npos);
  // The bound leaves room for the error lines and the table and is far below the 20 MB that came
  // in.
  EXPECT_LT(r.output.size(), 8192u);
  // The records after them are still reported.
  EXPECT_THAT(r.output, HasSubstr("  2.00  "));
}

// The counting tool prints four intervals of -I 100 with a line that is no counter record in
// place of records: the run reports the sample or the aggregate that lost a record once and
// leaves it out, every other interval prints its own values, and the scrape file ends with the
// last interval.
TEST(collect_report, a_lost_record_costs_only_its_sample_and_later_intervals_stay_right) {
  REQUIRE_FAKE_HOST();
  const std::vector<std::string> ipc_list(ipc_events, ipc_events + 5);
  const std::string bad = "ERROR: not a counter record: not json";
  struct place {
    // Intervals count from 1, like their time stamps; sockets and records count from 0, like the
    // labels and the index into `ipc_list`. {1, 1, 2} is thus the third record of S1 in the first
    // interval.
    int interval, socket, record;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<place> replaced;
    std::vector<std::string> errors;
    std::vector<std::pair<int, int>> lost;  // the rows (interval, socket) not printed
  } cases[] = {
      {"system, the third record of the first interval",
       {},
       {{1, 0, 2}},
       {bad, "ERROR: sample at 0.10 s holds 4 of its 5 counter records and is left out"},
       {{1, 0}}},
      {"system, the very first line and the first record of the third interval",
       {},
       {{1, 0, 0}, {3, 0, 0}},
       {bad, "ERROR: sample at 0.10 s holds 4 of its 5 counter records and is left out", bad,
        "ERROR: sample at 0.30 s holds 4 of its 5 counter records and is left out"},
       {{1, 0}, {3, 0}}},
      {"per socket, the third record of the second socket in the first interval",
       {"-A", "skt"},
       {{1, 1, 2}},
       {bad, "ERROR: sample of socket-S1 at 0.10 s holds 4 of its 5 counter records and is left out"},
       {{1, 1}}},
      {"per socket, the last record of an interval and two of the next",
       {"-A", "skt"},
       {{2, 1, 4}, {3, 0, 1}, {3, 0, 2}},
       {bad, "ERROR: sample of socket-S1 at 0.20 s holds 4 of its 5 counter records and is left out", bad, bad,
        "ERROR: sample of socket-S0 at 0.30 s holds 3 of its 5 counter records and is left out"},
       {{2, 1}, {3, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without -A there is one unlabelled sample per interval. With it the records of S0 and S1
    // follow each other within an interval, and each can lose records on its own.
    const bool system = c.args.empty();
    const int sockets = system ? 1 : 2;
    // Interval i of socket s: (i + 10 s) GHz and 6e9 instructions, so an IPC of 6 / (i + 10 s).
    std::string stream;
    std::vector<row> expected;
    for (int i = 1; i <= 4; ++i) {
      char at[64];
      // The small offset mimics a real stamp: interval 1 becomes 0.100100, shown as "0.10" in
      // tables and error messages alike.
      std::snprintf(at, sizeof at, "\"interval\" : %.6f, ", 0.1 * i + 0.0001);
      for (int s = 0; s < sockets; ++s) {
        const std::string label = "S" + std::to_string(s);
        // Makes the clock unique for each interval and socket: interval 3 of S1 has 13 GHz and an
        // IPC of 6 / 13 = 0.46. If a lost record shifted later ones into a neighbouring sample, a
        // wrong pair would show at once.
        const int ghz = i + 10 * s;
        std::string extra = at;
        if (!system) extra += "\"socket\" : \"" + label + "\", \"aggregate-number\" : 16, ";
        std::vector<std::string> values = {"1000.0", std::to_string(ghz) + "000000000", "6000000000", "1000", "10"};
        for (int r = 0; r < 5; ++r) {
          bool replaced = false;
          for (const auto& p : c.replaced) replaced |= p.interval == i && p.socket == s && p.record == r;
          // The bad line takes the place of the record and is not added to it, so the sample
          // really is one short and the reader has to notice without a count to go by.
          stream += replaced ? "not json\n" : record(ipc_list[r], values[r], extra);
        }
        // Builds the expectation alongside the stream: each interval and socket not listed as lost
        // must be printed, in stream order, with its own clock and IPC.
        if (std::find(c.lost.begin(), c.lost.end(), std::pair{i, s}) == c.lost.end()) {
          char cells[3][32];
          std::snprintf(cells[0], sizeof cells[0], "%.2f", 0.1 * i);
          std::snprintf(cells[1], sizeof cells[1], "%d.00", ghz);
          std::snprintf(cells[2], sizeof cells[2], "%.2f", 6.0 / ghz);
          expected.push_back({cells[0], system ? "system" : "socket-" + label, cells[1], cells[2]});
        }
      }
    }
    harness::fake_host h({.sockets = 2});
    h.perf_stat_output(stream);
    const std::string file = h.root() + "/kavel.prom";
    std::vector<std::string> argv = {"kavel_pmustat", "collect", "-q", "-m",    "ipc", "-I",
                                     "100",           "-count",  "4",  "-prom", file};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = h.run(argv, {.cwd = h.root()});
    EXPECT_EQ(r.status, 1) << "a run that said ERROR fails\n" << r.output;
    std::vector<row> got;
    // Keeps the time, level, clock and IPC of a full row; cell 3 is the clock and cell 6 the IPC,
    // because "6000 M" fills cells 4 and 5. A row with another number of cells is kept whole, so
    // the comparison fails and shows it.
    for (const auto& t : tables_headed(r.output, ipc_header))
      for (const auto& cells : t.rows)
        got.push_back(cells.size() == 8 ? row{cells[0], cells[1], cells[3], cells[6]} : cells);
    EXPECT_EQ(got, expected) << r.output;
    std::istringstream out(r.output);
    std::vector<std::string> errors;
    for (std::string l; std::getline(out, l);)
      if (l.find("ERROR") != std::string::npos) errors.push_back(l);
    // The lists must match in full. A sample that lost two records gives two "not json" lines but
    // a single message about the sample, with the number left: 3 of 5.
    EXPECT_EQ(errors, c.errors) << r.output;
    // The scrape file ends with the last interval, whole: the clock of each object.
    std::ifstream in(file, std::ios::binary);
    const std::string family = "kavel_cpu_frequency_hertz{object=\"";
    std::map<std::string, std::string> hertz, want;
    // Takes the object's name from between the quotes and the value from after the last space, for
    // this one family. Lines of other families in the file are passed over.
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(family))
        hertz[l.substr(family.size(), l.find('"', family.size()) - family.size())] = l.substr(l.rfind(' ') + 1);
    // No case damages interval 4, so the file must show its clock for each object: 4000000000 for
    // the host or S0, and 14000000000 for S1. Values are compared as text, so they have to be
    // written as whole numbers. A new case must leave interval 4 intact.
    for (int s = 0; s < sockets; ++s)
      want[system ? "system" : "socket-S" + std::to_string(s)] = std::to_string((4 + 10 * s) * 1000000000LL);
    EXPECT_EQ(hertz, want);
  }
}

TEST(collect_report, real_perf_on_an_idle_process_gives_not_counted_records_and_no_table) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  h.real_perf();
  // The sleeping process gets no output of its own, and its program is looked up on the search
  // path as only the name is given.
  outside::spawn_options quiet;
  quiet.search_path = true;
  quiet.out = outside::stream_mode::null;
  quiet.err = outside::stream_mode::null;
  auto idle = outside::child_process::start({"sleep", "60"}, quiet);
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-p", std::to_string(idle.pid()), "-m", "sw-event", "-I", "500",
                  "-count", "2"});
  // The process is stopped and waited for before the first check, so a failing check cannot leave
  // it running or unreaped.
  idle.interrupt();
  idle.wait();
  EXPECT_EQ(r.status, 1) << "the run said ERROR";
  // Four software events over two intervals, none of which ran.
  std::istringstream out(r.output);
  int errors = 0;
  for (std::string line; std::getline(out, line);) {
    // Holds for each line of the output, so a table, a header or a warning would fail here as
    // well.
    EXPECT_TRUE(line.starts_with("ERROR: ") && line.find("<not counted>") != std::string::npos) << r.output;
    ++errors;
  }
  EXPECT_EQ(errors, 8) << r.output;
}

// Ten uncounted records pass the limit of six, which ends the reading of that child. The software
// events are counted by a second child, whose two samples must both be reported in spite of it.
TEST(collect_report, not_counted_with_more_than_six_events_ends_only_that_reader) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  const std::vector<std::string> fp_values = {"6000", "0", "600", "0", "1200"};
  std::string core;
  for (const auto& e : ipc_events) core += not_counted(e, interval(1));
  for (const auto& e : fp_events) core += not_counted(e, interval(1));
  // The sample after the idle one is good, but nobody reads it for the reports any more.
  core += ipc_sample(interval(2)) + sample(fp_events, fp_values, interval(2));
  // The key "page-faults" appears only among the arguments of the software event child; the empty
  // key leaves the stream with ipc and fp to the other one.
  replay_per_child(h, {{"page-faults", sample(sw_events, {"0", "12", "3", "1"}, interval(1)) +
                                           sample(sw_events, {"0", "14", "5", "1"}, interval(2))},
                       {"", core}});
  auto r =
      h.run({"kavel_pmustat", "collect", "-q", "-p", "4242", "-m", "ipc,fp,sw-event", "-I", "1000", "-count", "2"});
  EXPECT_EQ(r.status, 1) << "the run said ERROR";
  // The reader that gave up must not keep the run waiting for its child.
  EXPECT_FALSE(r.timed_out);
  std::istringstream out(r.output);
  int multiplexing = 0;
  for (std::string line; std::getline(out, line);)
    if (line == "ERROR: Multiplexing is not supported when process is idle.") ++multiplexing;
  // The message is about the whole child, so it appears once and not once for each metric or
  // event.
  EXPECT_EQ(multiplexing, 1) << r.output;
  const row sw_header = {"OnCpuTime", "alignment-faults", "page-faults", "context-switches", "cpu-migrations"};
  EXPECT_EQ(tables(r.output), (std::vector<table>{{sw_header, {{"1.00", "0.00", "12.00", "3.00", "1.00"}}},
                                                  {sw_header, {{"2.00", "0.00", "14.00", "5.00", "1.00"}}}}))
      << r.output;
}

TEST(collect_report, configuration_events_go_to_their_children_and_each_child_lists_its_own) {
  REQUIRE_FAKE_HOST();
  struct unit_case {
    const char* name;
    // Decides which counter units the fake host offers, and with that which names the program has
    // to use for the same configuration file.
    harness::host_spec host;
    std::string l3_unit;
    std::string df_unit;
  };
  const unit_case units[] = {
      {"vendor-neutral units", {.amd_l3 = true, .kavel_l3 = false, .amd_df = true}, "amd_l3", "amd_df"},
      {"the vendor's own units", {.amd_l3 = false, .kavel_l3 = true, .amd_df = false}, "kavel_l3", "kavel_df"},
  };
  const std::vector<std::string> core_events = {"cpu/event=0x76,umask=0x0/", "cpu/event=0xc0,umask=0x0/"};
  const row core_header = {"Time", "Level", "logical-cpus", "event", "data"};
  // Hides the header of the same name above within this test: tables of a configuration have one
  // row per event, with the columns "event" and "data", in place of a column per metric.
  const row l3_header = {"Time", "Level", "l3-instances", "event", "data"};
  const row df_header = {"Time", "Level", "node", "event", "data"};
  // The user's "-count 2" has to reach the counting tool as "--interval-count 2", while -I is
  // passed on as it is.
  const std::vector<std::string> timing = {"-I", "1000", "--interval-count", "2"};

  for (const auto& u : units) {
    const std::string l3_event = u.l3_unit + "/event=0x04,umask=0xff/";
    // Fabric event 7 with constant id 1: 7 | 1 << 6.
    const std::string df_event = u.df_unit + "/event=71,umask=0x38/";
    // Per child and sample one table; 32 CPUs, 4 L3 instances, 2 nodes. The title in a file
    // names the child's kind, whatever unit counts its events.
    const std::vector<std::pair<std::string, std::vector<table>>> expected = {
        {"cpu:",
         {{core_header,
           {{"1.00", "system", "32", core_events[0], "3000.00"}, {"1.00", "system", "32", core_events[1], "6000.00"}}},
          {core_header,
           {{"2.00", "system", "32", core_events[0], "3100.00"},
            {"2.00", "system", "32", core_events[1], "6100.00"}}}}},
        {"amd_l3:",
         {{l3_header, {{"1.00", "system", "4", l3_event, "500.00"}}},
          {l3_header, {{"2.00", "system", "4", l3_event, "600.00"}}}}},
        {"amd_df:",
         {{df_header, {{"1.00", "system", "2", df_event, "42.00"}}},
          {df_header, {{"2.00", "system", "2", df_event, "43.00"}}}}},
    };
    // Each set of units is run once to the console and once to a file, because the titles and the
    // absence of empty lines concern the file alone.
    for (bool to_file : {false, true}) {
      SCOPED_TRACE(std::string(u.name) + (to_file ? ", output file" : ", console"));
      harness::fake_host h(u.host);
      // The keys begin at the underscore, so they match the unit names of both hosts. The core
      // child names neither unit and falls through to the empty key.
      replay_per_child(h, {{"_l3/", record(l3_event, "500", interval(1)) + record(l3_event, "600", interval(2))},
                           {"_df/", record(df_event, "42", interval(1)) + record(df_event, "43", interval(2))},
                           {"", sample(core_events, {"3000", "6000"}, interval(1)) +
                                    sample(core_events, {"3100", "6100"}, interval(2))}});
      std::vector<std::string> argv{"kavel_pmustat", "collect", "-q", "-i", write_config(h, three_sources), "-I",
                                    "1000",          "-count",  "2"};
      std::string file = h.root() + "/out.txt";
      if (to_file) {
        argv.push_back("-o");
        argv.push_back(file);
      }
      auto r = h.run(argv);
      EXPECT_EQ(r.status, 0);

      std::vector<std::vector<std::string>> stat_calls;
      for (auto& c : r.calls(harness::dist_perf))
        if (c.at(1) == "stat") stat_calls.push_back(std::vector<std::string>(c.begin() + 1, c.end()));
      // The three children are started without a guaranteed order, so both lists of calls are
      // sorted before they are compared.
      std::sort(stat_calls.begin(), stat_calls.end());
      // Builds the complete argument list expected of one child: JSON output, an -e for each of
      // its events in file order, then the timing. Comparing whole lists also shows an event that
      // went to the wrong child.
      auto with = [&](std::vector<std::string> events) {
        std::vector<std::string> v{"stat", "-j"};
        for (auto& e : events) {
          v.push_back("-e");
          v.push_back(e);
        }
        v.insert(v.end(), timing.begin(), timing.end());
        return v;
      };
      std::vector<std::vector<std::string>> expected_calls{with({df_event}), with({l3_event}), with(core_events)};
      std::sort(expected_calls.begin(), expected_calls.end());
      EXPECT_EQ(stat_calls, expected_calls);

      std::string report = r.output;
      if (to_file) {
        EXPECT_TRUE(tables(r.output).empty()) << r.output;
        std::ifstream in(file, std::ios::binary);
        report.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // The third column differs for each kind, so the header is enough to pick out a child's
      // tables. Both of its samples must be there in order.
      for (const auto& [title, kind_tables] : expected) {
        EXPECT_EQ(tables_headed(report, kind_tables[0].header), kind_tables) << title << "\n" << report;
      }
      if (to_file) {
        // Each table is titled with its child's kind on the line before, with no empty line.
        std::istringstream in(report);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), ""), 0) << report;
        int titled = 0;
        // Starts at 1 because each header is checked against the line before it.
        for (size_t i = 1; i < lines.size(); ++i) {
          auto header = words(lines[i]);
          for (const auto& [title, kind_tables] : expected) {
            if (header != kind_tables[0].header) continue;
            EXPECT_EQ(lines[i - 1], title) << report;
            ++titled;
          }
        }
        // Three kinds with two samples each. Without this count the loop would also pass if no
        // header had been found.
        EXPECT_EQ(titled, 6) << report;
      }
    }
  }
}

TEST(collect_report, configuration_windows_are_grouped_by_aggregate) {
  REQUIRE_FAKE_HOST();
  const std::string event = "cpu/event=0x76,umask=0x0/";
  // One record of the configured event for one node and second. Each call forms a complete sample
  // of that node, because `core_source` names a single event.
  auto node = [&](const char* label, int second, const char* value) {
    return record(event, value, interval(second) + "\"node\" : \"" + label + "\", \"aggregate-number\" : 16, ");
  };
  // A child that delivers no records still leaves this header in the report, with no rows and
  // status 0. N1 comes first in the other case's stream, so its rows again show first-seen order.
  const row header = {"Time", "Level", "logical-cpus", "event", "data"};
  struct window_case {
    const char* name;
    std::string stream;
    std::vector<table> expected;
  } cases[] = {
      {"two windows of two nodes, in first-seen order",
       node("N1", 1, "10") + node("N0", 1, "20") + node("N1", 2, "30") + node("N0", 2, "40"),
       {{header, {{"1.00", "node-N1", "16", event, "10.00"}, {"1.00", "node-N0", "16", event, "20.00"}}},
        {header, {{"2.00", "node-N1", "16", event, "30.00"}, {"2.00", "node-N0", "16", event, "40.00"}}}}},
      {"a child that delivered nothing shows the header alone", "", {{header, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h;
    h.perf_stat_output(c.stream);
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-i", write_config(h, core_source), "-A", "node", "-I", "1000",
                    "-count", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tables(r.output), c.expected) << r.output;
    auto perf = r.calls(harness::dist_perf);
    ASSERT_FALSE(perf.empty());
    // "-A node" becomes the tool's own option and stands last on its command line, as a run of the
    // whole host has no target to follow it.
    EXPECT_EQ(perf.back().back(), "--per-node");
  }
}

}  // namespace

namespace {

// An ipc sample of one CPU at second `at` whose IPC is `ipc` (cycles are fixed).
std::string cpu_ipc_sample(int cpu, int at, double ipc) {
  // The "cpu" field takes the place of the socket fields used elsewhere. The records carry no
  // "aggregate-number".
  const std::string extra =
      "\"interval\" : " + std::to_string(at) + ".000100, \"cpu\" : \"" + std::to_string(cpu) + "\", ";
  // The cast gives a whole number: for an IPC of 7.5 the text is "22500000000", where `to_string`
  // of a double would add six decimals. With 3000000000 cycles the quotient is the requested IPC
  // again.
  const std::string values[] = {"1000.0", "3000000000", std::to_string(static_cast<long long>(ipc * 3e9)), "1000",
                                "10"};
  std::string s;
  for (int i = 0; i < 5; ++i) s += record(ipc_events[i], values[i], extra);
  return s;
}

// The element of a parsed picture whose tooltip reads exactly `title`.
pugi::xml_node titled(const pugi::xml_document& doc, const std::string& title) {
  // Tooltips are `title` children, so the drawn element is the parent. With no match the result is
  // an empty node that tests as false. The node refers into `doc`, which has to outlive it.
  for (auto t : doc.select_nodes("//title"))
    if (t.node().child_value() == title) return t.node().parent();
  return {};
}

// Reads a pixel at half the height of the element and at the fraction `fx` of its width, away from
// its edges. It uses the drawing's coordinates directly as pixels, so it holds while the image is
// rendered at one pixel per unit and the element has no transform.
harness::pixel pixel_in(const harness::png_image& img, const pugi::xml_node& rect, double fx = 0.5) {
  return img.at(static_cast<int>(rect.attribute("x").as_double() + rect.attribute("width").as_double() * fx),
                static_cast<int>(rect.attribute("y").as_double() + rect.attribute("height").as_double() / 2));
}

// Allows a difference of 2 per channel, enough for rounding in the renderer and far too little to
// confuse the two ends of a colour scale.
bool same_colour(harness::pixel p, support::svg::rgb c) {
  return std::abs(p.r - c.r) <= 2 && std::abs(p.g - c.g) <= 2 && std::abs(p.b - c.b) <= 2;
}

}  // namespace

TEST(collect_picture, interval_heatmap_shows_the_hot_and_the_cold_cpu_with_exact_tooltips) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  std::string stream;
  // Nine samples with an IPC of 2 except two: 7.5 for CPU 1 at second 2 and 0.5 for CPU 2 at
  // second 3. They are the largest and smallest values of that heatmap and must therefore get the
  // end colours of the scale.
  for (int at = 1; at <= 3; ++at)
    for (int cpu = 0; cpu < 3; ++cpu)
      stream += cpu_ipc_sample(cpu, at, cpu == 1 && at == 2 ? 7.5 : cpu == 2 && at == 3 ? 0.5 : 2);
  h.perf_stat_output(stream);
  const std::string svg = h.root() + "/ipc.svg";
  auto r =
      h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-A", "core", "-I", "1000", "-count", "3", "-svg", svg});
  ASSERT_EQ(r.status, 0) << r.output;
  // The text report is as ever: three tables of three CPUs.
  ASSERT_EQ(tables_headed(r.output, ipc_header).size(), 3u) << r.output;
  auto render = harness::render_svg(svg);
  ASSERT_TRUE(harness::renders_cleanly(render));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(svg.c_str()));
  // The tooltip keeps the full time stamp, 2.0001, and the plain value, where the table shows
  // "2.00" and "7.50". Looking the cell up by this text also checks that its position and its
  // label belong together.
  auto hot = titled(doc, "cpu-1 at 2.0001 s: 7.5");
  auto cold = titled(doc, "cpu-2 at 3.0001 s: 0.5");
  ASSERT_TRUE(hot && cold) << harness::slurp(svg).substr(0, 3000);
  EXPECT_TRUE(same_colour(pixel_in(render.image, hot), support::svg::hot_colour));
  EXPECT_TRUE(same_colour(pixel_in(render.image, cold), support::svg::cold_colour));
  // One heatmap per column of the table, each with a cell per CPU and interval.
  EXPECT_EQ(doc.select_nodes("//rect[title]").size(), 4u * 3 * 3);
  EXPECT_THAT(harness::slurp(svg), HasSubstr("command: kavel_pmustat collect -q -m ipc -A core"));
  // A column's unit, from its name, goes to the title and under the colour bar; IPC has none.
  for (const char* title : {"ipc: cpu-freq (GHz)", "ipc: branch-miss-ratio (%)", "ipc: IPC"})
    EXPECT_TRUE(doc.select_node(("//text[.='" + std::string(title) + "']").c_str())) << title;
  // The unit has to be a text element of its own; a match inside a title would not satisfy the
  // exact comparison.
  for (const char* unit : {"GHz", "%"})
    EXPECT_TRUE(doc.select_node(("//text[.='" + std::string(unit) + "']").c_str())) << unit;
}

// With no interval there is no time axis. Each of the four columns then has one bar per socket,
// eight in all, and the tooltip leaves out the time: "socket-S1: 2" for the IPC.
TEST(collect_picture, without_an_interval_each_object_is_one_bar) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.sockets = 2});
  h.perf_stat_output(ipc_sample("\"socket\" : \"S1\", \"aggregate-number\" : 16, ") +
                     ipc_sample("\"socket\" : \"S0\", \"aggregate-number\" : 16, "));
  const std::string svg = h.root() + "/ipc.svg";
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-A", "skt", "-svg", svg});
  ASSERT_EQ(r.status, 0) << r.output;
  auto render = harness::render_svg(svg);
  ASSERT_TRUE(harness::renders_cleanly(render));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(svg.c_str()));
  EXPECT_TRUE(titled(doc, "socket-S1: 2"));
  EXPECT_TRUE(titled(doc, "socket-S0: 2"));
  EXPECT_EQ(doc.select_nodes("//rect[title]").size(), 4u * 2);
}

// Each refusal must be the single line of output and leave no trace: no counting child, no fabric
// tool, no picture. The statuses differ: 2 where the options themselves cannot be used that way, 1
// where the path cannot be written.
TEST(collect_picture, refused_before_anything_runs) {
  REQUIRE_FAKE_HOST();
  struct refusal {
    const char* name;
    std::vector<std::string> args;  // after "collect -q"; CONFIG: a configuration file
    std::string error;
    int status;
  };
  const std::string fabric =
      "ERROR: -svg cannot draw the fabric metrics, whose tables the fabric tools write themselves.";
  const refusal cases[] = {
      {"standard output",
       {"-m", "ipc", "-svg", "-"},
       "ERROR: -svg writes a file; a picture never goes to standard output.",
       2},
      {"a directory that does not exist",
       {"-m", "ipc", "-svg", "/no/such/dir/ipc.svg"},
       "ERROR: cannot write '/no/such/dir/ipc.svg'",
       1},
      {"a configuration file's events",
       {"-i", "CONFIG", "-svg", "picture.svg"},
       "ERROR: -svg draws the rows of metrics (-m); it cannot be used with -i.",
       2},
      {"a fabric metric", {"-m", "di", "-svg", "picture.svg"}, fabric, 2},
      {"a fabric metric among others", {"-m", "ipc,do", "-I", "1000", "-svg", "picture.svg"}, fabric, 2},
  };
  for (const auto& c : cases) {
    harness::fake_host h;
    h.perf_stat_output(ipc_sample());
    std::vector<std::string> args{"kavel_pmustat", "collect", "-q"};
    // "CONFIG" is replaced here because the file can only be written once the case's host exists.
    for (const auto& a : c.args) args.push_back(a == "CONFIG" ? write_config(h, core_source) : a);
    // Run in the host's root, so the relative name picture.svg points where the last check looks
    // for it.
    auto r = h.run(args, {.cwd = h.root()});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.error)) << c.name;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.name << ": " << r.output;
    bool counted = false;
    // As elsewhere, asking the tool for its `list` of events is allowed; only a `stat` call counts
    // as having started.
    for (const auto& call : r.calls(harness::dist_perf)) counted |= call.size() > 1 && call[1] == "stat";
    EXPECT_FALSE(counted) << c.name;
    EXPECT_TRUE(r.calls("bin/dependency/fabric_bandwidth").empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(h.root() + "/picture.svg")) << c.name;
  }
}

// The picture is written at the end of the run, so this shows that an interrupt still leads there.
// The tool prints its sample only on the interrupt, so the bars cannot stem from anything earlier.
TEST(collect_picture, ctrl_c_still_draws_what_the_report_shows) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  counts_software_events_when_interrupted(h);
  harness::run_options o;
  o.interrupt_when = "ERROR: not a counter record: counting";
  const std::string svg = h.root() + "/sw.svg";
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "sleep 30", "-svg", svg}, o);
  EXPECT_THAT(r.output, HasSubstr("context-switches"));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(svg.c_str())) << r.output;
  // One bar per column of the row the report showed.
  EXPECT_EQ(doc.select_nodes("//rect[title]").size(), 4u);
  // The row in the report has no level, since the run follows a command, but the bar still needs a
  // name and gets "system". All four counts are 5, so any of the four bars may be the one found.
  EXPECT_TRUE(titled(doc, "system: 5"));
  // The header's command line reads as typed: the command is one quoted word.
  EXPECT_TRUE(doc.select_node(
      "//text[starts-with(., \"command: kavel_pmustat collect -q -m sw-event -cmd 'sleep 30' -svg /\")]"))
      << harness::slurp(svg).substr(0, 800);
}

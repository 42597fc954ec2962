// Parsing and printing of recorded pidstat output, and the print-style rules.
#include "kavel_hostscope/lib_process.h"
#include "harness/test_files.h"
#include "outside_tools/wall_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using harness::slurp;

// Trailing blanks, tabs and carriage returns are trimmed, so a fixture's line endings do not
// matter; lines left empty are kept and reach the parser as empty lines. A fixture that cannot be
// opened records a failure but does not stop the test, which then goes on with no lines.
std::vector<std::string> fixture_lines(const std::string& name) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/hostscope/fixtures/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Rows are kept per kind under these four keys. The caller owns the map and passes the same one to
// each parse and print call of a run, because the rows of an open block wait in it between calls.
process_rows empty_rows() { return {{"cpu", {}}, {"mem", {}}, {"io", {}}, {"switch", {}}}; }

using style = lib_process::print_style;
constexpr auto taken = lib_process::line_outcome::taken;

// Feeds every line as the read loop does, then prints the last block once more.
void feed(lib_process& p, const std::vector<std::string>& lines, style how, const std::optional<std::string>& file,
          process_rows& rows) {
  // EXPECT rather than ASSERT: a refused line is reported with its text and the lines after it are
  // still fed.
  for (const auto& l : lines) EXPECT_EQ(p.parse_process_output(l, file, how, rows), taken) << l;
  // In block style a table goes out when the next block begins, and the last block has no
  // successor, so it needs this call. In line style the call must not repeat a sample that was
  // already printed.
  p.print_process_output(file, rows);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The tests hand sampler lines in as strings, so the path given here need not exist. Returning a
// temporary lets C++17 build the object directly in the caller, without a copy or move.
lib_process monitor() { return lib_process({"/nonexistent/kavel_hostscope"}); }

// The whole output is compared, so the repeated header, the column widths and the table endings
// are all fixed by this test.
TEST(ProcessTables, LineStylePrintsEachSampleAsOneRowTable) {
  auto p = monitor();
  auto rows = empty_rows();
  testing::internal::CaptureStdout();
  feed(p, fixture_lines("pidstat_one_pid_cpu.txt"), style::line, std::nullopt, rows);
  const std::string out = testing::internal::GetCapturedStdout();

  // A column is as wide as the wider of its title and its values, with two blanks between columns.
  // PID takes 5 characters because of 13045, and Command takes 9 because of "my worker".
  const std::string header =
      "Time      UID    PID  %usr  %system  %guest  %wait  %CPU  CPU  Command\n"
      "--------  ---  -----  ----  -------  ------  -----  ----  ---  ---------\n";
  // On the terminal the last row ends in a blank and a newline, then an empty line follows. Three
  // samples give exactly three tables, so the closing print in feed adds no fourth.
  EXPECT_EQ(out, header + "04:37:02    0  13045  0.0%  0.0%     0.0%    0.0%   0.0%    1  my worker \n\n" + header +
                     "04:37:03    0  13045  0.0%  0.0%     0.0%    0.0%   0.0%    1  my worker \n\n" + header +
                     "04:37:04    0  13045  0.0%  0.0%     0.0%    0.0%   0.0%    1  my worker \n\n")
      << "the Linux line and the Average line carry no rows";
  // Printing does not reset the kind: it is still set after the last table has gone out.
  EXPECT_EQ(p.current_type(), "cpu");
}

TEST(ProcessTables, BlockStyleAlternatesCpuAndMemTablesInTheFile) {
  // The process id in the name keeps test runs going on at the same time from writing to each
  // other's file.
  auto path = std::filesystem::temp_directory_path() / ("process_tables_" + std::to_string(::getpid()) + ".txt");
  { std::ofstream(path) << ""; }
  auto p = monitor();
  auto rows = empty_rows();
  testing::internal::CaptureStdout();
  feed(p, fixture_lines("pidstat_one_pid_cpu_mem.txt"), style::block, path.string(), rows);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "with a file nothing goes to the terminal";
  // The file was created empty above, so reading it back as empty shows that the blocks parsed and
  // printed so far have not touched it.
  EXPECT_EQ(slurp(path), "") << "the file is replaced only once the run has ended";
  // This call puts the collected tables in place. Without it the file would still hold its
  // earlier, empty content when it is read below.
  p.finish_output();

  const std::string file = slurp(path);
  std::filesystem::remove(path);
  std::vector<std::string> kinds;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    EXPECT_FALSE(line.empty()) << "no empty line between tables in the file:\n" << file;
    // Only title lines start with "Time". %CPU is in the cpu titles but not in the mem titles,
    // which have %MEM, so one search tells the two kinds apart.
    if (line.rfind("Time", 0) == 0) kinds.push_back(line.find("%CPU") != std::string::npos ? "cpu" : "mem");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"cpu", "mem", "cpu", "mem"})) << file;
  EXPECT_EQ(count_of(file, "my worker"), 4u) << "one row per block, Average rows left out:\n" << file;
  // The minflt/s title is 8 characters wide, so 0.00 gets four blanks of padding after the two
  // that separate the columns. In the file a row ends right after the command, without the blank
  // used on the terminal.
  EXPECT_THAT(file, testing::HasSubstr("04:37:03    0  13045      0.00      0.00  2.9M  1.6M  0.0%  my worker\n"));
  EXPECT_EQ(file.back(), '\n');
}

TEST(ProcessTables, BlockStyleForAllProcessesPrintsOneTablePerSamplerBlock) {
  auto p = monitor();
  auto rows = empty_rows();
  testing::internal::CaptureStdout();
  feed(p, fixture_lines("pidstat_all_cpu.txt"), style::block, std::nullopt, rows);
  const std::string out = testing::internal::GetCapturedStdout();
  // Printing is triggered by the sampler's blocks and not by processes: two blocks make two
  // tables, however many rows each has.
  EXPECT_EQ(count_of(out, "Time "), 2u) << out;
  // The time starts each row, so counting it with its blank counts the rows of one sample. The two
  // samples differ in size, 12 and 11 rows, so a row put into the wrong table would change both
  // counts.
  EXPECT_EQ(count_of(out, "04:37:09 "), 12u) << out;
  EXPECT_EQ(count_of(out, "04:37:10 "), 11u) << out;
  EXPECT_EQ(count_of(out, " \n\n"), 2u) << "each table ends with a blank and an empty line";
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("Average"))) << out;
  EXPECT_THAT(out, testing::HasSubstr("65534  12658  1.0%")) << out;
}

// The fields before the command are split at runs of blanks, and the rest of the line is the
// command, with its inner blanks kept. Cells stay text exactly as the sampler wrote them, units
// and percent signs included.
TEST(ProcessTables, DataLinesBecomeRowsOfTheCurrentKind) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // taken from recorded sampler output
    // The kind that current_type must report after the last line, and also the key under which the
    // rows are looked up.
    std::string kind;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"io row keeps a command name with a blank",
       {"04:37:01      UID       PID   kB_rd/s   kB_wr/s kB_ccwr/s iodelay  Command",
        "04:37:02        0     13045      0.0B      0.0B      0.0B       0  my worker"},
       "io",
       {{"04:37:02", "0", "13045", "0.0B", "0.0B", "0.0B", "0", "my worker"}}},
      {"switch row keeps a command name with a blank",
       {"04:37:01      UID       PID   cswch/s nvcswch/s  Command",
        "04:37:02        0     13045      0.00      0.00  my worker"},
       "switch",
       {{"04:37:02", "0", "13045", "0.00", "0.00", "my worker"}}},
      {"inner runs of blanks in a command name stay",
       {"04:35:25      UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command",
        "04:35:26        0       350    0.0%    1.0%    0.0%    0.0%    1.0%     0  a  b   c"},
       "cpu",
       {{"04:35:26", "0", "350", "0.0%", "1.0%", "0.0%", "0.0%", "1.0%", "0", "a  b   c"}}},
      {"mem row, leading blanks ignored",
       {"04:37:01      UID       PID  minflt/s  majflt/s     VSZ     RSS   %MEM  Command",
        "   04:37:02        0     13045      0.00      0.00    2.9M    1.6M   0.0%  my worker"},
       "mem",
       {{"04:37:02", "0", "13045", "0.00", "0.00", "2.9M", "1.6M", "0.0%", "my worker"}}},
      {"the banner and the summary lines carry no rows",
       {"Linux 6.18.44-fc-v1782 (vm) \t12/15/26 \t_x86_64_\t(2 CPU)",
        "04:37:01      UID       PID   cswch/s nvcswch/s  Command",
        "Average:      UID       PID   cswch/s nvcswch/s  Command",
        "Average:        0     13045      0.00      0.00  my worker", "", "   \t"},
       "switch",
       {}},
      {"command names are the users' own: no name skips a row or opens a block",
       {"04:37:01      UID       PID   cswch/s nvcswch/s  Command",
        "04:37:02        0     13045      0.00      0.00  Linuxd",
        "04:37:02        0     13046      0.00      0.00  Average",
        "04:37:02        0     13047      0.00      0.00  x%MEM",
        "04:37:02        0     13048      0.00      0.00  UID PID %CPU iodelay"},
       "switch",
       {{"04:37:02", "0", "13045", "0.00", "0.00", "Linuxd"},
        {"04:37:02", "0", "13046", "0.00", "0.00", "Average"},
        {"04:37:02", "0", "13047", "0.00", "0.00", "x%MEM"},
        {"04:37:02", "0", "13048", "0.00", "0.00", "UID PID %CPU iodelay"}}},
      {"a header line is neither stored nor shown",
       {"04:37:01      UID       PID   cswch/s nvcswch/s  Command"},
       "switch",
       {}},
  };
  // Each case gets a new monitor and a new map, because the current kind and the waiting rows
  // carry over from line to line.
  for (const auto& c : cases) {
    auto p = monitor();
    auto rows = empty_rows();
    for (const auto& l : c.lines)
      EXPECT_EQ(p.parse_process_output(l, std::nullopt, style::block, rows), taken) << c.name;
    EXPECT_EQ(p.current_type(), c.kind) << c.name;
    // The rows can still be inspected here because block style holds them until a new block or an
    // explicit print, and each case has only one block.
    EXPECT_EQ(rows[c.kind], c.rows) << c.name;
  }
}

TEST(ProcessTables, HostileCommandNamesAreShownNeverObeyed) {
  // Any user names a process. The name reaches root's terminal and the output file with its
  // control characters escaped and its broken UTF-8 repaired, and the columns are as wide as
  // the escaped text shows.
  const std::vector<std::string> lines = {
      "04:37:01      UID       PID   cswch/s nvcswch/s  Command",
      "04:37:02     1000      4242      0.00      0.00  \x1b[31mred\xff\xfe",
      "04:37:02     1000      4243     12.50      0.00  a\tb\x9b",
      "04:37:02        0         1      1.00      0.00  init",
  };
  // The Command column is 13 wide: the escape character shows as the 4 characters \x1b, "[31mred"
  // adds 7, and each of the two broken bytes becomes one replacement character. Those take three
  // bytes each in UTF-8 but count as one column, so the width goes by characters and not by bytes.
  const std::string table =
      "Time       UID   PID  cswch/s  nvcswch/s  Command\n"
      "--------  ----  ----  -------  ---------  -------------\n"
      "04:37:02  1000  4242     0.00       0.00  \\x1b[31mred\xef\xbf\xbd\xef\xbf\xbd\n"
      "04:37:02  1000  4243    12.50       0.00  a\\tb\xef\xbf\xbd\n"
      "04:37:02     0     1     1.00       0.00  init";
  auto p = monitor();
  auto rows = empty_rows();
  testing::internal::CaptureStdout();
  feed(p, lines, style::block, std::nullopt, rows);
  // The table text is shared by both outputs and only the ending differs: a blank and an empty
  // line on the terminal, a single newline in the file.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), table + " \n\n");

  auto path = std::filesystem::temp_directory_path() / ("hostile_names_" + std::to_string(::getpid()) + ".txt");
  { std::ofstream(path) << ""; }
  auto to_file = monitor();
  // The rows start empty again so that nothing left from the terminal run can reach the file.
  rows = empty_rows();
  feed(to_file, lines, style::block, path.string(), rows);
  to_file.finish_output();
  EXPECT_EQ(slurp(path), table + "\n");
  std::filesystem::remove(path);
}

// Columns can be assigned only once a header has set the kind. In the last case the Average line
// has all the cpu titles, yet it opens no block, so the data row after it is refused.
TEST(ProcessTables, DataLineBeforeAnyHeaderIsInvalidInput) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  } cases[] = {
      {"a data row first", {"04:37:02        0     13045      0.00      0.00  my worker"}},
      {"the sampler's usage text", fixture_lines("pidstat_usage.txt")},
      {"skipped lines do not open a block",
       {"Linux 6.18.44-fc-v1782 (vm) \t12/15/26 \t_x86_64_\t(2 CPU)", "",
        "Average:      UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command",
        "04:37:02        0     13045    0.0%    0.0%    0.0%    0.0%    0.0%     1  my worker"}},
  };
  for (const auto& c : cases) {
    auto p = monitor();
    auto rows = empty_rows();
    testing::internal::CaptureStdout();
    auto outcome = taken;
    // Feeding stops at the first refused line, so the outcome checked below is that line's. If no
    // line is refused, or the list is empty, the outcome stays taken and the case fails.
    for (size_t i = 0; i < c.lines.size() && outcome == taken; ++i)
      outcome = p.parse_process_output(c.lines[i], std::nullopt, style::line, rows);
    EXPECT_EQ(outcome, lib_process::line_outcome::invalid_input) << c.name;
    // A refused line must not be echoed and must not leave a partial table on standard output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
  }
}

// Printing needs both a kind and at least one row of it. The two calls cover each lack in turn,
// and neither may print even a bare header.
TEST(ProcessTables, NothingPrintedWithoutKindOrRows) {
  auto p = monitor();
  auto rows = empty_rows();
  testing::internal::CaptureStdout();
  p.print_process_output(std::nullopt, rows);  // no header seen yet
  EXPECT_EQ(p.parse_process_output("04:37:01      UID       PID   cswch/s nvcswch/s  Command", std::nullopt,
                                   style::block, rows),
            taken);
  p.print_process_output(std::nullopt, rows);  // header seen, no rows
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ProcessTables, UnwritableOutputFileThrowsNamingIt) {
  auto p = monitor();
  auto rows = empty_rows();
  // Parsing with no file name leaves one row waiting, so the print call below has something to
  // write and must go to the file.
  for (const char* line : {"04:37:01      UID       PID   cswch/s nvcswch/s  Command",
                           "04:37:02        0     13045      0.00      0.00  w"})
    EXPECT_EQ(p.parse_process_output(line, std::nullopt, style::block, rows), taken) << line;
  EXPECT_THAT([&] { p.print_process_output("/nonexistent-dir/tables.txt", rows); },
              testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("/nonexistent-dir/tables.txt")));
}

// Line style needs exactly one watched process and at most one requested kind. Anything else can
// give several rows or several kinds per sample and gets block style.
TEST(ProcessOptions, PrintStyleFollowsReportFlagsAndWatchedProcesses) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int pid_num;
    int report_flags;
    style expected;
  } cases[] = {
      {"all processes, default kind", {}, 100, 0, style::block},
      {"one process, default kind", {}, 1, 0, style::line},
      {"one process, one kind", {"mem"}, 1, 1, style::line},
      {"one process, two kinds", {"cpu", "mem"}, 1, 2, style::block},
      {"two processes, one kind", {"cpu"}, 2, 1, style::block},
      {"one process, every kind", {"cpu", "mem", "io", "switch"}, 1, 4, style::block},
  };
  for (const auto& c : cases) {
    cli::record r;
    // All four flags are first set to false, so that each exists in the record, and then the
    // case's own are switched on.
    for (const char* f : {"cpu", "mem", "io", "switch"}) r.set(f, false);
    for (const auto& f : c.flags) r.set(f, true);
    auto p = monitor();
    // The process count has to be set before the style is asked for: check_output_format receives
    // only the flags and must take the count from the object.
    p.set_watched_processes(c.pid_num);
    // Only flags that are true count. With none set the result is 0, which stands for the default
    // kind and so is treated like one kind when the style is chosen.
    EXPECT_EQ(p.count_parameter_num(r), c.report_flags) << c.name;
    EXPECT_EQ(p.check_output_format(r), c.expected) << c.name;
  }
}

// Each requested kind that never gave a row gets its own note, in the order cpu, mem, io, switch
// whatever order the flags came in; with no flag set, cpu is the one asked for. A command that
// ended with no rows of any kind replaces all of these with a single line.
TEST(ProcessNotes, SayWhatTheRunDidNotShow) {
  // One header line and one data line of each kind, as the sampler writes them.
  const std::map<std::string, std::vector<std::string>> block = {
      {"cpu",
       {"04:37:01      UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command",
        "04:37:02        0     13045    0.0%    0.0%    0.0%    0.0%    0.0%     1  w"}},
      {"mem",
       {"04:37:01      UID       PID  minflt/s  majflt/s     VSZ     RSS   %MEM  Command",
        "04:37:02        0     13045      0.00      0.00    2.9M    1.6M   0.0%  w"}},
      {"io",
       {"04:37:01      UID       PID   kB_rd/s   kB_wr/s kB_ccwr/s iodelay  Command",
        "04:37:02        0     13045      0.0B      0.0B      0.0B       0  w"}},
      {"switch",
       {"04:37:01      UID       PID   cswch/s nvcswch/s  Command",
        "04:37:02        0     13045      0.00      0.00  w"}},
  };
  // With none, a null pointer is passed to missing_table_notes, meaning that no command was
  // started. The other two values differ in whether the child is still alive when the notes are
  // made.
  enum class command { none, ended, running };
  const std::string ended_early = "NOTE: the command ended before the first sample; there is no table to show.";
  auto no_rows = [](const std::string& option) {
    return "NOTE: the sampler gave no rows for -" + option + "; its table is not shown.";
  };
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> blocks;        // kinds the sampler gave a row of, in order
    std::vector<std::string> headers_only;  // kinds whose header came without rows
    command target;
    std::vector<std::string> notes;
  } cases[] = {
      {"default kind without rows", {}, {}, {}, command::none, {no_rows("cpu")}},
      {"default kind with rows", {}, {"cpu"}, {}, command::none, {}},
      {"one of two kinds without rows, its header seen",
       {"cpu", "mem"},
       {"mem"},
       {"cpu"},
       command::none,
       {no_rows("cpu")}},
      {"every asked kind without rows, in the fixed order",
       {"switch", "cpu", "io"},
       {},
       {},
       command::none,
       {no_rows("cpu"), no_rows("io"), no_rows("switch")}},
      {"every asked kind with rows", {"cpu", "io"}, {"cpu", "io", "cpu", "io"}, {}, command::none, {}},
      {"command ended before any row: one line for all",
       {"cpu", "mem"},
       {},
       {"cpu", "mem"},
       command::ended,
       {ended_early}},
      {"command ended after rows of one kind", {"cpu", "mem"}, {"mem"}, {}, command::ended, {no_rows("cpu")}},
      {"command still running without rows", {"switch"}, {}, {}, command::running, {no_rows("switch")}},
  };
  for (const auto& c : cases) {
    cli::record args;
    for (const char* f : {"cpu", "mem", "io", "switch"}) args.set(f, false);
    for (const auto& f : c.flags) args.set(f, true);
    auto p = monitor();
    auto rows = empty_rows();
    testing::internal::CaptureStdout();
    // Index 0 is the header line alone. It opens a block without a row, and such a kind must still
    // be reported as missing.
    for (const auto& kind : c.headers_only)
      EXPECT_EQ(p.parse_process_output(block.at(kind)[0], std::nullopt, style::block, rows), taken) << c.name;
    for (const auto& kind : c.blocks)
      for (const auto& line : block.at(kind))
        EXPECT_EQ(p.parse_process_output(line, std::nullopt, style::block, rows), taken) << c.name;
    // The last block is printed before the notes are asked for, and its rows must still count as
    // seen afterwards.
    p.print_process_output(std::nullopt, rows);
    // The tables themselves do not matter here; they are captured only to keep them out of the
    // test's output.
    testing::internal::GetCapturedStdout();

    std::unique_ptr<outside::drained_child> target;
    if (c.target != command::none)
      target =
          outside::drained_child::start({"/bin/sh", "-c", c.target == command::ended ? "exit 0" : "exec sleep 30"});
    // The child may still be alive just after the start. Without this wait the notes could be made
    // while it runs, and the case would get the per-kind notes in place of the single line.
    if (c.target == command::ended)
      while (target->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(p.missing_table_notes(args, target.get()), c.notes) << c.name;
    // The sleep would last 30 seconds, so it is interrupted before the wait below. The shell used
    // exec, so the child process is the sleep itself.
    if (target && target->running()) target->interrupt();
    if (target) target->wait_and_collect();
  }
}

}  // namespace

namespace {

// Two date forms are accepted, month/day/two-digit year and year-month-day. Month 13 and a
// four-digit year after slashes give no date, and the dashes in a kernel version such as
// 6.1.0-13-amd64 are not taken for one.
TEST(ProcessClock, TheBannerDatesTheSamplesAndTheTimeOfDayIsSecondsOfTheDay) {
  struct DateCase {
    const char* banner;
    std::optional<sampler_date> date;
  } dates[] = {
      {"Linux 6.1.0-13-amd64 (vm) \t12/15/26 \t_x86_64_\t(2 CPU)", sampler_date{2026, 12, 15}},
      {"Linux 6.1 (vm)  2026-12-15  _x86_64_  (2 CPU)", sampler_date{2026, 12, 15}},
      {"Linux 6.1 (vm) \t_x86_64_\t(2 CPU)", std::nullopt},
      {"Linux 6.1 (vm) \t13/15/26 \t_x86_64_", std::nullopt},
      {"Linux 6.1 (vm) \t12/15/2026 \t_x86_64_", std::nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(sampler_banner_date(c.banner), c.date) << c.banner;
  // 04:37:02 is 14400 + 2220 + 2 = 16622 seconds. Second 60, a leap second, is allowed, so
  // 23:59:60 gives 86400, while hour 24 is refused. "Average:" has the same 8 characters as a
  // clock time and must still be rejected.
  struct ClockCase {
    const char* clock;
    std::optional<int> seconds;
  } clocks[] = {
      {"04:37:02", 4 * 3600 + 37 * 60 + 2}, {"00:00:00", 0},           {"23:59:60", 86400},
      {"24:00:00", std::nullopt},           {"4:37:02", std::nullopt}, {"Average:", std::nullopt},
  };
  for (const auto& c : clocks) EXPECT_EQ(sampler_clock_seconds(c.clock), c.seconds) << c.clock;
}

// The "time" numbers of the JSON lines of `lines`, the sampler started at `started` (Unix time)
// when given.
std::vector<std::string> json_times(const std::vector<std::string>& lines, std::optional<long long> started = {}) {
  harness::temp_dir dir("process_clock");
  auto p = monitor();
  // The start is told before any line is parsed, because it helps decide which day the first
  // sample belongs to.
  if (started) p.sampler_started_at(*started);
  p.json_to(dir / "rows.json");
  auto rows = empty_rows();
  for (const auto& l : lines) EXPECT_EQ(p.parse_process_output(l, std::nullopt, style::block, rows), taken) << l;
  // The JSON file is read only after this call. There is no closing print as in feed, and the last
  // sample's row is expected in the file all the same.
  p.finish_output();
  std::vector<std::string> times;
  std::istringstream in(slurp(dir / "rows.json"));
  for (std::string line; std::getline(in, line);) {
    // The key with its quotes and colon is 7 characters long, so the position lands on the value,
    // which runs up to the next comma. It is kept as text because it may be null.
    auto at = line.find("\"time\":") + 7;
    times.push_back(line.substr(at, line.find(',', at) - at));
  }
  return times;
}

// The clock going back from 23:59:59 to 00:00:01 has to advance the date. The samples are then 2
// seconds apart; on the same date the difference would be -86398.
TEST(ProcessClock, ASampleAfterMidnightIsTheNextDayAndNoBannerMeansNoTime) {
  testing::internal::CaptureStdout();
  auto times = json_times(
      {"Linux 6.1 (vm) \t12/15/26 \t_x86_64_\t(2 CPU)", "23:59:58      UID       PID   cswch/s nvcswch/s  Command",
       "23:59:59        0        42      1.00      0.00  a", "00:00:00      UID       PID   cswch/s nvcswch/s  Command",
       "00:00:01        0        42      1.00      0.00  a"});
  auto without_banner = json_times({"23:59:58      UID       PID   cswch/s nvcswch/s  Command",
                                    "23:59:59        0        42      1.00      0.00  a"});
  testing::internal::GetCapturedStdout();
  // ASSERT, because the next line indexes both elements.
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(std::stoll(times[1]) - std::stoll(times[0]), 2) << times[0] << " " << times[1];
  EXPECT_EQ(without_banner, std::vector<std::string>{"null"});
}

TEST(ProcessClock, AFirstSamplePastMidnightIsTheDayAfterTheBanner) {
  auto banner = [](const std::string& date) { return "Linux 6.1 (vm) \t" + date + " \t_x86_64_\t(2 CPU)"; };
  const std::vector<std::string> sample = {"00:00:03      UID       PID   cswch/s nvcswch/s  Command",
                                           "00:00:03        0        42      1.00      0.00  a"};
  auto lines = [&](const std::string& date) {
    std::vector<std::string> all{banner(date)};
    all.insert(all.end(), sample.begin(), sample.end());
    return all;
  };
  // The fourth argument is the second of the day, so this is 00:00:03 local time on the 16th, the
  // time that all the cases below must arrive at.
  const long long sixteenth = *outside::unix_time_of_local(2026, 12, 16, 3);
  // Five seconds before the sample is 23:59:58 on the 15th, so a banner of the 15th means the
  // sample is a day later. Four seconds before is 23:59:59, still the 15th, but that banner
  // already says the 16th and nothing may be added. In the last case the start is five days after
  // the banner, and the banner's date is kept.
  const struct Case {
    const char* name;
    std::string date;                  // the sampler's banner
    std::optional<long long> started;  // the sampler's start, Unix time
  } cases[] = {
      {"started before midnight, banner of the day before", "12/15/26", sixteenth - 5},
      {"started just before midnight, banner printed after it", "12/16/26", sixteenth - 4},
      {"started after midnight", "12/16/26", sixteenth - 1},
      {"no start told, banner of the day", "12/16/26", std::nullopt},
      {"a banner of days before the start", "12/16/26", sixteenth + 5 * 86400},
  };
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    auto times = json_times(lines(c.date), c.started);
    ASSERT_EQ(times.size(), 1u) << c.name;
    EXPECT_EQ(std::stoll(times[0]), sixteenth) << c.name;
  }
  // The same banner of the 15th as in the first case, but with no start there is no sign that
  // midnight was crossed, so the sample is put 86400 seconds earlier.
  auto unknown = json_times(lines("12/15/26"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::stoll(unknown[0]), sixteenth - 86400) << "without a start the banner's date holds";
}

// The column name chooses the conversion. Percentages get one decimal and a percent sign. Sizes
// and rates arrive in kB and are divided by 1024 while they are at least 1024: 91692 / 1024 gives
// 89.5M, while 1023 stays in k. A rate below 1 kB is multiplied instead, so 0.50 becomes 512.0B,
// and a zero rate shows as 0.0B where a zero size shows as 0.0k.
TEST(ProcessShortForm, FullSamplerValuesAreShownAsTheSamplersShortForm) {
  const struct Case {
    const char* column;
    const char* full;
    const char* shown;
  } cases[] = {
      {"%MEM", "0.37", "0.4%"},
      {"%CPU", "100.00", "100.0%"},
      {"%usr", "0.00", "0.0%"},
      {"RSS", "91692", "89.5M"},
      {"VSZ", "78028", "76.2M"},
      {"VSZ", "1023", "1023.0k"},
      {"VSZ", "1024", "1.0M"},
      {"RSS", "0", "0.0k"},
      {"VSZ", "21474931484", "20.0T"},
      {"kB_rd/s", "0.00", "0.0B"},
      {"kB_wr/s", "0.50", "512.0B"},
      {"kB_wr/s", "27.72", "27.7k"},
      {"kB_ccwr/s", "65432.10", "63.9M"},
      // Columns the short form leaves alone, and fields that are short already.
      {"minflt/s", "277.23", "277.23"},
      {"cswch/s", "0.99", "0.99"},
      {"CPU", "14", "14"},
      {"iodelay", "3", "3"},
      {"RSS", "2.9M", "2.9M"},
      {"%CPU", "12.5%", "12.5%"},
      {"%CPU", "nan", "nan"},
      {"Command", "12", "12"},
  };
  // Fields that already have a unit or are not a number must come back unchanged, so the
  // conversion can be applied to short output as well.
  for (const auto& c : cases) EXPECT_EQ(sampler_shown_field(c.column, c.full), c.shown) << c.column << " " << c.full;
}

}  // namespace

// The system report script as the monitor's `system` subcommand starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using tool_test::run_tool;

// The position in this array is the section number used by report_case::sections and section_of,
// and also the order the log must keep. The loops below that compare with 7 must change together
// with the number of entries. The bars of "=" keep a plain word such as "memory" in the log from
// passing for a heading.
const char* const kSectionHeadings[] = {
    "==================== BIOS ====================",      "==================== memory ====================",
    "==================== network ====================",   "==================== operating system ====================",
    "==================== processor ====================", "==================== storage ====================",
    "==================== logs ====================",
};

struct report_case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string log_name;                  // file expected in the working directory; empty: none
  std::vector<int> sections;             // indexes into kSectionHeadings that the log holds
  std::vector<std::string> console_has;  // texts on the console ("{dir}" = working directory)
  // An empty console_has checks nothing, so a silent run has to be asked for with this flag.
  bool console_empty = false;
};

// Replaces the first "{dir}" only, 5 being its length; a text without it comes back unchanged.
std::string expand(std::string text, const std::string& dir) {
  auto at = text.find("{dir}");
  if (at != std::string::npos) text.replace(at, 5, dir);
  return text;
}

TEST(SysreportScript, ArgumentVectorsSelectSectionsFileAndConsole) {
  // The rows that leave switches out also pin the defaults: without arguments sections 0 to 5
  // appear but not the logs, and the file is system.log. The rows with status 2 stand for command
  // lines that are refused, the one with status 1 for a log that cannot be written.
  const std::vector<report_case> cases = {
      {"the vector of a plain system run",
       {"-b=1", "-l=0", "-m=1", "-n=1", "-os=1", "-o=system", "-p=1", "-s=1", "-d=0"},
       0,
       "system.log",
       {0, 1, 2, 3, 4, 5},
       {"Collecting processor information...", "System report written to {dir}/system.log"}},
      {"quiet with the processor section only",
       {"-q", "-b=0", "-l=0", "-m=0", "-n=0", "-os=0", "-o=cpu", "-p=1", "-s=0", "-d=0"},
       0,
       "cpu.log",
       {4},
       {},
       true},
      {"a name that already ends in .log gets no second extension",
       {"-b=0", "-m=0", "-n=0", "-os=0", "-o=disks.log", "-p=0", "-s=1"},
       0,
       "disks.log",
       {5},
       {"System report written to {dir}/disks.log"}},
      {"other components' logs when asked",
       {"-q", "-b=0", "-l=1", "-m=0", "-n=0", "-os=0", "-p=0", "-s=0"},
       0,
       "system.log",
       {6},
       {},
       true},
      {"no argument at all takes every default",
       {},
       0,
       "system.log",
       {0, 1, 2, 3, 4, 5},
       {"System report written to {dir}/system.log"}},
      {"details about the tool", {"-a"}, 0, "", {}, {"kavel_sysreport.sh", "-os=0|1", "-o=NAME"}},
      {"an unknown argument", {"-b=1", "-x"}, 2, "", {}, {"kavel_sysreport.sh: unknown argument '-x'"}},
      {"an option written with a blank instead of =", {"-b", "1"}, 2, "", {}, {"unknown argument '-b'"}},
      {"a section switch that is neither 0 nor 1", {"-m=yes"}, 2, "", {}, {"-m= takes 0 or 1, not 'yes'"}},
      {"an empty log file name", {"-o="}, 2, "", {}, {"-o= needs a file name"}},
      {"a log file in a directory that does not exist",
       {"-q", "-o=missing/dir/report"},
       1,
       "",
       {},
       {"cannot write the log file {dir}/missing/dir/report.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own. Several cases write system.log, so a shared one could
    // let an earlier log stand in for a missing one and would break the check for an empty
    // directory.
    harness::temp_dir work;
    std::vector<std::string> argv{tool_test::dist_tool("dependency/kavel_sysreport.sh")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The script runs inside the temporary directory, so relative -o= names end up there.
    auto r = run_tool({argv, work.path(), ""});

    EXPECT_EQ(r.status, c.status) << r.output;
    for (const auto& text : c.console_has)
      EXPECT_NE(r.output.find(expand(text, work.path())), std::string::npos) << r.output;
    if (c.console_empty) {
      EXPECT_EQ(r.output, "");
    }
    if (c.status == 2) {
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << "one line: " << r.output;
    }

    if (c.log_name.empty()) {
      // This also covers the missing/dir case: the script may not create the directory on its way
      // to failing.
      EXPECT_TRUE(std::filesystem::is_empty(work.path())) << "no file may be written";
      continue;
    }
    // ASSERT leaves the whole test, so a missing log also ends the cases that follow.
    ASSERT_TRUE(tool_test::exists(work.file(c.log_name)));
    std::string log = harness::slurp(work.file(c.log_name));
    for (int i = 0; i < 7; ++i) {
      // Checked both ways: a wanted section must be there and a switched-off one must not.
      bool wanted = std::find(c.sections.begin(), c.sections.end(), i) != c.sections.end();
      EXPECT_EQ(log.find(kSectionHeadings[i]) != std::string::npos, wanted) << kSectionHeadings[i] << "\n" << log;
    }
  }
}

TEST(SysreportScript, SectionsHoldWhatTheHostOffersInFixedOrder) {
  harness::temp_dir work;
  // The logs section is off by default, so -l=1 is needed to get all seven headings.
  auto r = run_tool({{tool_test::dist_tool("dependency/kavel_sysreport.sh"), "-q", "-l=1", "-o=all"}, work.path(), ""});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string log = harness::slurp(work.file("all.log"));

  // Starting at 0 with a strict comparison means that the first heading may not open the log; some
  // text has to come before it.
  size_t previous = 0;
  for (const char* heading : kSectionHeadings) {
    size_t at = log.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, previous) << heading << " out of order";
    previous = at;
  }
  // A section runs from its heading to the next one, the last to the end of the log. It relies on
  // the ASSERT above, since substr throws when the heading was not found.
  auto section_of = [&](int i) {
    size_t from = log.find(kSectionHeadings[i]);
    size_t to = i + 1 < 7 ? log.find(kSectionHeadings[i + 1]) : log.size();
    return log.substr(from, to - from);
  };
  // Each section carries the host's own data, not merely its heading.
  EXPECT_NE(section_of(1).find("MemTotal:"), std::string::npos);
  // The blank after "lo" keeps words that merely begin with these letters from matching.
  EXPECT_NE(section_of(2).find("lo "), std::string::npos) << "loopback interface listed";
  std::string pretty = harness::slurp("/etc/os-release");
  // The first line of the host's os-release file must appear word for word.
  EXPECT_NE(section_of(3).find(pretty.substr(0, pretty.find('\n'))), std::string::npos);
  EXPECT_NE(section_of(4).find("Architecture:"), std::string::npos);
  EXPECT_NE(section_of(5).find("Filesystem"), std::string::npos);
  // Sources the host lacks are named instead of silently left out.
  if (!tool_test::exists("/sys/class/dmi/id")) {
    EXPECT_NE(section_of(0).find("(/sys/class/dmi/id is not available on this host)"), std::string::npos);
  }
}

TEST(SysreportScript, ReplacesAnEarlierLogAndTracesCommandsWhenAsked) {
  harness::temp_dir work;
  // The old file has the default log name, which this run uses because it gives no -o=.
  harness::write_file(work.file("system.log"), "stale content from an earlier run\n");
  auto r = run_tool(
      {{tool_test::dist_tool("dependency/kavel_sysreport.sh"), "-q", "-d=1", "-b=0", "-m=0", "-n=0", "-os=0", "-s=0"},
       work.path(),
       ""});
  ASSERT_EQ(r.status, 0) << r.output;
  // The processor section is left at its default, on, so its lscpu call is there to trace. The "+
  // " is how the shell marks traced commands, and it must reach the console in spite of -q.
  EXPECT_NE(r.output.find("+ lscpu"), std::string::npos) << r.output;
  std::string log = harness::slurp(work.file("system.log"));
  EXPECT_EQ(log.find("stale content"), std::string::npos);
  EXPECT_NE(log.find("==================== processor"), std::string::npos);
}

}  // namespace

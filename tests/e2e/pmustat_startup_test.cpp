// End to end: start-up and host preparation of kavel_pmustat, the command line and `system`.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/fake_host.h"
#include "outside_tools/child_process.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

const std::string watchdog = "/proc/sys/kernel/nmi_watchdog";
// The text to be written is not part of the vector, because tee reads it from standard input. One
// vector therefore matches both the switch-off and the restore, and tests that must tell them
// apart read the file itself.
const std::vector<std::string> watchdog_write{"sudo", "tee", watchdog};
const std::string off_warning =
    "WARNING: NMI watchdog is enabled, this consumes one hw-PMU counter. kavel_pmustat will "
    "disable NMI watchdog.\n";
const std::string restore_line = "Restore nmi_watchdog setting.\n";

// A report script that shows its library path and ends with a status of its own.
void fake_report_script(harness::fake_host& h) {
  // Without a colon, the shell's default applies only to an unset variable, so an empty
  // LD_LIBRARY_PATH prints as empty and not as "unset". Status 3 differs from the 0, 1 and 2
  // expected of the program below, so a status passed through would show up.
  h.tool("bin/dependency/kavel_sysreport.sh", "echo \"library path: ${LD_LIBRARY_PATH-unset}\"\nexit 3");
}

}  // namespace

TEST(pmustat_startup, watchdog_on_is_switched_off_for_the_run_and_restored) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.watchdog = "1"});
  // lscpu runs in the middle of the run: it shows the watchdog as the run sees it.
  h.tool("lscpu", "cat " + watchdog + " > '" + h.root() + "/seen'\ncat '" + h.root() + "/replay/lscpu.out'");
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, StartsWith(off_warning));
  // Together with the StartsWith above, this fixes the order: nothing is printed before the
  // warning or after the restore line.
  EXPECT_THAT(r.output, testing::EndsWith(restore_line));
  std::ifstream seen(h.root() + "/seen");
  std::string during;
  std::getline(seen, during);
  EXPECT_EQ(during, "0") << "the watchdog as the run sees it";
  // Both calls look alike. The "0" seen during the run and the "1" read at the end show which
  // value each of them wrote.
  EXPECT_EQ(r.calls("sudo"), (std::vector<std::vector<std::string>>{watchdog_write, watchdog_write}));
  EXPECT_EQ(h.read(watchdog), "1\n");
}

TEST(pmustat_startup, watchdog_in_any_other_state_is_left_alone) {
  REQUIRE_FAKE_HOST();
  // Only a file holding exactly "1" counts as on. "1 " with its trailing blank shows that the
  // content is compared as it stands, not trimmed or read as a number.
  for (std::string state : {"0", "2", "1 "}) {
    SCOPED_TRACE("watchdog file holds '" + state + "'");
    harness::fake_host h({.watchdog = state});
    auto r = h.run({"kavel_pmustat"});
    EXPECT_THAT(r.output, Not(HasSubstr("NMI watchdog")));
    EXPECT_THAT(r.output, Not(HasSubstr("Restore")));
    EXPECT_TRUE(r.calls("sudo").empty());
    EXPECT_EQ(h.read(watchdog), state + "\n");
  }
}

TEST(pmustat_startup, non_root_sees_one_line_and_the_host_is_untouched) {
  REQUIRE_FAKE_HOST();
  // Each preparation step would have something to do on this host: the watchdog is on and both
  // drivers are missing. An empty call list then proves that the root check comes before all of
  // them.
  harness::fake_host h({.amd_l3 = false, .msr_device = false, .watchdog = "1"});
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"}, {.uid = 65534});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "root is required to execute this script.\n");
  EXPECT_TRUE(r.all_calls.empty());
  EXPECT_EQ(h.read(watchdog), "1\n");
}

TEST(pmustat_startup, version_with_watchdog_on_prints_only_the_version) {
  REQUIRE_FAKE_HOST();
  // With the watchdog on, host preparation would print its warning and call sudo, so the exact
  // output and the empty call list show that -v is answered first.
  harness::fake_host h({.watchdog = "1"});
  auto r = h.run({"kavel_pmustat", "-v"});
  EXPECT_EQ(r.status, 0);
  // The blank before the line break and the empty line after it are part of the expected text.
  EXPECT_EQ(r.output, "kavel_pmustat version \"v2.0\" \n\n");
  EXPECT_TRUE(r.all_calls.empty());
}

TEST(pmustat_startup, version_with_a_subcommand_runs_no_subcommand) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  fake_report_script(h);
  for (std::string sub : {"system", "collect"}) {
    SCOPED_TRACE(sub);
    auto r = h.run({"kavel_pmustat", "-v", sub});
    EXPECT_EQ(r.output, "kavel_pmustat version \"v2.0\" \n\n");
    // lscpu is the sign that collect ran and the report script the sign that system ran, so both
    // are checked for either subcommand.
    EXPECT_TRUE(r.calls("lscpu").empty());
    EXPECT_TRUE(r.calls("bin/dependency/kavel_sysreport.sh").empty());
  }
}

TEST(pmustat_startup, empty_command_line_still_prepares_and_restores_the_host) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.amd_l3 = false, .msr_device = false, .watchdog = "1"});
  auto r = h.run({"kavel_pmustat"});
  EXPECT_EQ(r.status, 0);
  // The whole output is compared, which fixes the order of preparation: watchdog, msr driver,
  // uncore driver. The restore follows even though nothing was collected.
  EXPECT_EQ(r.output, off_warning +
                          "WARNING: No msr driver loaded. kavel_pmustat will load the msr driver.\n"
                          "WARNING: No uncore PMU driver loaded. kavel_pmustat will load amd-uncore "
                          "driver.\n" +
                          restore_line);
  EXPECT_EQ(r.calls("modprobe"),
            (std::vector<std::vector<std::string>>{{"modprobe", "msr"}, {"modprobe", "amd-uncore"}}));
  EXPECT_EQ(h.read(watchdog), "1\n");
}

TEST(pmustat_startup, drivers_are_loaded_only_when_missing) {
  REQUIRE_FAKE_HOST();
  struct case_ {
    const char* name;
    harness::host_spec host;
    // Expected modprobe calls in order; an empty list means that none may happen. Either L3 unit
    // is enough to make amd-uncore unnecessary, as the second and third rows show.
    std::vector<std::vector<std::string>> modprobe;
  } cases[] = {
      {"everything present", {.amd_l3 = true, .msr_device = true}, {}},
      {"only the vendor's own L3 unit", {.amd_l3 = false, .kavel_l3 = true, .msr_device = true}, {}},
      {"no L3 unit", {.amd_l3 = false, .kavel_l3 = false, .msr_device = true}, {{"modprobe", "amd-uncore"}}},
      {"no msr device", {.amd_l3 = true, .msr_device = false}, {{"modprobe", "msr"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row keeps the recorded calls and the state of one case out of the next.
    harness::fake_host h(c.host);
    auto r = h.run({"kavel_pmustat"});
    EXPECT_EQ(r.calls("modprobe"), c.modprobe);
  }
}

TEST(pmustat_startup, interrupt_before_collection_restores_the_watchdog_and_ends_as_interrupted) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.msr_device = false, .watchdog = "1"});
  // The message on stderr marks the moment for the interrupt. The sleep of 30 seconds outlasts the
  // timeout of 20, so a program that just waits for modprobe to finish cannot pass.
  h.tool("modprobe", "echo 'modprobe is loading' >&2\nsleep 30");
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"},
                 {.interrupt_when = "modprobe is loading", .timeout_seconds = 20});
  // 130 is the shell's number for a process ended by SIGINT, which is signal 2.
  EXPECT_EQ(r.status, 128 + 2);
  EXPECT_THAT(r.output, HasSubstr(restore_line));
  EXPECT_EQ(h.read(watchdog), "1\n");
}

TEST(pmustat_startup, help_ends_with_status_zero_and_nothing_else) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.watchdog = "1"});
  // The first element spells out its type so that the braced range has one to deduce; the second,
  // a bare list, is then converted to it.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"kavel_pmustat", "-h"}, {"kavel_pmustat", "collect", "-h"}}) {
    auto r = h.run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.output, StartsWith("usage: kavel_pmustat"));
    // No restore line may appear although the watchdog is on, since help ends the program before
    // there is anything to restore.
    EXPECT_THAT(r.output, Not(HasSubstr(restore_line)));
  }
  // The option texts are folded to the width; read with their line breaks as blanks.
  auto r = h.run({"kavel_pmustat", "collect", "-h"});
  // Dropping blanks and line breaks makes the check independent of where the text is folded:
  // "default is 0." becomes "defaultis0." whether or not a line ends inside it. The expected
  // strings below are therefore written without blanks.
  std::string flat;
  for (char c : r.output)
    if (c != ' ' && c != '\n') flat += c;
  EXPECT_THAT(flat, HasSubstr("specifythecommandlineusedtoruntheapplicationbeingcollected"));
  EXPECT_THAT(flat, HasSubstr("printcountforfixednumberoftimes.defaultis0.Mustbeusedwith-I"));
}

TEST(pmustat_system, argument_vectors_of_the_report_script) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  fake_report_script(h);
  const std::string script = "bin/dependency/kavel_sysreport.sh";
  struct case_ {
    std::vector<std::string> args;
    // The arguments after the script's own path, which the loop puts in front. The rows show that
    // options left out are passed with their defaults, that -a replaces all the others, that "my
    // log" stays one argument, and that "collect" after -o is a file name and not a subcommand.
    std::vector<std::string> script_args;
  } cases[] = {
      {{"system"}, {"-b=1", "-l=0", "-m=1", "-n=1", "-os=1", "-o=system", "-p=1", "-s=1", "-d=0"}},
      {{"system", "-a", "-q", "-b", "0"}, {"-a"}},
      {{"system", "-q", "-b", "0", "-l", "1", "-m", "0", "-n", "0", "-os", "0", "-o", "my log", "-p", "0", "-s", "0"},
       {"-q", "-b=0", "-l=1", "-m=0", "-n=0", "-os=0", "-o=my log", "-p=0", "-s=0", "-d=0"}},
      {{"system", "-o", "collect"}, {"-b=1", "-l=0", "-m=1", "-n=1", "-os=1", "-o=collect", "-p=1", "-s=1", "-d=0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"kavel_pmustat"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    // The default log name is looked up in the working directory, as the symbolic link test below
    // shows, so the run starts in the fake host's root and not wherever the test program was
    // started.
    auto r = h.run(argv, {.cwd = h.root()});
    EXPECT_EQ(r.status, 0) << "the script's own status is not the program's";
    std::vector<std::string> expected{script};
    expected.insert(expected.end(), c.script_args.begin(), c.script_args.end());
    // The list holds a single vector, so a second start of the script would fail as well as a
    // wrong argument.
    EXPECT_EQ(r.calls(script), std::vector<std::vector<std::string>>{expected});
    EXPECT_TRUE(r.calls("lscpu").empty()) << "no collection runs";
  }
}

TEST(pmustat_system, library_path_of_the_report_script) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  fake_report_script(h);
  // The caller's value keeps its place in front, and the two system directories are appended after
  // a colon.
  auto with = h.run({"kavel_pmustat", "system"}, {.env = {"LD_LIBRARY_PATH=/opt/lib"}, .cwd = h.root()});
  EXPECT_THAT(with.output, HasSubstr("library path: /opt/lib:/lib64:/lib/x86_64-linux-gnu\n"));
  // An empty value must not leave a leading colon, because the dynamic loader takes an empty entry
  // in this list as the current directory.
  auto empty = h.run({"kavel_pmustat", "system"}, {.env = {"LD_LIBRARY_PATH="}, .cwd = h.root()});
  EXPECT_THAT(empty.output, HasSubstr("library path: /lib64:/lib/x86_64-linux-gnu\n"));
}

TEST(pmustat_system, default_log_name_is_never_written_through_a_link) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  fake_report_script(h);
  const std::string script = "bin/dependency/kavel_sysreport.sh";
  const std::string dir = h.root() + "/shared";
  std::filesystem::create_directories(dir);
  // This gives mode 1777, the same as /tmp: everybody may create entries, so a link under the
  // default log name could have been put there by another user.
  std::filesystem::permissions(dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  { std::ofstream(h.root() + "/precious") << "keep\n"; }
  std::filesystem::create_symlink(h.root() + "/precious", dir + "/system.log");

  auto r = h.run({"kavel_pmustat", "system"}, {.cwd = dir});
  EXPECT_EQ(r.output, "ERROR: system.log is a symbolic link; refusing to write through it.\n");
  // The refusal has a status of its own, unlike the script's status, which is not passed on.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.calls(script).empty()) << "the script is not started";
  // The link's target is read back to prove that it was neither truncated nor appended to.
  std::ifstream in(h.root() + "/precious");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");

  // A name the user gives is the user's to choose, link or not.
  auto named = h.run({"kavel_pmustat", "system", "-o", "system.log"}, {.cwd = dir});
  // The same link is accepted when its name comes from -o: the refusal depends on the name being
  // the default, not on the name's text, which is "system.log" both times.
  EXPECT_EQ(named.calls(script).size(), 1u) << named.output;
}

TEST(pmustat_system, a_value_that_is_not_a_whole_number_is_rejected_by_the_parser) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.watchdog = "1"});
  fake_report_script(h);
  // Standard error is captured apart, so the two checks on r.errors also prove that the usage text
  // and the message go there.
  auto r = h.run({"kavel_pmustat", "system", "-b", "x"}, {.split_stderr = true});
  // The parser's own errors end with 2, while refusals made after parsing, such as the one for the
  // linked log file, end with 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.errors, HasSubstr("usage: kavel_pmustat system"));
  EXPECT_THAT(r.errors, HasSubstr("argument -b: invalid int value: 'x'"));
  EXPECT_TRUE(r.calls("bin/dependency/kavel_sysreport.sh").empty());
  EXPECT_EQ(h.read(watchdog), "1\n");
}

TEST(pmustat_system, collect_with_output_named_system_collects_and_leaves_the_report_script_alone) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.watchdog = "1"});
  fake_report_script(h);
  // The output name equals a subcommand's name. Searching the arguments for the word "system"
  // would start the report script here; only the word's position may decide.
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-d", "100", "-o", "system"}, {.cwd = h.root()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, testing::Not(HasSubstr("no option")));
  EXPECT_TRUE(r.calls("bin/dependency/kavel_sysreport.sh").empty());
  EXPECT_FALSE(r.calls("lscpu").empty()) << "collect ran";
  EXPECT_EQ(h.read(watchdog), "1\n");
}

TEST(pmustat_system, tool_base_directory_through_links_and_bare_names) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  fake_report_script(h);
  // The link lies outside the distribution directory, so the program finds its tools only if it
  // follows the link to the real file.
  std::string link = h.link_on_path("kavel_pmustat", "kavel_pmustat");
  const std::string script = h.dist() + "/bin/dependency/kavel_sysreport.sh";
  struct case_ {
    const char* name;
    std::string argv0;
  } cases[] = {{"bare name found on PATH", "kavel_pmustat"}, {"link given by its path", link}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.run({c.argv0, "system", "-a"}, {.argv0_as_given = true});
    // ASSERT stops the test here, because the next line reads element 0 and would be out of bounds
    // on an empty list.
    ASSERT_EQ(r.all_calls.size(), 1u) << r.output;
    EXPECT_EQ(r.all_calls[0].tool, "bin/dependency/kavel_sysreport.sh");
  }
}

TEST(pmustat_collect_start, msr_tools_are_unpacked_once) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.msr_tools_unpacked = false});
  h.tool("unzip", "exec /usr/bin/unzip \"$@\"");
  auto first = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc"});
  // The archive's name is relative and no target directory is given, so the files land wherever
  // unzip is started. The two existence checks below pin that directory.
  EXPECT_EQ(first.calls("unzip"), (std::vector<std::vector<std::string>>{{"unzip", "-q", "../msr-tools.zip"}}));
  EXPECT_TRUE(std::filesystem::exists(h.dist() + "/bin/third_party/msr-tools/rdmsr"));
  EXPECT_TRUE(std::filesystem::exists(h.dist() + "/bin/third_party/msr-tools/wrmsr"));
  // This run uses the same host, so it finds the tools the first run left behind and must not
  // unpack them again.
  auto second = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc"});
  EXPECT_TRUE(second.calls("unzip").empty());
}

// Whatever is at the -i name, the run is refused before the host changes: no watchdog write,
// no driver loaded, no counting; a FIFO that nobody writes to never holds the run.
TEST(pmustat_collect_start, configuration_file_that_is_no_regular_file_is_refused_before_the_host_changes) {
  REQUIRE_FAKE_HOST();
  // The missing msr device and the enabled watchdog give the program two changes to make, so an
  // empty call list means that it stopped before them.
  harness::fake_host h({.msr_device = false, .watchdog = "1"});
  const std::string fifo = h.root() + "/counters.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(h.root() + "/counters.d");
  // Each path would cause different trouble if it were simply opened and read: a FIFO blocks until
  // a writer comes, /dev/zero never ends, a directory cannot be read as a file, and the last one
  // does not exist.
  struct case_ {
    std::string path;
    std::string line;
  } cases[] = {
      {fifo, "ERROR: config file '" + fifo + "' is a FIFO, not a regular file.\n"},
      {h.root() + "/counters.d",
       "ERROR: config file '" + h.root() + "/counters.d' is a directory, not a regular file.\n"},
      {"/dev/zero", "ERROR: config file '/dev/zero' is a device, not a regular file.\n"},
      {h.root() + "/missing.xml", "ERROR: config file '" + h.root() + "/missing.xml': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The timeout turns a run stuck on the FIFO into a failure instead of hanging the test
    // program.
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-i", c.path}, {.timeout_seconds = 10});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    // The exact comparison also rules out the watchdog warning, which would be printed first if
    // preparation had begun.
    EXPECT_EQ(r.output, c.line);
    EXPECT_TRUE(r.all_calls.empty()) << "nothing is started: no watchdog write, no modprobe, no counting";
    EXPECT_EQ(h.read(watchdog), "1\n");
  }
}

// A stop asked for while the host is being prepared (a driver that takes its time to load)
// ends the run at once: nothing is counted, the watchdog is switched back on, and the program
// ends by the signal.
TEST(pmustat_collect_start, stop_signal_while_the_host_is_prepared_ends_the_run_with_the_watchdog_restored) {
  REQUIRE_FAKE_HOST();
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    harness::fake_host h({.msr_device = false, .watchdog = "1"});
    h.tool("modprobe", "echo 'modprobe is loading' >&2\nsleep 30");
    // A well-formed configuration is needed, because a refused one would end the run before
    // modprobe is reached. The temporary stream is destroyed at the end of the statement, so the
    // file is complete before the program starts.
    std::ofstream(h.root() + "/counters.xml")
        << R"(<c><source unit="cpu"><event value="76"><mask value="0x0"/></event></source></c>)";
    auto started = std::chrono::steady_clock::now();
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-i", h.root() + "/counters.xml"},
                   {.signal_when = "modprobe is loading", .signal = sig, .timeout_seconds = 25});
    // The three times belong together: modprobe sleeps for 30 seconds, the harness gives up after
    // 25, and the stop must take effect within 20. A change to one of them has to keep this order.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the stop waited for modprobe";
    // For SIGTERM, which is 15, this is 143; for SIGHUP 129 and for SIGQUIT 131.
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_THAT(r.output, HasSubstr(restore_line));
    EXPECT_TRUE(r.calls(harness::dist_perf).empty()) << r.output;
    EXPECT_EQ(h.read(watchdog), "1\n");
  }
}

// Values the counting tool cannot take are refused by name before it is started.
TEST(pmustat_collect_start, values_the_counting_tool_cannot_take_are_refused_by_name_and_nothing_counts) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.watchdog = "1"});
  struct case_ {
    std::vector<std::string> args;
    // The error line alone, without the watchdog lines around it. The upper limit 4294967295 is
    // the largest unsigned 32-bit number. A count of 0 is refused when typed, even though the help
    // text names 0 as the default.
    std::string line;
  } cases[] = {
      {{"-I", "1000", "-count", "-1"}, "ERROR: Invalid Input. (-count: \"-1\" is not between 1 and 4294967295)\n"},
      {{"-I", "1000", "-count", "0"}, "ERROR: Invalid Input. (-count: \"0\" is not between 1 and 4294967295)\n"},
      {{"-d", "-1"}, "ERROR: Invalid Input. (-d: \"-1\" is not between 1 and 4294967295)\n"},
      {{"-p", "1x"},
       "ERROR: Invalid Input. (-p: \"1x\" is not a list of process ids (positive whole numbers separated by \",\"))\n"},
      {{"-c", "core=zz"},
       "ERROR: Invalid Input. (-c: \"core=zz\" names no list of logical CPUs from 0 to 31 (numbers or ranges "
       "first-last, separated by \",\"))\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-q", "-m", "ipc"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = h.run(argv);
    EXPECT_EQ(r.status, 1);
    // Unlike a bad configuration file, these values are refused after the watchdog was switched
    // off, so the warning comes first and the restore must follow the error.
    EXPECT_EQ(r.output, off_warning + c.line + restore_line);
    // Other uses of the counting tool are allowed, so only its "stat" subcommand is ruled out.
    // Element 0 is the tool's name and element 1 the subcommand.
    for (const auto& call : r.calls(harness::dist_perf)) EXPECT_NE(call.at(1), "stat") << r.output;
    EXPECT_EQ(h.read(watchdog), "1\n");
  }
}

// Values typed on the command line or read from the configuration file reach the terminal in
// their error lines escaped, and a long one cut with its length said.
TEST(pmustat_collect_start, outside_values_in_error_lines_are_shown_escaped) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  const std::string config = h.root() + "/counters.xml";
  std::ofstream(config) << "<c><source unit=\"cpu\"><event value=\"7\x1b[31m\"><mask value=\"0x1\"/></event>"
                           "</source></c>";
  // 3 bytes of "ipc" and 100000 bells make the 100003 bytes named in the expected line.
  const std::string long_metric = "ipc" + std::string(100000, '\x07');
  // As many of its escapes as fit in the few hundred bytes shown.
  std::string bells_shown;
  // Each bell is shown as four characters, so 74 of them take 296 bytes and, with "ipc", 299. One
  // more would make 303; an escape is left out whole rather than cut in the middle.
  for (int i = 0; i < 74; ++i) bells_shown += "\\x07";
  struct case_ {
    std::vector<std::string> args;
    // The full output expected. For -cmd only the first word is named, without " --now". The byte
    // 0xff is not valid UTF-8 and appears as the replacement character U+FFFD, written here as its
    // three bytes, while the escape character after it is shown as \x1b.
    std::string line;
  } cases[] = {
      {{"-m", "ipc", "-cmd", "\x1b]0;owned\x07 --now"}, "[Errno 2] No such file or directory: '\\x1b]0;owned\\x07'\n"},
      {{"-m", "ipc\x1b[2J"},
       "ERROR: do not support 'ipc\\x1b[2J', please check again in './kavel_pmustat collect -h'!\n"},
      {{"-m", long_metric},
       "ERROR: do not support 'ipc" + bells_shown +
           "\xe2\x80\xa6 (100003 bytes)', please check again in "
           "'./kavel_pmustat collect -h'!\n"},
      {{"-m", "ipc", "-I", "5\xff\x1b"},
       "ERROR: interval '5\xef\xbf\xbd\\x1b' is not a whole number of milliseconds\n"},
      {{"-i", config},
       "ERROR: config file '" + config + "': event value '7\\x1b[31m' of a 'cpu' source is not hexadecimal digits\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-q"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = h.run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, c.line);
  }
}

TEST(pmustat_install, installed_programs_find_their_tools_through_the_links_on_path) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  const std::string prefix = h.root() + "/prefix";
  // cmake --install needs the build directory, which is taken to be the parent of DIST_DIR.
  const std::string build_dir = std::filesystem::path(DIST_DIR).parent_path().string();
  // The lambda is called on the spot to build the options, with search_path set because cmake is
  // given by its bare name.
  auto install = outside::run_capture({"cmake", "--install", build_dir, "--prefix", prefix}, [] {
    outside::spawn_options o;
    o.search_path = true;
    return o;
  }());
  ASSERT_EQ(install.status, 0) << install.output;
  const std::string tools = prefix + "/lib/kavel_toolkit";
  // Without real links the runs below would not test what they are meant to, so the test stops
  // here if the programs were installed as plain files.
  ASSERT_TRUE(std::filesystem::is_symlink(prefix + "/bin/kavel_pmustat"));
  ASSERT_TRUE(std::filesystem::is_symlink(prefix + "/bin/kavel_hostscope"));
  // The installed report script stands in for one that says where it was found.
  std::string script = tools + "/bin/dependency/kavel_sysreport.sh";
  // Removing the file first makes the stream create a new one, so nothing is written through to
  // another place if the installed script should be a link.
  std::filesystem::remove(script);
  std::ofstream(script) << "#!/bin/sh\necho \"report script: $0\"\n";
  // A file created by a stream has no execute permission, so it must be added before the program
  // can start the script.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  for (const std::string& argv0 : {prefix + "/bin/kavel_pmustat", std::string("kavel_pmustat")}) {
    SCOPED_TRACE(argv0);
    // The installed bin directory comes first in PATH, so the bare name resolves to the installed
    // link and not to a program of the same name further along.
    auto r = h.run({argv0, "system", "-a"},
                   {.env = {"PATH=" + prefix + "/bin:" + h.path_dir() + ":" + (path ? path : "/usr/bin:/bin")},
                    .argv0_as_given = true});
    // $0 is the path the script was started by. It must lie under lib/kavel_toolkit, where the
    // link leads, and not beside the link in bin.
    EXPECT_THAT(r.output, HasSubstr("report script: " + script + "\n"));
  }
}

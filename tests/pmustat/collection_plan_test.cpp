// Collection planning: refusal order, finished argument lists, counts, timing forms, task
// targets and counter configuration files. Nothing is started but `perf list software`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "kavel_pmustat/topdown_events.h"
#include "plan_fixture.h"

using plan_test::capture;
using plan_test::collect_options;
using plan_test::devices_dir;
using plan_test::driver;
using testing::HasSubstr;

namespace {

// Checks what the collect planner decides for a given command line, without counting anything: the
// argument list of each counting child, the event and CPU counts, the reader setup and the text of
// refusals. Nearly all tests go through `plan`, which builds a devices directory and a driver,
// parses the options, runs `plan_collect` under `capture` and hands back the driver beside what
// was printed. `plan_config` first writes XML to a temporary file and then takes the same path
// with `-i`. Expected lists are put together from `events_of`, `operator+` and the shared
// constants, so both content and order are compared.
struct planned {
  std::unique_ptr<pmustat::pcm_bin> bin;
  plan_test::outcome out;
  // The value `plan_collect` returned. It stays false when planning is left early, because the
  // assignment inside the captured call is then not reached.
  bool topdown = false;
};

// `args` holds the options that follow the `collect` word. The default processor model is one on
// which `skt-out` can be planned; tests of generation limits pass their own model.
planned plan(std::vector<std::string> args, plan_test::units u = {}, long long cpu_model = 0x1910,
             plan_test::topology t = {}) {
  static std::vector<std::unique_ptr<devices_dir>> keep;  // outlive the driver
  // The driver is returned to the test inside `planned` and read there, so its directory has to
  // live longer than this call. Holding each directory through a pointer keeps the object at one
  // address when the vector grows on a later call.
  keep.push_back(std::make_unique<devices_dir>(u));
  planned p{driver(*keep.back(), t, cpu_model), {}, false};
  auto opts = collect_options(std::move(args));
  // Only planning is captured. The options are parsed one line earlier, so a command line that the
  // parser itself rejects does not show up as a planning refusal in `out`.
  p.out = capture([&] { p.topdown = p.bin->plan_collect(opts); });
  return p;
}

// The items after "perf stat -j" (or after the fabric tool's path).
pmustat::arg_list tail(const pmustat::arg_list& l) {
  // The length is tested first so that `l[1]` is not read from a list of one item. For example
  // {perf, stat, -j, -e, x} gives {-e, x}, while {fabric tool, -di} gives {-di}. The list must
  // hold at least its path.
  size_t from = l.size() > 2 && l[1] == "stat" ? 3 : 1;
  return pmustat::arg_list(l.begin() + static_cast<long>(from), l.end());
}

// Each name gets an `-e` of its own, so n names become 2n items and the comparison also fixes the
// order of the events.
pmustat::arg_list events_of(const std::vector<std::string>& names) {
  pmustat::arg_list out;
  for (const auto& n : names) {
    out.push_back("-e");
    out.push_back(n);
  }
  return out;
}

// The left operand is taken by value and extended, so a chain such as `events_of(ipc) +
// default_timing` leaves the shared constants unchanged.
pmustat::arg_list operator+(pmustat::arg_list a, const pmustat::arg_list& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The items expected for metric `ipc`, in planned order. Tests also rely on there being five of
// them when they check event counts.
const std::vector<std::string> ipc = {"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/",
                                      "cpu/event=0xc3/"};
// The items expected for metric `fp`. The event 0xc0 is in `ipc` as well; when both metrics are
// named it is expected twice, since the planner does not merge duplicates.
const std::vector<std::string> fp = {"cpu/event=0xc0/", "cpu/event=0xcb,umask=0x02/", "cpu/event=0xcb,umask=0x04/",
                                     "cpu/event=0xcb,umask=0x01/", "cpu/event=0xcb,umask=0x07/"};
// The timing planned when none of `-I`, `-d` and `-cmd` is given, in milliseconds. The fabric
// tools show the same default as 15.0 seconds.
const pmustat::arg_list default_timing = {"--timeout", "15000"};

}  // namespace

TEST(collection_plan, each_refusal_appears_for_its_case_and_stops_there) {
  // Each case breaks one rule and also rules checked later, so the message shows that the
  // earlier rule wins; `later` is a message of a later step that must not appear.
  struct case_ {
    std::vector<std::string> args;
    // The message without the newline that printing adds. The two L3/Df warnings carry a newline
    // of their own, so their output ends in two, and the recorded reason keeps the first of them.
    std::string message;
    std::string later;
  } cases[] = {
      {{"-m", "ipc", "-i", "x.xml", "-p", "1", "-cmd", "ls"},
       "ERROR: metric and config_file cannot be selected at the same time.",
       "Cannot use"},
      {{"-m", "ipc,", "-p", "1", "-cmd", "ls"},
       "ERROR: do not support '', please check again in './kavel_pmustat collect -h'!",
       "Cannot use"},
      {{"-m", "di,do", "-I", "10"}, "ERROR: Only support one DF metric at the same time!", "interval"},
      {{"-m", "ipc", "-p", "1", "-cmd", "ls", "-I", "10"}, "Cannot use '-p' and '-cmd' simultaneously!", "interval"},
      {{"-m", "ipc", "-t", "1", "-cmd", "ls", "-I", "10"}, "Cannot use '-t' and '-cmd' simultaneously!", "interval"},
      {{"-m", "ipc", "-I", "49", "-d", "1000"}, "ERROR: interval should be more be 50ms!", "simultaneously"},
      {{"-m", "ipc", "-I", "100", "-d", "1000", "-p", "1", "-c", "core=1"},
       "Cannot use '-I' and '-d' simultaneously!",
       "should only"},
      {{"-m", "ipc", "-p", "1", "-c", "core=1", "-A", "skt"},
       "ERROR: should only choose 1 from command/pid/tid/collect_objects options.",
       "cgroup"},
      {{"-m", "l3", "-cmd", "ls", "-A", "skt"},
       "ERROR: both cgroup and no-aggregation modes only available in system-wide mode",
       "WARNING"},
      {{"-m", "l3", "-p", "1234"},
       "WARNING: do not support L3/Df events on process id, as L3/Df as shared by multiple cpu.\n",
       "planned"},
      {{"-m", "cm", "-t", "4321"},
       "WARNING: do not support L3/Df events on thread id, as L3/Df as shared by multiple cpu.\n",
       "planned"},
      {{"-m", "ipc", "-c", "ccx=9", "-A", "all"}, "ERROR: invalid input collect_object!", "aggregate"},
      {{"-m", "ipc", "-A", "all"}, "ERROR: Unknown input aggregate object.", "planned"},
      {{"-m", "ipc", "-I", "1e3"}, "ERROR: interval '1e3' is not a whole number of milliseconds", "planned"},
      {{"-m", "ipc", "-d", "1.5"}, "ERROR: Invalid Input. (-d: \"1.5\" is not a whole number)", "planned"},
      {{"-m", "skt-in"}, "Do not support \"skt-in\" or \"skt-out\" on this platform.", "planned"},
  };
  for (const auto& c : cases) {
    // The `skt-in` refusal depends on the processor model, so this row alone runs on the older
    // 0x1800. The other rows keep the default model, and their refusals do not come from it.
    auto p = plan(c.args, {}, c.message.find("skt-in") != std::string::npos ? 0x1800 : 0x1910);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_TRUE(p.out.ended);
    // Equality rather than a substring match: a second message, before or after the expected one,
    // would fail the row.
    EXPECT_EQ(p.out.printed, c.message + "\n");
    EXPECT_EQ(p.out.reason, c.message) << "the run ends for the reason it printed";
    EXPECT_THAT(p.out.printed, testing::Not(HasSubstr(c.later)));
  }
}

// The lists of the metrics follow one another as typed in `-m`, and the timing comes once, after
// the last event. The count is the sum over the metrics, here 5 + 5 = 10.
TEST(collection_plan, core_metrics_in_the_order_named) {
  auto p = plan({"-m", "ipc,fp"});
  EXPECT_FALSE(p.out.ended);
  EXPECT_TRUE(p.bin->iscore);
  EXPECT_FALSE(p.bin->isl3 || p.bin->isdf || p.bin->issw);
  EXPECT_EQ(tail(p.bin->cmd_core), events_of(ipc) + events_of(fp) + default_timing);
  EXPECT_EQ(p.bin->count_core_events, 10);
  // With neither a CPU list nor a task, the count is all logical CPUs of the default test host.
  EXPECT_EQ(p.bin->count_cpus, 32);
  EXPECT_EQ(p.bin->cmd_core[0], std::string(DIST_DIR) + "/bin/third_party/perf");
}

// Leaving out `-m` is not a refusal: the warning is printed and the list is the one `-m ipc` would
// give.
TEST(collection_plan, no_metric_warns_and_counts_ipc) {
  auto p = plan({});
  EXPECT_EQ(p.out.printed, "WARNING: No event is selected, statistics metric 'ipc' as default!\n");
  EXPECT_EQ(tail(p.bin->cmd_core), events_of(ipc) + default_timing);
}

TEST(collection_plan, topdown_details_counts_all_101_events_and_sets_the_flag) {
  auto p = plan({"-m", "topdown-details"});
  // The expected names come from the same table the library exposes, so this comparison checks
  // that all of them are passed on in table order. The literal 101 below guards the size of the
  // table itself.
  std::vector<std::string> all(pmustat::topdown_events::topdown_details.begin(),
                               pmustat::topdown_events::topdown_details.end());
  EXPECT_EQ(tail(p.bin->cmd_core), events_of(all) + default_timing);
  EXPECT_EQ(p.bin->count_core_events, 101);
  EXPECT_TRUE(p.topdown);
  // The flag belongs to `topdown-details` alone; plain `topdown` must leave it false.
  EXPECT_FALSE(plan({"-m", "topdown"}).topdown);
}

// The event and mask codes are the same on both units and only the unit prefix changes. With
// neither unit present there is nothing to count on, and planning prints the module to load
// instead of building a list.
TEST(collection_plan, l3_metric_takes_the_unit_present) {
  auto amd = plan({"-m", "l3"}, {.amd_l3 = true});
  EXPECT_EQ(tail(amd.bin->cmd_l3),
            (events_of({"amd_l3/event=0x1,umask=0x80/", "amd_l3/event=0x6,umask=0x1/"}) + default_timing));
  EXPECT_EQ(amd.bin->count_l3_events, 2);
  auto own = plan({"-m", "l3"}, {.amd_l3 = false, .kavel_l3 = true});
  EXPECT_EQ(tail(own.bin->cmd_l3),
            (events_of({"kavel_l3/event=0x1,umask=0x80/", "kavel_l3/event=0x6,umask=0x1/"}) + default_timing));
  auto none = plan({"-m", "l3"}, {.amd_l3 = false, .kavel_l3 = false});
  EXPECT_EQ(none.out.printed, "ERROR: Do not support l3 pmu. Try to execute 'modprobe amd-uncore' as root user.\n");
}

TEST(collection_plan, fabric_metrics_build_the_fabric_tool_list) {
  const std::string dep = std::string(DIST_DIR) + "/bin/dependency/";
  struct case_ {
    std::vector<std::string> args;
    // The whole list, path included. With `-I` the tool gets `-i=` and the interval in seconds,
    // the count being 5 unless `-count` is typed; otherwise it gets `-- sleep` and a duration. For
    // `-cmd` without `-d` that duration is the largest 64-bit number of milliseconds divided by
    // 1000, which as a double rounds to 9223372036854776.0. The last row shows that `-c` and `-A`
    // add nothing to a fabric tool's list.
    pmustat::arg_list df;
    // Everything planning prints. Only the latency row without `-node` says anything, namely that
    // node 0 is assumed; it then leaves `-node` out of the list.
    std::string printed;
  } cases[] = {
      {{"-m", "cs0-lat"}, {dep + "fabric_latency", "-cs0", "--", "sleep", "15.0"}, "Set -node=0 by default.\n\n"},
      {{"-m", "cs0-lat", "-node", "1"}, {dep + "fabric_latency", "-node=1", "-cs0", "--", "sleep", "15.0"}, ""},
      {{"-m", "skt-out", "-I", "1000"}, {dep + "fabric_bandwidth", "-skt_out", "-i=5", "1.0"}, ""},
      {{"-m", "di", "-I", "50", "-count", "1"}, {dep + "fabric_bandwidth", "-di", "-i=1", "0.05"}, ""},
      {{"-m", "iom", "-csv", "-d", "1500"},
       {dep + "fabric_bandwidth", "-iom", "-csv=data.csv", "--", "sleep", "1.5"},
       ""},
      {{"-m", "do", "-cmd", "sleep 1"}, {dep + "fabric_bandwidth", "-do", "--", "sleep", "9223372036854776.0"}, ""},
      {{"-m", "cm", "-c", "node=1", "-A", "node"}, {dep + "fabric_bandwidth", "-cm", "--", "sleep", "15.0"}, ""},
  };
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end of the test.
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::temp_directory_path());  // data.csv lands here
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = plan(c.args);
    EXPECT_FALSE(p.out.ended) << p.out.printed;
    EXPECT_EQ(p.out.printed, c.printed);
    EXPECT_TRUE(p.bin->isdf);
    EXPECT_EQ(p.bin->setup.df_type, pmustat::fabric_type::fabric_tool);
    EXPECT_EQ(p.bin->cmd_df, c.df);
    // The event count stays 0 for a fabric tool, whose list names a metric and no single events.
    // It becomes nonzero when the counting tool takes fabric events from a configuration file.
    EXPECT_EQ(p.bin->count_df_events, 0);
  }
  // The name is relative, so the file has to be removed before the working directory is changed
  // back.
  std::filesystem::remove("data.csv");
  std::filesystem::current_path(cwd);
}

TEST(collection_plan, fabric_metrics_of_a_later_generation_are_refused_on_older_processors) {
  struct case_ {
    const char* metric;
    // The rows sit on both sides of each limit: a model one below the threshold is refused and the
    // threshold itself is accepted. `iom0-lat` has no limit, so even model 0 plans it.
    long long model;
    std::string refusal;
  } cases[] = {
      {"cs3-lat", pmustat::second_generation_threshold - 1, "Do not support \"cs3-lat\" on this platform.\n"},
      {"cs3-lat", pmustat::second_generation_threshold, ""},
      {"ccm3-lat", pmustat::first_generation_threshold - 1,
       "Do not support \"cs2-lat\" or \"ccm2-lat\" or \"ccm3-lat\" on this platform.\n"},
      {"ccm3-lat", pmustat::first_generation_threshold, ""},
      {"iom2-lat", pmustat::first_generation_threshold - 1,
       "Do not support \"iom1-lat\" or \"iom2-lat\" or \"iom3-lat\" on this platform.\n"},
      {"iom0-lat", 0, ""},
      {"skt-in", pmustat::first_generation_threshold - 1,
       "Do not support \"skt-in\" or \"skt-out\" on this platform.\n"},
  };
  // Because the first threshold is lower, a model one below the second still reaches the first.
  // The refusal of `cs3-lat` there can therefore only come from the second limit.
  static_assert(pmustat::first_generation_threshold < pmustat::second_generation_threshold);
  for (const auto& c : cases) {
    // Naming the node keeps the "Set -node=0 by default." line out of the output, so an accepted
    // metric prints nothing and can be compared with an empty refusal.
    auto p = plan({"-m", c.metric, "-node", "0"}, {}, c.model);
    EXPECT_EQ(p.out.printed, c.refusal) << c.metric << " on model " << std::hex << c.model;
  }
}

TEST(collection_plan, timing_forms_reach_every_counting_list) {
  struct case_ {
    std::vector<std::string> args;
    // What has to follow the events in each list. `-I` without `-count` gives 5 intervals,
    // `-count` has no effect beside `-d`, and `-cmd` alone gives the largest 64-bit timeout so
    // that the timeout does not cut the command short. A typed `-d` replaces that value: `-cmd`
    // with `-d 100` gives 100.
    pmustat::arg_list timing;
  } cases[] = {
      {{"-I", "1000"}, {"-I", "1000", "--interval-count", "5"}},
      {{"-I", "1000", "-count", "1"}, {"-I", "1000", "--interval-count", "1"}},
      {{"-I", "50", "-count", "3"}, {"-I", "50", "--interval-count", "3"}},
      {{"-d", "2000", "-count", "3"}, {"--timeout", "2000"}},
      {{"-cmd", "sleep 1"}, {"--timeout", "9223372036854775807"}},
      {{"-cmd", "sleep 1", "-d", "100"}, {"--timeout", "100"}},
      {{}, {"--timeout", "15000"}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // One metric for each of the core, L3 and software children, so a single plan fills three
    // lists and the same timing must appear in all of them.
    args.insert(args.end(), {"-m", "ipc,l3,sw-event"});
    auto p = plan(args);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_FALSE(p.out.ended) << p.out.printed;
    EXPECT_EQ(tail(p.bin->cmd_core), events_of(ipc) + c.timing);
    EXPECT_EQ(tail(p.bin->cmd_l3),
              (events_of({"amd_l3/event=0x1,umask=0x80/", "amd_l3/event=0x6,umask=0x1/"}) + c.timing));
    EXPECT_EQ(tail(p.bin->cmd_sw),
              (events_of({"alignment-faults", "page-faults", "context-switches", "cpu-migrations"}) + c.timing));
  }
}

// A process, a thread or a command switches the plan to task mode, in which one CPU is counted
// instead of the host's 32. The `-p` or `-t` pair goes to the very end of a list, after the
// timing, and only into lists of children that will run.
TEST(collection_plan, task_targets) {
  auto sw = plan({"-p", "1234", "-m", "sw-event"});
  EXPECT_TRUE(sw.bin->issw);
  EXPECT_FALSE(sw.bin->iscore);
  EXPECT_EQ(sw.bin->setup.mode, pmustat::collection_mode::task);
  EXPECT_EQ(sw.bin->count_cpus, 1);
  EXPECT_EQ(tail(sw.bin->cmd_sw),
            (events_of({"alignment-faults", "page-faults", "context-switches", "cpu-migrations"}) + default_timing +
             pmustat::arg_list{"-p", "1234"}));
  EXPECT_EQ(tail(sw.bin->cmd_core), default_timing) << "a list of a child that does not run gets no target";

  // Two children run here, so both lists must end in the same thread id.
  auto both = plan({"-t", "4321", "-m", "ipc,sw-event"});
  EXPECT_EQ(both.bin->cmd_core.back(), "4321");
  EXPECT_EQ(both.bin->cmd_core[both.bin->cmd_core.size() - 2], "-t");
  EXPECT_EQ(both.bin->cmd_sw.back(), "4321");

  // With both given, the process id is used and the thread id is dropped without a refusal.
  auto pid_wins = plan({"-p", "1", "-t", "2", "-m", "ipc"});
  EXPECT_EQ(tail(pid_wins.bin->cmd_core), (events_of(ipc) + default_timing + pmustat::arg_list{"-p", "1"}));

  // A command is no target inside the list: nothing follows the timeout, and the workload does not
  // appear in `cmd_core`.
  auto command = plan({"-cmd", "sleep 1", "-m", "ipc"});
  EXPECT_EQ(command.bin->setup.mode, pmustat::collection_mode::task);
  EXPECT_EQ(command.bin->count_cpus, 1);
  EXPECT_EQ(tail(command.bin->cmd_core), (events_of(ipc) + pmustat::arg_list{"--timeout", "9223372036854775807"}));
}

// On the default host the second hardware thread of a core is numbered 16 above the first. CCX 1
// therefore holds CPUs 4-7 and their siblings 20-23, 8 logical CPUs in all. The trailing comma is
// part of the list as built.
TEST(collection_plan, system_wide_targets_and_aggregation) {
  auto p = plan({"-m", "ipc,l3", "-c", "ccx=1", "-A", "ccx"});
  EXPECT_EQ(tail(p.bin->cmd_core),
            (events_of(ipc) + default_timing + pmustat::arg_list{"-C", "4-7,20-23,", "--per-cache=l3"}));
  EXPECT_EQ(p.bin->cmd_l3.back(), "--per-cache=l3");
  EXPECT_EQ(p.bin->count_cpus, 8);
  EXPECT_EQ(p.bin->l3_count_cpus, 8);
  // Without a fabric metric in the plan, the fabric count keeps the 32 CPUs of the host although
  // the other two were narrowed to the CCX.
  EXPECT_EQ(p.bin->df_count_cpus, 32);
}

TEST(collection_plan, output_file_is_emptied_before_task_mode_refusals) {
  auto dir = std::filesystem::temp_directory_path() / ("plan_output_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string out = (dir / "out.txt").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // old text is on disk before planning starts.
  std::ofstream(out) << "old report\n";
  // `-p` with `-c` is refused, but only after the output file has been opened and emptied. The
  // file size below shows that order.
  auto p = plan({"-m", "ipc", "-o", out, "-p", "1", "-c", "core=1"});
  EXPECT_EQ(p.out.printed, "ERROR: should only choose 1 from command/pid/tid/collect_objects options.\n");
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
  // The parent directory does not exist, so opening the file fails and the run ends with status 1
  // and the system's reason.
  std::string missing = (dir / "missing" / "out.txt").string();
  auto unwritable = plan({"-m", "ipc", "-o", missing});
  EXPECT_EQ(unwritable.out.printed, "ERROR: cannot write '" + missing + "': No such file or directory\n");
  EXPECT_EQ(unwritable.out.status, 1);
  std::filesystem::remove_all(dir);
}

namespace {

struct config_case {
  std::unique_ptr<devices_dir> devices;
  planned p;
};

// Plans with `xml` as the configuration file; `more` is appended after `-i` and its path. The
// counter in the name separates calls within one process, as the pid separates processes.
planned plan_config(const std::string& xml, plan_test::units u = {}, std::vector<std::string> more = {}) {
  static int n = 0;
  // Each test runs in a process of its own, possibly beside others: the name carries the pid.
  auto path = std::filesystem::temp_directory_path() /
              ("plan_config_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".xml");
  // The temporary stream closes here, so the planner reads a complete file.
  std::ofstream(path) << xml;
  std::vector<std::string> args{"-i", path.string()};
  args.insert(args.end(), more.begin(), more.end());
  auto p = plan(args, u);
  // The file is needed only while planning runs. A refused plan also returns normally from `plan`,
  // so the file is removed in either case.
  std::filesystem::remove(path);
  return p;
}

}  // namespace

// What planning leaves the readers: the mode, the fabric type and the parsed -A, -I and -m of
// each command line, and whether the breakdown tree is asked for.
TEST(ReaderSetup, PlannedCommandLinesGiveTheirModeFabricTypeAndParsedOptions) {
  using enum pmustat::collection_mode;
  using enum pmustat::fabric_type;
  using pmustat::aggregate_level;
  using names = std::vector<std::string_view>;
  // One event with one mask and one constid, the least that yields a fabric event for the counting
  // tool.
  const std::string fabric_source =
      R"(<c><source unit="amd_df"><event value="7"><mask value="0x1"/><constid value="1"/></event></source></c>)";
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    bool config_file;  // the fabric source above with -i
    pmustat::collection_mode mode;
    // Rows without any fabric metric still expect `fabric_tool`, the value a fresh driver starts
    // with. Only fabric events from a configuration file change it to `counting_tool`.
    pmustat::fabric_type df_type;
    aggregate_level level;
    std::string_view level_field;
    std::optional<long long> interval_ms;
    // Indexed by the numeric value of `child_kind`, so the order cpu, l3, df, sw must match that
    // enumeration. Entries a row leaves out are empty lists. In "ipc,l3,tlb" the names `ipc` and
    // `tlb` meet in the cpu entry and keep their typed order.
    std::array<names, 4> metrics;  // cpu, l3, df, sw; none at all: configuration rows
    bool topdown;
  } cases[] = {
      {"no event selected: ipc on the system",
       {},
       false,
       system_wide,
       fabric_tool,
       aggregate_level::sys,
       "system",
       std::nullopt,
       {names{"ipc"}},
       false},
      {"metrics of two children per CCX with an interval",
       {"-m", "ipc,l3,tlb", "-A", "ccx", "-I", "100"},
       false,
       system_wide,
       fabric_tool,
       aggregate_level::ccx,
       "cache",
       100,
       {names{"ipc", "tlb"}, names{"l3"}},
       false},
      {"the breakdown tree of a command",
       {"-m", "topdown-details", "-cmd", "sleep 1"},
       false,
       task,
       fabric_tool,
       aggregate_level::sys,
       "system",
       std::nullopt,
       {names{"topdown-details"}},
       true},
      {"a process per interval",
       {"-p", "1234", "-m", "sw-event", "-I", "1000"},
       false,
       task,
       fabric_tool,
       aggregate_level::sys,
       "system",
       1000,
       {names{}, names{}, names{}, names{"sw-event"}},
       false},
      {"a fabric tool per node",
       {"-m", "di", "-A", "node", "-c", "node=1"},
       false,
       system_wide,
       fabric_tool,
       aggregate_level::node,
       "node",
       std::nullopt,
       {names{}, names{}, names{"di"}},
       false},
      {"the counting tool counts the fabric source of a configuration file per socket",
       {"-A", "skt", "-I", "500"},
       true,
       system_wide,
       counting_tool,
       aggregate_level::skt,
       "socket",
       500,
       {},
       false},
  };
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::temp_directory_path());  // a fabric tool's data.csv lands here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.config_file ? plan_config(fabric_source, {}, c.args) : plan(c.args);
    ASSERT_FALSE(p.out.ended) << p.out.printed;
    const pmustat::reader_setup& setup = p.bin->setup;
    EXPECT_EQ(setup.mode, c.mode);
    EXPECT_EQ(setup.df_type, c.df_type);
    EXPECT_EQ(setup.level, c.level);
    EXPECT_EQ(setup.level_field, c.level_field);
    EXPECT_EQ(setup.interval_ms, c.interval_ms);
    // Result rows are grouped by metric when metrics were named or defaulted, and not when the
    // events came from a configuration file.
    EXPECT_EQ(setup.metric_rows, !c.config_file);
    for (auto kind :
         {pmustat::child_kind::cpu, pmustat::child_kind::l3, pmustat::child_kind::df, pmustat::child_kind::sw}) {
      names got;
      for (const auto* m : setup.metrics_of(kind)) got.push_back(m->name);
      EXPECT_EQ(got, c.metrics[static_cast<size_t>(kind)]) << "metrics of " << pmustat::kind_name(kind);
    }
    EXPECT_EQ(p.topdown, c.topdown);
  }
  std::filesystem::remove("data.csv");
  std::filesystem::current_path(cwd);
}

TEST(collection_plan, configuration_file_with_core_l3_and_fabric_sources) {
  // Covers the shapes a file may take: event values with and without 0x, in either letter case, a
  // source nested in a group, an event with no mask and a fabric event with no constid. The last
  // two parse without complaint but add nothing to the lists.
  const std::string xml = R"(<?xml version="1.0"?>
<counters>
  <source unit="cpu">
    <event value="76"><mask value="0x0"/></event>
    <event value="C0"><mask value="0x1"/><mask value="0x2"/></event>
    <event value="99"/>
  </source>
  <group>
    <source unit="amd_l3">
      <event value="04"><mask value="0xff"/></event>
    </source>
  </group>
  <source unit="amd_df">
    <event value="0x7">
      <mask value="0x38"/><mask value="0xfe"/>
      <constid value="1"/><constid value="0x2"/>
    </event>
    <event value="1f"><mask value="0x1"/></event>
  </source>
</counters>)";
  auto p = plan_config(xml, {.amd_l3 = true, .amd_df = true}, {"-A", "node", "-c", "node=1"});
  EXPECT_FALSE(p.out.ended) << p.out.printed;
  EXPECT_EQ(tail(p.bin->cmd_core),
            (events_of({"cpu/event=0x76,umask=0x0/", "cpu/event=0xC0,umask=0x1/", "cpu/event=0xC0,umask=0x2/"}) +
             default_timing + pmustat::arg_list{"-C", "8-15,24-31,", "--per-node"}));
  // Counted per mask: one for 76, two for C0 and none for 99, which has no mask.
  EXPECT_EQ(p.bin->count_core_events, 3);
  // Node 1 holds the CCXs that begin at CPUs 8 and 12. One CPU per CCX is enough for the shared L3
  // counters, so the list is "8,12," where the core list names all 16 CPUs.
  EXPECT_EQ(tail(p.bin->cmd_l3), (events_of({"amd_l3/event=0x04,umask=0xff/"}) + default_timing +
                                  pmustat::arg_list{"-C", "8,12,", "--per-node"}));
  EXPECT_EQ(p.bin->count_l3_events, 1);
  // 7 | 1 << 6 = 71, 7 | 2 << 6 = 135; the first mask with each constid, then the next mask.
  EXPECT_EQ(p.bin->cmd_df, (pmustat::arg_list{std::string(DIST_DIR) + "/bin/third_party/perf", "stat", "-j"} +
                            events_of({"amd_df/event=71,umask=0x38/", "amd_df/event=135,umask=0x38/",
                                       "amd_df/event=71,umask=0xfe/", "amd_df/event=135,umask=0xfe/"}) +
                            default_timing + pmustat::arg_list{"-C", "8,", "--per-node"}));
  // Two masks times two constids give 4. Event 1f has a mask but no constid and is not counted.
  EXPECT_EQ(p.bin->count_df_events, 4);
  EXPECT_EQ(p.bin->setup.df_type, pmustat::fabric_type::counting_tool);
  EXPECT_TRUE(p.bin->iscore && p.bin->isl3 && p.bin->isdf);
  EXPECT_FALSE(p.bin->issw);
  // The fabric list names only CPU 8, one per node, yet the count is that of all logical CPUs in
  // node 1.
  EXPECT_EQ(p.bin->df_count_cpus, 16);
}

// The file names the amd units, but the list must use the units the host has: without `amd_l3` and
// `amd_df` the same events are written with the kavel prefixes. The constid still goes into the
// event number, 7 | 1 << 6 = 71.
TEST(collection_plan, configuration_units_follow_the_host) {
  const std::string xml = R"(<c><source unit="amd_l3"><event value="1"><mask value="0x80"/></event></source>
<source unit="amd_df"><event value="7"><mask value="0x1"/><constid value="1"/></event></source></c>)";
  auto p = plan_config(xml, {.amd_l3 = false, .kavel_l3 = true, .amd_df = false}, {"-d", "1500"});
  EXPECT_EQ(tail(p.bin->cmd_l3),
            (events_of({"kavel_l3/event=0x1,umask=0x80/"}) + pmustat::arg_list{"--timeout", "1500"}));
  // With fabric events on the counting tool, a duration is passed on as typed.
  EXPECT_EQ(tail(p.bin->cmd_df),
            (events_of({"kavel_df/event=71,umask=0x1/"}) + pmustat::arg_list{"--timeout", "1500"}));
  EXPECT_FALSE(p.out.ended) << p.out.printed;
}

TEST(collection_plan, unusable_configuration_files_end_with_one_line) {
  struct case_ {
    const char* name;
    std::string xml;
    // A part of the message, matched as a substring. For the malformed file only the opening words
    // are fixed, so the wording of the XML error is left open.
    std::string line;
  } cases[] = {
      {"malformed", "<c><source unit=\"cpu\"><event value=\"76\">", "ERROR: config file '"},
      {"event value that is not hexadecimal",
       "<c><source unit=\"cpu\"><event value=\"7g\"><mask value=\"0x1\"/></event></source></c>",
       "event value '7g' of a 'cpu' source is not hexadecimal digits"},
      {"fabric constid that is not hexadecimal",
       "<c><source unit=\"amd_df\"><event value=\"7\"><mask value=\"0x1\"/><constid value=\"z\"/></event></source></c>",
       "'z' is not hexadecimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan_config(c.xml);
    EXPECT_TRUE(p.out.ended);
    EXPECT_THAT(p.out.printed, HasSubstr(c.line));
    // Exactly one newline: a parse error must not spread over several lines or be followed by a
    // second message.
    EXPECT_EQ(std::count(p.out.printed.begin(), p.out.printed.end(), '\n'), 1);
  }
  // Planned directly, because `plan_config` would create the file it names.
  auto missing = plan({"-i", "/nonexistent/counters.xml"});
  EXPECT_EQ(missing.out.printed, "ERROR: config file '/nonexistent/counters.xml': No such file or directory\n");
}

TEST(collection_plan, values_the_counting_tool_cannot_take_are_refused_naming_the_option) {
  // The host has 32 logical CPUs in 2 NUMA nodes.
  const std::string up_to = "is not between 1 and 4294967295)";
  const std::string pids = "is not a list of process ids (positive whole numbers separated by \",\"))";
  // The limit follows the host: 32 logical CPUs are numbered 0 to 31, so "core=31" is planned and
  // "core=32" is refused. A reversed range or a trailing comma refuses the whole list.
  const std::string cpus =
      "names no list of logical CPUs from 0 to 31 (numbers or ranges first-last, separated by \",\"))";
  struct case_ {
    std::vector<std::string> args;
    std::string line;  // empty: planned
  } cases[] = {
      {{"-I", "1000", "-count", "-1"}, "ERROR: Invalid Input. (-count: \"-1\" " + up_to},
      {{"-I", "1000", "-count", "0"}, "ERROR: Invalid Input. (-count: \"0\" " + up_to},
      {{"-I", "1000", "-count", "4294967296"}, "ERROR: Invalid Input. (-count: \"4294967296\" " + up_to},
      {{"-I", "1000", "-count", "3x"}, "ERROR: Invalid Input. (-count: \"3x\" is not a whole number)"},
      {{"-I", "1000", "-count", "4294967295"}, ""},
      {{"-I", "4294967296"}, "ERROR: Invalid Input. (-I: \"4294967296\" is not between 50 and 4294967295)"},
      {{"-I", "4294967295"}, ""},
      {{"-d", "-1"}, "ERROR: Invalid Input. (-d: \"-1\" " + up_to},
      {{"-d", "0"}, "ERROR: Invalid Input. (-d: \"0\" " + up_to},
      {{"-d", ""}, "ERROR: Invalid Input. (-d: \"\" is not a whole number)"},
      {{"-d", "1"}, ""},
      {{"-p", "1x"}, "ERROR: Invalid Input. (-p: \"1x\" " + pids},
      {{"-p", "0"}, "ERROR: Invalid Input. (-p: \"0\" " + pids},
      {{"-p", "1,,2"}, "ERROR: Invalid Input. (-p: \"1,,2\" " + pids},
      {{"-p", "+1"}, "ERROR: Invalid Input. (-p: \"+1\" " + pids},
      {{"-p", "-5"}, "ERROR: Invalid Input. (-p: \"-5\" " + pids},
      {{"-p", "12,345"}, ""},
      {{"-t", "abc"},
       "ERROR: Invalid Input. (-t: \"abc\" is not a list of thread ids (positive whole numbers "
       "separated by \",\"))"},
      {{"-c", "core=zz"}, "ERROR: Invalid Input. (-c: \"core=zz\" " + cpus},
      {{"-c", "core=32"}, "ERROR: Invalid Input. (-c: \"core=32\" " + cpus},
      {{"-c", "core=5-3"}, "ERROR: Invalid Input. (-c: \"core=5-3\" " + cpus},
      {{"-c", "core=1,"}, "ERROR: Invalid Input. (-c: \"core=1,\" " + cpus},
      {{"-c", "core=-1"}, "ERROR: Invalid Input. (-c: \"core=-1\" " + cpus},
      {{"-c", "core=0-3,5,31"}, ""},
      {{"-m", "cs0-lat", "-node", "2"}, "ERROR: Invalid Input. (-node: \"2\" is not between 0 and 1)"},
      {{"-m", "cs0-lat", "-node", "x"}, "ERROR: Invalid Input. (-node: \"x\" is not a whole number)"},
      // A value from outside is shown escaped in its error line.
      {{"-d", "1\x1b]0;owned\x07"}, "ERROR: Invalid Input. (-d: \"1\\x1b]0;owned\\x07\" is not a whole number)"},
      {{"-m", "ipc\x1b[2J"},
       "ERROR: do not support 'ipc\\x1b[2J', please check again in './kavel_pmustat collect -h'!"},
      {{"-I", "1\xff"}, "ERROR: interval '1\xef\xbf\xbd' is not a whole number of milliseconds"},
  };
  // In the rows with control bytes, an escape character is expected as the four visible characters
  // \x1b, and the byte 0xff, which is not valid UTF-8, as the three bytes of the replacement
  // character U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto args = c.args;
    // Rows about other options get `ipc` added, since otherwise the "No event is selected" warning
    // would precede the expected line. Rows that bring their own `-m` are left as they are.
    if (std::find(args.begin(), args.end(), "-m") == args.end()) args.insert(args.end(), {"-m", "ipc"});
    auto p = plan(args);
    if (c.line.empty()) {
      EXPECT_FALSE(p.out.ended) << p.out.printed;
      continue;
    }
    EXPECT_TRUE(p.out.ended);
    EXPECT_EQ(p.out.printed, c.line + "\n");
  }
}

TEST(collection_plan, configuration_file_that_is_no_regular_file_is_refused_without_waiting) {
  auto dir = std::filesystem::temp_directory_path() / ("plan_config_kinds_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "counters.fifo").string();
  // The owner may read and write the FIFO, so a refusal is due to the kind of file and not to its
  // permissions. The test stops here if it cannot be made, because the FIFO row would then check a
  // missing file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct case_ {
    std::string path;
    std::string line;
  } cases[] = {
      {dir.string(), "ERROR: config file '" + dir.string() + "' is a directory, not a regular file.\n"},
      // No writer: opening it to read would wait for one.
      {fifo, "ERROR: config file '" + fifo + "' is a FIFO, not a regular file.\n"},
      {"/dev/null", "ERROR: config file '/dev/null' is a device, not a regular file.\n"},
      {"/nonexistent/\x1b[2J.xml", "ERROR: config file '/nonexistent/\\x1b[2J.xml': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = plan({"-i", c.path});
    EXPECT_TRUE(p.out.ended);
    EXPECT_EQ(p.out.printed, c.line);
  }
  std::filesystem::remove_all(dir);
}

// A document already held in `config_document` is used in place of the file. The path passed does
// not exist, so an attempt to open it would end in an error instead of an event.
TEST(collection_plan, configuration_read_by_the_entry_is_not_read_again) {
  devices_dir devices({});
  auto bin = driver(devices);
  bin->config_document = R"(<c><source unit="cpu"><event value="76"><mask value="0x0"/></event></source></c>)";
  bin->parse_config_file("/nonexistent/never-opened.xml");
  // The parser is called directly, without the rest of planning, so no timing or target follows
  // and the event is the last item.
  EXPECT_EQ(bin->cmd_core.back(), "cpu/event=0x76,umask=0x0/");
  EXPECT_EQ(bin->count_core_events, 1);
}

// Milliseconds arrive as text and leave as seconds with at least one decimal, so 15000 gives
// "15.0" and 50 gives "0.05". The largest 64-bit value is accepted and rounds as a double. Text
// that is not a whole number throws instead of being cut at the first bad character, as "1e3"
// would be.
TEST(catalogue, seconds_of_the_fabric_tools) {
  struct case_ {
    const char* ms;
    const char* seconds;
  } cases[] = {{"1000", "1.0"},
               {"1500", "1.5"},
               {"50", "0.05"},
               {"15000", "15.0"},
               {"9223372036854775807", "9223372036854776.0"},
               {"1", "0.001"},
               {"0", "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(pmustat::seconds_text(c.ms), c.seconds) << c.ms;
  for (const char* bad : {"1.5", "", "ten", "1e3"})
    EXPECT_THROW(pmustat::seconds_text(bad), std::invalid_argument) << bad;
}

TEST(catalogue, software_events_missing_from_the_counting_tool) {
  devices_dir devices({});
  auto bin = driver(devices);
  auto script = std::filesystem::temp_directory_path() / "perf_without_migrations";
  // A script stands in for the counting tool and lists three of the four software events, leaving
  // out `cpu-migrations`. The stream closes at the end of this statement; Linux refuses to execute
  // a file that is still open for writing.
  std::ofstream(script) << "#!/bin/sh\necho '  alignment-faults  page-faults  context-switches'\n";
  // The script is run as a program, so it needs the execute bit that a newly written file lacks.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  bin->lib.perf_path = script.string();
  auto r = bin->lib.parse_sw_metrics("sw-event", {"perf"}, 0);
  // A missing event makes the result not ok, but the events that were found are still added after
  // the given {"perf"} and counted.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.list,
            ((pmustat::arg_list{"perf", "-e", "alignment-faults", "-e", "page-faults", "-e", "context-switches"})));
  EXPECT_EQ(r.count, 3);
  std::filesystem::remove(script);
}

// Choosing CPUs for the L3 counters needs whole cores and whole CCXs. With 2 threads per core, a
// CCX of 5 or a host of 31 logical CPUs leaves a remainder, and a count of zero describes no core
// or CCX at all; each is refused with the number reported. Only plans with L3 events depend on
// this, so `ipc` alone is planned even with zero threads per core.
TEST(collection_plan, l3_counters_need_a_topology_that_names_a_cpu_of_every_ccx) {
  const std::string no_widening = "; cannot reach the L3 counters of every CCX.\n";
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    plan_test::topology t;
    std::string refusal;  // empty: planned
  } cases[] = {
      {"zero threads per core",
       {"-m", "l3"},
       {.threads_per_core = 0},
       "ERROR: lscpu reports 0 threads per core" + no_widening},
      {"zero threads per core, with a workload",
       {"-m", "ipc,l3", "-cmd", "sleep 1"},
       {.threads_per_core = 0},
       "ERROR: lscpu reports 0 threads per core" + no_widening},
      {"CCX of no CPU",
       {"-m", "l3", "-A", "ccx"},
       {.threads_per_ccx = 0},
       "ERROR: the L3 cache of CPU 0 is shared by 0 logical CPUs" + no_widening},
      {"CCX of an odd number of threads",
       {"-m", "l3"},
       {.threads_per_ccx = 5},
       "ERROR: a CCX of 5 logical CPUs is no whole number of cores of 2 logical CPUs" + no_widening},
      {"odd number of CPUs with two threads per core",
       {"-m", "l3"},
       {.cpus = 31, .nodes = 1},
       "ERROR: a host of 31 logical CPUs is no whole number of cores of 2 logical CPUs" + no_widening},
      // A CPU list is refused first, by its own consequence.
      {"collect object on zero threads per core",
       {"-m", "l3", "-c", "ccx=1"},
       {.threads_per_core = 0},
       "ERROR: lscpu reports 0 threads per core; cannot build CPU lists.\n"},
      // Nothing of the core child's plan is computed from the topology.
      {"core metrics alone", {"-m", "ipc"}, {.threads_per_core = 0}, ""},
      {"valid host", {"-m", "l3"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan(c.args, {}, 0x1910, c.t);
    EXPECT_EQ(p.out.printed, c.refusal);
    // A row with an empty refusal must both print nothing and run to the end of planning.
    EXPECT_EQ(p.out.ended, !c.refusal.empty());
  }
}

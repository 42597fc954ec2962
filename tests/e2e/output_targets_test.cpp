// End to end: every output option of every subcommand, named where another user or the disk
// makes writing it hostile. A link planted at the name is never written through (a whole
// output replaces the link itself, a stream refuses it); another user's file is never written
// into; a rewritten file is ours; every failure is one ERROR line and status 1; no temporary
// file is left beside the name.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "harness/fake_host.h"
#include "harness/small_disk.h"
#include "harness/svg_render.h"
#include "harness/test_files.h"

namespace fs = std::filesystem;
using harness::slurp;
using testing::HasSubstr;

namespace {

constexpr uid_t other_user = 65534;

std::string software_records(const std::string& interval_field) {
  std::string sample;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    sample += "{" + interval_field + "\"counter-value\" : \"5\", \"unit\" : \"\", \"event\" : \"" + std::string(e) +
              "\", \"event-runtime\" : 3200000000, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
              "\"metric-unit\" : \"\"}\n";
  return sample;
}

// A counting tool that prints `intervals` samples of software events `pause` seconds apart.
std::string interval_counting_tool(int intervals = 3, const std::string& pause = "0.1") {
  return "case \"$1\" in\n"
         "  list) echo 'alignment-faults page-faults context-switches cpu-migrations' ;;\n"
         "  stat) trap 'exit 0' INT TERM\n"
         "    for i in $(seq " +
         std::to_string(intervals) +
         "); do\n"
         "      s='" +
         software_records("\"interval\" : @T@, ") +
         "'\n"
         "      printf '%s' \"${s//@T@/$i.000100}\" >&2; sleep " +
         pause +
         "\n"
         "    done ;;\n"
         "esac";
}

std::string sched_fixture(const std::string& name) {
  return slurp(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/" + name);
}

void counting_host(harness::fake_host& h) { h.tool(harness::dist_perf, interval_counting_tool()); }

// A tracing tool that replays a recording's dump and the flame graph's script output.
void scheduling_host(harness::fake_host& h) {
  std::ofstream(h.root() + "/replay/perf-list-path.out")
      << "  sched:sched_switch  sched:sched_stat_runtime  sched:sched_stat_sleep  sched:sched_process_exit\n";
  h.tool("perf", "cat '" + h.root() + "/replay/perf-list-path.out'");
  std::ofstream(h.root() + "/replay/sched-script.out") << sched_fixture("worked_example.trace");
  std::ofstream(h.root() + "/replay/script.out") << sched_fixture("offcpu_script.txt");
  h.tool_script(harness::dist_perf, "replaying_sched_perf.sh", {{"replay", h.root() + "/replay"}});
}

void network_host(harness::fake_host& h) { h.tool("ethtool", "echo 'NIC statistics:'; echo '     rx_bytes: 1'"); }

// The argument vector of a short run of each subcommand, with `extra` at its end.
std::vector<std::string> with(std::vector<std::string> argv, const std::vector<std::string>& extra) {
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}
// -count comes last, so that a longer run can name its own.
const std::vector<std::string> collect{"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-I", "100", "-count", "3"};
const std::vector<std::string> sched{"kavel_hostscope", "sched", "-d", "1"};
const std::vector<std::string> process{"kavel_hostscope", "process", "-p", "1", "-cpu", "-I", "1", "-count", "1"};
const std::vector<std::string> network{"kavel_hostscope", "network", "-i", "lo"};

// One output option of one subcommand.
struct output_option {
  const char* name;
  void (*prepare)(harness::fake_host&);
  const std::vector<std::string>* run;
  // The output's words: "@" is its path, "@base" its path without the ".svg" the option adds.
  std::vector<std::string> words;
  std::string file;  // the name the output has in its directory
  bool by_path;      // the path is the user's to choose (else the option fixes the name)
  // A stream refuses a link and another user's file; a whole output replaces either with a
  // file of ours; a published one (the scrape file) refuses a link and replaces a file.
  enum shape { stream, whole, published } how;

  std::vector<std::string> argv(const std::string& path) const {
    std::vector<std::string> out = words;
    for (auto& w : out) {
      if (w == "@") w = path;
      if (w == "@base") w = path.substr(0, path.size() - 4);
    }
    return with(*run, out);
  }
};

void no_preparation(harness::fake_host&) {}

const output_option every_output_option[] = {
    {"collect -o", counting_host, &collect, {"-o", "@"}, "report.txt", true, output_option::stream},
    {"collect -csv", counting_host, &collect, {"-csv"}, "data.csv", false, output_option::stream},
    {"collect -json", counting_host, &collect, {"-json", "@"}, "rows.json", true, output_option::stream},
    {"collect -svg", counting_host, &collect, {"-svg", "@"}, "picture.svg", true, output_option::whole},
    {"collect -prom", counting_host, &collect, {"-prom", "@"}, "kavel.prom", true, output_option::published},
    {"sched -o", scheduling_host, &sched, {"-o", "@"}, "table.txt", true, output_option::whole},
    {"sched -csv", scheduling_host, &sched, {"-csv", "@"}, "table.csv", true, output_option::whole},
    {"sched -json", scheduling_host, &sched, {"-json", "@"}, "tasks.json", true, output_option::whole},
    {"sched -hist -svg", scheduling_host, &sched, {"-hist", "-svg", "@"}, "delays.svg", true, output_option::whole},
    {"sched -flame -o", scheduling_host, &sched, {"-flame", "-o", "@base"}, "graph.svg", false, output_option::whole},
    {"process -o", no_preparation, &process, {"-o", "@"}, "report.txt", true, output_option::whole},
    {"process -json", no_preparation, &process, {"-json", "@"}, "rows.json", true, output_option::stream},
    {"process -svg", no_preparation, &process, {"-svg", "@"}, "cpu.svg", true, output_option::whole},
    {"network -o", network_host, &network, {"-o", "@"}, "report.txt", true, output_option::whole},
    {"network -I -o",
     network_host,
     &network,
     {"-I", "0.1", "-count", "2", "-o", "@"},
     "reports.txt",
     true,
     output_option::stream},
    {"network -json", network_host, &network, {"-json", "@"}, "rows.json", true, output_option::stream},
    {"network -svg",
     network_host,
     &network,
     {"-I", "0.1", "-count", "2", "-json", "/dev/null", "-svg", "@"},
     "rates.svg",
     true,
     output_option::whole},
};

// What stands at the output's name before the run.
enum class target { planted_link, other_users_file, dev_full, full_disk, read_only_directory, directory };

struct target_case {
  const char* name;
  target what;
  std::string reason;  // in the ERROR line of a refusal or failure
};

const target_case every_target[] = {
    {"a link planted by another user in a sticky directory", target::planted_link, "is a symbolic link"},
    {"another user's file in a sticky directory", target::other_users_file, ""},
    {"/dev/full", target::dev_full, "No space left on device"},
    {"a full 64 KiB disk", target::full_disk, "No space left on device"},
    {"a read-only directory", target::read_only_directory, "Read-only file system"},
    {"a directory of that name", target::directory, "Is a directory"},
};

struct file_state {
  std::string bytes;
  mode_t mode = 0;
  uid_t uid = 0;
  ino_t inode = 0;
  bool operator==(const file_state&) const = default;
};
std::ostream& operator<<(std::ostream& o, const file_state& f) {
  return o << "{" << f.bytes.size() << " bytes, mode " << std::oct << f.mode << std::dec << ", uid " << f.uid
           << ", inode " << f.inode << "}";
}
file_state state_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {"<missing>"};
  return {slurp(path), st.st_mode, st.st_uid, st.st_ino};
}

// One run of one option into one target, laid out in its own directory of the option's host.
struct prepared_run {
  const output_option* option = nullptr;
  const target_case* target = nullptr;
  std::string dir;   // the working directory, where the output's name is
  std::string path;  // the output as named
  std::string kept;  // a second name of the file that must stay untouched ("": none)
  file_state kept_before;
  std::unique_ptr<harness::small_disk> disk;
};

void lay_target(prepared_run& run, harness::fake_host& h, int n) {
  run.dir = h.root() + "/scratch/t" + std::to_string(n);
  fs::create_directories(run.dir);
  run.path = run.dir + "/" + run.option->file;
  switch (run.target->what) {
    case target::planted_link: {
      ::chmod(run.dir.c_str(), 01777);
      run.kept = h.root() + "/root-only" + std::to_string(n);
      harness::write_file(run.kept, "root only\n", 0600);
      fs::create_symlink(run.kept, run.path);
      ASSERT_EQ(::lchown(run.path.c_str(), other_user, other_user), 0);
      break;
    }
    case target::other_users_file: {
      ::chmod(run.dir.c_str(), 01777);
      harness::write_file(run.path, "theirs\n", 0666);
      ASSERT_EQ(::chown(run.path.c_str(), other_user, other_user), 0);
      // A second name of their file, outside the directory: what a rename leaves of it.
      run.kept = h.root() + "/theirs" + std::to_string(n);
      fs::create_hard_link(run.path, run.kept);
      break;
    }
    case target::dev_full:
      run.path = "/dev/full";
      break;
    case target::full_disk:
      run.disk = std::make_unique<harness::small_disk>(run.dir, 64 * 1024);
      run.disk->fill("filler");
      break;
    case target::read_only_directory:
      run.disk = std::make_unique<harness::small_disk>(run.dir, 64 * 1024);
      run.disk->read_only();
      break;
    case target::directory:
      fs::create_directory(run.path);
      break;
  }
  if (!run.kept.empty()) run.kept_before = state_of(run.kept);
}

void check_run(const prepared_run& run, const harness::run_result& r) {
  const auto& what = run.target->what;
  const auto how = run.option->how;
  const bool succeeds = (what == target::planted_link && how == output_option::whole) ||
                        (what == target::other_users_file && how != output_option::stream);
  SCOPED_TRACE(r.output);
  EXPECT_FALSE(r.timed_out);
  if (!run.kept.empty()) {
    EXPECT_EQ(state_of(run.kept), run.kept_before) << "written through the name";
  }
  if (succeeds) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::error_lines(r.output), std::vector<std::string>{});
    struct stat st {};
    ASSERT_EQ(::lstat(run.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the name holds our own file";
    EXPECT_EQ(st.st_uid, ::geteuid()) << "a rewritten output belongs to the user who ran the program";
    EXPECT_EQ(st.st_mode & 07022, 0u) << "the mode of what stood there was carried over";
  } else {
    EXPECT_EQ(r.status, 1);
    auto errors = harness::error_lines(r.output);
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
    // The network report's file says "error" and the system's own words, as its other
    // failures do.
    if (run.option->run == &network) {
      EXPECT_THAT(errors[0], testing::AnyOf(testing::StartsWith("ERROR: "), testing::StartsWith("error[Errno ")));
    } else {
      EXPECT_THAT(errors[0], testing::StartsWith("ERROR: "));
      EXPECT_THAT(errors[0], HasSubstr(run.target->reason));
    }
    if (what == target::planted_link) {
      EXPECT_TRUE(fs::is_symlink(run.path)) << "the planted link stays";
    }
    if (what == target::other_users_file) {
      EXPECT_EQ(state_of(run.path), run.kept_before) << "their file at its name was changed";
    }
    if (what == target::directory) {
      EXPECT_TRUE(fs::is_directory(run.path));
    }
  }
  EXPECT_THAT(r.stragglers, testing::IsEmpty());
  // Nothing but what was there and the output itself: no temporary file of ours.
  for (const auto& n : harness::names_in(run.dir))
    EXPECT_TRUE(n == run.option->file || n == "filler") << "left beside the output: " << n;
}

TEST(output_targets, every_output_option_into_every_hostile_target) {
  REQUIRE_FAKE_HOST();
  const auto& options = every_output_option;
  // One host per option, its runs one after the other (two collections of one host would
  // contend for its lock); the hosts run side by side. Every disk is mounted here first: a
  // mount namespace of our own can only be had while this thread is alone.
  std::vector<std::unique_ptr<harness::fake_host>> hosts;
  constexpr size_t count = std::size(every_output_option);
  std::vector<std::vector<prepared_run>> runs(count);
  for (size_t i = 0; i < count; ++i) {
    hosts.push_back(std::make_unique<harness::fake_host>());
    options[i].prepare(*hosts.back());
    int n = 0;
    for (const auto& t : every_target) {
      if (t.what == target::dev_full && !options[i].by_path) continue;
      prepared_run run;
      run.option = &options[i];
      run.target = &t;
      lay_target(run, *hosts.back(), n++);
      runs[i].push_back(std::move(run));
    }
  }
  std::vector<std::vector<harness::run_result>> results(count);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      for (const auto& run : runs[i])
        results[i].push_back(
            hosts[i]->run(run.option->argv(run.path), {.private_tmp = true, .cwd = run.dir, .timeout_seconds = 60}));
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < count; ++i)
    for (size_t k = 0; k < runs[i].size(); ++k) {
      SCOPED_TRACE(std::string(options[i].name) + " into " + runs[i][k].target->name);
      check_run(runs[i][k], results[i][k]);
    }
}

// Waits up to ten seconds for a file to appear.
bool appears(const std::string& path) {
  for (int i = 0; i < 10000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(killed_picture_run, leaves_nothing_beside_the_picture_that_the_next_run_does_not_remove) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  // The counting tool tells the program's pid when it starts and says when it has counted, so
  // that the kill can come some time into the run (mostly while counting) or a moment after
  // counting has ended, while the picture is drawn and written.
  const std::string started = h.root() + "/program-pid", counted = h.root() + "/counted";
  h.tool(harness::dist_perf, "[ \"$1\" = stat ] && echo $PPID > '" + started + ".new' && mv '" + started + ".new' '" +
                                 started + "'\n" + interval_counting_tool(20, "0.02") +
                                 "\n[ \"$1\" = stat ] && touch '" + counted + "'\n");
  const std::string dir = h.root() + "/scratch/pictures";
  fs::create_directories(dir);
  const std::string picture = dir + "/picture.svg";
  const std::vector<std::string> argv = with(collect, {"-count", "20", "-svg", picture});
  std::mt19937 random(std::random_device{}());
  int killed = 0, littered = 0;
  for (int i = 0; i < 20; ++i) {
    const bool at_end = i % 2 == 1;
    const int ms = std::uniform_int_distribution<int>(0, at_end ? 10 : 500)(random);
    SCOPED_TRACE("killed " + std::to_string(ms) + " ms after " + (at_end ? "counting" : "the start"));
    fs::remove(started);
    fs::remove(counted);
    std::thread killer([&] {
      if (!appears(started)) return;
      // A descriptor of the process itself: a signal never reaches another that took its pid.
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(slurp(started)), 0));
      if (pidfd < 0) return;
      if (!at_end || appears(counted)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      }
      ::close(pidfd);
    });
    auto r = h.run(argv, {.cwd = dir});
    killer.join();
    if (r.status == 128 + SIGKILL) ++killed;
    auto left = harness::names_in(dir);
    if (std::ranges::any_of(left, [](const std::string& n) { return n.starts_with(".picture.svg."); })) ++littered;

    auto next = h.run(argv, {.cwd = dir});
    ASSERT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(harness::error_lines(next.output), std::vector<std::string>{});
    EXPECT_EQ(harness::names_in(dir), std::vector<std::string>{"picture.svg"}) << "left beside the picture";
    EXPECT_TRUE(harness::renders_cleanly(harness::render_svg(picture)));
  }
  // A temporary file as a kill during the write leaves it, and a file of the user's that only
  // looks like one: the next run removes ours alone.
  harness::write_file(dir + "/.picture.svg.kavel-Q1w2E3", "<svg");
  harness::write_file(dir + "/.picture.svg.backup", "the user's");
  auto after_leftover = h.run(argv, {.cwd = dir});
  EXPECT_EQ(after_leftover.status, 0) << after_leftover.output;
  EXPECT_EQ(harness::names_in(dir), (std::vector<std::string>{".picture.svg.backup", "picture.svg"}));
  // What the kills met, for the record of this run: only some land while the picture is written.
  RecordProperty("killed", killed);
  RecordProperty("left_a_temporary_file", littered);
}

}  // namespace

// Every example that the help of either program shows, run as typed on a host that has what
// the example names (the interface, the processes, the files, the build, the JVM), ends with
// status 0, prints no error line and leaves nothing running. The examples are read from the
// parsers the programs use, so a new example is run here as soon as it is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "harness/fake_host.h"
#include "harness/shell_words.h"
#include "harness/test_files.h"
#include "kavel_hostscope/hostscope_main.h"
#include "kavel_pmustat/pcm_bin.h"
#include "outside_tools/child_process.h"
#include "support/strings.h"

namespace fs = std::filesystem;

namespace {

using harness::slurp;
using harness::write_file;

struct shown_example {
  std::string program;
  std::string subcommand;
  cli::example example;
};

std::vector<shown_example> help_examples() {
  std::vector<std::pair<std::string, cli::parser>> parsers;
  parsers.emplace_back("kavel_pmustat", pmustat::command_line_parser());
  parsers.emplace_back("kavel_hostscope", hostscope_parser("kavel_hostscope"));
  std::vector<shown_example> all;
  for (const auto& [program, parser] : parsers) {
    for (const auto& e : parser.examples()) all.push_back({program, "", e});
    for (const auto& [word, sub] : parser.commands())
      for (const auto& e : sub->examples()) all.push_back({program, word, e});
  }
  return all;
}

std::string fixture(const std::string& rel) { return slurp(std::string(TEST_SOURCE_DIR) + "/" + rel); }

// The value after `option` in argv, if the option is there.
std::optional<std::string> value_of(const std::vector<std::string>& argv, const std::string& option) {
  auto at = std::find(argv.begin(), argv.end(), option);
  if (at == argv.end() || at + 1 == argv.end()) return std::nullopt;
  return *(at + 1);
}

// Processes that stand for the ids an example names: the help's ids are made up, so each is
// run as the id of a sleeping process started for it, the same one wherever the id recurs.
class standing_processes {
 public:
  ~standing_processes() {
    for (auto& [id, p] : running_) {
      p.send_signal(SIGKILL);
      p.wait();
    }
  }
  std::string stand_in(const std::string& id) {
    auto at = running_.find(id);
    if (at == running_.end()) {
      outside::spawn_options o;
      o.in = outside::stream_mode::null;
      o.out = outside::stream_mode::null;
      o.search_path = true;
      at = running_.emplace(id, outside::child_process::start({"sleep", "300"}, o)).first;
    }
    return std::to_string(at->second.pid());
  }
  // The id list of a -p or -t value with each id replaced by its stand-in's.
  std::string stand_ins(const std::string& ids) {
    std::string out;
    for (const auto& id : support::to_strings(support::split(ids, ','))) {
      if (!out.empty()) out += ",";
      out += stand_in(id);
    }
    return out;
  }

 private:
  std::map<std::string, outside::child_process> running_;
};

// A host for the examples of one subcommand: the fakes its outside tools need, and a working
// directory holding the files the examples name.
struct example_host {
  harness::fake_host h;
  std::string work;
  harness::run_options opts;
  // The full-screen view of this subcommand, started when its output is a terminal, shows
  // this text once it is drawn (empty: the subcommand has no view).
  std::string view_shows;

  example_host() : work(h.root() + "/work") {
    fs::create_directories(work);
    // What the examples name in their working directory.
    write_file(work + "/bench", "#!/bin/sh\nexit 0\n", 0755);
    write_file(work + "/server", "#!/bin/sh\nexec sleep 300\n", 0755);
    write_file(work + "/big.log", std::string(4096, 'x') + "\n");
    write_file(work + "/app.jar", "");
    write_file(work + "/Makefile", "all: part1 part2\npart1 part2:\n\t@echo built $@\n");
    opts.cwd = work;
  }
};

using laying = std::function<void(example_host&, std::vector<std::string>& argv, standing_processes&)>;

// The report script of `system`: it writes the log the options name, as the real one does.
void lay_system(example_host& e, std::vector<std::string>&, standing_processes&) {
  e.h.tool("bin/dependency/kavel_sysreport.sh",
           "for a in \"$@\"; do case $a in -o=*) echo report > \"${a#-o=}.log\" ;; esac; done");
}

void lay_collect(example_host& e, std::vector<std::string>& argv, standing_processes& ids) {
  e.h.perf_stat_output("");
  for (const char* option : {"-p", "-t"})
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == option) argv[i + 1] = ids.stand_ins(argv[i + 1]);
}

void lay_process(example_host& e, std::vector<std::string>& argv, standing_processes& ids) {
  e.h.tool("bin/third_party/sys_tools/pidstat");
  e.h.tool("bin/third_party/sys_tools/strace");
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "-p") argv[i + 1] = ids.stand_ins(argv[i + 1]);
}

void lay_network(example_host& e, std::vector<std::string>& argv, standing_processes&) {
  e.h.tool("ethtool", "printf 'NIC statistics:\\n     rx_bytes: 96000\\n     tx_bytes: 1200\\n'");
  if (auto name = value_of(argv, "-i")) e.h.directory("/sys/class/net/" + *name);
  e.view_shows = "Receive Total:";
}

// A JDK's jps lists the JVM the example names, by id or by its JAR; the console's launcher
// is a fake that takes what it is given. A Java home the example names holds such a jps.
void lay_java(example_host& e, std::vector<std::string>& argv, standing_processes& ids) {
  std::string pid = ids.stand_in("4321");
  if (auto given = value_of(argv, "-p")) {
    pid = ids.stand_in(*given);
    *(std::find(argv.begin(), argv.end(), "-p") + 1) = pid;
  }
  const std::string listing = "echo '" + pid + " app.jar'; echo '77 Jps'";
  e.h.tool("jps", listing);
  e.h.tool("bin/third_party/arthas/as.sh");
  if (auto home = value_of(argv, "-d")) {
    e.h.directory(*home);
    const std::string dir = e.h.root() + "/fixtures" + *home;
    write_file(dir + "/bin/java", "#!/bin/sh\nexit 0\n", 0755);
    write_file(dir + "/bin/jps", "#!/bin/sh\n" + listing + "\n", 0755);
  }
}

// The recorder replays a trace of the worked example, and its flame-graph samples; only a
// command the example names is run while it records, so durations cost no time.
void lay_sched(example_host& e, std::vector<std::string>& argv, standing_processes& ids) {
  const std::string replay = e.h.root() + "/replay";
  std::string list = "  cpu-clock                                          [Software event]\n";
  for (const char* t : {"sched_process_exit", "sched_stat_runtime", "sched_stat_sleep", "sched_switch", "sched_wakeup"})
    list += std::string("  sched:") + t + "                                 [Tracepoint event]\n";
  write_file(replay + "/perf-list-path.out", list);
  e.h.tool("perf", "cat '" + replay + "/perf-list-path.out'");
  // The worked example's task 302 is the process an example names with -p, under the id of
  // that process's stand-in, so the narrowed table has its row.
  std::string trace = fixture("fixtures/sched/worked_example.trace");
  if (auto given = value_of(argv, "-p")) {
    *(std::find(argv.begin(), argv.end(), "-p") + 1) = ids.stand_ins(*given);
    std::string first = ids.stand_in(support::to_strings(support::split(*given, ',')).at(0));
    trace = std::regex_replace(trace, std::regex("\\b302\\b"), first);
  }
  write_file(replay + "/sched-script.out", trace);
  write_file(replay + "/script.out", fixture("fixtures/sched/offcpu_script.txt"));
  if (value_of(argv, "-cmd")) write_file(replay + "/run-workload", "");
  e.h.tool_script(harness::dist_perf, "replaying_sched_perf.sh", {{"replay", replay}});
  e.opts.private_tmp = true;
  // The fake recorder writes no real recording: the analysis reads its trace through the dump.
  e.opts.env.push_back("KAVEL_SCHED_SOURCE=dump");
  // Intervals take the kernel engine, on this host: short ones, two of them, and the scrape
  // file in the example's own directory.
  if (value_of(argv, "-I")) {
    e.opts.env.push_back("KAVEL_SCHED_ENGINE=");
    *(std::find(argv.begin(), argv.end(), "-I") + 1) = "0.2";
    if (auto count = std::find(argv.begin(), argv.end(), "-count"); count != argv.end())
      *(count + 1) = "2";
    else
      argv.insert(argv.end(), {"-count", "2"});
    if (auto prom = std::find(argv.begin(), argv.end(), "-prom"); prom != argv.end())
      *(prom + 1) = e.h.root() + "/sched.prom";
  }
}

const std::map<std::string, laying>& layings() {
  static const std::map<std::string, laying> all = {
      {"kavel_pmustat system", lay_system},     {"kavel_pmustat collect", lay_collect},
      {"kavel_hostscope process", lay_process}, {"kavel_hostscope network", lay_network},
      {"kavel_hostscope java", lay_java},       {"kavel_hostscope sched", lay_sched},
  };
  return all;
}

// Lines of the output that report a failure.
std::vector<std::string> error_lines(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.find("ERROR") != std::string::npos || line.rfind("Error", 0) == 0) found.push_back(line);
  return found;
}

TEST(help_examples, every_example_of_both_programs_runs_as_shown_and_succeeds) {
  REQUIRE_FAKE_HOST();
  auto examples = help_examples();
  ASSERT_FALSE(examples.empty());
  for (const auto& [program, subcommand, example] : examples) {
    SCOPED_TRACE(example.command);
    auto argv = harness::shell_words(example.command);
    // An example that pipes its output on is run with its output to a pipe, as the harness
    // reads it; what reads the pipe is the user's business.
    bool piped = std::find(argv.begin(), argv.end(), "|") != argv.end();
    argv.erase(std::find(argv.begin(), argv.end(), "|"), argv.end());
    auto lay = layings().find(program + " " + subcommand);
    if (lay == layings().end()) {
      ADD_FAILURE() << "no host is laid for the examples of " << program << " " << subcommand;
      continue;
    }
    standing_processes ids;
    example_host e;
    lay->second(e, argv, ids);

    harness::run_result r;
    if (!e.view_shows.empty() && !piped && !value_of(argv, "-o")) {
      std::vector<std::string> pane{"bash", std::string(TEST_SOURCE_DIR) + "/e2e/fixtures/view_under_tmux.sh",
                                    e.view_shows, "q", e.h.dist() + "/" + argv[0]};
      pane.insert(pane.end(), argv.begin() + 1, argv.end());
      r = e.h.run(pane, e.opts);
    } else {
      r = e.h.run(argv, e.opts);
    }
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(error_lines(r.output), std::vector<std::string>{}) << r.output;
    EXPECT_EQ(r.stragglers, std::vector<std::string>{}) << "left running";
    // What -o, -csv or -svg names is written, under that name or with the ending the program adds.
    for (const char* option : {"-o", "-csv", "-svg"}) {
      auto name = value_of(argv, option);
      if (!name || name->rfind("-", 0) == 0) continue;  // -csv of collect is a flag
      std::vector<std::string> written;
      for (const auto& entry : fs::directory_iterator(e.work))
        if (entry.path().filename().string().rfind(*name, 0) == 0) written.push_back(entry.path().filename());
      EXPECT_FALSE(written.empty()) << "nothing written for " << option << " " << *name;
    }
  }
}

}  // namespace

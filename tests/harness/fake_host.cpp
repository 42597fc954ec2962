#include "harness/fake_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "outside_tools/child_process.h"
#include "outside_tools/fd_io.h"
#include "outside_tools/proc_files.h"

namespace fs = std::filesystem;

namespace harness {

namespace {

// Command lines of the live processes in process group `group`, other than `except`.
std::vector<std::string> group_members(pid_t group, pid_t except) {
  std::vector<std::string> found;
  // Processes come and go while /proc is listed: a step that fails ends the listing instead
  // of throwing out of the run.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename();
    // Only all-digit names are processes; this also keeps std::stoll below from throwing on names
    // such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile makes the read fail (ESRCH), which a stream would throw.
    std::string stat = outside::read_file(entry.path() / "stat").value_or("");
    // The command name sits in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one: "12 (a) b) S 1 12" leaves "S 1 12", which gives state S, parent
    // 1, group 12.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie (Z) or dead (X) process has ended already and holds no output open, so it is no
    // straggler.
    if (pgrp != group || std::stoll(name) == except || state == "Z" || state == "X") continue;
    std::string cmd = outside::read_file(entry.path() / "cmdline").value_or("");
    // Arguments in cmdline are each ended by a NUL. A process with an empty cmdline is still
    // listed, as an empty string.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    found.push_back(cmd);
  }
  return found;
}

// What `perf list software` prints with the counting tool of this distribution.
constexpr const char* software_events = R"(
List of pre-defined events (to be used in -e or -M):

  alignment-faults                                   [Software event]
  bpf-output                                         [Software event]
  cgroup-switches                                    [Software event]
  context-switches OR cs                             [Software event]
  cpu-clock                                          [Software event]
  cpu-migrations OR migrations                       [Software event]
  dummy                                              [Software event]
  emulation-faults                                   [Software event]
  major-faults                                       [Software event]
  minor-faults                                       [Software event]
  page-faults OR faults                              [Software event]
  task-clock                                         [Software event]
  duration_time                                      [Tool event]
  user_time                                          [Tool event]
  system_time                                        [Tool event]
)";

std::string padded(const std::string& label, const std::string& value) {
  std::string line = label;
  // Values start at column 41, counted from 0; a label of 41 characters or more still gets one
  // space before its value.
  line.resize(std::max<size_t>(line.size() + 1, 41), ' ');
  return line + value + "\n";
}

// CPU ranges of the first `cores` cores starting at core `first`, siblings included.
std::string cpu_ranges(const host_spec& s, int first_core, int cores) {
  auto range = [](int a, int b) { return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b); };
  if (s.threads_per_core == 1) return range(first_core, first_core + cores - 1);
  // Sibling threads are numbered half the CPU count apart, which fits two threads per core. With
  // 16 CPUs, first core 4 and 4 cores, half is 8 and the result is "4-7,12-15".
  int half = s.cpus / 2;
  return range(first_core, first_core + cores - 1) + "," + range(first_core + half, first_core + cores - 1 + half);
}

// Makes one flat file name out of a tool's path, so its replay file needs no subdirectories:
// "bin/x" becomes "bin_x".
std::string sanitized(const std::string& where) {
  std::string s = where;
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// True only for paths strictly below dir: "/run/a" is within "/run", while "/run" itself and
// "/runner" are not. The check for "/" after the prefix is what keeps "/runner" out.
bool is_within(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

std::string lscpu_text(const host_spec& s) {
  // A spec that brings its own text wins over everything derived below, so its text has to agree
  // with the other fields by itself.
  if (!s.lscpu.empty()) return s.lscpu;
  // With 32 CPUs, 2 threads per core and 2 sockets this is 8. A socket count of 0 is taken as 1;
  // threads_per_core must not be 0.
  int cores_per_socket = s.cpus / s.threads_per_core / std::max(1, s.sockets);
  std::string t;
  t += padded("Architecture:", "x86_64");
  t += padded("CPU op-mode(s):", "32-bit, 64-bit");
  t += padded("Byte Order:", "Little Endian");
  t += padded("CPU(s):", std::to_string(s.cpus));
  t += padded("On-line CPU(s) list:", "0-" + std::to_string(s.cpus - 1));
  t += padded("Vendor ID:", s.vendor);
  t += padded("Model name:", "Kavel Server Processor");
  t += padded("CPU family:", std::to_string(s.family));
  t += padded("Model:", std::to_string(s.model));
  t += padded("Thread(s) per core:", std::to_string(s.threads_per_core));
  t += padded("Core(s) per socket:", std::to_string(cores_per_socket));
  t += padded("Socket(s):", std::to_string(s.sockets));
  t += padded("Stepping:", "1");
  t += padded("L1d cache:", s.cache_sizes[0]);
  t += padded("L3 cache:", s.cache_sizes[3]);
  t += padded("NUMA node(s):", std::to_string(s.nodes));
  // Nodes get consecutive blocks of cores. With 16 CPUs, 2 threads per core and 2 nodes, node 0
  // shows "0-3,8-11" and node 1 "4-7,12-15".
  int cores_per_node = s.cpus / s.threads_per_core / std::max(1, s.nodes);
  for (int n = 0; n < s.nodes; ++n)
    t += padded("NUMA node" + std::to_string(n) + " CPU(s):", cpu_ranges(s, n * cores_per_node, cores_per_node));
  return t;
}

std::string cpuinfo_text(const host_spec& s) {
  std::string t;
  int cores = s.cpus / s.threads_per_core;
  int cores_per_socket = cores / std::max(1, s.sockets);
  for (int cpu = 0; cpu < s.cpus; ++cpu) {
    // Same numbering as cpu_ranges: siblings are `cores` apart. With 16 CPUs, 2 threads per core
    // and 2 sockets, CPU 13 is core 5, which gives physical id 1 and core id 1.
    int core = cpu % cores;
    t += "processor\t: " + std::to_string(cpu) + "\n";
    t += "vendor_id\t: " + s.vendor + "\n";
    t += "cpu family\t: " + std::to_string(s.family) + "\n";
    t += "model\t\t: " + std::to_string(s.model) + "\n";
    t += "model name\t: Kavel Server Processor\n";
    t += "physical id\t: " + std::to_string(core / std::max(1, cores_per_socket)) + "\n";
    t += "core id\t\t: " + std::to_string(core % std::max(1, cores_per_socket)) + "\n";
    t += "cpu cores\t: " + std::to_string(cores_per_socket) + "\n\n";
  }
  return t;
}

std::string shared_cpu_list_text(const host_spec& s) {
  // The CPUs that share the last-level cache with CPU 0. With 16 CPUs, 2 threads per core and
  // ccx_threads 8 this is "0-3,8-11". ccx_threads must be at least threads_per_core, or the range
  // would end before it starts.
  return cpu_ranges(s, 0, s.ccx_threads / s.threads_per_core) + "\n";
}

std::optional<std::string> fake_host_unavailable() {
  // Worked out once per process and then reused; an empty result means fake hosts can be used. The
  // probe runs in a child because unshare would move the calling process itself into a new
  // namespace.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "not running as root (mount namespaces and bind mounts need it)";
    try {
      auto r = outside::run_capture({FAKE_HOST_ENTER, "--probe"});
      if (r.status != 0) return "cannot make a private mount namespace here: " + r.output;
    } catch (const std::exception& e) {
      return std::string("cannot start the namespace helper: ") + e.what();
    }
    return std::nullopt;
  }();
  return why;
}

std::vector<std::vector<std::string>> run_result::calls(const std::string& tool) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : all_calls)
    if (c.tool == tool) out.push_back(c.args);
  return out;
}

fake_host::fake_host(host_spec spec) : spec_(std::move(spec)) {
  std::string tmpl = "/var/tmp/kavel_fake_host.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a fake host directory");
  // mkdtemp has replaced the X's in place and made the directory with mode 0700. It is opened to
  // 0755 because a run may use another user, who must still reach the fixtures and tools.
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  for (const char* d : {"fixtures", "fakebin", "replay", "scratch"}) fs::create_directories(root_ + "/" + d);
  // The log must exist before a run asks for its size. Its mode is widened after the write, since
  // write() sets 0644 and tools run by another user must be able to append.
  write(root_ + "/calls.log", "");
  ::chmod((root_ + "/calls.log").c_str(), 0666);
  lay_host();
}

fake_host::~fake_host() {
  // The variable's presence is enough to keep the directory; its value is not looked at.
  if (std::getenv("KAVEL_KEEP_FAKE_HOST")) return;
  std::error_code ec;
  // With the error code, a file that cannot be deleted does not make the destructor throw.
  fs::remove_all(root_, ec);
}

void fake_host::write(const std::string& path, const std::string& content, bool executable) const {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string fake_host::fixture_path(const std::string& host_path) const { return root_ + "/fixtures" + host_path; }

void fake_host::file(const std::string& host_path, const std::string& content) {
  write(fixture_path(host_path), content);
  // A path cannot be both absent and present; the latest call wins.
  absent_.erase(std::remove(absent_.begin(), absent_.end(), host_path), absent_.end());
  // A path already placed, or lying in a placed directory, needs no bind of its own. After
  // directory("/run"), file("/run/x") just writes fixtures/run/x, and the bind of fixtures/run
  // shows it.
  for (const auto& [src, dst] : places_)
    if (dst == host_path || (is_within(host_path, dst) && fs::is_directory(src))) return;
  places_.emplace_back(fixture_path(host_path), host_path);
}

void fake_host::directory(const std::string& host_path) {
  // The fixture directory is bound whole over the host's, so the real entries there go out of
  // sight and only what is written into the fixture shows.
  fs::create_directories(fixture_path(host_path));
  absent_.erase(std::remove(absent_.begin(), absent_.end(), host_path), absent_.end());
  for (const auto& [src, dst] : places_)
    if (dst == host_path || is_within(host_path, dst)) return;
  places_.emplace_back(fixture_path(host_path), host_path);
}

void fake_host::absent(const std::string& host_path) {
  // Below a placed directory, deleting the fixture is enough, because the bind hides whatever the
  // real host has there. Elsewhere the path's own place is dropped and the helper is told to hide
  // the path.
  for (const auto& [src, dst] : places_)
    if (is_within(host_path, dst) && fs::is_directory(src)) {
      fs::remove_all(fixture_path(host_path));
      return;
    }
  places_.erase(std::remove_if(places_.begin(), places_.end(), [&](const auto& p) { return p.second == host_path; }),
                places_.end());
  absent_.push_back(host_path);
}

// Reads the fixture from outside the namespace. A bind shows the same file, so what a program
// wrote to the host path is still found here after the run. A missing fixture reads as an empty
// string.
std::string fake_host::read(const std::string& host_path) const {
  std::ifstream in(fixture_path(host_path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void fake_host::tool(const std::string& where, const std::string& bash_body) {
  // A bare name goes to the fake host's own bin directory; a name with "/" replaces that file in
  // the copied tool directory.
  std::string path = where.find('/') == std::string::npos ? root_ + "/fakebin/" + where : dist() + "/" + where;
  // The script logs its call before the body runs, and leaves "$@" untouched for the body. Each
  // field is followed by byte 037, so "sudo tee f" is logged as sudo, tee and f with that byte
  // after each, and even an empty last argument survives the split in run().
  std::string script =
      "#!/bin/bash\n"
      "__call=$(printf '%s\\037' '" +
      where +
      "' \"$@\")\n"
      "printf '%s\\n' \"$__call\" >> '" +
      root_ + "/calls.log'\n" + bash_body + "\n";
  // The old entry is removed first because writing through a symlink would change its target.
  // exists() follows links, so a dangling one is found by is_symlink() alone.
  if (fs::exists(path) || fs::is_symlink(path)) fs::remove(path);
  write(path, script, true);
}

void fake_host::tool_script(const std::string& where, const std::string& fixture,
                            const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string body = "log='" + root_ + "/calls.log'\n";
  // The variables become bash assignments ahead of the fixture's script. Values stand in single
  // quotes, so they must not contain one. The `log` variable lets the script add lines to the call
  // log itself.
  for (const auto& [name, value] : vars) body += name + "='" + value + "'\n";
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/e2e/fixtures/" + fixture, std::ios::binary);
  if (!in) throw std::runtime_error("no tool fixture " + fixture);
  std::stringstream script;
  script << in.rdbuf();
  tool(where, body + script.str());
}

void fake_host::tool_output(const std::string& where, const std::string& output, int status) {
  // The output goes through a file and cat, so quotes, dollar signs and trailing newlines in it
  // need no escaping in the script.
  std::string replay = root_ + "/replay/" + sanitized(where) + ".out";
  write(replay, output);
  tool(where, "cat '" + replay + "'\nexit " + std::to_string(status));
}

// The fake perf reads this file when it is called, so the text can be changed between runs without
// rewriting the tool.
void fake_host::perf_stat_output(const std::string& text) { write(root_ + "/replay/perf-stat.out", text); }

void fake_host::real_perf() {
  std::string path = dist() + "/" + dist_perf;
  fs::remove(path);
  fs::copy_file(std::string(DIST_DIR) + "/" + dist_perf, path);
  ::chmod(path.c_str(), 0755);
}

std::string fake_host::link_on_path(const std::string& name, const std::string& target) {
  std::string link = path_dir() + "/" + name;
  // A relative target is taken from the copied tool directory; an absolute one is used as it
  // stands.
  std::string to = target.empty() || target[0] == '/' ? target : dist() + "/" + target;
  if (fs::exists(link) || fs::is_symlink(link)) fs::remove(link);
  fs::create_symlink(to, link);
  return link;
}

void fake_host::lay_host() {
  const host_spec& s = spec_;
  file("/proc/cpuinfo", cpuinfo_text(s));
  file("/proc/sys/kernel/nmi_watchdog", s.watchdog + "\n");
  file("/proc/sys/kernel/sched_schedstats", s.schedstats + "\n");
  // Written by the program (through sudo tee) while it runs as another user in some tests.
  ::chmod(fixture_path("/proc/sys/kernel/nmi_watchdog").c_str(), 0666);

  std::string cache = "/sys/devices/system/cpu/cpu0/cache";
  directory(cache);
  static const char* types[] = {"Data", "Instruction", "Unified", "Unified"};
  static const char* levels[] = {"1", "1", "2", "3"};
  for (int i = 0; i < 4; ++i) {
    std::string idx = fixture_path(cache) + "/index" + std::to_string(i);
    write(idx + "/size", s.cache_sizes[i] + "\n");
    write(idx + "/type", std::string(types[i]) + "\n");
    write(idx + "/level", std::string(levels[i]) + "\n");
    // Only index 3, the last-level cache, is shared by the whole group of cores; the other three
    // belong to core 0 and its sibling.
    write(idx + "/shared_cpu_list", i == 3 ? shared_cpu_list_text(s) : cpu_ranges(s, 0, 1) + "\n");
  }
  auto pmu = [&](const char* name, bool present, int type) {
    std::string dir = std::string("/sys/devices/") + name;
    // Hiding the path matters as much as placing it: a test machine that really has this unit
    // would otherwise show it to the program.
    if (!present) return absent(dir);
    directory(dir);
    write(fixture_path(dir) + "/type", std::to_string(type) + "\n");
    write(fixture_path(dir) + "/cpumask", "0\n");
  };
  pmu("amd_l3", s.amd_l3, 11);
  pmu("kavel_l3", s.kavel_l3, 12);
  pmu("amd_df", s.amd_df, 13);
  // Locks that keep runs of a program apart are taken per host, never on the real machine.
  // The whole of /run is the host's own, so the records of what to restore, made beside the
  // locks under a temporary name and renamed, stay in it and outlive a run as on a real host.
  directory("/run");
  for (const char* lock : {"/run/kavel_pmustat.lock", "/run/kavel_hostscope-sched.lock"}) file(lock, "");
  // /dev/cpu holds only fixtures, so no real MSR device can be reached.
  directory("/dev/cpu");
  if (s.msr_device)
    for (int cpu = 0; cpu < s.cpus; ++cpu) write(fixture_path("/dev/cpu/" + std::to_string(cpu) + "/msr"), "");

  tool_output("lscpu", lscpu_text(s));
  tool("modprobe");
  // Runs its arguments as the current user, without gaining rights. That is why the watchdog
  // fixture above has to be writable for everyone.
  tool("sudo", "exec \"$@\"");

  outside::spawn_options on_path;
  on_path.search_path = true;
  auto copy = outside::run_capture({"cp", "-a", DIST_DIR, dist()}, on_path);
  if (copy.status != 0) throw std::runtime_error("cannot copy the tool directory: " + copy.output);
  write(root_ + "/replay/perf-list.out", software_events);
  perf_stat_output("");
  // `stat` answers on standard error, where the real perf prints its counts by default. Other
  // subcommands print nothing and succeed, but are logged too.
  tool(dist_perf,
       "case \"$1\" in\n"
       "  list) cat '" +
           root_ +
           "/replay/perf-list.out' ;;\n"
           "  stat) cat '" +
           root_ +
           "/replay/perf-stat.out' >&2 ;;\n"
           "esac");
  if (s.msr_tools_unpacked) {
    fs::remove_all(dist() + "/bin/third_party/msr-tools");
    tool("bin/third_party/msr-tools/rdmsr", "echo 0");
    tool("bin/third_party/msr-tools/wrmsr");
  }
}

run_result fake_host::run(std::vector<std::string> argv, const run_options& opts) {
  run_result result;
  if (argv.empty()) throw std::invalid_argument("nothing to run");
  if (!opts.argv0_as_given && argv[0].find('/') == std::string::npos && fs::exists(dist() + "/" + argv[0]))
    argv[0] = dist() + "/" + argv[0];

  // Runs that overlap need plan and error files of their own; the call log is emptied only
  // by a run that starts alone, and each run reads it from where it stood at its start.
  int number = 0;
  std::streamoff log_start = 0;
  {
    // Emptying the log and noting its size happen under one lock, so no other run can start in
    // between and have its calls wiped or its start misplaced.
    std::lock_guard<std::mutex> lock(runs_mutex_);
    number = runs_started_++;
    if (runs_active_++ == 0) {
      write(root_ + "/calls.log", "");
      ::chmod((root_ + "/calls.log").c_str(), 0666);
    }
    log_start = static_cast<std::streamoff>(fs::file_size(root_ + "/calls.log"));
  }
  struct run_end {
    fake_host& host;
    // Counts the run out on an exception too; otherwise the log would not be emptied again. It
    // runs after the log has been read below, so no new run can empty the log before that.
    // Overlapping runs also see the calls the others logged meanwhile.
    ~run_end() {
      std::lock_guard<std::mutex> lock(host.runs_mutex_);
      --host.runs_active_;
    }
  } end{*this};
  const std::string suffix = "." + std::to_string(number);

  // The helper works through the plan in order. The scratch directory comes first because overlays
  // need it, and the private /tmp precedes the places so that it does not cover fixtures below
  // /tmp.
  std::string plan = "scratch\t" + root_ + "/scratch\n";
  if (opts.private_tmp) plan += "tmpfs\t/tmp\n";
  for (const auto& a : absent_) plan += "absent\t" + a + "\n";
  auto places = places_;
  // Sorting by destination puts a directory ahead of what lies below it ("/a" before "/a/b"). The
  // other way round, binding the directory would cover the entry already placed.
  std::sort(places.begin(), places.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [src, dst] : places) plan += "place\t" + src + "\t" + dst + "\n";
  if (opts.uid) plan += "user\t" + std::to_string(*opts.uid) + "\t" + std::to_string(*opts.uid) + "\n";
  if (!opts.cwd.empty()) plan += "cwd\t" + opts.cwd + "\n";
  std::string err_file = root_ + "/stderr" + suffix + ".txt";
  if (opts.split_stderr) plan += "stderr\t" + err_file + "\n";
  std::string plan_file = root_ + "/plan" + suffix;
  write(plan_file, plan);

  std::vector<std::string> cmd{FAKE_HOST_ENTER, plan_file, "--"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  outside::spawn_options so;
  // The helper execs the program without forking, so the child's id is both the program's id and
  // its group's. Signals to the group and the search for stragglers rest on this.
  so.new_process_group = true;
  so.in = outside::stream_mode::null;
  const char* path = std::getenv("PATH");
  bool own_path =
      std::any_of(opts.env.begin(), opts.env.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
  // The fake tools come first on PATH and so hide the real ones of the same name. A test that sets
  // PATH itself gets exactly its own.
  if (!own_path) so.env.push_back("PATH=" + path_dir() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
  // The fake host's perf is a fake, and the kernel engine would trace the real host: sched
  // records with perf unless a test chooses otherwise.
  bool own_engine = std::any_of(opts.env.begin(), opts.env.end(),
                                [](const std::string& e) { return e.rfind("KAVEL_SCHED_ENGINE=", 0) == 0; });
  if (!own_engine) so.env.push_back("KAVEL_SCHED_ENGINE=perf");
  // The same for process's system-call summary, counted with the fake host's strace.
  bool own_counter = std::any_of(opts.env.begin(), opts.env.end(),
                                 [](const std::string& e) { return e.rfind("KAVEL_PROCESS_ENGINE=", 0) == 0; });
  if (!own_counter) so.env.push_back("KAVEL_PROCESS_ENGINE=strace");
  so.env.insert(so.env.end(), opts.env.begin(), opts.env.end());
  auto child = outside::child_process::start(cmd, so);

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock<std::mutex> lock(m);
    // False only when the time has run out with `done` still unset; spurious wake-ups go back to
    // waiting. timed_out is read after the join, so it needs no lock there.
    if (!cv.wait_for(lock, std::chrono::seconds(opts.timeout_seconds), [&] { return done; })) {
      result.timed_out = true;
      child.signal_group(SIGKILL);
    }
  });
  // Whatever ends the run, the timer is told and joined: a joinable thread left behind by an
  // exception would abort the whole test program instead of failing the one test.
  struct timer_end {
    std::mutex& m;
    std::condition_variable& cv;
    bool& done;
    std::thread& timer;
    ~timer_end() {
      {
        std::lock_guard<std::mutex> lock(m);
        done = true;
      }
      cv.notify_all();
      // The normal way out has joined the timer already, and joining twice would throw.
      if (timer.joinable()) timer.join();
    }
  } stop_timer{m, cv, done, timer};
  bool interrupted = false;
  bool signalled = false;
  bool closed = false;
  bool ended = false;
  // Searches all output so far, so a marker split over two reads is still found. An empty text,
  // meaning the option is unset, does not match.
  auto seen = [&](const std::string& text) { return !text.empty() && result.output.find(text) != std::string::npos; };
  auto send_signal = [&] {
    // Set before sending, so the signal goes out once, whether the time or the text triggers it
    // first.
    signalled = true;
    if (opts.signal_group)
      child.signal_group(opts.signal);
    else
      child.send_signal(opts.signal);
  };
  const auto signal_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.signal_after_ms.value_or(0));
  char chunk[65536];
  for (;;) {
    // Once the program has ended, whatever it left running in its group is a straggler that
    // would hold the output open. Those still there after a moment (an interrupted child may
    // take that long to end) are noted; then all are killed and the output read to its end.
    if (!ended && !child.running()) {
      ended = true;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      do {
        // Each round replaces the list, so processes that leave within the two seconds are not
        // reported. The program's own id is left out.
        result.stragglers = group_members(child.pid(), child.pid());
        if (result.stragglers.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } while (std::chrono::steady_clock::now() < until);
      child.signal_group(SIGKILL);
      if (closed) break;
    }
    if (closed) {
      // With the output closed there is nothing to poll, so the loop just looks for the program's
      // end at short intervals.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // While the program runs, waits are kept short so that its end is noticed even when a
    // straggler holds the output open in silence. After the group is killed, waiting for the end
    // of output needs no limit.
    int wait_ms = ended ? -1 : 100;
    if (opts.signal_after_ms && !signalled && !ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(signal_at - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        send_signal();
        continue;
      }
      // With 30 ms left until the signal, poll waits 30 ms instead of 100, so the signal is not
      // late by a whole round.
      wait_ms = std::min<int>(wait_ms, static_cast<int>(left.count()));
    }
    pollfd p{child.output_fd(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) == 0) continue;
    ssize_t n = outside::read_some(child.output_fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
    if (!interrupted && seen(opts.interrupt_when)) {
      interrupted = true;
      child.signal_group(SIGINT);
    }
    if (!signalled && seen(opts.signal_when)) send_signal();
    if (!closed && !ended && seen(opts.close_output_when)) {
      closed = true;
      child.close_output();
    }
  }
  // Stragglers of the run, if any, are killed while the program's own id still holds its
  // group: once it is reaped, the id may come round to another run's group.
  child.await_exit();
  child.signal_group(SIGKILL);
  result.status = child.wait().value_or(-1);
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  timer.join();

  if (opts.split_stderr) {
    std::ifstream in(err_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    result.errors = ss.str();
  }
  std::ifstream log(root_ + "/calls.log", std::ios::binary);
  log.seekg(log_start);
  for (std::string line; std::getline(log, line);) {
    call c;
    std::string item;
    std::stringstream ls(line);
    while (std::getline(ls, item, '\037')) c.args.push_back(item);
    if (c.args.empty()) continue;
    c.tool = c.args.front();
    result.all_calls.push_back(std::move(c));
  }
  // 125 is the helper's status for a failed setup, but a program may exit with it too, so the
  // helper's message is required as well. ADD_FAILURE marks the test as failed and carries on, so
  // the caller still gets the result.
  if (result.status == 125 && result.output.find("fake host:") != std::string::npos)
    ADD_FAILURE() << "the fake host could not be laid: " << result.output;
  if (result.timed_out)
    ADD_FAILURE() << "the run did not end within " << opts.timeout_seconds << " s; its output:\n" << result.output;
  return result;
}

}  // namespace harness

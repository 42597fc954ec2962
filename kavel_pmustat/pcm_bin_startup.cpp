// The entry of kavel_pmustat: root check, the answers that need nothing of the host (help,
// version, refused command lines, the system report, a configuration file that cannot be
// read), host preparation (run lock, what a killed run left changed, NMI watchdog, drivers,
// LANG), the run of the command line, and the restore of the watchdog on every way out.
#include <signal.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>

#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_bin.h"
#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/host_root.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/report_sink.h"
#include "outside_tools/restore_record.h"
#include "outside_tools/run_lock.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"
#include "support/orderly_exit.h"

namespace pmustat {

namespace {

// Kernel paths, opened under the host root.
constexpr const char* watchdog_file = "/proc/sys/kernel/nmi_watchdog";
// Held by the run that owns the watchdog and the counters; released by the kernel however
// the run ends.
constexpr const char* lock_file = "/run/kavel_pmustat.lock";
// Beside the lock: the watchdog's original value while a run has it off, for the next holder
// of the lock should this run be killed before it can switch the watchdog back on.
constexpr const char* state_file = "/run/kavel_pmustat.state";

// Set once collection has installed its own reaction to Ctrl+C.
std::atomic<bool> collection_handles_interrupt{false};

// Whether a host command gives way to a stop of the run (SIGTERM, SIGHUP, SIGQUIT).
enum class on_stop { interrupt, run_to_end };

// A host-preparation command: no shell, standard output discarded, error output on the
// terminal, exit status ignored. A command that cannot be started says so on the error stream.
void run_host_command(const std::vector<std::string>& argv, on_stop stop,
                      std::optional<std::string> input = std::nullopt) {
  outside::spawn_options o;
  o.out = outside::stream_mode::null;
  o.err = outside::stream_mode::inherit;
  o.search_path = true;
  o.input = std::move(input);
  o.stops_with_run = stop == on_stop::interrupt;
  try {
    outside::run_and_wait(argv, o);
  } catch (const std::exception& e) {
    outside::report_sink().errors(std::string(e.what()) + "\n");
  }
}

// Switching the watchdog back on must run to its end, also on the way out of a stopping run;
// switching it off gives way to the stop like the rest of the preparation (the restore follows).
void write_watchdog(const std::string& value) {
  run_host_command({"sudo", "tee", outside::host_path(watchdog_file)},
                   value == "0" ? on_stop::interrupt : on_stop::run_to_end, value + "\n");
}

// The NMI watchdog holds one hardware counter; it is switched off for the run and switched
// back on exactly once, by whichever way out comes first (normal end, orderly exit, escaped
// error, Ctrl+C before collection takes over the interrupt). A way out the run does not live
// through (SIGKILL, the OOM killer) is covered by the record beside the lock, which only the
// lock's holder keeps.
class watchdog_switch {
 public:
  explicit watchdog_switch(bool holds_lock) : holds_lock_(holds_lock) {}
  watchdog_switch(const watchdog_switch&) = delete;
  watchdog_switch& operator=(const watchdog_switch&) = delete;
  ~watchdog_switch() { restore(); }

  // Switches the watchdog back on where a killed run left it off, before this run reads it.
  void recover_lost_run() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holds_lock_) return;
    if (auto line = record_.recover(write_watchdog)) say(*line);
  }

  void turn_off_if_on() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto text = outside::read_kernel_file(watchdog_file);
    if (!text || outside::chomp(*text) != "1") return;
    // Marked before the write, so that an interrupt arriving during it still restores.
    turned_off_ = true;
    say("WARNING: NMI watchdog is enabled, this consumes one hw-PMU counter. kavel_pmustat will "
        "disable NMI watchdog.");
    if (holds_lock_) {
      try {
        record_.write("1");
        recorded_ = true;
      } catch (const std::exception& e) {
        say(record_.unkept_warning(e));
      }
    }
    write_watchdog("0");
  }

  void restore() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!turned_off_) return;
    turned_off_ = false;
    say("Restore nmi_watchdog setting.");
    write_watchdog("1");
    if (!recorded_) return;
    recorded_ = false;
    try {
      record_.remove();
    } catch (const std::exception& e) {
      say("WARNING: " + one_line(e.what()));
    }
  }

 private:
  std::mutex mutex_;
  const bool holds_lock_;
  bool turned_off_ = false;
  bool recorded_ = false;
  outside::restore_record record_{state_file, watchdog_file, "the NMI watchdog"};
};

void load_missing_drivers() {
  if (!outside::kernel_path_exists("/dev/cpu/0/msr")) {
    say("WARNING: No msr driver loaded. kavel_pmustat will load the msr driver.");
    run_host_command({"modprobe", "msr"}, on_stop::interrupt);
  }
  if (!outside::kernel_path_exists("/sys/devices/amd_l3") && !outside::kernel_path_exists("/sys/devices/kavel_l3")) {
    say("WARNING: No uncore PMU driver loaded. kavel_pmustat will load amd-uncore driver.");
    run_host_command({"modprobe", "amd-uncore"}, on_stop::interrupt);
  }
}

// The lock when this run got it, nullopt with the holder's process id (0: unknown) when
// another run holds it. Without a lock directory the run goes on unguarded, as it always did.
std::optional<outside::run_lock> take_lock(std::optional<long long>& other_run) {
  const std::string path = outside::host_path(lock_file);
  try {
    auto lock = outside::run_lock::try_take(path);
    if (!lock) other_run = outside::run_lock::holder(path).value_or(0);
    return lock;
  } catch (const outside::sys_error&) {
    return std::nullopt;
  }
}

int run_command_line(const std::vector<std::string>& args, cli::record& opts,
                     std::optional<std::string> config_document) {
  try {
    pcm_bin bin(args);
    bin.config_document = std::move(config_document);
    bin.dispatch(opts);
  } catch (const support::orderly_exit& e) {
    return e.status;
  } catch (const outside::run_stopped&) {
    // The entry ends the program by the signal once the host is restored.
  } catch (const std::exception& e) {
    say(one_line(e.what()));
    return support::status_failed;
  } catch (...) {
    say("unexpected failure");
    return support::status_failed;
  }
  return 0;
}

}  // namespace

int func(std::vector<std::string> args) {
  // Without a program path the running executable fixes the tool base directory.
  if (args.empty()) args.push_back("kavel_pmustat");
  if (!outside::running_as_root()) {
    say("root is required to execute this script.");
    return support::status_failed;
  }
  outside::catch_stop_signals();
  // Help, the version line and a command line the parser refuses are answered before the host
  // is touched: asking for help must change nothing, nor wait for another run's lock.
  cli::record opts;
  try {
    opts = pcm_bin::parse_command_line(args);
  } catch (const support::orderly_exit& e) {
    return e.status;
  }
  // JSON on standard output: nothing else may land there, from the first note on.
  if (opts.command == "collect" && opts.given("json") && opts.text("json") == "-") outside::console_to_standard_error();
  // The system report reads the host and counts nothing: it needs neither the counter the
  // watchdog holds, nor the drivers, nor the lock that keeps collections apart.
  const bool prepares_host = opts.command != "system";
  const bool collects = opts.command == "collect";
  // A configuration file is read whole before the host changes in any way: a name that is no
  // regular file, or one that cannot be read, is refused with nothing to restore, and a FIFO
  // with no writer can never hold a run that has switched the watchdog off.
  std::optional<std::string> config_document;
  if (collects && opts.given("config_file") && !opts.given("metric")) {
    try {
      config_document = pcm_bin::read_config_file(opts.text("config_file"));
    } catch (const support::orderly_exit& e) {
      return e.status;
    }
  }
  std::optional<long long> other_run;
  std::optional<outside::run_lock> lock;
  if (prepares_host) lock = take_lock(other_run);
  // Two collections at once would share the counters, and the first to end would turn the
  // watchdog back on under the second: the second is refused before it prepares anything,
  // so it neither loads a driver nor touches what the first one switched.
  if (collects && other_run) {
    say("ERROR: kavel_pmustat is already running" +
        (*other_run > 0 ? " (pid " + std::to_string(*other_run) + ")" : std::string()) +
        "; try again when it has ended.");
    return support::status_failed;
  }
  watchdog_switch watchdog(lock.has_value());
  int status = 0;
  {
    outside::interrupt_watch interrupts([&watchdog] {
      if (collection_handles_interrupt.load()) {
        pcm_bin::signal_handler(SIGINT);
        return;
      }
      watchdog.restore();
      std::cout.flush();
      outside::die_of(SIGINT);
    });
    if (prepares_host) {
      // What a killed holder left changed is put back before this run looks at it.
      watchdog.recover_lost_run();
      // The watchdog is the holder's: it switched it off and will switch it back on.
      if (!other_run) watchdog.turn_off_if_on();
      if (outside::stop_signal() == 0) load_missing_drivers();
    }
    outside::set_env("LANG", "");
    // A stop asked for while the host was prepared (a driver slow to load) ends the run before
    // anything is counted; the watchdog is restored below and the program ends by the signal.
    if (outside::stop_signal() == 0) status = run_command_line(args, opts, std::move(config_document));
    // Restored while the watch still holds Ctrl+C: an interrupt that arrives now is taken
    // by the watch and not, once the watch is gone, by the default action before the restore.
    watchdog.restore();
  }
  outside::end_if_stopped();
  return support::run_status(status);
}

pcm_bin::pcm_bin(std::vector<std::string> args, std::string sys_devices)
    : argv(std::move(args)), lib(argv, std::move(sys_devices)), base_path(outside::tool_base_dir(argv.at(0))) {
  std::string perf = base_path + "/bin/third_party/perf";
  cmd_core = {perf, "stat", "-j"};
  cmd_l3 = cmd_core;
  cmd_sw = cmd_core;
  cmd_df = {base_path + "/bin/dependency/"};
}

void pcm_bin::signal_handler(int) { say("\nWARNING: Signal Catched! You have just type Ctrl+C!\n"); }

void pcm_bin::install_signal_handler() { collection_handles_interrupt.store(true); }

}  // namespace pmustat

// The entry of kavel_pmustat: root check, host preparation (NMI watchdog, drivers, LANG), the
// run of the command line, and the restore of the watchdog on every way out.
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

// Set once collection has installed its own reaction to Ctrl+C.
std::atomic<bool> collection_handles_interrupt{false};

// A host-preparation command: no shell, standard output discarded, error output on the
// terminal, exit status ignored. A command that cannot be started says so on the error stream.
void run_host_command(const std::vector<std::string>& argv,
                      std::optional<std::string> input = std::nullopt) {
  outside::spawn_options o;
  o.out = outside::stream_mode::null;
  o.err = outside::stream_mode::inherit;
  o.search_path = true;
  o.input = std::move(input);
  // Also the restore on the way out of a stopping run must run to its end.
  o.stops_with_run = false;
  try {
    outside::run_and_wait(argv, o);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
}

// The NMI watchdog holds one hardware counter; it is switched off for the run and switched
// back on exactly once, by whichever way out comes first (normal end, orderly exit, escaped
// error, Ctrl+C before collection takes over the interrupt).
class watchdog_switch {
 public:
  watchdog_switch() = default;
  watchdog_switch(const watchdog_switch&) = delete;
  watchdog_switch& operator=(const watchdog_switch&) = delete;
  ~watchdog_switch() { restore(); }

  void turn_off_if_on() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto text = outside::read_kernel_file(watchdog_file);
    if (!text || outside::chomp(*text) != "1") return;
    // Marked before the write, so that an interrupt arriving during it still restores.
    turned_off_ = true;
    say("WARNING: NMI watchdog is enabled, this consumes one hw-PMU counter. kavel_pmustat will "
        "disable NMI watchdog.");
    run_host_command({"sudo", "tee", outside::host_path(watchdog_file)}, "0\n");
  }

  void restore() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!turned_off_) return;
    turned_off_ = false;
    say("Restore nmi_watchdog setting.");
    run_host_command({"sudo", "tee", outside::host_path(watchdog_file)}, "1\n");
  }

 private:
  std::mutex mutex_;
  bool turned_off_ = false;
};

void load_missing_drivers() {
  if (!outside::kernel_path_exists("/dev/cpu/0/msr")) {
    say("WARNING: No msr driver loaded. kavel_pmustat will load the msr driver.");
    run_host_command({"modprobe", "msr"});
  }
  if (!outside::kernel_path_exists("/sys/devices/amd_l3") &&
      !outside::kernel_path_exists("/sys/devices/kavel_l3")) {
    say("WARNING: No uncore PMU driver loaded. kavel_pmustat will load amd-uncore driver.");
    run_host_command({"modprobe", "amd-uncore"});
  }
}

// The lock when this run got it, nullopt with the holder's process id (0: unknown) when
// another run holds it. Without a lock directory the run goes on unguarded, as it always did.
std::optional<outside::run_lock> take_lock(std::optional<long long>& other_run) {
  try {
    auto lock = outside::run_lock::try_take(lock_file);
    if (!lock) other_run = outside::run_lock::holder(lock_file).value_or(0);
    return lock;
  } catch (const outside::sys_error&) {
    return std::nullopt;
  }
}

int run_command_line(const std::vector<std::string>& args, std::optional<long long> other_run) {
  try {
    pcm_bin bin(args);
    bin.other_run = other_run;
    bin.main();
  } catch (const support::orderly_exit& e) {
    return e.status;
  } catch (const outside::run_stopped&) {
    // The entry ends the program by the signal once the host is restored.
  } catch (const std::exception& e) {
    say(one_line(e.what()));
  } catch (...) {
    say("unexpected failure");
  }
  return 0;
}

}  // namespace

int func(std::vector<std::string> args) {
  // Without a program path the running executable fixes the tool base directory.
  if (args.empty()) args.push_back("kavel_pmustat");
  if (!outside::running_as_root()) {
    say("root is required to execute this script.");
    return 0;
  }
  outside::catch_stop_signals();
  std::optional<long long> other_run;
  auto lock = take_lock(other_run);
  watchdog_switch watchdog;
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
    // The watchdog is the holder's: it switched it off and will switch it back on.
    if (!other_run) watchdog.turn_off_if_on();
    load_missing_drivers();
    outside::set_env("LANG", "");
    status = run_command_line(args, other_run);
    // Restored while the watch still holds Ctrl+C: an interrupt that arrives now is taken
    // by the watch and not, once the watch is gone, by the default action before the restore.
    watchdog.restore();
  }
  outside::end_if_stopped();
  return status;
}

pcm_bin::pcm_bin(std::vector<std::string> args, std::string sys_devices)
    : argv(std::move(args)), lib(argv, std::move(sys_devices)), base_path(outside::tool_base_dir(argv.at(0))) {
  std::string perf = base_path + "/bin/third_party/perf";
  cmd_core = {perf, "stat", "-j"};
  cmd_l3 = cmd_core;
  cmd_sw = cmd_core;
  cmd_df = {base_path + "/bin/dependency/"};
}

void pcm_bin::signal_handler(int) {
  say("\nWARNING: Signal Catched! You have just type Ctrl+C!\n");
}

void pcm_bin::install_signal_handler() { collection_handles_interrupt.store(true); }

}  // namespace pmustat

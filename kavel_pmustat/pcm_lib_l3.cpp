#include "kavel_pmustat/pcm_lib_l3.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "outside_tools/child_process.h"
#include "outside_tools/report_sink.h"
#include "support/strings.h"

namespace pmustat {

namespace {

// Workers still to be joined. The registry outlives every run and joins at the program's exit,
// so no worker is cut off by the process ending under it.
class worker_registry {
 public:
  // Built on first use, which the language makes safe between threads, and destroyed at normal
  // program exit, where the destructor joins what is left.
  static worker_registry& get() {
    static worker_registry registry;
    return registry;
  }
  void add(std::thread t) {
    std::lock_guard lock(mutex_);
    workers_.push_back(std::move(t));
  }
  // The threads are swapped out under the lock and joined without it, so add() is not held up by a
  // slow worker. A repeated call finds an empty list and returns at once.
  void join_all() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers)
      if (t.joinable()) t.join();
  }
  ~worker_registry() { join_all(); }

 private:
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

std::string hex(std::uint64_t v) { return fmt::format("{:#x}", v); }

}  // namespace

// Lists the first CPU of each CCX, counting first threads only. With 128 CPUs, 2 threads per core
// and 16 per CCX there are 64 cores in steps of 8: 0, 8, up to 56. The early returns prevent a
// division by zero and a step of zero that would never end the loop; an empty list starts no
// worker.
std::vector<long long> l3_worker_cpus(long long num_thread, long long threads_per_core, long long threads_per_ccx) {
  std::vector<long long> cpus;
  if (threads_per_core <= 0) return cpus;
  long long cores = num_thread / threads_per_core;
  long long cores_per_ccx = threads_per_ccx / threads_per_core;
  if (cores_per_ccx <= 0) return cpus;
  for (long long cpu = 0; cpu < cores; cpu += cores_per_ccx) cpus.push_back(cpu);
  return cpus;
}

std::optional<std::uint64_t> parse_msr_value(std::string_view text) {
  text = support::trim(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // Sixteen hexadecimal digits fill 64 bits exactly, so the shift below cannot lose any.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  return v;
}

bool widen_l3_through_cpu(const std::string& msr_dir, long long cpu, std::uint64_t mask) {
  const std::string rdmsr = msr_dir + "/rdmsr", wrmsr = msr_dir + "/wrmsr";
  const std::string on_cpu = "-p" + std::to_string(cpu);
  // The clearing writes run alongside the next registers; they are reaped before the worker ends.
  std::vector<outside::child_process> clears;
  auto finish = [&clears] {
    for (auto& c : clears) c.wait();
  };
  outside::spawn_options quiet;
  quiet.out = outside::stream_mode::null;
  quiet.err = outside::stream_mode::null;
  for (int i = 0; i < l3_counter_pairs; ++i) {
    std::uint64_t config = l3_config_register + 2 * static_cast<std::uint64_t>(i);
    std::optional<std::uint64_t> value;
    std::string said;
    try {
      auto read = outside::run_capture({rdmsr, on_cpu, hex(config)});
      said = read.output;
      value = parse_msr_value(read.output);
    } catch (const std::exception& e) {
      said = e.what();
    }
    if (!value) {
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
      for (auto& ch : said)
        if (ch == '\n') ch = ' ';
      // Beside the report, not in it: the collection neither waits for the workers nor hears
      // from them.
      outside::report_sink().errors(
          fmt::format("ERROR: cannot widen the L3 counters of CPU {}: reading {} gave '{}'\n", cpu, hex(config), said));
      finish();
      return false;
    }
    try {
      outside::run_capture({wrmsr, on_cpu, hex(config), hex(*value | mask)});
      clears.push_back(outside::child_process::start({wrmsr, on_cpu, hex(config + 1), "0"}, quiet));
    } catch (const std::exception&) {
      // A write that fails is not detected by reading back; its error is dropped like its output.
    }
  }
  finish();
  return true;
}

// The captures are copies because the threads outlive this call and its arguments. The result of
// widening is dropped; a failed read shows only as its error line.
void start_l3_workers(const std::string& msr_dir, const std::vector<long long>& cpus, std::uint64_t mask) {
  for (long long cpu : cpus)
    worker_registry::get().add(std::thread([msr_dir, cpu, mask] { widen_l3_through_cpu(msr_dir, cpu, mask); }));
}

void join_l3_workers() { worker_registry::get().join_all(); }

}  // namespace pmustat

// ---- The catalogue's operations ----

#include <chrono>

#include "kavel_pmustat/pcm_lib.h"

namespace pmustat {

namespace {

// Relies on cpu_model having been set by print_cpu_vendor; its initial 0 would select the older
// mask.
std::uint64_t selection_mask(long long cpu_model) {
  return cpu_model < second_generation_threshold ? l3_mask_before_second_generation : l3_mask_second_generation;
}

std::string msr_tools_dir(const std::string& base_path) { return base_path + "/bin/third_party/msr-tools"; }

}  // namespace

// Blocks the caller only for the delay and returns while the workers still run.
void pcm_lib::set_all_core_l3(long long num_thread, long long threads_per_core, long long threads_per_ccx,
                              bool topdown) const {
  // Give the counting tool time to program the counters before they are widened.
  std::this_thread::sleep_for(std::chrono::milliseconds(topdown ? 100 : 10));
  start_l3_workers(msr_tools_dir(base_path), l3_worker_cpus(num_thread, threads_per_core, threads_per_ccx),
                   selection_mask(cpu_model));
}

}  // namespace pmustat

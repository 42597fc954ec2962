// Scheduler trace lines: parsing one line, the replay into task records, and the folding of
// the flame graph's script lines. Task names in these lines are chosen by any user.
#include <algorithm>
#include <cmath>

#include "fuzz/fuzz_input.h"
#include "kavel_hostscope/lib_sched.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = fuzz_input::pieces(fuzz_input::text(data, size), '\n');

  for (const auto& line : lines) {
    lib_sched::thread_tables tids;
    bool unreadable = false;
    auto rec = lib_sched::parse_sched_trace(line, tids, &unreadable);
    if (!rec) continue;
    FUZZ_CHECK(!unreadable);
    FUZZ_CHECK(rec->timestamp >= 0 && rec->runtime >= 0);
    FUZZ_CHECK(rec->orig_cpu >= 0 && rec->dest_cpu >= 0);
    // Every value is a piece of the line's event text.
    FUZZ_CHECK(line.find(rec->comm) != std::string::npos && line.find(rec->tid) != std::string::npos);
  }

  lib_sched s({"kavel_hostscope"});
  s.num_thread = 16;
  s.threads_per_core = 2;
  s.threads_per_node = 8;
  size_t i = 0;
  size_t unreadable = 0;
  auto next = [&](std::string& line) {
    if (i == lines.size()) return false;
    line = lines[i++];
    return true;
  };
  auto tasks = s.analyse_trace(next, std::nullopt, &unreadable);
  FUZZ_CHECK(unreadable <= lines.size());
  // The filter only narrows: every row it keeps is a row of the whole table, unchanged. (A
  // thread id with a comma in it cannot be named by -p, whose items the comma separates.)
  if (!tasks.empty() && tasks.back().tid.find(',') == std::string::npos) {
    i = 0;
    auto narrowed = s.analyse_trace(next, tasks.back().tid, nullptr);
    FUZZ_CHECK(!narrowed.empty());
    for (const auto& t : narrowed) {
      auto same = std::find_if(tasks.begin(), tasks.end(), [&](const lib_sched::task_info& w) {
        return w.pid_tid == t.pid_tid && w.comm == t.comm && w.on_cpu == t.on_cpu && w.off_cpu == t.off_cpu &&
               w.delay == t.delay && w.switches == t.switches && w.cpu_map == t.cpu_map;
      });
      FUZZ_CHECK(same != tasks.end());
    }
  }
  for (size_t t = 1; t < tasks.size(); ++t) FUZZ_CHECK(!(tasks[t - 1].on_cpu < tasks[t].on_cpu));
  for (const auto& t : tasks) {
    FUZZ_CHECK(t.switches >= 0 && t.migrations >= 0);
    // One step on the CPU path per migration, and never more node steps than CPU steps.
    FUZZ_CHECK(t.cpu_map.empty() ? t.migrations == 0 : t.cpu_map.size() == static_cast<size_t>(t.migrations) + 1);
    FUZZ_CHECK(t.numa_map.size() <= t.cpu_map.size());
  }

  lib_sched::fold_state state;
  std::string folded;
  for (const auto& line : lines) lib_sched::fold_script_line(state, line, folded);
  return 0;
}

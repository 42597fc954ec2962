/*
 * Draws five sample SVG pictures from generated values. write_picture_samples walks a table of
 * file names and drawing functions; each function fills a picture object or a task list with
 * made-up rows, returns the SVG as one string, and that string is written into the directory. One
 * noise generator passes through all five by reference, so the order of the table and the number
 * of draws taken by one picture decide the values in the pictures after it.
 */
#include "docgen/picture_samples.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "kavel_hostscope/lib_process.h"
#include "kavel_hostscope/lib_sched.h"
#include "kavel_hostscope/network_pictures.h"
#include "kavel_hostscope/process_pictures.h"
#include "kavel_pmustat/interval_pictures.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "outside_tools/proc_files.h"
#include "support/svg_plot.h"

namespace docgen {

namespace {

constexpr const char* host = "sample-host";

// A fixed sequence of numbers in [0, 1): the same pictures on every run and build.
class noise {
 public:
  double next() {
    // Unsigned arithmetic wraps modulo 2^64, so the overflow here is well defined and gives the
    // same sequence on every platform.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Dropping the low 11 bits leaves 53, which a double holds exactly. The largest result is
    // (2^53 - 1) / 2^53, so 1 is never reached.
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }
  // About `value`, up to `spread` of it either way.
  double around(double value, double spread) { return value * (1 + spread * (2 * next() - 1)); }

 private:
  // A copied generator would replay the same numbers, which is why the drawing functions take it
  // by reference.
  std::uint64_t state_ = 0x5eed;
};

std::string heatmap(noise& n) {
  const pmustat::metric_def* ipc = pmustat::find_metric("ipc");
  pmustat::interval_pictures pictures(pmustat::collection_mode::system_wide);
  const auto& header = pmustat::metric_header(*ipc, pmustat::collection_mode::system_wide);
  for (int i = 0; i < 60; ++i)
    for (int cpu = 0; cpu < 16; ++cpu) {
      // CPU 5 runs a tight loop from the middle on; the others a steady mixed load.
      const bool hot = cpu == 5 && i >= 30;
      // Once hot, CPU 5 stays flat at 3.2 and takes no draw; the others fall between 0.78 and 1.62
      // (1.2 give or take 35%).
      const double level = hot ? 3.2 : n.around(1.2, 0.35);
      // The leading cells (time, level, CPUs) are not drawn.
      pmustat::metric_row row(header.size(), support::cell{0.0});
      for (size_t k = 3; k < header.size(); ++k) {
        const std::string& column = header[k];
        // A column that matches none of the tests keeps the level itself, and a later match
        // overwrites an earlier one. The instruction count scales with the level: 3.2 gives
        // 8.96e8.
        double v = level;
        if (column.starts_with("cpu-freq")) v = hot ? 3.4 : n.around(2.8, 0.08);
        if (column == "retired-insn") v = level * 2.8e8;
        if (column.ends_with("(%)")) v = hot ? 0.2 : n.around(3.5, 0.5);
        row[k] = v;
      }
      // The times run from 0.1 to 6.0 seconds, in step with the -I 100 -count 60 of the caption
      // below.
      pictures.add_row(*ipc, row, "cpu-" + std::to_string(cpu), 0.1 * (i + 1));
    }
  std::string svg;
  pictures.draw({"kavel_pmustat collect", "kavel_pmustat collect -m ipc -A core -I 100 -count 60 -svg ipc.svg", host},
                [&](std::string_view piece) { svg += piece; });
  return svg;
}

std::string topdown(noise& n) {
  pmustat::interval_pictures pictures(pmustat::collection_mode::system_wide);
  for (int i = 0; i < 30; ++i)
    for (int socket = 0; socket < 4; ++socket) {
      // A compute phase, then from the middle on a memory-bound one, later on socket 3.
      const bool memory = i >= (socket == 3 ? 20 : 15);
      const double frontend = n.around(memory ? 9 : 16, 0.15), bad = n.around(memory ? 3 : 6, 0.2);
      const double backend = n.around(memory ? 62 : 30, 0.1);
      // Taken as the remainder so that the four top sections add up to 100. It stays positive: in
      // the memory phase the other three reach at most 10.35 + 3.6 + 68.2 = 82.15.
      const double retired = 100 - frontend - bad - backend;
      const double memory_share = n.around(memory ? 80 : 45, 0.08);
      // Each level 0 section is followed by its two level 1 parts. The parts are shares of their
      // parent, so each pair adds up to 100 whatever the parent's value.
      std::vector<pmustat::topdown_section> tree{{
          {0, "Retired", retired},
          {1, "Light Operations", 85},
          {1, "Heavy Operations", 15},
          {0, "Frontend Bound", frontend},
          {1, "Fetch Latency", 60},
          {1, "Fetch Bandwidth", 40},
          {0, "Bad Speculation", bad},
          {1, "Branch Mispredicts", 90},
          {1, "Machine Clears", 10},
          {0, "Backend Bound", backend},
          {1, "Memory Bound", memory_share},
          {1, "Core Bound", 100 - memory_share},
      }};
      pictures.add_tree("socket-S" + std::to_string(socket), i + 1.0, tree);
    }
  std::string svg;
  pictures.draw({"kavel_pmustat collect",
                 "kavel_pmustat collect -m topdown-details -A skt -I 1000 -count 30 -svg topdown.svg", host},
                [&](std::string_view piece) { svg += piece; });
  return svg;
}

std::string delays(noise& n) {
  std::vector<lib_sched::task_info> tasks(2);
  tasks[0].pid_tid = "4121/4121";
  tasks[0].comm = "nginx";
  tasks[1].pid_tid = "4388/4390";
  tasks[1].comm = "java";
  for (size_t k = 0; k < lib_sched::kDelayBuckets; ++k) {
    // Most wake-ups within tens of microseconds; the second task has a tail of milliseconds.
    const double near = std::exp(-std::pow((static_cast<double>(k) - 4.5) / 1.6, 2));
    // Both curves are bell shapes over the bucket number, centred on 4.5 and 11. In bucket 11 the
    // near part rounds to nothing while the tail is 1, so the first task gets 0 and the second 810
    // to 990.
    const double tail = std::exp(-std::pow((static_cast<double>(k) - 11) / 1.5, 2));
    tasks[0].delay_hist[k] = static_cast<std::uint32_t>(std::lround(n.around(9000 * near, 0.1)));
    tasks[1].delay_hist[k] = static_cast<std::uint32_t>(std::lround(n.around(5000 * near + 900 * tail, 0.1)));
  }
  return lib_sched::render_delay_picture(
      tasks, true,
      {"kavel_hostscope sched: wake-up delays", "kavel_hostscope sched -hist -p 4121,4388 -svg delays.svg", host});
}

const std::vector<std::string>& header_of(const std::string& kind) {
  for (const auto& k : process_report_kinds())
    if (k.name == kind) return k.header;
  // A kind missing from the report table stops the run here instead of yielding rows without a
  // header.
  throw std::logic_error("no report kind " + kind);
}

std::string process(noise& n) {
  process_pictures pictures;
  const char* commands[] = {"postgres", "java", "nginx", "node", "python3", "redis-server", "gzip",
                            "sshd",     "cron", "rsync", "make", "cc1plus", "systemd",      "bash"};
  for (int s = 0; s < 30; ++s) {
    const std::string time = fmt::format("10:{:02}:{:02}", s / 60, s % 60);
    for (int p = 0; p < 14; ++p) {
      const std::string pid = std::to_string(1000 + 37 * p);
      // Busier processes first; the compiler starts a third of the way in.
      double cpu = n.around(90.0 / (p + 1), 0.3);
      // Index 11 is cc1plus in commands. The value drawn above is replaced, not skipped: 0 for the
      // first ten samples, then 90.25 to 99.75.
      if (p == 11) cpu = s >= 10 ? n.around(95, 0.05) : 0;
      const double usr = cpu * 0.8, sys = cpu - usr;
      pictures.add_row("cpu", header_of("cpu"),
                       {time, "0", pid, fmt::format("{:.2f}", usr), fmt::format("{:.2f}", sys), "0.00", "0.00",
                        fmt::format("{:.2f}%", cpu), std::to_string(p % 8), commands[p]});
      // Grows by 1% of its start value per sample: process 0 goes from 4000000 to 5160000, which
      // the last figure of the row shows as 25.00 to 32.25 percent of 16e6.
      const double rss = 4e6 / (p + 1) * (1 + 0.01 * s);
      pictures.add_row("mem", header_of("mem"),
                       {time, "0", pid, fmt::format("{:.2f}", n.around(200.0 / (p + 1), 0.4)), "0.00",
                        fmt::format("{:.0f}", rss * 2.5), fmt::format("{:.0f}", rss),
                        fmt::format("{:.2f}", rss / 16e6 * 100), commands[p]});
    }
  }
  return pictures.draw(
      {"kavel_hostscope process", "kavel_hostscope process -cpu -mem -I 1 -count 30 -svg procs.svg", host});
}

std::string network(noise& n) {
  network_pictures pictures;
  network_pictures::cpu_counts interrupts;
  for (int c = 0; c < 8; ++c) interrupts.emplace_back("CPU" + std::to_string(c), 0);
  for (int s = 0; s < 40; ++s) {
    // Left empty for the first collection, since a rate needs an earlier reading to compare with.
    counter_rates::rates rates;
    if (s > 0)
      for (int q = 0; q < 4; ++q) {
        // Queue 2 takes a burst from second 15 to 25.
        const double packets = n.around(q == 2 && s >= 15 && s < 25 ? 90000 : 20000, 0.15);
        rates[fmt::format("Receive Packet:\trx_queue_{}_packets", q)] = packets;
        rates[fmt::format("Receive Bytes:\trx_queue_{}_bytes", q)] = packets * 1400;
        rates[fmt::format("Transmit Packet:\ttx_queue_{}_packets", q)] = packets * 0.6;
        rates[fmt::format("Transmit Bytes:\ttx_queue_{}_bytes", q)] = packets * 0.6 * 120;
      }
    // Unlike the rates, these are running totals that grow from the first collection on. CPU 2
    // speeds up in the same seconds as queue 2, so the two parts of the picture agree.
    for (int c = 0; c < 8; ++c)
      interrupts[c].second +=
          static_cast<unsigned long long>(n.around(c == 2 && s >= 15 && s < 25 ? 30000 : 6000, 0.2));
    pictures.add_collection(s, rates, interrupts);
  }
  return pictures.draw({"kavel_hostscope network: eth0",
                        "kavel_hostscope network -i eth0 -o eth0.txt -I 1 -count 40 -svg eth0.svg", host});
}

}  // namespace

std::vector<std::string> write_picture_samples(const std::string& dir) {
  noise n;
  const std::pair<const char*, std::string (*)(noise&)> kinds[] = {
      {"heatmap.svg", heatmap}, {"topdown.svg", topdown}, {"delays.svg", delays},
      {"process.svg", process}, {"network.svg", network},
  };
  std::vector<std::string> written;
  // Each picture is complete in memory before its file is written. If a write throws, the files
  // before it stay in the directory and no list of names is returned.
  for (const auto& [name, draw] : kinds) {
    const std::string path = dir + "/" + name;
    outside::write_file_or_throw(path, draw(n));
    written.push_back(path);
  }
  return written;
}

}  // namespace docgen

// Processor identification and topology: lscpu values, /proc/cpuinfo and the sysfs cache
// directories of CPU 0. Reads the host, writes nothing.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_lib.h"
#include "outside_tools/child_process.h"
#include "outside_tools/proc_files.h"
#include "support/number_format.h"
#include "support/strings.h"

namespace pmustat {

namespace {

// A kernel path, read under the host root.
constexpr const char* cache_dir = "/sys/devices/system/cpu/cpu0/cache";

// Blanks and line feeds around a value go; a carriage return stays, so a value holding one is
// not a number.
std::string_view trim(std::string_view s) { return support::trim(s, " \t\n"); }

}  // namespace

std::string lscpu_value(std::string_view output, std::string_view label, bool anywhere) {
  std::string selected;
  for (std::string_view line : support::split(output, '\n')) {
    bool match = anywhere ? line.find(label) != std::string_view::npos : line.substr(0, label.size()) == label;
    if (!match) continue;
    if (!selected.empty()) selected += '\n';
    selected += line;
  }
  auto blank = selected.rfind(' ');
  return blank == std::string::npos ? selected : selected.substr(blank + 1);
}

long long to_whole(const std::string& text, std::string_view what) {
  if (auto v = support::parse_whole(trim(text))) return *v;
  throw std::invalid_argument(fmt::format("{}: '{}' is not a whole number", what, text));
}

long long count_cpu_list(std::string_view list, long long host_cpus) {
  // The list comes from a file; widths are summed so that no list, however odd, overflows,
  // and no share of L3 is wider than the host.
  long long cap = host_cpus > 0 ? host_cpus : std::numeric_limits<long long>::max();
  long long total = 0;
  for (std::string_view item : support::split(trim(list), ',')) {
    auto bounds = support::split(item, '-');
    long long first = to_whole(std::string(bounds.front()), "shared_cpu_list");
    long long last = to_whole(std::string(bounds.back()), "shared_cpu_list");
    // A range that runs backwards holds no CPU; the topology check then names the fault.
    if (last < first) continue;
    unsigned long long width = static_cast<unsigned long long>(last) - static_cast<unsigned long long>(first) + 1;
    if (width >= static_cast<unsigned long long>(cap - total)) return cap;
    total += static_cast<long long>(width);
  }
  return total;
}

long long count_processor_lines(std::string_view cpuinfo) {
  long long n = 0;
  for (std::string_view line : support::split(cpuinfo, '\n'))
    if (line.find("processor") != std::string_view::npos) ++n;
  return n;
}

const std::string& pcm_lib::lscpu_output() {
  if (!lscpu_cache_) {
    outside::spawn_options o;
    o.search_path = true;
    lscpu_cache_ = outside::run_capture({"lscpu"}, o).output;
  }
  return *lscpu_cache_;
}

std::string pcm_lib::lscpu_read(std::string_view label, bool anywhere) {
  return lscpu_value(lscpu_output(), label, anywhere);
}

long long pcm_lib::lscpu_whole(std::string_view label, bool anywhere) {
  std::string value = lscpu_read(label, anywhere);
  if (value.empty()) throw std::runtime_error(fmt::format("lscpu reports no '{}' value", label));
  return to_whole(value, fmt::format("lscpu value of '{}'", label));
}

long long pcm_lib::print_cpu_vendor(bool quiet) {
  std::string vendor = lscpu_read("Vendor ID", false);
  if (std::find(std::begin(accepted_vendors), std::end(accepted_vendors), vendor) == std::end(accepted_vendors)) {
    refuse("ERROR: kavel_pmustat only support Kavel Platform!");
  }
  long long family = lscpu_whole("CPU family", true);
  long long model = lscpu_whole("Model:", true);
  cpu_model = family << 8 | model;
  if (!quiet) {
    say("Vendor ID: " + vendor);
    say(fmt::format("Cpu Model: 0x{:x}", cpu_model));
  }
  return cpu_model;
}

void pcm_lib::print_cache_size(bool quiet) {
  if (quiet) return;
  static constexpr const char* labels[] = {"L1 Data Cache Size: ", "L1 Instruction Cache Size: ",
                                           "L2 Cache Size per instance: ", "L3 Cache Size per instance: "};
  for (int i = 0; i < 4; ++i) {
    std::string text;
    try {
      text = outside::chomp(outside::read_kernel_file_or_throw(fmt::format("{}/index{}/size", cache_dir, i)));
    } catch (const std::exception& e) {
      text = e.what();
    }
    say(labels[i] + text);
  }
}

cpu_topo pcm_lib::get_cpu_topo() {
  cpu_topo t;
  t.num_thread = count_processor_lines(outside::read_kernel_file_or_throw("/proc/cpuinfo"));
  t.threads_per_core = lscpu_whole("Thread(s) per core", false);
  t.threads_per_ccx = count_cpu_list(
      outside::read_kernel_file_or_throw(std::string(cache_dir) + "/index3/shared_cpu_list"), t.num_thread);
  t.num_numa = lscpu_whole("NUMA node(s)", false);
  t.num_socket = lscpu_whole("Socket(s)", true);
  return t;
}

}  // namespace pmustat

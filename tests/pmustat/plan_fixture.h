// A driver on a described topology, with its performance-unit directories in a scratch
// directory, for tests of collection planning that start nothing but `perf list`.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kavel_pmustat/pcm_bin.h"
#include "support/orderly_exit.h"

namespace plan_test {

struct topology {
  long long cpus = 32, threads_per_core = 2, threads_per_ccx = 8, nodes = 2, sockets = 1;
};

struct units {
  bool amd_l3 = true, kavel_l3 = false, amd_df = true;
};

// Scratch directory standing for /sys/devices.
class devices_dir {
 public:
  explicit devices_dir(units u) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plan_devices.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    if (u.amd_l3) std::filesystem::create_directory(path_ + "/amd_l3");
    if (u.kavel_l3) std::filesystem::create_directory(path_ + "/kavel_l3");
    if (u.amd_df) std::filesystem::create_directory(path_ + "/amd_df");
  }
  ~devices_dir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::unique_ptr<pmustat::pcm_bin> driver(const devices_dir& devices, topology t = {},
                                                long long cpu_model = 0x1910) {
  auto bin = std::make_unique<pmustat::pcm_bin>(std::vector<std::string>{std::string(DIST_DIR) + "/kavel_pmustat"},
                                                devices.path());
  bin->num_thread = t.cpus;
  bin->threads_per_core = t.threads_per_core;
  bin->threads_per_ccx = t.threads_per_ccx;
  bin->num_numa = t.nodes;
  bin->num_socket = t.sockets;
  bin->threads_per_node = t.cpus / t.nodes;
  bin->threads_per_socket = t.cpus / t.sockets;
  bin->cpu_model = bin->lib.cpu_model = cpu_model;
  return bin;
}

// Runs f, capturing what it prints. `ended` tells whether it ended the program.
struct outcome {
  std::string printed;
  bool ended = false;
  int status = -1;     // of the orderly exit, when ended
  std::string reason;  // of the orderly exit, when ended
};

template <typename F>
outcome capture(F&& f) {
  outcome o;
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (const support::orderly_exit& e) {
    o.ended = true;
    o.status = e.status;
    o.reason = e.reason;
  } catch (...) {
    o.printed = testing::internal::GetCapturedStdout();
    throw;
  }
  o.printed = testing::internal::GetCapturedStdout();
  return o;
}

inline cli::record collect_options(std::vector<std::string> args) {
  args.insert(args.begin(), "collect");
  return pmustat::command_line_parser().parse(args);
}

}  // namespace plan_test

#include "kavel_hostscope/lib_process.h"

#include <iostream>

#include "outside_tools/self_path.h"

lib_process::lib_process(std::vector<std::string> argv)
    : argv_(std::move(argv)), base_path_(outside::tool_base_dir(argv_.empty() ? "" : argv_[0])) {}

void lib_process::process_main(const cli::record& args) {
  (void)args.get("interval");
  (void)args.get("interval_count");
  (void)args.get("cpu");
  (void)args.get("mem");
  (void)args.get("io");
  (void)args.get("switch");
  (void)args.get("syscall");
  (void)args.get("warmup_time");
  (void)args.get("command");
  (void)args.get("pid");
  (void)args.get("output");
  std::cout << "process: not built yet" << std::endl;
}

std::string lib_process::get_run_tmp_dir() const { return base_path_; }

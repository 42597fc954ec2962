#include "kavel_hostscope/lib_sched.h"

#include <iostream>

#include "outside_tools/self_path.h"

lib_sched::lib_sched(std::vector<std::string> argv)
    : argv_(std::move(argv)), base_path_(outside::tool_base_dir(argv_.empty() ? "" : argv_[0])) {}

void lib_sched::sched_main(const cli::record& args) {
  (void)args.get("duration");
  (void)args.get("pid");
  (void)args.get("command");
  (void)args.get("warmup_time");
  (void)args.get("flamegraph");
  (void)args.get("latency");
  (void)args.get("output");
  std::cout << "sched: not built yet" << std::endl;
}


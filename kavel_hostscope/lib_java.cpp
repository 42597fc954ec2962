#include "kavel_hostscope/lib_java.h"

#include <iostream>

#include "outside_tools/self_path.h"

lib_java::lib_java(std::vector<std::string> argv)
    : argv_(std::move(argv)), base_path_(outside::tool_base_dir(argv_.empty() ? "" : argv_[0])) {}

void lib_java::java_main(const cli::record& args) {
  (void)args.get("java_home");
  (void)args.get("pid");
  (void)args.get("command");
  (void)args.get("select");
  std::cout << "java: not built yet" << std::endl;
}


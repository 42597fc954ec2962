#include "kavel_hostscope/lib_network.h"

#include <iostream>

#include "outside_tools/self_path.h"

lib_network::lib_network(std::vector<std::string> argv)
    : argv_(std::move(argv)), base_path_(outside::tool_base_dir(argv_.empty() ? "" : argv_[0])) {}

void lib_network::net_main(const cli::record& args) {
  (void)args.get("interface");
  (void)args.get("output");
  std::cout << "network: not built yet" << std::endl;
}


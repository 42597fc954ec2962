// The topology block printed at the start of every collection.
#include <fmt/format.h>

#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_bin.h"
#include "support/orderly_exit.h"

namespace pmustat {

void pcm_bin::print_topology(bool quiet) {
  cpu_model = lib.print_cpu_vendor(quiet);
  lib.print_cache_size(quiet);
  cpu_topo t = lib.get_cpu_topo();
  num_thread = t.num_thread;
  threads_per_core = t.threads_per_core;
  threads_per_ccx = t.threads_per_ccx;
  num_numa = t.num_numa;
  num_socket = t.num_socket;
  // True quotients cut toward zero. A count below one is a broken report, not a topology.
  if (num_numa <= 0)
    refuse(fmt::format("ERROR: lscpu reports {} NUMA nodes; cannot divide the CPUs among them.", num_numa));
  if (num_socket <= 0)
    refuse(fmt::format("ERROR: lscpu reports {} sockets; cannot divide the CPUs among them.", num_socket));
  threads_per_node = num_thread / num_numa;
  threads_per_socket = num_thread / num_socket;
  if (quiet) return;
  say("logical cpus num: " + std::to_string(num_thread));
  say("thread per core: " + std::to_string(threads_per_core));
  say("threads_per_ccx: " + std::to_string(threads_per_ccx));
  say("threads_per_node: " + std::to_string(threads_per_node));
  say("threads_per_socket: " + std::to_string(threads_per_socket));
  say("nodes num: " + std::to_string(num_numa));
  say("socket num: " + std::to_string(num_socket) + "\n");
}

}  // namespace pmustat

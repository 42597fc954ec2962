// Collection planning: turns the `collect` options into the plan of one collection.
#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_bin.h"
#include "support/orderly_exit.h"

namespace pmustat {

void pcm_bin::collect_main(cli::record& opts) {
  print_topology(opts.flag("quiet"));
  say("collect: this build stops after the topology; collection planning is not part of it yet.");
  throw support::orderly_exit{0};
}

}  // namespace pmustat

// Until the supervisor is built: shows the planned argument vector of each running child, one
// line per child with its items between square brackets, and ends the run there.
#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_bin.h"
#include "support/orderly_exit.h"

namespace pmustat {

void pcm_bin::run_perf_cmd(const cli::record&, bool, const arg_list& core, const arg_list& l3,
                           const arg_list& df, const arg_list& sw, const std::optional<std::string>&) {
  auto show = [](const char* kind, const arg_list& list) {
    std::string line = std::string("planned ") + kind + ":";
    for (const auto& item : list) line += " [" + item + "]";
    say(line);
  };
  if (iscore) show("cpu", core);
  if (isl3) show("amd_l3", l3);
  if (isdf) show("amd_df", df);
  if (issw) show("sw", sw);
  say("collect: child supervision is not part of this build yet; nothing was started.");
  throw support::orderly_exit{0};
}

}  // namespace pmustat

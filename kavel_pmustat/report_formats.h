// The list of a run's report writers, made once by planning from what the command line asked
// for: the scrape file (-prom) and the picture (-svg) first, as they keep values per row, then
// the one writer of the report itself, JSON lines (-json), or text tables or CSV (-csv) to the
// output file or the console. Each format is one line here.
#pragma once

#include "kavel_pmustat/pcm_bin_report.h"
#include "kavel_pmustat/report_writer.h"

namespace pmustat {

// The writers of `plan`'s formats; the plan's console and output file outlive them.
report_writers format_writers(const report_plan& plan);

}  // namespace pmustat

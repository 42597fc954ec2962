// The progress line that collect shows on a terminal's error stream as its counting children
// start (outside/progress.h).
#pragma once

#include <string>

#include "support/cli.h"

namespace pmustat {

// The notice for a planned collection: its length from -I and -count (milliseconds times
// reports), or -d (milliseconds, 15000 by default), or until the -cmd command ends, at most
// that long when a length is given too.
std::string recording_notice_of(const cli::record& opts);

}  // namespace pmustat

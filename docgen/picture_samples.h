// Sample pictures for the README's screenshots: each kind of -svg picture drawn by the
// programs' own picture code from generated values (a fixed pseudo-random sequence, so the
// same files every time), without a host or a run.
//
// Files written into the directory: heatmap.svg (collect -m ipc -A core -I 100 of 16 CPUs,
// 60 intervals, one CPU hot from the middle on), topdown.svg (topdown-details of 4 sockets,
// 30 intervals, a phase change), delays.svg (sched -hist -p, two tasks), process.svg (process
// -cpu -mem, 14 processes over 30 samples) and network.svg (network -I 1 -count 40, 4 queues
// and 8 CPUs).
#pragma once

#include <string>
#include <vector>

namespace docgen {

// Writes the sample pictures into `dir` (which must exist); the names of the files written.
// Throws outside::output_error when one cannot be written.
std::vector<std::string> write_picture_samples(const std::string& dir);

}  // namespace docgen

#!/usr/bin/env bash
# Installs what the programs need to build and run, builds the two programs and their tool
# directory build/dist/ (nothing else), and runs a real analysis of this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh runtime build
# A first configure leaves out the suite, the benchmarks and the debug information (which
# costs a third of the compile); a developer's build/ keeps its own settings, and only the
# targets below are built either way.
options=()
[ -f build/CMakeCache.txt ] ||
  options=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKAVEL_TESTS=OFF -DKAVEL_BENCHMARKS=OFF)
cmake -S . -B build "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target kavel_pmustat kavel_hostscope dist
# A three-second system-wide scheduler trace of this machine, as a per-task table.
exec build/dist/kavel_hostscope sched -d 3

#!/usr/bin/env bash
# Installs every missing package and builds everything a developer works with in build/: the
# programs, build/dist/, the manual pages, the test suite and the benchmarks. Arguments go to
# cmake's configure step (the test script passes -DKAVEL_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVEL_TESTS=ON -DKAVEL_BENCHMARKS=ON "$@" >/dev/null
cmake --build build -j"$(nproc)"

#!/usr/bin/env bash
# Installs what is missing, builds what ships (the programs, their tool directory, the manual
# pages and completions) and packs build/kavel-toolkit_<version>_<arch>.deb: the stripped
# programs with their tool directory, which links the system's tools, the manual pages, the
# bash completions, the copyright and the changelog.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh runtime build package
options=()
[ -f build/CMakeCache.txt ] || options=(-DKAVEL_TESTS=OFF -DKAVEL_BENCHMARKS=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target kavel_pmustat kavel_hostscope dist docs
cd build
cpack -G DEB >/dev/null
ls -1 "$PWD"/kavel-toolkit_*.deb

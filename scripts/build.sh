#!/usr/bin/env bash
# Installs what is missing and builds build/dist/. Arguments go to cmake's configure step
# (the test script passes -DKAVEL_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build -j"$(nproc)"

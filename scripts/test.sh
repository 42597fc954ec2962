#!/usr/bin/env bash
# Installs what is missing, checks the layout of the sources, builds, and runs every test; then
# the same suite with the address and undefined-behaviour checks, and every fuzz target on its
# corpus and for a while beyond.
# SKIP_HARDENING=1 runs only the ordinary suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-format.sh
bash scripts/build.sh -DKAVEL_WERROR=ON
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
[ "${SKIP_HARDENING:-0}" = 1 ] && exit 0
bash scripts/sanitize.sh
bash scripts/fuzz.sh

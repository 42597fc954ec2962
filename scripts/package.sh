#!/usr/bin/env bash
# Installs what is missing, builds, and packs build/kavel-toolkit_<version>_<arch>.deb: the
# stripped programs with their tool directory, the manual pages and the bash completions.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
cpack -G DEB
ls -1 "$PWD"/kavel-toolkit_*.deb

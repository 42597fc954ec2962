#!/usr/bin/env bash
# Fails, naming the places, when a C++ source of the project is not laid out as .clang-format
# says; with --fix, lays them out so instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh format
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run -Werror "${files[@]}"

#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and libFuzzer (in build-fuzz/), replays each
# target's checked-in corpus, then fuzzes each for FUZZ_SECONDS (default 30) seconds from it.
# Any crash, sanitizer report or broken property fails the run. New inputs go to a scratch
# copy; the checked-in corpus is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
seconds=${FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVEL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Leaks inside outside libraries we cannot mend (the list says which) are not findings.
export LSAN_OPTIONS="suppressions=$here/scripts/sanitizer-leaks.supp:print_suppressions=0"
# Reports name source lines when the symbolizer is installed.
[ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  target=build-fuzz/fuzz/$name
  corpus=fuzz/corpus/$name
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  echo "fuzz: $name: corpus"
  # -close_fd_mask=3: the parsers' own messages would bury the findings.
  if ! "$target" -runs=0 -close_fd_mask=3 "${dict[@]}" "$corpus"; then
    failed+=("$name (corpus)")
    continue
  fi
  echo "fuzz: $name: ${seconds}s"
  mkdir -p "$scratch/$name"
  # A finding is written to the scratch directory as crash-*; the report above names it.
  if ! (cd "$scratch" && "$here/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -close_fd_mask=3 "${dict[@]/#-dict=/-dict=$here/}" "$scratch/$name" "$here/$corpus"); then
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi

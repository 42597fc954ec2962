#!/usr/bin/env bash
# Builds the programs and the whole test suite with the address and undefined-behaviour
# checks (in build-asan/) and runs the suite. Any report ends the run that made it, so it
# fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
# The suite and what it runs; the benchmarks are left out.
cmake --build build-asan -j"$(nproc)" --target suite
# Programs started by the tests inherit these. libtinfo keeps what a failed newterm allocated
# for the rest of the process: that is the terminal library's own, not a leak of ours.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Reports name source lines when the symbolizer is installed.
[ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
export LSAN_OPTIONS="suppressions=$here/scripts/sanitizer-leaks.supp:print_suppressions=0"
cd build-asan
ctest --output-on-failure -j"$(nproc)" --timeout 900

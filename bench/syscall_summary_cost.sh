#!/usr/bin/env bash
# What counting a command's system calls costs it, side by side in one run: `dd bs=1` (two
# calls per byte) pinned to one CPU, plain, under `kavel_hostscope process -syscall` with the
# kernel engine, and under strace -c (the tracer that -engine strace drives), each with the
# summary's usecs/call of read against the plain run's true cost per call (time / calls).
#
#   bash bench/syscall_summary_cost.sh [COUNT] [STRACE_COUNT]   (as root, after a build)
#
# COUNT bytes for the plain and the kernel runs (default 400000), STRACE_COUNT for the tracer's
# (default 40000: it is two orders of magnitude slower; its time is scaled up to COUNT).
set -euo pipefail
count=${1:-400000}
traced=${2:-40000}
src=$(cd "$(dirname "$0")/.." && pwd)
prog=$src/build/dist/kavel_hostscope
strace=$(command -v strace)
cpu=$(( $(nproc) > 2 ? 2 : 0 ))
work=$(mktemp -d /tmp/syscall_summary_cost.XXXXXX)
trap 'rm -rf "$work"' EXIT
# dd as the command, with its report on standard output; no pipe, whose reader would sit in
# one read() for the whole run and be counted with dd's.
cat > "$work/dd.sh" <<SH
#!/bin/sh
exec taskset -c $cpu dd if=/dev/zero of=/dev/null bs=1 count=\$1 2>&1
SH
chmod +x "$work/dd.sh"

seconds() { awk '/copied/ {for (i = 1; i < NF; i++) if ($(i+1) == "s,") print $i}'; }
# The summary's read line: its seconds over its calls, in us (its usecs/call column, unrounded).
read_row() { awk '$NF == "read" {printf "%.2f", 1e6 * $2 / $4}'; }

echo "dd if=/dev/zero of=/dev/null bs=1 count=$count, pinned to CPU $cpu (the tracer: count=$traced, scaled):"
for _ in 1 2 3; do
  plain=$("$work/dd.sh" "$count" | seconds)
  "$prog" process -syscall -engine bpf -cmd "$work/dd.sh $count" -I 1 -count 60 > "$work/k.txt" 2>&1 || true
  kernel=$(seconds < "$work/k.txt")
  kernel_read=$(read_row < "$work/k.txt")
  "$strace" -c -f -o "$work/s.txt" "$work/dd.sh" "$traced" > "$work/s.out" 2>&1
  tracer=$(seconds < "$work/s.out")
  tracer_read=$(read_row < "$work/s.txt")
  awk -v n="$count" -v t="$traced" -v p="$plain" -v k="$kernel" -v s="$tracer" \
      -v kr="$kernel_read" -v sr="$tracer_read" 'BEGIN {
    printf "  plain %.3f s (%.2f us/call)   kernel %.3f s (%.1fx, read %s us/call)   strace -c %.1f s (%.0fx, read %s us/call)\n",
      p, 1e6 * p / (2 * n), k, k / p, kr, s * n / t, s * n / t / p, sr
  }'
done

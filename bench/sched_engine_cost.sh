#!/usr/bin/env bash
# What tracing costs the host it studies, the kernel engine against the perf recording, side by
# side in one run:
#   - one ping-pong round trip (`perf bench sched pipe`, both ends pinned to one CPU): plain,
#     while `kavel_hostscope sched -engine bpf` traces the host, while `-engine perf` records it;
#   - the program's own CPU (user + system of the whole process, its children included) and
#     the bytes it wrote, while a ping-pong on another CPU makes a few hundred thousand switches
#     a second;
#   - its largest resident memory for a short and a long run under the same load.
#
#   bash bench/sched_engine_cost.sh [ROUNDS] [SHORT_S] [LONG_S]   (as root, after a build)
#
# ROUNDS round trips per measurement (default 200000), SHORT_S and LONG_S the two lengths of
# the memory runs (default 5 and 60).
set -euo pipefail
rounds=${1:-200000}
short=${2:-5}
long=${3:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
prog=$src/build/dist/kavel_hostscope
cpu=$(( $(nproc) > 2 ? 2 : 0 ))
other=$(( $(nproc) > 3 ? 3 : 1 ))
work=$(mktemp -d /tmp/sched_engine_cost.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Microseconds per round trip of one pinned ping-pong.
per_trip() {
  taskset -c "$cpu" perf bench sched pipe -l "$rounds" 2>/dev/null | awk '/usecs\/op/ {print $1}'
}
# Runs the program for a fixed 8 s and one pinned ping-pong 2 s into it; prints the trip's cost.
under() {
  "$prog" sched "$@" -d 8 -o "$work/table.txt" > /dev/null 2>&1 &
  local pid=$!
  sleep 2
  per_trip
  wait "$pid" || true
}
echo "round trip, us (perf bench sched pipe -l $rounds, pinned to CPU $cpu):"
for _ in 1 2 3; do
  echo "  plain $(per_trip)   engine $(under -engine bpf)   recording $(under -engine perf)"
done

fmt="%e s wall, %U s user, %S s sys, max RSS %M KiB"
echo "the program itself (children included) while CPU $other ping-pongs (about 400 k switches/s):"
for seconds in "$short" "$long"; do
  for engine in bpf perf; do
    taskset -c "$other" perf bench sched pipe -l 1000000000 > /dev/null 2>&1 &
    load=$!
    mkdir -p "$work/tmp"
    TMPDIR=$work/tmp /usr/bin/time -o "$work/time" -f "$fmt" "$prog" sched -engine "$engine" -d "$seconds" \
      -o "$work/t.txt" > /dev/null 2>&1 &
    run=$!
    # The most the run's private directory held at once: what it wrote to disk.
    most=0
    while kill -0 "$run" 2>/dev/null; do
      now=$(du -sb "$work/tmp" | cut -f1)
      [ "$now" -gt "$most" ] && most=$now
      sleep 0.25
    done
    wait "$run" || true
    # The ping-pong's second process first: once its parent is gone it would wait on the pipe
    # for ever, a child of init.
    pkill -P "$load" 2>/dev/null || true
    kill "$load" 2>/dev/null || true
    wait "$load" 2>/dev/null || true
    echo "  -engine $engine -d $seconds: $(cat "$work/time"), on disk at most $(( (most + 524288) / 1048576 )) MB"
  done
done

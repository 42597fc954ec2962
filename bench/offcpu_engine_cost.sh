#!/usr/bin/env bash
# What the off-CPU flame graph's kernel engine costs while 200 threads sleep 1 ms at a time
# (about 200 k switches a second), side by side in one run:
#   - the program's own CPU (user + system of the whole process, the flame-graph script
#     included) for `kavel_hostscope sched -flame -engine bpf`, as a share of one core;
#   - the BPF program's own time in the kernel (run time per switch and as a share of one
#     core), from the kernel's BPF statistics, switched on for the run only;
#   - the sleeping threads' own CPU, plain and while the engine runs.
#
#   bash bench/offcpu_engine_cost.sh [SECONDS] [THREADS]   (as root, after a build)
#
# SECONDS the engine's run (default 10; the sleepers run 2 s less, starting 1 s into it),
# THREADS the sleeping threads (default 200).
set -euo pipefail
seconds=${1:-10}
threads=${2:-200}
src=$(cd "$(dirname "$0")/.." && pwd)
prog=$src/build/dist/kavel_hostscope
sleepers=$src/build/tests/sleeping_threads
work=$(mktemp -d /tmp/offcpu_engine_cost.XXXXXX)
stats_before=$(cat /proc/sys/kernel/bpf_stats_enabled)
trap 'echo "$stats_before" > /proc/sys/kernel/bpf_stats_enabled; rm -rf "$work"' EXIT
fmt="%U %S"
busy=$(( seconds - 2 ))

# user + system seconds of the sleepers' run, alone.
sleepers_cpu() {
  /usr/bin/time -o "$work/sleepers" -f "$fmt" "$sleepers" "$threads" 1000 "$busy"
  awk '{printf "%.2f", $1 + $2}' "$work/sleepers"
}
# The ids of the loaded flame-engine programs: on_switch with a map named off_cpu.
engine_progs() {
  bpftool map show --json > "$work/maps"
  bpftool prog show --json | python3 -c '
import json, sys
maps = {m["id"]: m.get("name") for m in json.load(open(sys.argv[1]))}
for p in json.load(sys.stdin):
    if p.get("name") == "on_switch" and "off_cpu" in [maps.get(i) for i in p.get("map_ids", [])]:
        print(p["id"])' "$work/maps"
}
# The run time (ns) and run count the kernel has for program $1.
prog_stats() {
  bpftool prog show id "$1" --json | python3 -c '
import json, sys
p = json.load(sys.stdin)
print(p.get("run_time_ns", 0), p.get("run_cnt", 0))'
}

echo 1 > /proc/sys/kernel/bpf_stats_enabled
echo "$threads threads sleeping 1 ms at a time for $busy s, $seconds s engine runs:"
for _ in 1 2 3; do
  plain=$(sleepers_cpu)
  engine_progs | sort > "$work/progs.before"
  /usr/bin/time -o "$work/engine" -f "$fmt" "$prog" sched -flame -engine bpf -d "$seconds" -o "$work/graph" \
    > "$work/said" 2>&1 &
  run=$!
  sleep 1
  # The program this run loaded: the one that was not there before (another run's may be).
  id=$(engine_progs | sort | comm -13 "$work/progs.before" - | tail -1)
  before=$(prog_stats "$id")
  start=$(date +%s.%N)
  traced=$(sleepers_cpu)
  after=$(prog_stats "$id")
  end=$(date +%s.%N)
  wait "$run" || true
  read -r t0 c0 <<< "$before"
  read -r t1 c1 <<< "$after"
  awk -v u="$(cat "$work/engine")" -v s="$seconds" -v t0="$t0" -v c0="$c0" -v t1="$t1" -v c1="$c1" \
      -v a="$start" -v b="$end" -v plain="$plain" -v traced="$traced" 'BEGIN {
    split(u, f, " "); own = f[1] + f[2];
    runs = c1 - c0; ns = t1 - t0; wall = b - a;
    printf "  program %.2f s CPU in %d s (%.2f %% of one core)   in-kernel %.0f ns/switch, %.0f k switches/s (%.2f %% of one core)   sleepers %s s CPU plain, %s s traced\n",
      own, s, 100 * own / s, runs ? ns / runs : 0, runs / wall / 1000, 100 * ns / 1e9 / wall, plain, traced
  }'
  grep WARNING "$work/said" || true
done

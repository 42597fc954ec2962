#!/usr/bin/env bash
# Whole `kavel_hostscope sched -d 0` (recording with perf), through each of its two sources, and
# `sched -i TRACE`, against the trace dump
# alone and the recorder's own two summaries that read the recording directly, on one
# recorded trace.
#
#   bash bench/sched_whole_run.sh TRACE [RUNS]     (as root, from the source tree, after a build)
#
# TRACE is a scheduler trace recorded beforehand, e.g.
#   perf sched record -o /var/tmp/sched.data -- bash -c 'for i in $(seq 26000); do /bin/true; done'
# A copy of build/dist gets a tracing tool that hands over TRACE as its recording and runs the
# real tool for everything else, so the program's whole run (tracepoint check, reading, replay,
# table) is timed on the same trace as `perf sched script` alone, `perf sched latency` and
# `perf sched timehist -s`. "read directly" is the default source, "through the dump" the one
# that KAVEL_SCHED_SOURCE=dump selects. Runs alternate; each prints wall, user and system
# seconds and the largest resident memory. Note that the program switches the host's scheduler
# statistics on for its run and back afterwards, as it always does.
set -euo pipefail
trace=$(realpath "$1")
runs=${2:-3}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/sched_whole_run.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a "$src/build/dist" "$work/dist"
tools=$work/dist/bin/third_party
mv "$tools/perf" "$tools/perf.real"
cat > "$tools/perf" <<SCRIPT
#!/bin/bash
if [ "\$1 \$2" = "sched record" ]; then
  shift 2; out=perf.data
  while [ \$# -gt 0 ]; do case "\$1" in -o) out=\$2; shift 2 ;; --) break ;; -*) shift ;; *) break ;; esac; done
  cp '$trace' "\$out"; exit 0
fi
exec '$tools/perf.real' "\$@"
SCRIPT
chmod 755 "$tools/perf"
echo "dump: $(perf sched script -i "$trace" 2>/dev/null | wc -l) lines"
fmt="wall %e s, user %U s, sys %S s, max RSS %M KiB"
for _ in $(seq "$runs"); do
  /usr/bin/time -a -o "$work/times" -f "perf sched script alone:           $fmt" \
    perf sched script -i "$trace" -F pid,tid,cpu,time,event,trace --ns > /dev/null 2>&1
  /usr/bin/time -a -o "$work/times" -f "perf sched latency:                $fmt" \
    perf sched latency -i "$trace" > /dev/null 2>&1
  /usr/bin/time -a -o "$work/times" -f "perf sched timehist -s:            $fmt" \
    perf sched timehist -s -i "$trace" > /dev/null 2>&1
  /usr/bin/time -a -o "$work/times" -f "sched -d 0, read directly:         $fmt" \
    "$work/dist/kavel_hostscope" sched -engine perf -d 0 > "$work/table.txt" 2>/dev/null
  /usr/bin/time -a -o "$work/times" -f "sched -d 0, through the dump:      $fmt" \
    env KAVEL_SCHED_SOURCE=dump "$work/dist/kavel_hostscope" sched -engine perf -d 0 > "$work/dumped.txt" 2>/dev/null
  /usr/bin/time -a -o "$work/times" -f "sched -i TRACE:                    $fmt" \
    "$work/dist/kavel_hostscope" sched -i "$trace" > "$work/input.txt" 2>/dev/null
done
sort -s -t: -k1,1 "$work/times"
echo "table: $(wc -l < "$work/table.txt") lines"
if cmp -s <(grep -v '^WARNING: ' "$work/table.txt") <(grep -v '^WARNING: ' "$work/dumped.txt"); then
  echo "both sources: the same table"
else
  echo "the sources' tables differ"
fi
if cmp -s "$work/table.txt" "$work/input.txt"; then
  echo "-i: the recording path's table"
else
  echo "-i gives another table than the recording path"
fi

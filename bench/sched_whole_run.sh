#!/usr/bin/env bash
# Whole `kavel_hostscope sched -d 0` against the trace dump alone, on one recorded trace.
#
#   bash bench/sched_whole_run.sh TRACE [RUNS]     (as root, from the source tree, after a build)
#
# TRACE is a scheduler trace recorded beforehand, e.g.
#   perf sched record -o /var/tmp/sched.data -- bash -c 'for i in $(seq 26000); do /bin/true; done'
# A copy of build/dist gets a tracing tool that hands over TRACE as its recording and runs the
# real tool for everything else, so the program's whole run (tracepoint check, dump, replay,
# table) is timed on the same trace as `perf sched script` alone. Runs alternate; each prints
# wall, user and system seconds. Note that the program switches the host's scheduler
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
for _ in $(seq "$runs"); do
  /usr/bin/time -a -o "$work/times" -f "perf sched script alone: wall %e s, user %U s, sys %S s" \
    perf sched script -i "$trace" -F pid,tid,cpu,time,event,trace --ns > /dev/null 2>&1
  /usr/bin/time -a -o "$work/times" -f "kavel_hostscope sched -d 0: wall %e s, user %U s, sys %S s" \
    "$work/dist/kavel_hostscope" sched -d 0 > "$work/table.txt" 2>/dev/null
done
cat "$work/times"
echo "table: $(wc -l < "$work/table.txt") lines"

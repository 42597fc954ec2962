#!/usr/bin/env bash
# Installs what is missing, builds, and runs a real analysis of this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# A three-second system-wide scheduler trace of this machine, as a per-task table.
exec build/dist/kavel_hostscope sched -d 3

#!/usr/bin/env bash
# Installs what is missing, builds, and runs a real analysis of this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/dist/kavel_hostscope -v

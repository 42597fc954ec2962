#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libsimdjson-dev libpugixml-dev libfmt-dev libncurses-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the tracepoint formats stored in a recording, read by the scheduler analysis
  libtraceevent-dev
  zip unzip
  # manual pages (rendered and checked by the tests) and the Debian package (cpack's DEB
  # generator runs dpkg-shlibdeps, which needs file to find the binaries)
  man-db groff-base dpkg-dev file
  # outside tools the programs start or bundle
  linux-perf msr-tools sysstat strace ethtool kmod sudo
  default-jdk-headless jattach perl iproute2 procps util-linux
  # end-to-end tests
  tmux python3 locales iputils-ping
  # sanitizer runs and fuzz targets: clang with libFuzzer and its sanitizer runtimes, and the
  # symbolizer that names the lines of a report
  clang libclang-rt-14-dev llvm-14
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

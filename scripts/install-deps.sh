#!/usr/bin/env bash
# Installs the Debian packages of the named groups that are missing; with no group, all of
# them. Idempotent: when everything is present it prints nothing and touches nothing.
#
#   runtime   the outside tools the programs start (and the build copies into build/dist/)
#   build     compiler, CMake and the libraries the programs link
#   package   what packs and checks the Debian package (manual pages, dpkg-shlibdeps)
#   test      the test suite, the benchmarks, the sanitizer and fuzz runs, lintian
#   format    the layout check of the sources
set -euo pipefail

runtime=(
  linux-perf msr-tools sysstat strace ethtool kmod sudo perl iproute2 procps util-linux
  # unpacking the archives of the tool directory on first use
  zip unzip
  # the scheduler analysis's kernel engine loads its BPF object through libbpf
  libbpf1 libelf1 zlib1g
  # the off-CPU flame graph's kernel engine names user frames through elfutils' libdwfl
  libdw1
)
build=(
  build-essential cmake pkg-config
  libsimdjson-dev libpugixml-dev libfmt-dev libncurses-dev
  # the tracepoint formats stored in a recording, read by the scheduler analysis
  libtraceevent-dev
  # the test harness decodes the PNG files the SVG renderer writes
  zlib1g-dev
  # the scheduler analysis's kernel engine: its BPF object compiled by clang (-target bpf),
  # the skeleton made by bpftool, loaded through libbpf
  clang libbpf-dev bpftool libelf-dev
  # the off-CPU flame graph's user frames, named through libdwfl
  libdw-dev
)
package=(
  # cpack's DEB generator runs dpkg-shlibdeps, which needs file to find the binaries
  dpkg-dev file
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # manual pages, rendered and checked by the tests
  man-db groff-base
  # the package test checks the package as Debian's archive would
  lintian
  # end-to-end tests; the JVMs that `java` attaches to in them (a user of `java` has a JDK
  # for the JVM under study already, so the first run does not install one)
  tmux python3 locales default-jdk-headless jattach
  # traffic across the veth pair of the network test
  iputils-ping
  # the SVG pictures are rendered to PNG and their pixels checked
  librsvg2-bin
  # the scrape file of collect -prom: promtool checks it, a node exporter started by the test
  # serves it (the package's own service starts only under an init system, which a build
  # container lacks; the test never uses it)
  prometheus prometheus-node-exporter
  # the HTTP API of that Prometheus server, asked by the scrape test of sched -I -prom
  curl
  # local times in a zone with daylight saving, as the process monitor's JSON times are made
  tzdata
  # sanitizer runs and fuzz targets: clang with libFuzzer and its sanitizer runtimes, and the
  # symbolizer that names the lines of a report
  clang libclang-rt-14-dev llvm-14
)
format=(clang-format)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(runtime build package test format)

packages=()
for g in "${groups[@]}"; do
  case "$g" in
    runtime) packages+=("${runtime[@]}") ;;
    build) packages+=("${build[@]}") ;;
    package) packages+=("${package[@]}") ;;
    test) packages+=("${test[@]}") ;;
    format) packages+=("${format[@]}") ;;
    *) echo "install-deps: unknown group '$g' (runtime, build, package, test, format)" >&2; exit 2 ;;
  esac
done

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

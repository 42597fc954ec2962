#!/bin/bash
# kavel_sysreport.sh - writes a report of this host's BIOS, memory, network, operating
# system, processor and storage into one log file.
#
# Arguments (each a single word, values after "="):
#   -a          print details about this tool and end
#   -q          quiet: nothing on the console (argument errors are still reported)
#   -b=0|1      BIOS section            (default 1)
#   -m=0|1      memory section          (default 1)
#   -n=0|1      network section         (default 1)
#   -os=0|1     operating system section (default 1)
#   -p=0|1      processor section       (default 1)
#   -s=0|1      storage section         (default 1)
#   -l=0|1      logs of other components: kernel messages (default 0)
#   -d=0|1      trace every command the report runs on standard error (default 0)
#   -o=NAME     log file (default "system"): ".log" is appended unless NAME already ends in
#               ".log"; a relative NAME lies in the current directory. The file is replaced.
#
# Each section is taken from what the host offers; a source that is missing or fails is
# named in the report and the report goes on. Exit status: 0 when the report was written,
# 1 when the log file cannot be written, 2 for an argument it does not accept.
set -u

readonly TOOL_NAME=kavel_sysreport.sh
readonly TOOL_VERSION=1.0
readonly COMMAND_TIMEOUT=20

bios=1 memory=1 network=1 os=1 processor=1 storage=1 logs=0 debug=0
output=system
quiet=0
about=0

fail_usage() {
    echo "$TOOL_NAME: $1 (run with -a for the list of arguments)" >&2
    exit 2
}

switch_value() {  # option text, value: checks that the value is 0 or 1
    case "$2" in
        0|1) ;;
        *) fail_usage "$1 takes 0 or 1, not '$2'" ;;
    esac
}

for arg in "$@"; do
    case "$arg" in
        -a) about=1 ;;
        -q) quiet=1 ;;
        -b=*)  bios="${arg#*=}";      switch_value -b= "$bios" ;;
        -m=*)  memory="${arg#*=}";    switch_value -m= "$memory" ;;
        -n=*)  network="${arg#*=}";   switch_value -n= "$network" ;;
        -os=*) os="${arg#*=}";        switch_value -os= "$os" ;;
        -p=*)  processor="${arg#*=}"; switch_value -p= "$processor" ;;
        -s=*)  storage="${arg#*=}";   switch_value -s= "$storage" ;;
        -l=*)  logs="${arg#*=}";      switch_value -l= "$logs" ;;
        -d=*)  debug="${arg#*=}";     switch_value -d= "$debug" ;;
        -o=*)  output="${arg#*=}"
               [ -n "$output" ] || fail_usage "-o= needs a file name" ;;
        -h|--help) about=1 ;;
        *) fail_usage "unknown argument '$arg'" ;;
    esac
done

if [ "$about" = 1 ]; then
    cat <<EOF
$TOOL_NAME $TOOL_VERSION - system report of this host

Writes the BIOS, memory, network, operating system, processor and storage information of
this host into one log file, each section switched on with 1 and off with 0:
  -b=0|1   BIOS and platform (DMI data, dmidecode when installed)       default 1
  -m=0|1   memory (/proc/meminfo, memory devices from dmidecode)        default 1
  -n=0|1   network (interfaces, addresses, routes, link counters)       default 1
  -os=0|1  operating system (os-release, kernel, boot command line)     default 1
  -p=0|1   processor (lscpu, microcode)                                 default 1
  -s=0|1   storage (block devices, file systems)                        default 1
  -l=0|1   logs of other components (kernel messages)                   default 0
  -d=0|1   trace each command of the report on the error stream         default 0
  -o=NAME  log file, default "system"; ".log" is added unless NAME ends in it, and a
           relative NAME lies in the current directory
  -q       nothing on the console
  -a       this text
EOF
    exit 0
fi

export LC_ALL=C

case "$output" in
    *.log) log_file="$output" ;;
    *) log_file="$output.log" ;;
esac
case "$log_file" in
    /*) ;;
    *) log_file="$PWD/$log_file" ;;
esac

say() {
    [ "$quiet" = 1 ] || echo "$@"
}

if ! : >"$log_file" 2>/dev/null; then
    echo "$TOOL_NAME: cannot write the log file $log_file" >&2
    exit 1
fi
exec 3>>"$log_file"

section() {
    say "Collecting $1 information..."
    printf '\n==================== %s ====================\n' "$1" >&3
}

# Runs one source command into the log under a heading; a missing or failing command is noted.
run_source() {
    local name="$1"
    shift
    printf '\n---- %s ----\n' "$*" >&3
    if ! command -v "$name" >/dev/null 2>&1; then
        printf '(%s is not installed on this host)\n' "$name" >&3
        return
    fi
    [ "$debug" = 1 ] && echo "+ $*" >&2
    local status=0
    if command -v timeout >/dev/null 2>&1; then
        timeout "$COMMAND_TIMEOUT" "$@" >&3 2>&1 </dev/null || status=$?
    else
        "$@" >&3 2>&1 </dev/null || status=$?
    fi
    [ "$status" = 0 ] || printf '(%s ended with status %s)\n' "$name" "$status" >&3
}

# Copies one file into the log under a heading; a missing file is noted.
copy_source() {
    printf '\n---- %s ----\n' "$1" >&3
    [ "$debug" = 1 ] && echo "+ read $1" >&2
    if [ -r "$1" ]; then
        cat -- "$1" >&3 2>&1
    else
        printf '(%s is not available on this host)\n' "$1" >&3
    fi
}

# "name: value" for each readable file of a directory, in the order given.
field_list() {
    local dir="$1"
    shift
    printf '\n---- %s ----\n' "$dir" >&3
    if [ ! -d "$dir" ]; then
        printf '(%s is not available on this host)\n' "$dir" >&3
        return
    fi
    local f value
    for f in "$@"; do
        [ -r "$dir/$f" ] || continue
        value=$(cat -- "$dir/$f" 2>/dev/null) || continue
        printf '%-18s %s\n' "$f:" "$value" >&3
    done
}

{
    echo "System report of $(hostname 2>/dev/null || cat /proc/sys/kernel/hostname)"
    echo "Written by $TOOL_NAME $TOOL_VERSION on $(date '+%Y-%m-%d %H:%M:%S %z')"
    echo "Sections: bios=$bios memory=$memory network=$network os=$os processor=$processor storage=$storage logs=$logs"
} >&3

if [ "$bios" = 1 ]; then
    section BIOS
    # Serial numbers and UUIDs are left out: the report is meant to be passed around.
    field_list /sys/class/dmi/id bios_vendor bios_version bios_date bios_release \
        sys_vendor product_name product_version product_family \
        board_vendor board_name board_version chassis_vendor chassis_type
    run_source dmidecode dmidecode -t bios
fi

if [ "$memory" = 1 ]; then
    section memory
    copy_source /proc/meminfo
    for node in /sys/devices/system/node/node[0-9]*; do
        [ -r "$node/meminfo" ] && copy_source "$node/meminfo"
    done
    run_source dmidecode dmidecode -t memory
fi

if [ "$network" = 1 ]; then
    section network
    run_source ip ip -brief address
    run_source ip ip -statistics link
    run_source ip ip route
    printf '\n---- /sys/class/net ----\n' >&3
    for dev in /sys/class/net/*; do
        [ -e "$dev" ] || continue
        name=${dev##*/}
        driver=$(basename "$(readlink "$dev/device/driver" 2>/dev/null)" 2>/dev/null)
        printf '%-16s state=%s mtu=%s speed=%s driver=%s\n' "$name" \
            "$(cat "$dev/operstate" 2>/dev/null)" "$(cat "$dev/mtu" 2>/dev/null)" \
            "$(cat "$dev/speed" 2>/dev/null)" "${driver:-none}" >&3
    done
fi

if [ "$os" = 1 ]; then
    section "operating system"
    copy_source /etc/os-release
    run_source uname uname -a
    copy_source /proc/cmdline
    run_source uptime uptime
fi

if [ "$processor" = 1 ]; then
    section processor
    run_source lscpu lscpu
    printf '\n---- microcode ----\n' >&3
    grep -m1 '^microcode' /proc/cpuinfo >&3 2>/dev/null || echo '(not reported by /proc/cpuinfo)' >&3
fi

if [ "$storage" = 1 ]; then
    section storage
    run_source lsblk lsblk -o NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT,MODEL
    run_source df df -hT
fi

if [ "$logs" = 1 ]; then
    section logs
    if command -v dmesg >/dev/null 2>&1; then
        printf '\n---- dmesg (last 500 lines) ----\n' >&3
        dmesg 2>&1 | tail -n 500 >&3
    else
        printf '\n(dmesg is not installed on this host)\n' >&3
    fi
fi

exec 3>&-
say "System report written to $log_file"
exit 0

#!/bin/bash
# Attach console: runs diagnostic commands inside a running HotSpot JVM through the JDK's
# attach mechanism.
#
#   as.sh [-c "<cmd>;<cmd>..."] [<pid> | --select <name>]
#
#   <pid>            the JVM to attach to
#   --select <name>  the one JVM whose main JAR is <name>.jar (or whose main class is <name>)
#   -c <commands>    run the commands, separated by ";", one after the other and exit;
#                    without -c the console reads commands until "quit" or end of input
#   (no target)      list the running JVMs and ask which one to use
#
# Commands: help, thread, heap, histo [N|all], flags, sysprop, version, gc, quit.
#
# How it attaches. jattach is used when it is found: it takes on the user, group and mount
# namespace of the target before attaching, so root reaches the JVMs of every user, including
# those in containers. Otherwise the JDK's jcmd ($JAVA_HOME/bin first, then the search path)
# is used; a JVM accepts attach requests from its own user only (newer JDKs also from root,
# older ones refuse root), so when root attaches to a JVM of another user, jcmd runs under
# that user's ids through setpriv. jcmd cannot reach a JVM in another mount namespace.
# AS_ATTACH_TOOL=jattach or AS_ATTACH_TOOL=jcmd forces one of them.
#
# Before any attach the target is checked to be a process that has the JVM library loaded:
# the attach handshake sends SIGQUIT, which would end any other process.
#
# Every error is one line "Error: ..." on standard output; the exit status is then 1.

set -u

readonly prog=as.sh

fail() {
  echo "Error: $*"
  exit 1
}

usage() {
  cat <<'EOF'
Usage: as.sh [-c "<cmd>;<cmd>..."] [<pid> | --select <name>]
  <pid>            attach to the JVM with this process id
  --select <name>  attach to the one JVM whose main JAR is <name>.jar or main class <name>
  -c <commands>    run these commands (separated by ";") and exit
  Without a target the running JVMs are listed to choose from.
  Without -c commands are read from standard input until "quit" or end of input.
EOF
}

# --- tools -----------------------------------------------------------------------------------

# Path of a JDK tool: $JAVA_HOME/bin first, then the search path; empty when not found.
jdk_tool() {
  if [[ -n ${JAVA_HOME:-} && -x $JAVA_HOME/bin/$1 ]]; then
    printf '%s\n' "$JAVA_HOME/bin/$1"
  else
    command -v "$1" 2>/dev/null || true
  fi
}

attach_tool=""
attach_bin=""
choose_attach_tool() {
  local forced=${AS_ATTACH_TOOL:-}
  case $forced in
    "" | jattach | jcmd) ;;
    *) fail "AS_ATTACH_TOOL must be jattach or jcmd, not '$forced'" ;;
  esac
  if [[ $forced != jcmd ]]; then
    attach_bin=$(command -v jattach 2>/dev/null || true)
    if [[ -n $attach_bin ]]; then
      attach_tool=jattach
      return
    fi
    [[ -z $forced ]] || fail "jattach not found"
  fi
  attach_bin=$(jdk_tool jcmd)
  [[ -n $attach_bin ]] || fail "neither jattach nor jcmd found; set JAVA_HOME to a JDK"
  attach_tool=jcmd
}

# --- targets ---------------------------------------------------------------------------------

# The short name jps shows for a JVM: the JAR file name, or the main class without its package.
short_name() {
  local long=$1
  long=${long##*/}
  if [[ $long == *.jar ]]; then
    printf '%s\n' "$long"
  else
    printf '%s\n' "${long##*.}"
  fi
}

jvm_pids=()
jvm_names=()
jvm_shorts=()
# Fills the jvm_* arrays from jps, leaving out the JDK's own tools. Returns 1 without jps.
list_jvms() {
  local jps pid name
  jvm_pids=() jvm_names=() jvm_shorts=()
  jps=$(jdk_tool jps)
  [[ -n $jps ]] || return 1
  while read -r pid name; do
    [[ $pid =~ ^[0-9]+$ ]] || continue
    case $name in
      *sun.tools.jps.Jps | *sun.tools.jcmd.JCmd) continue ;;
    esac
    jvm_pids+=("$pid")
    jvm_names+=("$name")
    jvm_shorts+=("$(short_name "$name")")
  done < <("$jps" -l 2>/dev/null)
}

# Checks that pid names a running JVM; ends with one error line otherwise.
check_jvm() {
  local pid=$1
  [[ $pid =~ ^[1-9][0-9]*$ ]] || fail "'$pid' is not a process id"
  [[ -d /proc/$pid ]] || fail "no such process: $pid"
  local maps
  if ! maps=$(cat "/proc/$pid/maps" 2>/dev/null); then
    [[ -d /proc/$pid ]] || fail "no such process: $pid"
    fail "attach to process $pid refused: permission denied"
  fi
  [[ $maps == *libjvm.so* ]] || fail "process $pid is not a Java virtual machine"
}

select_by_name() {
  local want=$1 i found=()
  list_jvms || fail "jps not found; set JAVA_HOME to a JDK or give the process id"
  for i in "${!jvm_pids[@]}"; do
    if [[ ${jvm_shorts[i]} == "$want" || ${jvm_shorts[i]} == "$want.jar" ]]; then
      found+=("${jvm_pids[i]}")
    fi
  done
  case ${#found[@]} in
    0) fail "no JVM runs '$want'" ;;
    1) target=${found[0]} ;;
    *) fail "${#found[@]} JVMs run '$want' (${found[*]}); give the process id instead" ;;
  esac
}

choose_interactively() {
  local i answer
  list_jvms || fail "jps not found; set JAVA_HOME to a JDK or give the process id"
  ((${#jvm_pids[@]} > 0)) || fail "no Java virtual machine is running"
  echo "Running JVMs:"
  for i in "${!jvm_pids[@]}"; do
    printf '  [%d] %s %s\n' $((i + 1)) "${jvm_pids[i]}" "${jvm_names[i]:-(unknown)}"
  done
  printf 'Choose a JVM by its number or process id (empty for [1]): '
  if ! read -r answer; then
    echo
    fail "no JVM chosen"
  fi
  [[ -t 0 ]] || echo
  answer=${answer//[[:space:]]/}
  if [[ -z $answer ]]; then
    target=${jvm_pids[0]}
    return
  fi
  [[ $answer =~ ^[0-9]+$ ]] || fail "'$answer' is neither a number of the list nor a listed process id"
  for i in "${!jvm_pids[@]}"; do
    if [[ ${jvm_pids[i]} == "$answer" ]]; then
      target=$answer
      return
    fi
  done
  if ((10#$answer >= 1 && 10#$answer <= ${#jvm_pids[@]})); then
    target=${jvm_pids[10#$answer - 1]}
    return
  fi
  fail "'$answer' is neither a number of the list nor a listed process id"
}

# --- attaching -------------------------------------------------------------------------------

reply=""
error_line=""
# Runs one diagnostic command in the target. Returns 0 with its text in reply, or 1 with a
# one-line reason in error_line.
attach_run() {
  local out rc
  reply="" error_line=""
  if [[ $attach_tool == jattach ]]; then
    out=$("$attach_bin" "$target" jcmd "$*" 2>&1)
    rc=$?
    local code=""
    if [[ $out == "Connected to remote JVM"$'\n'"JVM response code = "* ]]; then
      out=${out#*$'\n'}
      code=${out%%$'\n'*}
      code=${code#JVM response code = }
      if [[ $out == *$'\n'* ]]; then out=${out#*$'\n'}; else out=""; fi
    fi
    if ((rc == 0)) && [[ $code == 0 ]]; then
      reply=$out
      return 0
    fi
  else
    local -a run_as=()
    if ((EUID == 0)); then
      local uid gid
      uid=$(stat -c %u "/proc/$target" 2>/dev/null) || uid=0
      gid=$(stat -c %g "/proc/$target" 2>/dev/null) || gid=0
      if [[ $uid != 0 ]] && command -v setpriv >/dev/null 2>&1; then
        run_as=(setpriv "--reuid=$uid" "--regid=$gid" --clear-groups --)
      fi
    fi
    out=$("${run_as[@]}" "$attach_bin" "$target" "$@" 2>&1)
    rc=$?
    # jcmd opens its reply with a line "<pid>:".
    if [[ $out == "$target:"* ]]; then
      if [[ $out == *$'\n'* ]]; then out=${out#*$'\n'}; else out=""; fi
    fi
    if ((rc == 0)); then
      reply=$out
      return 0
    fi
  fi
  # The reason: the first exception message, else the last line that says anything.
  local line reason=""
  while IFS= read -r line; do
    if [[ $line == *Exception:* ]]; then
      reason=${line##*Exception: }
      break
    fi
    [[ -n ${line//[[:space:]]/} ]] && reason=$line
  done <<<"$out"
  [[ -n $reason ]] || reason="$attach_tool ended with status $rc"
  [[ -d /proc/$target ]] || reason="the JVM has ended"
  error_line="attach to JVM $target failed: $reason"
  return 1
}

# --- commands --------------------------------------------------------------------------------

show_help() {
  cat <<'EOF'
Commands:
  help          this list
  thread        dump every thread's stack
  heap          heap and metaspace summary
  histo [N|all] class histogram, largest N classes (default 20)
  flags         VM flags
  sysprop       system properties
  version       VM version
  gc            run a full garbage collection
  quit          leave the console (also: exit, end of input)
EOF
}

# Keeps the column header, the first n rows and the total of a class histogram.
trim_histogram() {
  local n=$1
  awk -v n="$n" '
    NR <= 2 { print; next }
    /^Total / { if (rows > n) printf "  ... %d more classes\n", rows - n; print; next }
    { rows++; if (rows <= n) print }'
}

# Runs one console command line. Returns 0 when done, 1 after an error, 2 for quit, and 3
# when the JVM has gone so that no further command can work.
run_command() {
  local -a words
  read -r -a words <<<"$1"
  ((${#words[@]} > 0)) || return 0
  local cmd=${words[0]}
  local -a rest=("${words[@]:1}") diagnostic=()
  case $cmd in
    help | \?) show_help; return 0 ;;
    quit | exit | q) return 2 ;;
    thread) diagnostic=(Thread.print) ;;
    heap) diagnostic=(GC.heap_info) ;;
    histo) diagnostic=(GC.class_histogram) ;;
    flags) diagnostic=(VM.flags) ;;
    sysprop) diagnostic=(VM.system_properties) ;;
    version) diagnostic=(VM.version) ;;
    gc) diagnostic=(GC.run) ;;
    *)
      echo "Error: unknown command '$cmd'; type 'help' for the list"
      return 1
      ;;
  esac
  local rows=20
  if [[ $cmd == histo ]]; then
    if ((${#rest[@]} > 1)) || [[ ${#rest[@]} -eq 1 && ! ${rest[0]} =~ ^([0-9]+|all)$ ]]; then
      echo "Error: histo takes a number of classes or 'all'"
      return 1
    fi
    ((${#rest[@]} == 1)) && rows=${rest[0]}
  elif ((${#rest[@]} > 0)); then
    echo "Error: $cmd takes no arguments"
    return 1
  fi
  if ! attach_run "${diagnostic[@]}"; then
    ((interrupted)) && return 1
    echo "Error: $error_line"
    [[ -d /proc/$target ]] || return 3
    return 1
  fi
  if [[ $cmd == histo && $rows != all ]]; then
    printf '%s\n' "$reply" | trim_histogram "$rows"
  elif [[ -n $reply ]]; then
    printf '%s\n' "$reply"
  else
    # jattach passes on an empty reply where jcmd says this.
    echo "Command executed successfully"
  fi
  return 0
}

run_batch() {
  local text=$1 status=0 item rc
  local -a items
  IFS=';' read -r -a items <<<"$text"
  for item in "${items[@]}"; do
    item=${item#"${item%%[![:space:]]*}"}
    item=${item%"${item##*[![:space:]]}"}
    [[ -n $item ]] || continue
    echo "[$target]> $item"
    run_command "$item"
    rc=$?
    case $rc in
      0) ;;
      2) break ;;
      3) return 1 ;;
      *) status=1 ;;
    esac
  done
  return $status
}

interrupted=0
tty_modes=""
restore_tty() {
  [[ -n $tty_modes ]] && stty "$tty_modes" 2>/dev/null
  return 0
}

run_console() {
  local line rc name=""
  local i
  # Ctrl+C during a command stops that command (it runs in our process group) and returns to
  # the prompt.
  trap 'interrupted=1' INT
  if ! attach_run VM.version; then
    fail "$error_line"
  fi
  list_jvms || true
  for i in "${!jvm_pids[@]}"; do
    [[ ${jvm_pids[i]} == "$target" ]] && name=" (${jvm_names[i]})"
  done
  echo "Attached to JVM $target$name: ${reply%%$'\n'*}"
  echo "Type 'help' for the commands, 'quit' to leave."
  local tty=0
  if [[ -t 0 ]]; then
    tty=1
    # At the prompt Ctrl+C is an ordinary key that empties the line, as in a shell: the
    # terminal's interrupt character is switched off while the line is read, and put back for
    # the commands and on every way out.
    tty_modes=$(stty -g 2>/dev/null) || tty_modes=""
    bind '"\C-c": "\C-a\C-k\C-m"' 2>/dev/null
    trap restore_tty EXIT
    trap 'exit 129' HUP
    trap 'exit 143' TERM
  fi
  while :; do
    interrupted=0
    line=""
    if ((tty)); then
      [[ -n $tty_modes ]] && stty intr undef 2>/dev/null
      read -r -e -p "[$target]> " line
      rc=$?
      restore_tty
    else
      read -r line
      rc=$?
    fi
    if ((rc > 128)); then
      # The read was interrupted: a fresh prompt.
      echo
      continue
    fi
    # An interrupt that came before the read began belongs to no command.
    interrupted=0
    if ((rc != 0)); then
      [[ -n $line ]] || { ((tty)) && echo; break; }
    fi
    ((tty)) && [[ -n $line ]] && history -s -- "$line"
    run_command "$line"
    rc=$?
    if ((interrupted)); then
      echo "(interrupted)"
      continue
    fi
    ((rc == 2)) && break
    ((rc == 3)) && return 1
  done
  return 0
}

# --- main ------------------------------------------------------------------------------------

commands=""
have_commands=0
target=""
select_name=""
while (($# > 0)); do
  case $1 in
    -c)
      (($# >= 2)) || fail "-c needs the commands as its argument"
      commands=$2 have_commands=1
      shift 2
      ;;
    --select)
      (($# >= 2)) || fail "--select needs a name"
      select_name=$2
      shift 2
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    -*) fail "unknown option '$1'; see $prog --help" ;;
    *)
      [[ -z $target ]] || fail "more than one process id given"
      target=$1
      shift
      ;;
  esac
done
[[ -z $target || -z $select_name ]] || fail "give either a process id or --select, not both"

choose_attach_tool
# Ctrl+\ ends the console without a core file.
trap 'echo; exit 131' QUIT

if [[ -n $select_name ]]; then
  select_by_name "$select_name"
elif [[ -z $target ]]; then
  choose_interactively
fi
check_jvm "$target"

if ((have_commands)); then
  run_batch "$commands"
  exit $?
fi
run_console
exit $?

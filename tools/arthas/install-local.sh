#!/bin/bash
# Prepares the attach console after it was unpacked: makes its scripts runnable (and nothing
# writable by group or others), checks that an attach tool can be found, and records the
# installation in install.state. Running it again leaves the same state.
set -u

here=$(cd "$(dirname "$0")" && pwd) || exit 1
chmod 755 "$here/as.sh" "$here/install-local.sh" || exit 1
chmod -R go-w "$here" || exit 1

# The same search as.sh does: $JAVA_HOME/bin first, then the search path.
find_tool() {
  if [[ -n ${JAVA_HOME:-} && -x $JAVA_HOME/bin/$1 ]]; then
    printf '%s\n' "$JAVA_HOME/bin/$1"
  else
    command -v "$1" 2>/dev/null || true
  fi
}

found=()
for tool in jattach jcmd jps; do
  path=$(find_tool "$tool")
  [[ -n $path ]] && found+=("$tool=$path")
done
if [[ " ${found[*]} " != *" jattach="* && " ${found[*]} " != *" jcmd="* ]]; then
  echo "install-local.sh: warning: neither jattach nor jcmd found; install a JDK or set JAVA_HOME before attaching" >&2
fi

state=$here/install.state
{
  echo "console=$here/as.sh"
  printf '%s\n' "${found[@]}"
} >"$state.tmp" && mv -f "$state.tmp" "$state" && chmod 644 "$state"
echo "attach console ready in $here"

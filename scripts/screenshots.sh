#!/usr/bin/env bash
# The README's screenshots of each kind of picture (docs/picture-*.png), made again: the sample
# pictures that kavel_docgen draws from generated values with the programs' own picture code,
# each checked by rsvg-convert (it must render the file and say nothing), then shown by
# headless Chromium at the picture's own size and captured.
#
#   scripts/screenshots.sh [build directory]     (default: build; kavel_docgen built there)
#
# Needs rsvg-convert (librsvg2-bin) and chromium (Debian's package). Not run by the tests: a
# screenshot depends on the fonts of the host that takes it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
docgen=$build/kavel_docgen
[[ -x $docgen ]] || { echo "screenshots.sh: $docgen is not built" >&2; exit 1; }
for tool in rsvg-convert chromium; do
  command -v "$tool" >/dev/null || { echo "screenshots.sh: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$docgen" pictures "$work" >/dev/null

# Chromium refuses to run as root inside its sandbox.
sandbox=()
[[ $(id -u) -eq 0 ]] && sandbox=(--no-sandbox)

for kind in heatmap topdown delays process network; do
  svg=$work/$kind.svg
  if ! rsvg-convert "$svg" -o "$work/$kind.png" 2>"$work/$kind.warnings" || [[ -s $work/$kind.warnings ]]; then
    echo "screenshots.sh: rsvg-convert does not take $kind.svg:" >&2
    cat "$work/$kind.warnings" >&2
    exit 1
  fi
  # The picture's own size, from its root element.
  read -r width height < <(sed -n 's/.*<svg [^>]*width="\([0-9.]*\)" height="\([0-9.]*\)".*/\1 \2/p' "$svg" | head -n 1)
  width=${width%.*}
  height=${height%.*}
  profile=$(mktemp -d "$work/profile.XXXXXX")
  chromium "${sandbox[@]}" --headless --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --hide-scrollbars --window-size="$width,$height" \
    --screenshot="$root/docs/picture-$kind.png" "file://$svg" >"$work/$kind.chromium" 2>&1 || {
    echo "screenshots.sh: chromium failed on $kind.svg:" >&2
    cat "$work/$kind.chromium" >&2
    exit 1
  }
  echo "docs/picture-$kind.png (${width}x${height})"
done

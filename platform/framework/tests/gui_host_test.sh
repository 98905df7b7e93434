#!/usr/bin/env bash
# The window host under Xvfb: the page's cross-origin frame tries to call a command; the command
# must never run for it, and the frame must learn that it was refused.
#   gui_host_test.sh <gui_host_probe>
set -euo pipefail
probe=$1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" HOME="$work"
out="$work/out.txt"
timeout 90 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$probe" "$work/data" >"$out" 2>&1 || {
  echo "FAILED: the probe did not finish"; cat "$out"; exit 1; }
cat "$out"
if grep -q 'framed page got in' "$out"; then echo "FAILED: the framed page called a command"; exit 1; fi
grep -q 'report "framed page \(refused\|answered 403\)"' "$out" || { echo "FAILED: no outcome from the frame"; exit 1; }

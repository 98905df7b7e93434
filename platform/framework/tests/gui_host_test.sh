#!/usr/bin/env bash
# The window host under Xvfb with a probe whose page tries what it must not; the checks follow the
# probe.
#   gui_host_test.sh cross-origin-frame <gui_host_probe>: a command body over 16 MiB is refused
#     with 413; the page's cross-origin frame tries to call a command; the command must never run
#     for it, and the frame must learn that it was refused.
#   gui_host_test.sh navigation <navigation_probe>: no new window, no file: load, and the main frame
#     stays on the program's page, whether the page itself or a drop tries to take it elsewhere.
set -euo pipefail
check=$1
probe=$2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" HOME="$work"
out="$work/out.txt"
timeout 90 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$probe" "$work/data" >"$out" 2>&1 || {
  echo "FAILED: the probe did not finish"; cat "$out"; exit 1; }
cat "$out"
fail() { echo "FAILED: $1"; exit 1; }
case "$check" in
  cross-origin-frame)
    if grep -q 'framed page got in' "$out"; then fail "the framed page called a command"; fi
    grep -q 'report "framed page \(refused\|answered 403\)"' "$out" || fail "no outcome from the frame"
    grep -q '^report "oversized body answered 413"$' "$out" || fail "an oversized body was not refused with 413"
    ;;
  navigation)
    if grep -q '^ran ' "$out"; then fail "a page other than the program's ran in the window"; fi
    grep -q '^report loaded 1 at zanthore://app/index.html$' "$out" || fail "the page did not start"
    grep -q '^report still here after a dropped file$' "$out" || fail "a dropped file replaced the page"
    grep -q '^report done: \(still\|back\) on zanthore://app/' "$out" || fail "the main frame left the program's page"
    ;;
  *) fail "unknown check $check" ;;
esac

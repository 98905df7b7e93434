#!/usr/bin/env bash
# The window host under Xvfb with a probe whose page tries what it must not; the checks follow the
# probe.
#   gui_host_test.sh cross-origin-frame <gui_host_probe>: a command body over 16 MiB is refused
#     with 413; the page's cross-origin frame tries to call a command; the command must never run
#     for it, and the frame must learn that it was refused.
#   gui_host_test.sh navigation <navigation_probe>: no new window, no file: load, and the main frame
#     stays on the program's page, whether the page itself or a drop tries to take it elsewhere.
#   gui_host_test.sh framed-navigation <navigation_probe>: a clicked frame from outside that sends
#     the whole window to the command path or an unknown address of ours leaves the page as it was.
set -euo pipefail
check=$1
probe=$2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" HOME="$work"
out="$work/out.txt"
mode=()
if [ "$check" = framed-navigation ]; then mode=(framed); fi
timeout 90 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$probe" "$work/data" "${mode[@]}" >"$out" 2>&1 || {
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
  framed-navigation)
    grep -q '^report loaded 1 at zanthore://app/index.html$' "$out" || fail "the page did not start"
    if grep -q '^report loaded 2' "$out"; then fail "the page was loaded again: what it held is lost"; fi
    operator=$(sed -n 's/^report operator //p' "$out")
    [ -n "$operator" ] || fail "the page did not get to its end"
    for target in "location to zanthore://app/__vrex/ipc/report" "form to zanthore://app/__vrex/ipc/report" \
                  "location to zanthore://app/no-such-file" "location to zanthore://APP/__vrex/ipc/report"; do
      grep -qF "report still here after $target as $operator" "$out" || fail "the page did not stay after the $target"
    done
    if grep -q '^report from the frame' "$out"; then fail "the frame's navigation ran a command"; fi
    grep -q '^report done: still on zanthore://app/index.html$' "$out" || fail "the main frame left the program's page"
    ;;
  *) fail "unknown check $check" ;;
esac

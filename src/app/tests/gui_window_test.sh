#!/usr/bin/env bash
# The program's window under Xvfb: the page loads from the embedded table and starts (its start-up
# reads the version and the SDK version and logs through frontend_log); the window carries the
# program's icon in its three sizes; a second launch raises the
# window and exits 0; closing runs the clean-up once and exits 0; a restart runs without a
# console, its page says why the program restarted in place, and a hang-up closes it through the
# clean-up as well. Saves a screenshot. The window host's events, size and lasting storage are
# proved by the framework's own window test.
#   gui_window_test.sh <ZanthoreCamera> <artifact folder>
set -euo pipefail
program=$1
artifacts=$2

if [ "${GUI_TEST_INSIDE:-}" != 1 ]; then
  export GUI_TEST_INSIDE=1
  exec timeout 110 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" bash "$0" "$@"
fi

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" HOME="$work"
mkdir -p "$artifacts"

# The program runs from a private copy of the staged folder: other tests' programs write their logs
# beside the shared one, and a log named by the same second could hold their lines.
private="$work/stage"
mkdir "$private"
for entry in "$(dirname "$program")"/*; do
  case "$(basename "$entry")" in logs | loader_tests) ;; *) cp -a "$entry" "$private/" ;; esac
done
program="$private/$(basename "$program")"

fail() {
  echo "FAILED: $*" >&2
  echo "--- program output" >&2
  cat "$work"/out*.txt >&2 || true
  exit 1
}

# Waits up to 30 s for a line in the log file named by the program's first output line.
wait_for_log() {
  local out=$1 text=$2 count=${3:-1} log=""
  for _ in $(seq 1 300); do
    log=$(sed -n "s/.*App logger initialized. file='\(.*\)'.*/\1/p" "$out" | head -n 1)
    if [ -n "$log" ] && [ -f "$log" ] && [ "$(grep -cF -- "$text" "$log")" -ge "$count" ]; then return 0; fi
    sleep 0.1
  done
  fail "no log line '$text' (x$count) in ${log:-the log}"
}

start() {
  "$program" >"$work/$1" 2>&1 &
  pid=$!
}

start out1.txt
wait_for_log "$work/out1.txt" "[frontend-ui] Application initialization completed"
# The page's start-up read both versions: neither read failed.
log=$(sed -n "s/.*App logger initialized. file='\(.*\)'.*/\1/p" "$work/out1.txt" | head -n 1)
if grep -qF -e "Read app version failed" -e "SDK initialization failed" -e "Update window title failed" "$log"; then
  fail "the page's start-up could not read a version or set the title"
fi
# The window carries the program's own icon in each of its sizes.
window=$(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "ZanthoreCamera.*/\1/p' | head -n 1)
[ -n "$window" ] || fail "no window titled ZanthoreCamera"
icons=$(xprop -len 1000000 -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | tr '\n' ',' || true)
[ "$icons" = "Icon (256 x 256),Icon (32 x 32),Icon (64 x 64)," ] || fail "the window's icons are '$icons'"
sleep 0.5
ffmpeg -loglevel error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$artifacts/gui-window.png" ||
  fail "no screenshot"

set +e
timeout 20 "$program" >"$work/second.txt" 2>&1
second=$?
set -e
[ "$second" -eq 0 ] || fail "the second launch ended with $second"
wait_for_log "$work/out1.txt" "Second launch: the main window was brought to the front."
kill -0 "$pid" || fail "the first instance ended on the second launch"

# SIGTERM closes the window as the window manager's close button does.
kill -TERM "$pid"
set +e
wait "$pid"
code=$?
set -e
pid=""
[ "$code" -eq 0 ] || fail "closing ended with $code"
wait_for_log "$work/out1.txt" "Camera cleanup completed during window_close."
log=$(sed -n "s/.*App logger initialized. file='\(.*\)'.*/\1/p" "$work/out1.txt" | head -n 1)
cleanups=$(grep -cF -- "Camera cleanup completed during window_close." "$log")
[ "$cleanups" -eq 1 ] || fail "the close ran the clean-up $cleanups times"

# A new start runs with its console gone (output into a pipe nobody reads), which must not end
# it. The first run's logs go first, so that the one found is the restart's. It starts as a restart
# in place does, with its reason, which its page (starting seconds later) hears and says.
rm -rf "$private/logs"
mkfifo "$work/console"
head -c 0 <"$work/console" &
VREX_RESTART_REASON=update_not_installed "$program" >"$work/console" 2>&1 &
pid=$!
found=""
for _ in $(seq 1 300); do
  found=$(find "$private/logs" -name 'app_*.log' -exec grep -lF -- "[frontend-ui] Application initialization completed" {} + 2>/dev/null | head -n 1 || true)
  [ -n "$found" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the restarted program ended without its console"
  sleep 0.1
done
[ -n "$found" ] || fail "the restarted program's page never started"
told=""
for _ in $(seq 1 300); do
  if grep -qF -- "[frontend-ui] The page started over with the restarted program (station)" "$found"; then told=1; break; fi
  sleep 0.1
done
[ -n "$told" ] || fail "the restarted program's page did not say why it restarted"
# A hang-up (the terminal it was started from closed) closes the window as a TERM does, through the
# program's clean-up.
kill -HUP "$pid"
set +e
wait "$pid"
code=$?
set -e
pid=""
[ "$code" -eq 0 ] || fail "the restarted program closed with $code on a hang-up"
cleanups=$(grep -cF -- "Camera cleanup completed during window_close." "$found" || true)
[ "$cleanups" -eq 1 ] || fail "the hang-up ran the clean-up $cleanups times"
echo "window test passed; screenshot: $artifacts/gui-window.png"

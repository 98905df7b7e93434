#!/usr/bin/env bash
# The window host under Xvfb with a probe whose page tries what it must not; the checks follow the
# probe.
#   gui_host_test.sh cross-origin-frame <gui_host_probe>: a command body over 16 MiB is refused
#     with 413; the page's cross-origin frame tries to call a command; the command must never run
#     for it, and the frame must learn that it was refused.
#   gui_host_test.sh navigation <navigation_probe>: no new window, no file: load, and the main frame
#     stays on the program's page, whether the page itself or a drop tries to take it elsewhere.
#   gui_host_test.sh framed-navigation <navigation_probe>: clicked frames from outside that send the
#     whole window to the command path, an address of ours, about:blank, about:srcdoc or through
#     the service's redirects leave the page as it was; a frame's downloads named after the
#     operator's files neither change nor add a file; a frame's password prompt is answered
#     unseen and its document ends when the frame is closed, whatever it asks; a frame's print()
#     and file field open no native dialog, and a right click opens no menu; a later frame's
#     history.back() loads no page again, its own or a closed frame's; a frame that ends the web
#     process brings the page back, which takes what is typed and submits its form; the window
#     closes when asked to while a frame keeps printing.
#   gui_host_test.sh hung-page <navigation_probe>: an agreement frame that loops forever holds the
#     page (its × and Escape do nothing); its web process is ended after 8 of the host's looks (one
#     a second) found it unanswered, and the page comes back with the dialog closed and signs in;
#     while the agreement loops again, the window closes at once when asked to and the web process
#     ends with it.
#   gui_host_test.sh yielding-frame <navigation_probe>: an agreement frame whose script yields for
#     30 ms between runs of nine looks holds the page all the same: its web process is ended and the
#     page comes back (the host looks every 250 ms here).
#   gui_host_test.sh failing-page <navigation_probe>: a page whose web process is stopped, or
#     killed, on each of its loads, or stopped before a load shows the page: after 3 failures the
#     window loads it no more, logs it and says in its own words that the page cannot run while the
#     program still runs; then its button loads the page again, or the window closes at once (the
#     host looks every 250 ms here; it gives a load 5 s where the loads are stopped before they show,
#     and elsewhere the minute that a start of WebKit's processes may take on busy cores, so that
#     each failure is the row's own).
set -euo pipefail
check=$1
probe=$2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p -m 700 "$work/run" "$work/home"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
# A file of the operator's that a frame's download is named after.
notes="important notes of the operator"
printf '%s\n' "$notes" >"$HOME/important-notes.txt"
out="$work/out.txt"
# run_probe <mode or nothing>: the probe's output goes to $out. The probe bounds each of its waits;
# this bounds the whole, which holds two starts of WebKit's processes (up to a minute each on busy
# cores, see the probe) besides the page's own steps.
run_probe() {
  timeout 150 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" "$probe" "$work/data" "$@" >"$out" 2>&1 || {
    echo "FAILED: the probe did not finish: $(grep '^probe:' "$out" || echo 'it did not end within 150 s')"; cat "$out"; exit 1; }
  cat "$out"
}
# The host looks at the page every 250 ms in the check of a frame that yields.
quick_watch=look_ms=250
case "$check" in
  framed-navigation) run_probe framed ;;
  hung-page) run_probe hung ;;
  yielding-frame) VREX_WINDOW_WATCHDOG=$quick_watch PROBE_FRAME_RUN_MS=2250 run_probe yielding ;;
  failing-page) ;;
  *) run_probe ;;
esac
fail() { echo "FAILED: $1"; exit 1; }
# The upper side of a bound in milliseconds, with the tests' shared allowance (Allowance.h).
room_for() { awk -v ms="$1" -v scale="${VREX_TEST_TIME_SCALE:-1.5}" 'BEGIN { printf "%d", ms * scale }'; }
# The navigation probe names every native window that shows up, and closes its window at the end.
no_native_window_and_closed() {
  local native
  native=$(grep '^native window' "$out" || true)
  [ -z "$native" ] || fail "native windows showed up: $native"
  grep -q '^window closed$' "$out" || fail "the window did not close when asked to"
}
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
    grep -q '^report still here after the service sent the window to the page as operator-' "$out" ||
      fail "the service's redirect to the page's own address replaced the page"
    grep -q '^report done: \(still\|back\) on zanthore://app/' "$out" || fail "the main frame left the program's page"
    no_native_window_and_closed
    ;;
  framed-navigation)
    grep -q '^report loaded 1 at zanthore://app/index.html$' "$out" || fail "the page did not start"
    if sed '/^report ending the web process$/q' "$out" | grep -q '^report loaded 2'; then
      fail "the page was loaded again before the web process ended: what it held is lost"
    fi
    operator=$(sed -n 's/^report operator //p' "$out")
    [ -n "$operator" ] || fail "the page did not get to its end"
    for target in "location to zanthore://app/__vrex/ipc/report" "form to zanthore://app/__vrex/ipc/report" \
                  "location to zanthore://app/no-such-file" "location to zanthore://APP/__vrex/ipc/report" \
                  "location to zanthore://app/index.html" "location to about:blank" "location to about:srcdoc" \
                  "link to about:blank" "location to a redirect to about:blank" "location to a redirect to data:" \
                  "location to a redirect to blob:" "location to a redirect to zanthore://app/index.html"; do
      grep -qF "report still here after $target as $operator" "$out" || fail "the page did not stay after the $target"
    done
    if grep -q '^report from the frame' "$out"; then fail "the frame's navigation ran a command"; fi
    grep -q '^report downloads settled$' "$out" || fail "the frame's downloads were not answered"
    [ "$(cat "$HOME/important-notes.txt")" = "$notes" ] || fail "a download changed or removed the operator's file"
    planted=$(ls "$HOME" | grep -vx 'important-notes.txt' || true)
    [ -z "$planted" ] || fail "a download put files into the home folder: $planted"
    grep -q "^report the frame's prompt gave null$" "$out" || fail "the frame's password prompt was not cancelled unseen"
    grep -q '^report closing the frame: its document ended$' "$out" || fail "the closed frame's document lived on"
    grep -q '^report the frame printed 3 times$' "$out" || fail "the frame's print() was not answered"
    grep -q '^report the file field gave no file after 1 click$' "$out" || fail "the frame's file field was not refused"
    grep -q '^report right-clicked where the closed frame is$' "$out" || fail "the page did not get past the right click"
    grep -q '^report the agreement went on to page a2$' "$out" || fail "the agreement did not go on to its next page"
    grep -q '^report the later agreement went on to page b2$' "$out" || fail "the later agreement did not go on to its next page"
    grep -q '^report the later agreement went back twice$' "$out" || fail "the page did not get past the later agreement's Back"
    back=$(grep '^back or forward let through' "$out" || true)
    [ -z "$back" ] || fail "a frame's history.back() loaded a page: $back"
    asked=$(sed -n 's/^asked //p' "$out" | sort | tr '\n' ' ')
    [ "$asked" = "a1 a2 b1 b2 " ] || fail "the agreements' pages were asked for as $asked, not once each"
    grep -q '^report the frame that prints again printed 3 times$' "$out" || fail "the frame that prints again was not answered"
    grep -q "^warning window: the page's web process .*; the page is loaded again$" "$out" || fail "the web process's end was not logged"
    grep -q '^report back after the web process ended$' "$out" || fail "the page did not come back after the web process ended"
    grep -q '^report signed in with what was typed: abc$' "$out" || fail "the page that came back did not take what was typed"
    grep -q '^report done: back on zanthore://app/index.html$' "$out" || fail "the main frame left the program's page"
    no_native_window_and_closed
    ;;
  hung-page)
    grep -q '^report loaded 1 at zanthore://app/index.html$' "$out" || fail "the page did not start"
    # × and Escape came while the agreement looped, and did nothing there.
    pressed=$(sed -n '/^the agreement loops from now on$/,/^the web process was ended/p' "$out")
    grep -q '^operator clicked at 700,320$' <<<"$pressed" || fail "× was not pressed while the agreement looped"
    grep -q '^operator typed 1 keys$' <<<"$pressed" || fail "Escape was not pressed while the agreement looped"
    if grep -q '^report the dialog closed$' "$out"; then fail "a page that was held by its agreement closed the dialog"; fi
    ended=$(sed -n 's/^the web process was ended \([0-9]*\) ms after the agreement began to loop$/\1/p' "$out" | head -n 1)
    [ -n "$ended" ] || fail "the web process of the page held by its agreement was not ended"
    # 8 looks a second apart; the host's question may have been out up to a second when the loop began.
    [ "$ended" -ge 7000 ] || fail "the web process was ended $ended ms after the agreement began to loop, before 8 looks"
    [ "$ended" -le "$(room_for 9000)" ] || fail "the web process was ended only $ended ms after the agreement began to loop"
    grep -q "^warning window: the page left 8 of its last 10 questions unanswered (one every 1000 ms); its web process is ended$" "$out" ||
      fail "the end of the web process that did not answer was not logged"
    grep -q '^report loaded 2 at zanthore://app/index.html$' "$out" || fail "the page did not come back"
    grep -q '^report back with the dialog closed$' "$out" || fail "the page came back with the dialog open"
    grep -q '^report signed in with what was typed: abc$' "$out" || fail "the page that came back did not sign in"
    grep -q '^operator closes the window with 1 web process running$' "$out" ||
      fail "the window was not closed while the agreement looped again with its web process"
    closed=$(sed -n 's/^window closed \([0-9]*\) ms after it was asked$/\1/p' "$out")
    [ -n "$closed" ] || fail "the window did not close when asked to"
    [ "$closed" -le "$(room_for 1000)" ] || fail "the window closed only $closed ms after it was asked to"
    web=$(sed -n 's/^the web process ended \([0-9]*\) ms after the window was asked to close$/\1/p' "$out")
    [ -n "$web" ] || fail "the web process outlived the window: $(grep '^the web process still runs' "$out")"
    [ "$web" -le "$(room_for 1000)" ] || fail "the web process ended only $web ms after the window was asked to close"
    ;;
  yielding-frame)
    grep -q '^report loaded 1 at zanthore://app/index.html$' "$out" || fail "the page did not start"
    grep -q '^the agreement loops from now on$' "$out" || fail "the agreement did not begin to run"
    ended=$(sed -n 's/^the web process was ended \([0-9]*\) ms after the agreement began to loop$/\1/p' "$out" | head -n 1)
    [ -n "$ended" ] || fail "the web process of the page held by an agreement that yields now and then was not ended"
    # 8 of 10 looks 250 ms apart, one of them perhaps answered in a gap: about 2.5 s.
    [ "$ended" -le "$(room_for 6000)" ] || fail "the web process was ended only $ended ms after the agreement began to run"
    grep -q "^warning window: the page left 8 of its last 10 questions unanswered (one every 250 ms); its web process is ended$" "$out" ||
      fail "the end of the web process that did not answer was not logged"
    grep -q '^report back after the frame that yields was ended$' "$out" || fail "the page did not come back"
    grep -q '^window closed$' "$out" || fail "the window did not close when asked to"
    ;;
  failing-page)
    # how the page's web process fails on each load | its end as the log words it | what the operator
    # does then | the host's bounds
    while IFS='|' read -r how logged then watch; do
      echo "=== a web process $how on each load; then the operator does: $then"
      VREX_WINDOW_WATCHDOG=$watch PROBE_AFTER_GIVING_UP=$then run_probe "$how"
      loads=$(grep -c '^page load ' "$out")
      grep -q "^warning window: the page failed 3 times in [0-9]* s (the last time its web process $logged); it is not loaded again until the operator asks for it in the window$" "$out" ||
        fail "($how) the window did not give the page up after 3 failures ($loads loads)"
      # Each failure before the 3rd loaded the page again (a page that a busy machine kept from
      # answering may have failed before the probe failed it).
      given_up=$(grep -n '^warning window: the page failed' "$out" | cut -d: -f1)
      [ "$(head -n "$given_up" "$out" | grep -c "^warning window: the page's web process .*; the page is loaded again$")" -eq 2 ] ||
        fail "($how) the page was not given up at its 3rd failure"
      grep -q '^after giving up for 2000 ms: 0 web process(es) running, 0 load(s) started$' "$out" ||
        fail "($how) the window went on loading the page: $(grep '^after giving up' "$out")"
      grep -q '^the page.s view is hidden$' "$out" || fail "($how) the window still shows the page's view"
      grep -q '^shows: The page cannot run in this window' "$out" || fail "($how) the window does not say that the page cannot run"
      grep -q "^shows: Its web process failed 3 times in [0-9]* s .*, so the window no longer loads it by itself" "$out" ||
        fail "($how) the window does not say why the page does not load"
      grep -q '^shows: The program itself is still running: a capture or an upload under way goes on' "$out" ||
        fail "($how) the window does not say that the program still runs"
      grep -q '^shows: What to do: press .Load the page again.' "$out" || fail "($how) the window does not say what to do"
      grep -q '^button: Load the page again' "$out" || fail "($how) the window offers no way to load the page again"
      case "$then" in
        again)
          grep -q '^report back after the window gave the page up$' "$out" || fail "($how) the button did not load the page again"
          grep -q '^window closed$' "$out" || fail "($how) the window did not close when asked to" ;;
        close)
          closed=$(sed -n 's/^window closed \([0-9]*\) ms after it was asked$/\1/p' "$out")
          [ -n "$closed" ] || fail "($how) the window that gave the page up did not close when asked to"
          [ "$closed" -le "$(room_for 1000)" ] || fail "($how) the window closed only $closed ms after it was asked to" ;;
      esac
    done <<'ROWS'
stopped|was ended|again|look_ms=250,load_s=60
crashing|crashed|close|look_ms=250,load_s=60
stopped-before-load|did not load the page in time|close|look_ms=250,load_s=5
ROWS
    ;;
  *) fail "unknown check $check" ;;
esac

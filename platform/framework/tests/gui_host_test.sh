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
#     page (its × and Escape do nothing); its web process is ended 10 s on and the page comes back
#     with the dialog closed and signs in; while the agreement loops again, the window closes at
#     once when asked to and the web process ends with it.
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
mode=()
case "$check" in
  framed-navigation) mode=(framed) ;;
  hung-page) mode=(hung) ;;
esac
# The probe bounds each of its waits; this bounds the whole, which holds two starts of WebKit's
# processes (up to a minute each on busy cores, see the probe) besides the page's own steps.
timeout 150 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" "$probe" "$work/data" "${mode[@]}" >"$out" 2>&1 || {
  echo "FAILED: the probe did not finish: $(grep '^probe:' "$out" || echo 'it did not end within 150 s')"; cat "$out"; exit 1; }
cat "$out"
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
    # The page has 10 s; the host's question may have been out up to a second when the loop began.
    [ "$ended" -ge 9000 ] || fail "the web process was ended $ended ms after the agreement began to loop, before its 10 s"
    [ "$ended" -le "$(room_for 11000)" ] || fail "the web process was ended only $ended ms after the agreement began to loop"
    grep -q "^warning window: the page has not answered for 10 s; its web process is ended$" "$out" ||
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
  *) fail "unknown check $check" ;;
esac

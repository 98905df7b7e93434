#!/usr/bin/env bash
# The window host under Xvfb with a page of its own: the page fills the 1360x900 window, an event
# makes the round trip through the program, the page's local storage outlives the program, and the
# program hears that the page went when it was loaded again, and of no other page.
#   window_test.sh <window_probe>
set -euo pipefail
probe=$1

if [ "${WINDOW_TEST_INSIDE:-}" != 1 ]; then
  export WINDOW_TEST_INSIDE=1
  exec timeout 100 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" bash "$0" "$@"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" HOME="$work"

for launch in 1 2; do
  timeout 40 "$probe" "$work/page-data" >"$work/out$launch.txt" 2>&1 || {
    echo "FAILED: launch $launch ended with $?" >&2
    cat "$work/out$launch.txt" >&2
    exit 1
  }
  first=$(sed -n 's/^page: first page \([0-9a-f]\{32\}\)$/\1/p' "$work/out$launch.txt")
  second=$(sed -n 's/^page: page \([0-9a-f]\{32\}\)$/\1/p' "$work/out$launch.txt")
  # The first page alone went: the one loaded in its place runs on until the program ends.
  if [ -z "$first" ] || [ -z "$second" ] || [ "$first" = "$second" ] || [ "$(grep -c '^page gone: ' "$work/out$launch.txt")" != 1 ]; then
    echo "FAILED: launch $launch: the page loaded again was not the one page heard to go" >&2
    cat "$work/out$launch.txt" >&2
    exit 1
  fi
  for line in "page gone: $first" "page: size 1360x900" "page: launch $launch" "page: event grüße </script>" "page: done"; do
    if ! grep -qxF -- "$line" "$work/out$launch.txt"; then
      echo "FAILED: launch $launch never printed '$line'" >&2
      cat "$work/out$launch.txt" >&2
      exit 1
    fi
  done
done
echo "window host test passed"

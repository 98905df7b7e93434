# What the tests of scripts/run.sh share. Sourced after `set -euo pipefail` with the source folder
# in $source_dir. The build is the test command's: the `cmake` in $work/bin does nothing, which
# leaves out run.sh's own configure and build, so run.sh runs what the default preset built.
work=$(mktemp -d)
# Processes the test starts, ended with it.
started=()
end_test() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap end_test EXIT

mkdir "$work/bin"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/cmake"
chmod +x "$work/bin/cmake"

# The python3 that PATH names, found once: where a version manager's shim stands in its place
# (pyenv's), each start of python3 runs the manager first, about two seconds of processor time,
# and run.sh and these tests start python3 dozens of times.
mkdir "$work/python"
printf '#!/bin/sh\nexec %q "$@"\n' "$(python3 -c 'import sys; print(sys.executable)')" > "$work/python/python3"
chmod +x "$work/python/python3"
export PATH="$work/python:$PATH"

# free_port: a loopback port nobody listens on at the moment.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# await_line <file> <pattern> <what>: waits at most 10 s for a line of the file to match.
await_line() {
  local tries
  for tries in $(seq 100); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: $3 did not start within 10 s:" >&2
  cat "$1" >&2 || true
  exit 1
}

# verdict <case> <heading> <what run.sh said>: "ok: <case>" where the caller's $problems is empty;
# else the problems and what run.sh said, and one failure more.
verdict() {
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $1"
    return
  fi
  failures=$((failures + 1))
  echo "FAIL: $1:"
  printf '  %s\n' "${problems[@]}"
  echo "$2"
  sed 's/^/  | /' <<<"$3"
}

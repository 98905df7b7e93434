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

# The tests that run run.sh in a terminal (terminal.py) run it in a tree of their own, made by
# make_tree: links to the source folder's entries and to the default build's, and a hard-linked copy
# of the build's stage. The demo release's key that run.sh puts into the stage for a while, and the
# program's log, stay out of the stage that other tests copy meanwhile.
tree="$work/tree"
make_tree() {
  local entry
  mkdir -p "$tree/build/default"
  for entry in "$source_dir"/*; do [ "${entry##*/}" = build ] || ln -s "$entry" "$tree/"; done
  for entry in "$source_dir"/build/default/*; do [ "${entry##*/}" = stage ] || ln -s "$entry" "$tree/build/default/"; done
  cp -al "$source_dir/build/default/stage" "$tree/build/default/stage"
}

# A plain user's PATH: this one without its sbin folders.
plain_path=$(tr ':' '\n' <<<"$PATH" | grep -v 'sbin$' | paste -sd:)

terminal_runs=0
# in_terminal <act> <folder of the cmake> <pattern> <seconds after the act>: `bash scripts/run.sh
# --headless --port <port>` in the tree, on terminal.py, which acts (ctrl-c, term or close) once
# the output matches the pattern (PORT in it stands for the program's port). Sets $said (what the
# terminal showed), $terminal_out (terminal.py's report) and $program_port, and adds to the
# caller's $problems what run.sh left running or behind: processes, its stand-ins' folder, the demo
# release's key in the installation.
in_terminal() {
  local act=$1 cmake_folder=$2 pattern=$3 seconds=$4
  local api broker run="$work/run-$((++terminal_runs))"
  api=$(free_port)
  broker=$(free_port)
  program_port=$(free_port)
  # The program's lock and socket of one program at a time lie in its own runtime folder, so that
  # a program of another test or of the user does not take this start for a second launch; its
  # temporary folders lie in a folder of its own, where nothing else leaves one. These tests are
  # about how run.sh ends, not how soon its world answers: each piece of it has 90 s (run.sh's own
  # 20 s was once not enough for a render-sim on a busy machine), within terminal.py's 120 s.
  mkdir -m 0700 "$run" "$run/runtime" "$run/tmp"
  (cd "$tree" && PATH="$cmake_folder:$plain_path" XDG_RUNTIME_DIR="$run/runtime" TMPDIR="$run/tmp" DEMO_API_PORT=$api \
    DEMO_BROKER_PORT=$broker DEMO_ANSWER_SECONDS=90 python3 "$(dirname "${BASH_SOURCE[0]}")/terminal.py" "$run/transcript" \
    "${pattern//PORT/$program_port}" "$act" "$seconds" bash scripts/run.sh --headless --port "$program_port") \
    > "$run/terminal.out"
  terminal_out=$(cat "$run/terminal.out")
  said=$(tr -d '\r' < "$run/transcript")
  local left
  while read -r left; do problems+=("it left running: $left"); done < <(sed -n 's/^left //p' <<<"$terminal_out")
  for left in "$run/tmp"/zanthore-demo.*; do
    [ ! -e "$left" ] || problems+=("it left its stand-ins' folder $left$([ ! -e "$left/release/demo.key" ] || echo ", with the release's private key")")
  done
  for left in "$tree/build/default/stage/update-keys"/demo-*.pub; do
    [ ! -e "$left" ] || problems+=("it left the demo release's key ${left##*/} in the installation")
    rm -f "$left"
  done
}

# after_terminal <status> <what follows>: adds to the caller's $problems what in_terminal's run did
# otherwise than it should: end with <status> ("" for a closed terminal, whose shell is what ends)
# within its bound, and, for <what follows>, "no page": print no page address (the program never
# started), or "clean-up": the program ran and its log ends with its clean-up.
after_terminal() {
  local status=$1 follows=$2 log
  ! grep -q '^bound: ' <<<"$terminal_out" || problems+=("$(sed -n 's/^bound: //p' <<<"$terminal_out")")
  if [ -n "$status" ] && ! grep -qx "status $status" <<<"$terminal_out"; then
    problems+=("it did not end with status $status: $(grep -E '^(status|bound)' <<<"$terminal_out")")
  fi
  case $follows in
    "no page")
      ! grep -qF "http://127.0.0.1:$program_port/" <<<"$said" || problems+=("it printed the page's address")
      ;;
    "clean-up")
      log=$(sed -n "s/.*App logger initialized. file='\([^']*\)'.*/\1/p" <<<"$said" | head -n 1)
      if [ -z "$log" ] || [ ! -f "$log" ]; then
        problems+=("the program named no log file")
      elif ! grep -qF "Camera cleanup completed during window_close." "$log"; then
        problems+=("the program's log holds no end of its clean-up; it ends: $(tail -n 3 "$log")")
      fi
      ;;
  esac
}

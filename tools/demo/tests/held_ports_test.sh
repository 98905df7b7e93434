#!/usr/bin/env bash
# scripts/run.sh with a port of its world held by another program (a listener that never answers,
# or an earlier stand-in or broker that would answer in its place), or with a program of its world
# missing. run.sh ends by itself with a non-zero status, says which piece could not start and on
# which port, or which program is missing, starts no program and leaves nothing of its world
# running.
#   held_ports_test.sh <source folder>
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/common.sh"

# Each run of run.sh has this long. It waits for a piece of its world at most answer_seconds
# (DEMO_ANSWER_SECONDS), though each piece here ends at once.
run_seconds=90
answer_seconds=10

# Each holder below takes a loopback port, which it puts in $held, until the test ends.

# hold_silently <plain|shared>: a listener of this user that never accepts; a shared one lets other
# listeners of the same user share its port (SO_REUSEPORT).
hold_silently() {
  local file="$work/holder-${#started[@]}"
  python3 - "$1" > "$file" <<'PY' &
import socket, sys, time
holder = socket.socket()
if sys.argv[1] == "shared":
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
holder.bind(("127.0.0.1", 0))
holder.listen(1)
print(holder.getsockname()[1], flush=True)
time.sleep(3600)
PY
  started+=($!)
  await_line "$file" '^[0-9]+$' "the silent listener"
  held=$(cat "$file")
}

# hold_with_standin: a cloud stand-in of an earlier run, which answers as run.sh's would.
hold_with_standin() {
  local file="$work/holder-${#started[@]}"
  "$source_dir/build/default/tools/cloud-standin" --config "$source_dir/tools/demo/cloud-demo.json" > "$file" 2>&1 &
  started+=($!)
  await_line "$file" '^api ' "the earlier cloud stand-in"
  held=$(sed -n 's|^api http://127.0.0.1:\([0-9]*\).*|\1|p' "$file")
}

# hold_with_broker: a broker of an earlier run, which takes any client.
hold_with_broker() {
  local file="$work/holder-${#started[@]}"
  held=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n' "$held" > "$file.conf"
  mosquitto -c "$file.conf" > "$file" 2>&1 &
  started+=($!)
  await_line "$file" 'mosquitto version .* running' "the earlier broker"
}

# listening <port>: whether anything listens on the port.
listening() {
  ! python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)' "$1" 2>/dev/null
}

failures=0
# expect_stop <case> <api port> <broker port> <free port> <text>...: run.sh ends by itself, not
# successfully, says each text and starts no program; nothing of its world listens on the port of
# the two that was free. $run_path, when set, is its PATH.
expect_stop() {
  local name=$1 api=$2 broker=$3 free=$4
  shift 4
  local program_port status=0 output
  program_port=$(free_port)
  (cd "$source_dir" && PATH="${run_path:-$work/bin:$PATH}" DEMO_API_PORT=$api DEMO_BROKER_PORT=$broker \
    DEMO_ANSWER_SECONDS=$answer_seconds \
    timeout -k 10 "$run_seconds" bash scripts/run.sh --headless --port "$program_port") > "$work/run.out" 2>&1 ||
    status=$?
  output=$(cat "$work/run.out")
  local problems=() text
  [ "$status" -ne 0 ] || problems+=("run.sh ended with status 0")
  [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || problems+=("run.sh did not end by itself within $run_seconds s")
  for text in "$@"; do
    grep -qF -- "$text" <<<"$output" || problems+=("it did not say \"$text\"")
  done
  ! grep -qF "run: sign in with" <<<"$output" || problems+=("it printed the sign-in line")
  ! listening "$free" || problems+=("something of it still listens on port $free")
  verdict "$name" "run.sh said (status $status):" "$output"
}

# expect_standin_stop <case>: run.sh with the stand-in's port in $held.
expect_standin_stop() {
  local broker
  broker=$(free_port)
  expect_stop "$1" "$held" "$broker" "$broker" \
    "run: the cloud stand-in ended before it answered on port $held: another program listens on port $held" \
    "cannot listen on 127.0.0.1:$held: Address already in use"
}

hold_silently plain
expect_standin_stop "the cloud stand-in's port held by a listener that never answers"

# Sharing it, the stand-in would take only a share of the page's connections.
hold_silently shared
expect_standin_stop "the cloud stand-in's port held by a listener that allows sharing"

hold_with_standin
expect_standin_stop "the cloud stand-in's port held by an earlier stand-in"

hold_with_broker
api=$(free_port)
expect_stop "the broker's port held by an earlier broker" "$api" "$held" "$api" \
  "run: the broker (mosquitto) ended before it answered on port $held: another program listens on port $held" \
  "Error: Address already in use"

# path_without <program>: a PATH (the do-nothing cmake first) on which the program cannot be found:
# a folder of links to every other program of this PATH's folders.
path_without() {
  local folder="$work/without-$1"
  python3 - "$folder" "$1" <<'PY'
import os, sys
folder, left_out = sys.argv[1], sys.argv[2]
os.mkdir(folder)
for source in os.environ["PATH"].split(":"):
    if not os.path.isdir(source):
        continue
    for name in os.listdir(source):
        link = os.path.join(folder, name)
        if name != left_out and not os.path.lexists(link):
            os.symlink(os.path.join(source, name), link)
PY
  echo "$work/bin:$folder"
}

api=$(free_port)
broker=$(free_port)
run_path=$(path_without mosquitto_pub) expect_stop "mosquitto_pub missing" "$api" "$broker" "$broker" \
  "run: mosquitto_pub, which the demo needs, is not on PATH"

[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# The program form of render-sim against Debian's mosquitto: an app_status published with
# mosquitto_pub is answered by a pc_ready that mosquitto_sub prints; commands on standard input
# set a switch and publish; the record and the scene file are written; bad flags are refused.
# Usage: cli_roundtrip.sh <render-sim program>
set -euo pipefail
sim=$1
work=$(mktemp -d)
broker_pid=""
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$broker_pid" ]; then kill "$broker_pid" 2>/dev/null || true; wait "$broker_pid" 2>/dev/null || true; fi
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for flags in "--port 0" "--port 70000" "--projectors 1,x" "--colour red" "--host"; do
  set +e
  # shellcheck disable=SC2086
  "$sim" $flags > "$work/bad" 2>&1 < /dev/null
  rc=$?
  set -e
  [ "$rc" = 2 ] || { echo "render-sim $flags gave $rc:"; cat "$work/bad"; exit 1; }
done

# Waits up to 10 s for a line matching $2 in file $1; false when none came.
wait_for_line() {
  for _ in $(seq 200); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# A broker on a free port: one that says it runs; one whose port was taken ends, and another port
# is tried.
for _ in $(seq 20); do
  port=$(shuf -i 20000-60000 -n 1)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" > "$work/broker.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 200); do
    grep -q ' running' "$work/broker.log" && break
    kill -0 "$broker_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q ' running' "$work/broker.log" && break
  kill "$broker_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
  broker_pid=""
done
[ -n "$broker_pid" ] || { echo "mosquitto did not start: $(cat "$work/broker.log")"; exit 1; }

# One message of pc2app into $work/heard, listened for in the background (pid in $sub) once the
# subscription stands: the broker's SUBACK, which mosquitto_sub -d prints (line by line: its output
# is a file).
listen_once() {
  # Emptied here, not by the listener's own redirection, which runs only once the background job has
  # started: until then the file still holds the last listener's SUBACK.
  : > "$work/heard"
  stdbuf -oL mosquitto_sub -d -h 127.0.0.1 -p "$port" -t "$base/pc2app" -C 1 -W 10 > "$work/heard" 2>&1 &
  sub=$!
  wait_for_line "$work/heard" 'received SUBACK' || { echo "no subscription within 10 s: $(cat "$work/heard")"; exit 1; }
}

# Waits for that one message (mosquitto_sub gives up after 10 s).
heard_once() {
  wait "$sub" || { echo "$1: nothing heard within 10 s: $(cat "$work/heard"); render-sim: $(cat "$work/out")"; exit 1; }
}

# Standard input is read line by line: once render-sim has answered a command that is no command,
# it has taken every line before it. Waits for that answer.
sim_barrier=0
settle_input() {
  sim_barrier=$((sim_barrier + 1))
  echo "settled-$sim_barrier" >&3
  wait_for_line "$work/out" "unknown command 'settled-$sim_barrier'" || { echo "render-sim read no input: $(cat "$work/out")"; exit 1; }
}

base=vrex/3dmapping/alice/p7
mkfifo "$work/in"
"$sim" --port "$port" --business-user alice --project p7 --projectors 3,4 --record "$work/record.jsonl" \
  --scene-file "$work/scene.json" < "$work/in" > "$work/out" 2>&1 &
sim_pid=$!
exec 3> "$work/in"
wait_for_line "$work/out" 'listening' || true
grep -q "listening on $base/app2pc, answering on $base/pc2app" "$work/out" || { cat "$work/out"; exit 1; }

listen_once
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$base/app2pc" \
  -m '{"msgId":"m1","action":"app_status","need_response":true,"version":"1.2","platform_id":"p","data":{"devices":[]}}'
heard_once "no pc_ready"
grep -q '"action":"pc_ready"' "$work/heard" || { echo "no pc_ready: $(cat "$work/heard")"; exit 1; }
grep -q '"projector_ids":\[3,4\]' "$work/heard" || { echo "wrong ids: $(cat "$work/heard")"; exit 1; }
grep -q '"ready":true' "$work/heard" || { echo "not ready: $(cat "$work/heard")"; exit 1; }

# A switch from standard input: the next pc_ready reports not ready.
echo "switch app_status not-ready" >&3
settle_input
listen_once
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$base/app2pc" -m '{"msgId":"m2","action":"app_status","need_response":true,"data":{}}'
heard_once "switch ignored"
grep -q '"ready":false' "$work/heard" || { echo "switch ignored: $(cat "$work/heard")"; exit 1; }

# A projector action writes the scene and is acknowledged; the acknowledgement is heard here, so
# that the listener below hears nothing but what it waits for.
listen_once
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$base/app2pc" \
  -m '{"msgId":"m3","action":"show_pattern_by_index","data":{"brightness":0.8,"index":5,"projector_id":4}}'
heard_once "no acknowledgement"
grep -q '"action":"show_pattern_by_index_ok"' "$work/heard" || { echo "no acknowledgement: $(cat "$work/heard")"; exit 1; }
wait_for_line "$work/scene.json" '"pattern"' || true
grep -q '"index":5' "$work/scene.json" && grep -q '"projector_id":4' "$work/scene.json" || { cat "$work/scene.json"; exit 1; }

# publish from standard input; a bad command is refused and the program carries on.
listen_once
echo "frobnicate" >&3
echo "publish pattern_end {\"projector_id\":3}" >&3
heard_once "no publish"
grep -q '"action":"pattern_end"' "$work/heard" || { echo "no publish: $(cat "$work/heard")"; exit 1; }

echo "quit" >&3
exec 3>&-
wait "$sim_pid" || { echo "render-sim ended with $?: $(cat "$work/out")"; exit 1; }
sim_pid=""
grep -q "unknown command 'frobnicate'" "$work/out" || { cat "$work/out"; exit 1; }
[ "$(grep -c '"action":"app_status"' "$work/record.jsonl")" = 2 ] || { cat "$work/record.jsonl"; exit 1; }
echo "render-sim round trip passed"

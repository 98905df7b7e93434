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

for _ in $(seq 20); do
  port=$(shuf -i 20000-60000 -n 1)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" > "$work/broker.log" 2>&1 &
  broker_pid=$!
  sleep 0.3
  kill -0 "$broker_pid" 2>/dev/null && break
  broker_pid=""
done
[ -n "$broker_pid" ] || { echo "mosquitto did not start"; exit 1; }

base=vrex/3dmapping/alice/p7
mkfifo "$work/in"
"$sim" --port "$port" --business-user alice --project p7 --projectors 3,4 --record "$work/record.jsonl" \
  --scene-file "$work/scene.json" < "$work/in" > "$work/out" 2>&1 &
sim_pid=$!
exec 3> "$work/in"
for _ in $(seq 100); do grep -q 'listening' "$work/out" && break; sleep 0.05; done
grep -q "listening on $base/app2pc, answering on $base/pc2app" "$work/out" || { cat "$work/out"; exit 1; }

mosquitto_sub -p "$port" -t "$base/pc2app" -C 1 -W 5 > "$work/heard" &
sub=$!
sleep 0.3
mosquitto_pub -p "$port" -q 1 -t "$base/app2pc" \
  -m '{"msgId":"m1","action":"app_status","need_response":true,"version":"1.2","platform_id":"p","data":{"devices":[]}}'
wait "$sub"
grep -q '"action":"pc_ready"' "$work/heard" || { echo "no pc_ready: $(cat "$work/heard")"; exit 1; }
grep -q '"projector_ids":\[3,4\]' "$work/heard" || { echo "wrong ids: $(cat "$work/heard")"; exit 1; }
grep -q '"ready":true' "$work/heard"

# A switch from standard input: the next pc_ready reports not ready.
echo "switch app_status not-ready" >&3
sleep 0.2
mosquitto_sub -p "$port" -t "$base/pc2app" -C 1 -W 5 > "$work/heard" &
sub=$!
sleep 0.3
mosquitto_pub -p "$port" -q 1 -t "$base/app2pc" -m '{"msgId":"m2","action":"app_status","need_response":true,"data":{}}'
wait "$sub"
grep -q '"ready":false' "$work/heard" || { echo "switch ignored: $(cat "$work/heard")"; exit 1; }

# A projector action writes the scene.
mosquitto_pub -p "$port" -q 1 -t "$base/app2pc" \
  -m '{"msgId":"m3","action":"show_pattern_by_index","data":{"brightness":0.8,"index":5,"projector_id":4}}'
for _ in $(seq 100); do grep -q '"pattern"' "$work/scene.json" 2>/dev/null && break; sleep 0.05; done
grep -q '"index":5' "$work/scene.json" && grep -q '"projector_id":4' "$work/scene.json" || { cat "$work/scene.json"; exit 1; }

# publish from standard input; a bad command is refused and the program carries on.
mosquitto_sub -p "$port" -t "$base/pc2app" -C 1 -W 5 > "$work/heard" &
sub=$!
sleep 0.3
echo "frobnicate" >&3
echo "publish pattern_end {\"projector_id\":3}" >&3
wait "$sub"
grep -q '"action":"pattern_end"' "$work/heard" || { echo "no publish: $(cat "$work/heard")"; exit 1; }

echo "quit" >&3
exec 3>&-
wait "$sim_pid"
sim_pid=""
grep -q "unknown command 'frobnicate'" "$work/out" || { cat "$work/out"; exit 1; }
[ "$(grep -c '"action":"app_status"' "$work/record.jsonl")" = 2 ] || { cat "$work/record.jsonl"; exit 1; }
echo "render-sim round trip passed"

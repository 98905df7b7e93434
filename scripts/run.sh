#!/usr/bin/env bash
# The main job: builds what the demo runs (the program, the camera libraries and plug-ins, the
# stand-ins of the outside world; no test program), starts the outside world and waits until each
# piece of it answers (where one does not, it stops with the reason and the port), lists the
# cameras the SDK finds and starts ZanthoreCamera with the simulated cameras of the demo scenarios:
# the program's window when a display is there, else the headless host, which prints the address
# to open in a browser on this machine. Extra arguments go to the program (for example --headless
# --port 8080).
set -euo pipefail
# Ctrl+C ends the demo wherever it is. A shell without job control starts its background jobs with
# Ctrl+C ignored (`bash scripts/run.sh &` in a script, or a terminal program that a script started
# so, and run.sh in that terminal), and bash can neither trap nor reset a signal ignored at its
# start: the demo would go on through Ctrl+C, and every command it runs would inherit the ignore,
# all but the program, which sets its own handler. So the script starts again with the signal's
# default action.
if [ -n "$(trap -p INT)" ]; then
  exec env --default-signal=INT "$BASH" "$0" "$@"
fi
# Ctrl+C, a TERM or a hang-up (the terminal closed) ends the demo at once, whatever the command that
# runs made of the signal: the build (ninja) or a probe under `timeout`, say, ends with a status of
# its own rather than by the signal. A trap runs only once the command in the foreground has
# returned, so the long ones (the package check, the configure, the build and the program) run in
# the background while the script waits for them (in_front), and the trap hands the signal on to
# the one that runs, the program included, which ends through its clean-up; the EXIT trap below
# waits for it before it ends the world and removes the demo's keys.
front_pid=""
front_children=""
ending=""
interrupted=""
# end_on <signal> <status>: hands the signal on to the command in front, and ends. A signal that
# comes once the demo ends (a closed terminal sends more than one) only breaks off the wait under
# way, which end_demo takes up again: an exit there would cut the EXIT trap short.
end_on() {
  if [ -n "$ending" ]; then
    interrupted=yes
    return 0
  fi
  ending=yes
  if [ -n "$front_pid" ]; then
    # `cmake --build` ends on a TERM without ending the ninja it runs: the signal goes to ninja too.
    if [ -n "$front_children" ]; then pkill -"$1" -P "$front_pid" 2>/dev/null || true; fi
    kill -"$1" "$front_pid" 2>/dev/null || true
  fi
  exit "$2"
}
trap 'end_on INT 130' INT
trap 'end_on TERM 143' TERM
trap 'end_on HUP 129' HUP
# in_front [--and-children] <command>...: runs the command as if in the foreground, with the
# terminal as its input and Ctrl+C and Ctrl+\ at their default actions (a background command would
# ignore both), and returns its status. With --and-children a signal goes to its children as well.
in_front() {
  front_children=""
  if [ "$1" = --and-children ]; then
    front_children=yes
    shift
  fi
  env --default-signal=INT,QUIT "$@" <&0 &
  front_pid=$!
  local status=0
  wait "$front_pid" || status=$?
  front_pid=""
  return "$status"
}
cd "$(dirname "$0")/.."

# The outside world of the demo on loopback ports: mosquitto with a password file, the cloud
# stand-in with a demo account, its projects (tools/demo/cloud-demo.json) and a demo release, and
# render-sim for the projector computer. The page takes the stand-in's address for the service
# and for updates from the program's environment (ZANTHORE_*), so the build's configuration stays
# the one the test command (scripts/test.sh) uses and neither rebuilds the other's program.
# The default ports lie below the range the system hands out to outgoing connections (32768-60999
# on Debian): a port in that range may be held for a minute by any connection the machine made,
# and a stand-in started then could not listen there.
DEMO_API_PORT="${DEMO_API_PORT:-28080}"
DEMO_BROKER_PORT="${DEMO_BROKER_PORT:-28883}"
# Each piece of the world is waited for until it answers; one that ends first, or does not answer
# within this many seconds, stops the demo with its reason and its port instead of leaving the page
# without it.
DEMO_ANSWER_SECONDS="${DEMO_ANSWER_SECONDS:-20}"
if ! [[ $DEMO_ANSWER_SECONDS =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "run: DEMO_ANSWER_SECONDS is a number of seconds from 1 to 9999, not '$DEMO_ANSWER_SECONDS'" >&2
  exit 1
fi
DEMO_CONFIG="$PWD/tools/demo/cloud-demo.json"
DEMO_RELEASE_VERSION="0.1.18-demo"
demo_targets=(ZanthoreCamera zanthore-cli VrexCamera VrexCameraBridge KeloCameraPlugin DunmorePlugin MvCameraControl
  vrexcam vrex cloud-standin render-sim vrex-sign)

# The program trusts update packages signed with a key of its installation's update-keys folder;
# the demo's key is there, and the note its release installs, only while the demo runs.
demo_key="$PWD/build/default/stage/update-keys/demo-$$.pub"
demo_note_name="DEMO-RELEASE.txt"
demo_dir=""
demo_pids=()
# end_demo: ends what the demo started, the program first (its clean-up still reaches the broker),
# then the world, and removes the demo's key, its note and its folder with the release's private
# key. A further signal does not cut it short: it only breaks a wait off, which is taken up again.
end_demo() {
  ending=yes
  while [ -n "$front_pid" ]; do
    interrupted=""
    wait "$front_pid" 2>/dev/null || true
    [ -n "$interrupted" ] || front_pid=""
  done
  for pid in "${demo_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  interrupted=yes
  while [ -n "$interrupted" ]; do
    interrupted=""
    wait 2>/dev/null || true
  done
  rm -f "$demo_key" "build/default/stage/$demo_note_name"
  rmdir "$(dirname "$demo_key")" 2>/dev/null || true
  if [ -n "$demo_dir" ]; then rm -rf "$demo_dir"; fi
}
trap end_demo EXIT

echo "run: the first build takes several minutes (later runs build only what changed)"
in_front bash scripts/install-deps.sh
# The programs of the world, named where one is missing rather than met as a piece that does not
# start. Debian installs the broker in /usr/sbin, which a plain user's PATH lacks.
broker_program="$(PATH="$PATH:/usr/sbin:/sbin" command -v mosquitto || true)"
if [ -z "$broker_program" ]; then
  echo "run: mosquitto, the broker of the demo, is not on PATH nor in /usr/sbin or /sbin (bash scripts/install-deps.sh installs it)" >&2
  exit 1
fi
for world_program in mosquitto_passwd mosquitto_pub curl; do
  if ! command -v "$world_program" >/dev/null; then
    echo "run: $world_program, which the demo needs, is not on PATH (bash scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
# The configure step runs at every start, silently but for its warnings and errors: it reads the
# CMakeLists again, looks for the compilers and every library, and writes the build files of
# build/default/ (the test command's configuration); the build then builds only what changed.
echo "run: configuring the build (cmake --preset default: some seconds, silent but for its warnings and errors)"
in_front cmake --preset default >/dev/null
in_front --and-children cmake --build --preset default --target "${demo_targets[@]}"

demo_dir="$(mktemp -d "${TMPDIR:-/tmp}/zanthore-demo.XXXXXX")"

# stop_demo <reason> <log>: says why the demo cannot start and how the piece's log ends, then ends
# the demo (the EXIT trap ends what has started).
stop_demo() {
  echo "run: $1" >&2
  if [ -s "$2" ]; then
    echo "run: the end of $(basename "$2"):" >&2
    tail -n 5 "$2" | sed 's/^/run:   /' >&2
  fi
  exit 1
}

# port_holder <port> <variable>: what else holds the port, as far as this user can see, and the
# variable that moves the demo off it.
port_holder() {
  local port=$1 variable=$2 holder=""
  if command -v ss >/dev/null 2>&1; then
    if [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then
      holder="another program listens on port $port (ss -ltnp 'sport = :$port' shows which); "
    elif [ -n "$(ss -Htan "sport = :$port" 2>/dev/null)" ]; then
      holder="a connection of this machine holds port $port (it frees it within a minute); "
    fi
  fi
  echo "${holder}$variable moves the demo to another port"
}

# wait_for_answer <what> <port> <variable> <pid> <log> <probe>...: returns once the probe succeeds.
# <what> listens on <port> when <variable> names it, else it connects to that port.
wait_for_answer() {
  local what=$1 port=$2 variable=$3 pid=$4 log=$5
  shift 5
  local deadline=$((SECONDS + DEMO_ANSWER_SECONDS))
  until "$@" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      if [ -n "$variable" ]; then
        stop_demo "$what ended before it answered on port $port: $(port_holder "$port" "$variable")" "$log"
      fi
      stop_demo "$what ended before it was connected to port $port" "$log"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      stop_demo "$what did not answer on port $port within $DEMO_ANSWER_SECONDS s" "$log"
    fi
    sleep 0.2
  done
}

broker_user="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["mqtt"]["username"])' "$DEMO_CONFIG")"
broker_password="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["mqtt"]["password"])' "$DEMO_CONFIG")"
mosquitto_passwd -c -b "$demo_dir/passwords" "$broker_user" "$broker_password"
cat > "$demo_dir/mosquitto.conf" <<CONF
per_listener_settings false
allow_anonymous false
persistence false
user $(id -un)
password_file $demo_dir/passwords
log_dest stderr
listener $DEMO_BROKER_PORT 127.0.0.1
CONF
"$broker_program" -c "$demo_dir/mosquitto.conf" > "$demo_dir/mosquitto.log" 2>&1 &
demo_pids+=($!)
# It answers once it says it runs, which it does only with its listener open (another program's
# broker on the port could answer the publish), and takes a publish of the demo's account.
broker_answers() {
  grep -q 'mosquitto version .* running' "$demo_dir/mosquitto.log" &&
    timeout --foreground 5 mosquitto_pub -h 127.0.0.1 -p "$DEMO_BROKER_PORT" -u "$broker_user" -P "$broker_password" \
      -t zanthore-demo/ready -n
}
wait_for_answer "the broker (mosquitto)" "$DEMO_BROKER_PORT" DEMO_BROKER_PORT "$!" "$demo_dir/mosquitto.log" broker_answers
# A demo release for "Check for updates": a package of one note (installing it puts the note
# beside the program and restarts it; the version stays) signed with a key made for this run,
# never the release key.
mkdir -p "$demo_dir/release/files"
echo "Installed by the demo's update $DEMO_RELEASE_VERSION; removed when the demo ends." > "$demo_dir/release/files/$demo_note_name"
tar -czf "$demo_dir/release/package.tar.gz" -C "$demo_dir/release/files" "$demo_note_name"
build/default/tools/vrex-sign generate "$demo_dir/release/demo.key" "$demo_dir/release/demo.pub" >/dev/null
release_signature="$(build/default/tools/vrex-sign sign --version "$DEMO_RELEASE_VERSION" --target "linux-$(uname -m)" \
  "$demo_dir/release/demo.key" "$demo_dir/release/package.tar.gz")"
# The stand-in hands out the broker of this run and offers the demo release.
python3 - "$DEMO_CONFIG" "$demo_dir/cloud.json" "$DEMO_BROKER_PORT" "$DEMO_RELEASE_VERSION" "$release_signature" \
  "$demo_dir/release/package.tar.gz" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["mqtt"]["brokerUrl"] = "mqtt://127.0.0.1:" + sys.argv[3]
config["release"] = {
    "version": sys.argv[4],
    "notes": "演示更新：安装包只含一个说明文件，安装后程序重新启动，版本不变。\n"
             "Demo update: the package holds one note; installing it restarts the program, whose version stays.",
    "pub_date": "2026-12-01T00:00:00Z",
    "signature": sys.argv[5],
    "package": sys.argv[6],
}
json.dump(config, open(sys.argv[2], "w"))
PY
build/default/tools/cloud-standin --api-port "$DEMO_API_PORT" --config "$demo_dir/cloud.json" > "$demo_dir/cloud.log" 2>&1 &
demo_pids+=($!)
# It answers once it has printed its address, which it does only with its port its own (an earlier
# stand-in on the port could answer as well), and its record of requests answers.
cloud_answers() {
  grep -q '^api ' "$demo_dir/cloud.log" &&
    curl -sf --max-time 3 -o /dev/null "http://127.0.0.1:$DEMO_API_PORT/__control/requests"
}
wait_for_answer "the cloud stand-in" "$DEMO_API_PORT" DEMO_API_PORT "$!" "$demo_dir/cloud.log" cloud_answers
# render-sim and the simulated cameras share the projector scene file. render-sim ends at the end
# of its input, so it reads a pipe that this script holds open and never writes.
export VREX_SIM_SCENE="$demo_dir/scene.json"
mkfifo "$demo_dir/render-sim.in"
exec 7<>"$demo_dir/render-sim.in"
for project in $(python3 -c 'import json,sys; print(" ".join(str(p["projectId"]) for p in json.load(open(sys.argv[1]))["projects"]))' "$DEMO_CONFIG"); do
  build/default/tools/render-sim --host 127.0.0.1 --port "$DEMO_BROKER_PORT" --username "$broker_user" --password "$broker_password" \
    --business-user "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accounts"][0]["userId"])' "$DEMO_CONFIG")" \
    --project "$project" --projectors 1,2 --scene-file "$VREX_SIM_SCENE" <&7 > "$demo_dir/render-sim-$project.log" 2>&1 &
  demo_pids+=($!)
  # It says so once it has connected to the broker and subscribed.
  wait_for_answer "render-sim (project $project)" "$DEMO_BROKER_PORT" "" "$!" \
    "$demo_dir/render-sim-$project.log" grep -q '^render-sim: listening on ' "$demo_dir/render-sim-$project.log"
done
echo "run: the stand-ins log to $demo_dir (mosquitto.log, cloud.log, render-sim-<project>.log), removed when the demo ends"
python3 - "$DEMO_CONFIG" <<'PY'
import json, sys
account = json.load(open(sys.argv[1]))["accounts"][0]
print("run: sign in with " + account["email"] + " / " + account["password"])
PY

# The demo release's key, once the world is there. The program trusts the folder and the key only
# while nobody but their owner may write them. A key of an earlier run whose run.sh no longer runs
# (one ended outright, by SIGKILL say, without its clean-up) goes first: the installation would
# trust it for good.
for earlier_key in "$(dirname "$demo_key")"/demo-*.pub; do
  earlier_pid=${earlier_key##*/demo-}
  earlier_pid=${earlier_pid%.pub}
  if [[ $earlier_pid =~ ^[0-9]+$ ]] && ! kill -0 "$earlier_pid" 2>/dev/null; then
    rm -f "$earlier_key"
  fi
done
install -d -m 0755 "$(dirname "$demo_key")"
install -m 0644 "$demo_dir/release/demo.pub" "$demo_key"

# The page's service and update addresses: the stand-in's.
export ZANTHORE_PAGE_ENV=prod
export ZANTHORE_API_BASE_URL_PROD="http://127.0.0.1:$DEMO_API_PORT"
export ZANTHORE_UPDATE_BASE_URL_PROD="http://127.0.0.1:$DEMO_API_PORT"

# Simulated cameras: two industrial cameras and a USB webcam (plus a virtual camera the program
# leaves out of its device list).
export VREX_MVS_SCENARIO="${VREX_MVS_SCENARIO:-$PWD/camera_plugins/kelo/scenarios/demo.json}"
export VREX_DSHOW_SCENARIO="${VREX_DSHOW_SCENARIO:-$PWD/camera_plugins/dunmore/scenarios/demo.json}"

build/default/stage/vrexcam version
build/default/stage/vrexcam list

program=build/default/stage/ZanthoreCamera
# Not exec: the demo's peers are ended when the program ends.
if [ $# -gt 0 ]; then
  in_front "$program" "$@"
elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  in_front "$program"
else
  echo "run: no display; starting the headless host (Ctrl+C ends it)"
  in_front "$program" --headless
fi

#!/usr/bin/env bash
# A measurement to run by hand (the tests run it once, a second at each screen, for its report
# alone): what the program's window costs while nobody does anything. The program runs from the
# staged installation under Xvfb with the demo's simulated cameras, the cloud stand-in (the demo's
# account and projects), mosquitto and render-sim with two projectors. The page is left at the
# sign-in screen, then signed in (keys typed into the window with xdotool, Debian's package of that
# name) and left in the workspace of the first project with no preview running. At each screen the
# processor time that the window's web process, WebKit's network process and the program took over
# the same stretch is printed, as a share of one core. A screenshot of each screen goes to the work
# folder, which is kept when BENCH_KEEP=1.
#
#   bash web/tests/bench/window_idle_bench.sh build/default/stage build/default/tools/cloud-standin \
#       build/default/tools/render-sim [seconds per screen, default 30]
set -euo pipefail
stage=$(realpath "$1")
standin=$(realpath "$2")
render_sim=$(realpath "$3")
seconds=${4:-30}
demo_config="$(cd "$(dirname "$0")/../../.." && pwd)/tools/demo/cloud-demo.json"
repo="$(dirname "$demo_config")/../.."

if [ "${BENCH_INSIDE:-}" != 1 ]; then
  command -v xdotool >/dev/null || { echo "window_idle_bench: needs xdotool (apt-get install xdotool)" >&2; exit 2; }
  export BENCH_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" bash ${BENCH_TRACE:+-x} "$0" "$@"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/window-idle-bench.XXXXXX")"
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${BENCH_KEEP:-}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
mkdir -p -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" HOME="$work"
fail() { echo "window_idle_bench: $*" >&2; exit 1; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# until <seconds> <what> <command>...: waits for the command to succeed.
until_true() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what did not happen within the time given"
    sleep 0.2
  done
}

broker_port=$(free_port)
broker_user=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["mqtt"]["username"])' "$demo_config")
broker_password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["mqtt"]["password"])' "$demo_config")
mosquitto_passwd -c -b "$work/passwords" "$broker_user" "$broker_password"
printf '%s\n' 'per_listener_settings false' 'allow_anonymous false' 'persistence false' "user $(id -un)" \
  "password_file $work/passwords" 'log_dest stderr' "listener $broker_port 127.0.0.1" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
until_true 10 "mosquitto's start" grep -q 'mosquitto version .* running' "$work/mosquitto.log"

python3 - "$demo_config" "$work/cloud.json" "$broker_port" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["mqtt"]["brokerUrl"] = "mqtt://127.0.0.1:" + sys.argv[3]
json.dump(config, open(sys.argv[2], "w"))
PY
"$standin" --config "$work/cloud.json" >"$work/cloud.log" 2>&1 &
pids+=($!)
until_true 10 "the cloud stand-in's start" grep -q '^api ' "$work/cloud.log"
api=$(sed -n 's/^api //p' "$work/cloud.log")

export VREX_SIM_SCENE="$work/scene.json"
mkfifo "$work/render-sim.in"
exec 7<>"$work/render-sim.in"
business_user=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accounts"][0]["userId"])' "$demo_config")
"$render_sim" --host 127.0.0.1 --port "$broker_port" --username "$broker_user" --password "$broker_password" \
  --business-user "$business_user" --project 501 --projectors 1,2 --scene-file "$VREX_SIM_SCENE" <&7 >"$work/render-sim.log" 2>&1 &
pids+=($!)
until_true 10 "render-sim's start" grep -q '^render-sim: listening on ' "$work/render-sim.log"

# The program from a private copy of the staged folder, so that its log is its own.
mkdir "$work/stage"
for entry in "$stage"/*; do
  case "$(basename "$entry")" in logs | loader_tests) ;; *) cp -a "$entry" "$work/stage/" ;; esac
done
ZANTHORE_PAGE_ENV=prod ZANTHORE_API_BASE_URL_PROD="$api" \
  VREX_MVS_SCENARIO="$repo/camera_plugins/kelo/scenarios/demo.json" \
  VREX_DSHOW_SCENARIO="$repo/camera_plugins/dunmore/scenarios/demo.json" \
  "$work/stage/ZanthoreCamera" >"$work/program.txt" 2>&1 &
program=$!
pids+=("$program")
program_log() { sed -n "s/.*App logger initialized. file='\(.*\)'.*/\1/p" "$work/program.txt" | head -n 1; }
logged() { local log; log=$(program_log); [ -n "$log" ] && grep -qF -- "$1" "$log"; }
until_true 90 "the page's start" logged "[frontend-ui] Application initialization completed"

# The processes of the window: the program, and WebKit's web and network processes (its children).
children_named() {
  local name=$1 pid
  for pid in $(ps -o pid= --ppid "$program"); do
    if [ "$(cut -d' ' -f2 "/proc/$pid/stat" 2>/dev/null)" = "($name)" ]; then echo "$pid"; fi
  done
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The processor time of each thread of a process, as "<ticks> <name>" lines; the numbered threads
# of a pool (llvmpipe-0, llvmpipe-1 ...) under one name.
thread_ticks() {
  local task
  for task in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(ticks "${task#/proc/}")" "$(sed 's/-[0-9]*$//' "$task/comm" 2>/dev/null)"
  done
}
# measure <screen>: the processor time of each process over the stretch, as a share of one core,
# and where the web process spent it.
measure() {
  local screen=$1 web network before_web before_network before_program before_threads started
  web=$(children_named WebKitWebProces | head -n 1)
  network=$(children_named WebKitNetworkPr | head -n 1)
  [ -n "$web" ] || fail "no web process at the $screen"
  ffmpeg -loglevel error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$work/$screen.png" || true
  before_web=$(ticks "$web")
  before_network=$([ -n "$network" ] && ticks "$network" || echo 0)
  before_program=$(ticks "$program")
  before_threads=$(thread_ticks "$web")
  started=$(date +%s%N)
  sleep "$seconds"
  local elapsed_ns=$(($(date +%s%N) - started)) hz
  hz=$(getconf CLK_TCK)
  share() { awk -v ticks="$1" -v hz="$hz" -v ns="$elapsed_ns" 'BEGIN { printf "%.1f", 100 * ticks / hz / (ns / 1e9) }'; }
  printf '%-10s web process %5s %%   network process %5s %%   program %5s %%   (%s s)\n' "$screen" \
    "$(share $(($(ticks "$web") - before_web)))" \
    "$([ -n "$network" ] && share $(($(ticks "$network") - before_network)) || echo -)" \
    "$(share $(($(ticks "$program") - before_program)))" "$seconds"
  # The web process's busiest threads over the stretch (threads that ended meanwhile are left out).
  { echo "$before_threads" | sed 's/^/- /'; thread_ticks "$web"; } | awk '
    $1 == "-" { before[$3] += $2; next } { after[$2] += $1 }
    END { for (name in after) if (after[name] - before[name] > 0) print after[name] - before[name], name }' |
    sort -rn | head -n 3 | while read -r spent name; do printf '             %-16s %5s %%\n' "$name" "$(share "$spent")"; done
}

window=$(timeout 60 xdotool search --sync --onlyvisible --name '^ZanthoreCamera' | head -n 1 || true)
[ -n "$window" ] || fail "no window of the program was shown within 60 s"
sleep 5
xdotool windowfocus "$window" 2>/dev/null || true
measure sign-in

# Sign in: the page starts with the e-mail field focused, the password field comes next and Enter
# submits the form.
email=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accounts"][0]["email"])' "$demo_config")
password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accounts"][0]["password"])' "$demo_config")
width=$(xdotool getwindowgeometry --shell "$window" | sed -n 's/^WIDTH=//p')
xdotool type --delay 20 "$email"
xdotool key Tab
xdotool type --delay 20 "$password"
xdotool key Return
until_true 30 "the sign-in" logged "Login succeeded"
sleep 3
ffmpeg -loglevel error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$work/projects.png" || true
# The first project of the list: Tab until it has the focus would depend on the page's order of
# focus, so the row is clicked where the list puts it.
xdotool mousemove --window "$window" $((width / 2)) 205 click 1
until_true 60 "the workspace" logged "MQTT connected, sampling device ready"
sleep 10
measure workspace

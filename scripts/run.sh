#!/usr/bin/env bash
# The main job: builds the system, lists the cameras the SDK finds and starts ZanthoreCamera, with
# the simulated cameras of the demo scenarios: the program's window when a display is there, else
# the headless host, which prints the address to open in a browser on this machine. Extra
# arguments go to the program (for example --headless --port 8080).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

# Simulated cameras: two industrial cameras and a USB webcam (plus a virtual camera the program
# leaves out of its device list).
export VREX_MVS_SCENARIO="${VREX_MVS_SCENARIO:-$PWD/camera_plugins/kelo/scenarios/demo.json}"
export VREX_DSHOW_SCENARIO="${VREX_DSHOW_SCENARIO:-$PWD/camera_plugins/dunmore/scenarios/demo.json}"

build/default/stage/vrexcam version
build/default/stage/vrexcam list

program=build/default/stage/ZanthoreCamera
if [ $# -gt 0 ]; then
  exec "$program" "$@"
elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
else
  echo "run: no display; starting the headless host (Ctrl+C ends it)"
  exec "$program" --headless
fi

#!/usr/bin/env bash
# The main job: builds the system and lists the cameras the SDK finds, with the simulated industrial
# and USB cameras of the demo scenarios.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

export VREX_MVS_SCENARIO="$PWD/camera_plugins/kelo/scenarios/demo.json"
export VREX_DSHOW_SCENARIO="$PWD/camera_plugins/dunmore/scenarios/demo.json"
build/default/stage/vrexcam version
build/default/stage/vrexcam list

#!/usr/bin/env bash
# The main job: builds the system and lists the cameras the SDK finds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
build/default/stage/vrexcam version
build/default/stage/vrexcam list

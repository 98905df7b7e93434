#!/usr/bin/env bash
# Installs what the build and the tests need, builds the default preset and runs every test.
# Extra arguments go to ctest (for example: -L camera_sdk).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
ctest --preset default --timeout 600 "$@"

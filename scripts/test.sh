#!/usr/bin/env bash
# Installs what the build and the tests need, builds the default preset and runs every test.
# The threaded tests (label "tsan") also run under ThreadSanitizer, which builds only their targets.
# Extra arguments go to the default preset's ctest (for example: -L camera_sdk).
set -euo pipefail
cd "$(dirname "$0")/.."

tsan_targets=(camera_adapter_tests camera_recording_tests dshow_tests dunmore_tests kelo_core_tests kelo_device_tests
  bridge_abi_tests camera_close_all_tests)

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default

cmake --preset tsan
cmake --build --preset tsan --target "${tsan_targets[@]}"
ctest --preset tsan -L tsan --timeout 600 -j "$(nproc)"

# Last, so that its summary closes the output.
ctest --preset default --timeout 600 -j "$(nproc)" "$@"

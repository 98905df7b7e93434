#!/usr/bin/env bash
# Installs what the build and the tests need, builds the default preset and runs every test.
# The threaded tests (label "tsan") also run under ThreadSanitizer, which builds only their targets.
# The parsers of outside input (label "asan": URLs, MQTT packets, the cloud service's answers) also
# run under AddressSanitizer, which builds only their targets.
# Extra arguments go to the default preset's ctest (for example: -L camera_sdk).
set -euo pipefail
cd "$(dirname "$0")/.."

tsan_targets=(camera_adapter_tests camera_recording_tests dshow_tests dunmore_tests kelo_core_tests kelo_device_tests
  bridge_abi_tests common_tests mqtt_tests pipeline_worker_tests
  camera_close_all_tests)
asan_targets=(common_tests mqtt_codec_tests upload_tests)

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default

cmake --preset tsan
cmake --build --preset tsan --target "${tsan_targets[@]}"
ctest --preset tsan -L tsan --timeout 600 -j "$(nproc)"

cmake --preset asan
cmake --build --preset asan --target "${asan_targets[@]}"
ctest --preset asan -L asan --timeout 600 -j "$(nproc)"

# Last, so that its summary closes the output.
ctest --preset default --timeout 600 -j "$(nproc)" "$@"

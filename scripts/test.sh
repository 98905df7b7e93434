#!/usr/bin/env bash
# Installs what the build and the tests need, builds the default preset and runs every test.
# The threaded tests (label "tsan") also run under ThreadSanitizer, and the parsers of outside input
# (URLs, MQTT packets, the cloud service's answers, command arguments, JSON, the preview server's
# requests), the camera bridge, the encoders, the vrex/vrexcam tools and the USB device (label "asan")
# under AddressSanitizer with UBSan; each sanitizer build makes only the targets its tests need.
# Extra arguments go to the default preset's ctest (for example: -L camera_sdk).
# At its end, passed or not, it prints the seconds each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."

tsan_targets=(camera_adapter_tests camera_recording_tests dshow_tests dunmore_tests kelo_core_tests kelo_device_tests
  bridge_abi_tests camera_types_tests common_tests mqtt_tests pipeline_worker_tests mqtt_worker_tests
  pipeline_encode_tests preview_stream_tests shell_tests framework_tests web_host_tests updater_tests
  camera_close_all_tests camera_commands_tests capture_workflow_tests mqtt_session_tests preview_worker_tests
  capture_workflow_batch_tests controlled_photo_tests auto_exposure_run_tests)
asan_targets=(common_tests mqtt_codec_tests upload_tests capture_pipeline_tests preview_stream_tests ipc_tests
  bridge_text_tests bridge_abi_tests bridge_e2e_tests encoder_tests sdk_core_tests dunmore_tests
  vrex vrexcam DunmorePlugin KeloCameraPlugin)

# phase <name> <command>...: runs the command as one timed phase of the run.
phase_names=()
phase_seconds=()
current_phase=""
current_start=0
phase() {
  current_phase=$1
  current_start=$SECONDS
  shift
  "$@"
  phase_names+=("$current_phase")
  phase_seconds+=($((SECONDS - current_start)))
  current_phase=""
}
report_phases() {
  local status=$?
  echo
  echo "test.sh: seconds per phase"
  local i
  for i in "${!phase_names[@]}"; do
    printf '  %-16s %6d\n' "${phase_names[$i]}" "${phase_seconds[$i]}"
  done
  if [ -n "$current_phase" ]; then
    printf '  %-16s %6d  (failed)\n' "$current_phase" $((SECONDS - current_start))
  fi
  printf '  %-16s %6d\n' "total" "$SECONDS"
  return $status
}
trap report_phases EXIT

phase install bash scripts/install-deps.sh
phase "default build" eval 'cmake --preset default && cmake --build --preset default'

# The tests wait on peers and timers as much as they compute: two more at a time than there are
# cores keeps a small machine busy. A browser check, a browser and a program of its own, counts as
# three (web/tests/CMakeLists.txt).
test_jobs=$(($(nproc) + 2))

phase "tsan build" eval 'cmake --preset tsan && cmake --build --preset tsan --target "${tsan_targets[@]}"'
phase "tsan tests" ctest --preset tsan -L tsan --timeout 600 -j "$test_jobs"

phase "asan build" eval 'cmake --preset asan && cmake --build --preset asan --target "${asan_targets[@]}"'
phase "asan tests" ctest --preset asan -L asan --timeout 600 -j "$test_jobs"

# Last, so that its summary closes the output (the phase times follow it).
phase "default tests" ctest --preset default --timeout 600 -j "$test_jobs" "$@"

#!/usr/bin/env bash
# Installs what the build and the tests need, builds the default preset and runs every test.
# The threaded tests (label "tsan") also run under ThreadSanitizer, and the parsers of outside input
# (URLs, MQTT packets, the cloud service's answers, command arguments, JSON, the preview server's
# requests), the camera bridge, the encoders, the vrex/vrexcam tools and the USB device (label "asan")
# under AddressSanitizer with UBSan; each sanitizer build makes only the targets its tests need, and
# with Clang, which compiles their test programs in under half GCC's time.
# Extra arguments go to the default preset's ctest (for example: -L camera_sdk).
# At its end, passed or not, it prints the seconds each phase took and each test run's result.
set -euo pipefail
cd "$(dirname "$0")/.."
default_test_arguments=("$@")

tsan_targets=(camera_adapter_tests camera_recording_tests dshow_tests dunmore_tests kelo_core_tests kelo_device_tests
  bridge_abi_tests camera_types_tests common_tests mqtt_tests pipeline_worker_tests mqtt_worker_tests
  pipeline_encode_tests preview_stream_tests shell_tests framework_tests web_host_tests updater_tests
  camera_close_all_tests camera_commands_tests capture_workflow_tests mqtt_session_tests preview_worker_tests
  capture_workflow_batch_tests capture_workflow_video_capture_tests controlled_photo_tests auto_exposure_run_tests)
asan_targets=(common_tests mqtt_codec_tests upload_tests capture_pipeline_tests preview_stream_tests ipc_tests
  bridge_text_tests bridge_abi_tests bridge_e2e_tests encoder_tests sdk_core_tests dunmore_tests
  vrex vrexcam DunmorePlugin KeloCameraPlugin)

mkdir -p build
sanitizer_build_log=build/sanitizer-builds.log
default_tests_log=build/default-tests.log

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

sanitizer_builds_pid=""
report_phases() {
  local status=$?
  if [ -n "$sanitizer_builds_pid" ] && kill -0 "$sanitizer_builds_pid" 2>/dev/null; then
    # It leads a process group of its own (setsid), so the compilers go with it.
    kill -- "-$sanitizer_builds_pid" 2>/dev/null || kill "$sanitizer_builds_pid" 2>/dev/null || true
  fi
  echo
  echo "test.sh: seconds per phase"
  local i
  for i in "${!phase_names[@]}"; do
    printf '  %-34s %6d\n' "${phase_names[$i]}" "${phase_seconds[$i]}"
  done
  if [ -n "$current_phase" ]; then
    printf '  %-34s %6d  (failed)\n' "$current_phase" $((SECONDS - current_start))
  fi
  printf '  %-34s %6d\n' "total" "$SECONDS"
  for run in tsan asan default; do
    local log=build/$run-tests.log
    [ -f "$log" ] || continue
    local summary
    summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
    printf '  %-8s tests: %s\n' "$run" "${summary:-(no summary: see $log)}"
  done
  return $status
}
trap report_phases EXIT
rm -f build/tsan-tests.log build/asan-tests.log "$default_tests_log" "$sanitizer_build_log"

phase install bash scripts/install-deps.sh
phase "default build" eval 'cmake --preset default && cmake --build --preset default'

# The tests wait on peers and timers as much as they compute: two more at a time than there are
# cores keeps a small machine busy. A browser check, a browser and a program of its own, counts as
# three (web/tests/CMakeLists.txt).
test_jobs=$(($(nproc) + 2))

# The default tests leave most of the processor idle (their browser checks mostly wait on the page
# and its peers), so the sanitizer builds run beside them in the scheduler's idle class: a test
# thread that wakes takes a core from a compiler at once, and a core that runs only compilers counts
# as free when the scheduler places it. The TSan build comes first and writes its status to a file
# of its own as it ends, so that its tests can run while the ASan build goes on. The builds' output
# goes to a log of its own, shown when a build fails.
tsan_build_status=build/tsan-build.status
rm -f "$tsan_build_status"
sanitizer_builds_start=$SECONDS
TSAN_TARGETS="${tsan_targets[*]}" ASAN_TARGETS="${asan_targets[*]}" TSAN_BUILD_STATUS="$tsan_build_status" \
  setsid chrt --idle 0 nice -n 19 bash -c '
  set -euo pipefail
  status=0
  { cmake --preset tsan && cmake --build --preset tsan --target $TSAN_TARGETS; } || status=$?
  echo "$status" > "$TSAN_BUILD_STATUS.new" && mv "$TSAN_BUILD_STATUS.new" "$TSAN_BUILD_STATUS"
  [ "$status" -eq 0 ]
  cmake --preset asan && cmake --build --preset asan --target $ASAN_TARGETS
' > "$sanitizer_build_log" 2>&1 &
sanitizer_builds_pid=$!

# The summary of every run is repeated at the end.
phase "default tests" eval 'ctest --preset default --timeout 600 -j "$test_jobs" "${default_test_arguments[@]}" 2>&1 | tee "$default_tests_log"'

show_failed_sanitizer_build() {
  tail -n 60 "$sanitizer_build_log"
  echo "test.sh: a sanitizer build failed (whole output in $sanitizer_build_log)"
}

# Until the TSan build has ended (its status file), or the builds have ended without one.
wait_for_tsan_build() {
  while [ ! -s "$tsan_build_status" ] && kill -0 "$sanitizer_builds_pid" 2>/dev/null; do sleep 1; done
  if [ "$(cat "$tsan_build_status" 2>/dev/null)" != 0 ]; then
    wait "$sanitizer_builds_pid" || true
    sanitizer_builds_pid=""
    show_failed_sanitizer_build
    return 1
  fi
}

wait_for_sanitizer_builds() {
  local status=0
  wait "$sanitizer_builds_pid" || status=$?
  sanitizer_builds_pid=""
  if [ "$status" -ne 0 ]; then
    show_failed_sanitizer_build
    return "$status"
  fi
}

phase "tsan build, rest" wait_for_tsan_build
phase "tsan tests" eval 'ctest --preset tsan -L tsan --timeout 600 -j "$test_jobs" 2>&1 | tee build/tsan-tests.log'
phase "asan build, rest" wait_for_sanitizer_builds
phase_names+=("(sanitizer builds in all)")
phase_seconds+=($((SECONDS - sanitizer_builds_start)))
phase "asan tests" eval 'ctest --preset asan -L asan --timeout 600 -j "$test_jobs" 2>&1 | tee build/asan-tests.log'

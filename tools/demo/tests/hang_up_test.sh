#!/usr/bin/env bash
# scripts/run.sh ended otherwise than by Ctrl+C: its terminal closed while the program runs (run.sh
# typed into an interactive shell, as a user runs it), or a TERM sent to run.sh alone, while the
# build or the program runs. Within 10 s (with the tests' allowance) nothing of the demo runs any
# more, the program ended through its own clean-up, and neither the demo release's key in the
# installation nor its private key in the stand-ins' folder is left, nor a key that an earlier run
# ended outright left in the installation.
#   hang_up_test.sh <source folder>
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/common.sh"

# The bound, with the allowance the tests give a time limit on a busy machine (docs/tests.md).
bound=$(awk -v scale="${VREX_TEST_TIME_SCALE:-1.5}" 'BEGIN { printf "%g", 10 * scale }')

# A build that runs until it is ended and, as `cmake --build` does, ends on a TERM without the
# ninja it runs, which goes on.
mkdir "$work/holding-build"
cat > "$work/holding-build/cmake" <<'PY'
#!/usr/bin/env python3
import subprocess, sys
if "--build" in sys.argv:
    ninja = subprocess.Popen([sys.executable, "-c", "import time; print('building', flush=True); time.sleep(60)"])
    ninja.wait()
PY
chmod +x "$work/holding-build/cmake"

make_tree
failures=0
# check <case> <act> <folder of the cmake> <pattern> <status> <what follows>: run.sh, the act once
# its output matches the pattern, and what follows it (after_terminal).
check() {
  local name=$1 act=$2 cmake_folder=$3 pattern=$4 status=$5 follows=$6
  local problems=()
  in_terminal "$act" "$cmake_folder" "$pattern" "$bound"
  after_terminal "$status" "$follows"
  verdict "$name" "the terminal showed:" "$said"
}

# The key of an earlier run that was ended outright (SIGKILL), without its clean-up: the
# installation would trust it for good, so the next run removes it.
mkdir -p -m 0755 "$tree/build/default/stage/update-keys"
true &
earlier=$!
wait "$earlier"
"$source_dir/build/default/tools/vrex-sign" generate "$work/earlier.key" \
  "$tree/build/default/stage/update-keys/demo-$earlier.pub" > /dev/null

check "the terminal closed while the program runs" close "$work/bin" '^http://127\.0\.0\.1:PORT/' "" "clean-up"
check "a TERM to run.sh alone while the build runs" term "$work/holding-build" '^building' 143 "no page"
check "a TERM to run.sh alone while the program runs" term "$work/bin" '^http://127\.0\.0\.1:PORT/' 143 "clean-up"

[ "$failures" -eq 0 ]

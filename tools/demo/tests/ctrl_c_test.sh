#!/usr/bin/env bash
# scripts/run.sh in a terminal, Ctrl+C pressed at a moment of the demo's start or while its program
# runs: run.sh ends there with status 130, prints no page address when the program had not yet
# started, and leaves nothing running or behind; a program that runs ends through its own
# clean-up. run.sh starts as a job that a shell without job control starts in the background
# (Ctrl+C ignored), and with a plain user's PATH, which lacks /usr/sbin and so the broker.
#   ctrl_c_test.sh <source folder>
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/common.sh"

# A build that runs until Ctrl+C and then ends as ninja does: it says so and ends with a status of
# its own, not by the signal.
mkdir "$work/holding-build"
cat > "$work/holding-build/cmake" <<'PY'
#!/usr/bin/env python3
import signal, sys, time
if "--build" in sys.argv:
    signal.signal(signal.SIGINT, lambda *_: sys.exit("ninja: build stopped: interrupted by user."))
    print("building", flush=True)
    time.sleep(60)
PY
chmod +x "$work/holding-build/cmake"

make_tree
failures=0
# check <case> <folder of the cmake> <pattern> <what follows>: run.sh, Ctrl+C once its output
# matches the pattern; it ends with status 130. <what follows> is "no page" (the program never
# starts) or "clean-up" (the program ran and ends through its clean-up).
check() {
  local name=$1 cmake_folder=$2 pattern=$3 follows=$4
  local problems=()
  in_terminal ctrl-c "$cmake_folder" "$pattern" 30
  after_terminal 130 "$follows"
  verdict "Ctrl+C $name" "run.sh said:" "$said"
}

check "while the build runs" "$work/holding-build" '^building' "no page"
check "as run.sh says where the stand-ins log" "$work/bin" '^run: the stand-ins log to ' "no page"
check "right after run.sh says whom to sign in as" "$work/bin" '^run: sign in with .*\n' "no page"
check "while the program runs" "$work/bin" '^http://127\.0\.0\.1:PORT/' "clean-up"

[ "$failures" -eq 0 ]

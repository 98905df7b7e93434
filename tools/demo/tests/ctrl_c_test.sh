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

# The terminal: runs a command on a pseudo-terminal whose Ctrl+C it starts ignoring, presses Ctrl+C
# (as a terminal does: to the foreground process group) once the output matches a pattern, and
# says the command's pid, how much output came before Ctrl+C, the command's status or which bound
# passed, and each process of the terminal's session still running, which it then kills.
#   terminal.py <transcript> <pattern> <seconds after Ctrl+C> <command>...
cat > "$work/terminal.py" <<'PY'
import os, pty, re, select, signal, sys, time
transcript, pattern, after = sys.argv[1], re.compile(sys.argv[2].encode(), re.M), float(sys.argv[3])
pid, terminal = pty.fork()
if pid == 0:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.execvp(sys.argv[4], sys.argv[4:])
print("pid %d" % pid)
output, status, pressed = b"", None, False
deadline = time.monotonic() + 120
while status is None:
    if time.monotonic() > deadline:
        print("bound: " + ("it had not ended %g s after Ctrl+C" % after if pressed else "the moment did not come within 120 s"))
        break
    if select.select([terminal], [], [], 0.1)[0]:
        try:
            output += os.read(terminal, 65536)
        except OSError:
            pass
    if not pressed and pattern.search(output):
        os.write(terminal, b"\x03")
        pressed, deadline = True, time.monotonic() + after
        print("pressed after %d bytes" % len(output))
    ended, raw = os.waitpid(pid, os.WNOHANG)
    if ended:
        status = os.waitstatus_to_exitcode(raw)
        print("status %d" % (128 - status if status < 0 else status))
while select.select([terminal], [], [], 0.2)[0]:
    try:
        chunk = os.read(terminal, 65536)
    except OSError:
        break
    if not chunk:
        break
    output += chunk
open(transcript, "wb").write(output)
for entry in filter(str.isdigit, os.listdir("/proc")):
    try:
        stat = open("/proc/%s/stat" % entry).read()
        if int(stat[stat.rindex(")") + 2:].split()[3]) == pid:
            command = open("/proc/%s/cmdline" % entry, "rb").read().replace(b"\0", b" ")
            print("left %s %s" % (entry, command.decode(errors="replace")))
            os.kill(int(entry), signal.SIGKILL)
    except (OSError, ValueError):
        pass
PY

# run.sh runs in a tree of its own: links to the source folder's entries and to the default build's,
# and a hard-linked copy of the build's stage. The demo release's key that run.sh puts into the
# stage for a while, and the program's log, stay out of the stage that other tests copy meanwhile.
tree="$work/tree"
mkdir -p "$tree/build/default"
for entry in "$source_dir"/*; do [ "${entry##*/}" = build ] || ln -s "$entry" "$tree/"; done
for entry in "$source_dir"/build/default/*; do [ "${entry##*/}" = stage ] || ln -s "$entry" "$tree/build/default/"; done
cp -al "$source_dir/build/default/stage" "$tree/build/default/stage"

# A plain user's PATH: this one without its sbin folders.
plain_path=$(tr ':' '\n' <<<"$PATH" | grep -v 'sbin$' | paste -sd:)

failures=0
runs=0
# check <case> <folder of the cmake> <pattern> <what follows>: run.sh, Ctrl+C once its output
# matches the pattern. <what follows> is "no page" (the program never starts) or "clean-up" (the
# program ran and ends through its clean-up).
check() {
  local name=$1 cmake_folder=$2 pattern=$3 follows=$4
  local api broker program_port runtime="$work/runtime-$((++runs))"
  api=$(free_port)
  broker=$(free_port)
  program_port=$(free_port)
  mkdir -m 0700 "$runtime"
  # The program's lock and socket of one program at a time lie in its own runtime folder, so that
  # a program of another test or of the user does not take this start for a second launch.
  (cd "$tree" && PATH="$cmake_folder:$plain_path" XDG_RUNTIME_DIR="$runtime" DEMO_API_PORT=$api \
    DEMO_BROKER_PORT=$broker python3 "$work/terminal.py" "$work/transcript" "${pattern//PORT/$program_port}" 30 \
    bash scripts/run.sh --headless --port "$program_port") > "$work/terminal.out"
  local said after_press pid demo_folder problems=()
  said=$(tr -d '\r' < "$work/transcript")
  after_press=$(tail -c +"$(($(sed -n 's/^pressed after \([0-9]*\) bytes$/\1/p' "$work/terminal.out") + 1))" \
    "$work/transcript" | tr -d '\r')
  pid=$(sed -n 's/^pid //p' "$work/terminal.out")
  grep -qx 'status 130' "$work/terminal.out" ||
    problems+=("it did not end with status 130: $(grep -E '^(status|bound)' "$work/terminal.out")")
  while read -r left; do problems+=("it left running: $left"); done < <(sed -n 's/^left //p' "$work/terminal.out")
  demo_folder=$(sed -n 's|^run: the stand-ins log to \([^ ]*\) .*|\1|p' <<<"$said")
  if [ -n "$demo_folder" ] && [ -e "$demo_folder" ]; then
    problems+=("it left its stand-ins' folder $demo_folder")
    rm -rf "$demo_folder"
  fi
  [ ! -e "$tree/build/default/stage/update-keys/demo-$pid.pub" ] || problems+=("it left the demo release's key")
  case $follows in
    "no page")
      ! grep -qF "http://127.0.0.1:$program_port/" <<<"$after_press" || problems+=("it printed the page's address")
      ;;
    "clean-up")
      grep -qF "Camera cleanup completed during window_close." <<<"$after_press" ||
        problems+=("the program's clean-up did not say it released the cameras")
      ;;
  esac
  verdict "Ctrl+C $name" "run.sh said:" "$said"
}

check "while the build runs" "$work/holding-build" '^building' "no page"
check "as run.sh says where the stand-ins log" "$work/bin" '^run: the stand-ins log to ' "no page"
check "right after run.sh says whom to sign in as" "$work/bin" '^run: sign in with .*\n' "no page"
check "while the program runs" "$work/bin" '^http://127\.0\.0\.1:PORT/' "clean-up"

[ "$failures" -eq 0 ]

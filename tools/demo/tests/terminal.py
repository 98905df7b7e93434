# A terminal for the tests of scripts/run.sh: runs a command on a pseudo-terminal, started with
# Ctrl+C ignored (as a shell without job control starts a background job), and, once the output
# matches a pattern, does one thing to it:
#   ctrl-c  presses Ctrl+C, as a terminal does: to the foreground process group;
#   term    sends a TERM to the command alone;
#   close   closes the terminal. The command is then typed into an interactive shell (with job
#           control, as a user's terminal runs one) rather than run by the terminal itself, and
#           starts as that shell starts it.
# It prints the pid of the process it started, how much output came before the act, the command's
# status (for close, the shell's) or which bound passed, and each process of the terminal's session
# still running once the command ended (for close, once every process of the session ended, or at
# the bound), which it then kills. The transcript holds what the terminal showed.
#   terminal.py <transcript> <pattern> <ctrl-c|term|close> <seconds after the act> <command>...
import os, pty, re, select, shlex, signal, sys, time

transcript, pattern, act, after = sys.argv[1], re.compile(sys.argv[2].encode(), re.M), sys.argv[3], float(sys.argv[4])
command = sys.argv[5:]
pid, terminal = pty.fork()
if pid == 0:
    if act == "close":
        # A shell of its own that keeps no history.
        os.environ["HISTFILE"] = ""
        os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.execvp(command[0], command)
print("pid %d" % pid, flush=True)
if act == "close":
    os.write(terminal, (shlex.join(command) + "\n").encode())


def session_left():
    """The processes of the terminal's session still running, as (pid, command line)."""
    left = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open("/proc/%s/stat" % entry).read()
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[3]) == pid and fields[0] != "Z":
                command_line = open("/proc/%s/cmdline" % entry, "rb").read().replace(b"\0", b" ")
                left.append((int(entry), command_line.decode(errors="replace").strip()))
        except (OSError, ValueError):
            pass
    return left


output, status, done = b"", None, False
deadline = time.monotonic() + 120
while status is None or (act == "close" and session_left()):
    if time.monotonic() > deadline:
        print("bound: " + ("it had not ended %g s after the act" % after if done else "the moment did not come within 120 s"))
        break
    if not (done and act == "close") and select.select([terminal], [], [], 0.1)[0]:
        try:
            output += os.read(terminal, 65536)
        except OSError:
            pass
    elif done and act == "close":
        time.sleep(0.1)
    if not done and pattern.search(output):
        if act == "ctrl-c":
            os.write(terminal, b"\x03")
        elif act == "term":
            os.kill(pid, signal.SIGTERM)
        else:
            os.close(terminal)
        done, deadline = True, time.monotonic() + after
        print("acted after %d bytes" % len(output), flush=True)
    if status is None:
        ended, raw = os.waitpid(pid, os.WNOHANG)
        if ended:
            status = os.waitstatus_to_exitcode(raw)
            print("status %d" % (128 - status if status < 0 else status))
if act != "close" or not done:
    while select.select([terminal], [], [], 0.2)[0]:
        try:
            chunk = os.read(terminal, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
open(transcript, "wb").write(output)
for left_pid, command_line in session_left():
    print("left %d %s" % (left_pid, command_line))
    try:
        os.kill(left_pid, signal.SIGKILL)
    except OSError:
        pass

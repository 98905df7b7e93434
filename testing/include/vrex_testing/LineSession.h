// A child process spoken to one line at a time: each line written to its standard input is
// answered by reading one line of its standard output, so every request goes out after the
// previous answer, as from a user at a terminal. Standard error goes to a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vrex_testing/ChildProcess.h"

class LineSession {
public:
    LineSession(const std::filesystem::path& program, const std::filesystem::path& stderr_file,
                const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& args = {}) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }

    ~LineSession() {
        if (input_ >= 0) close(input_);
        if (!waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(output_);
    }

    LineSession(const LineSession&) = delete;
    LineSession& operator=(const LineSession&) = delete;

    // Writes the line (a line break is added) and returns the next line of output; empty when none
    // came in time or the child ended. A line of what the program tells its pages ({"event":...},
    // as zanthore-cli writes it) is no answer: it is passed over.
    std::string exchange(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (!send(line)) return {};
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            std::string answer = read_line(std::max(left, std::chrono::milliseconds(0)));
            if (!answer.starts_with(kEventLineStart)) return answer;
        }
    }

    static constexpr std::string_view kEventLineStart = "{\"event\":";

    // Writes the line (a line break is added) without waiting for an answer, for a child that
    // answers calls in its own order; false when the child's input is gone.
    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line of output; empty when none came in time or the child ended.
    std::string next_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) { return read_line(timeout); }

    // Ends the input and waits for the child, at most `timeout`; its exit code, -1 when it did not
    // exit normally, kChildTimedOutExitCode when it was still running (it is then killed).
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        close(input_);
        input_ = -1;
        int status = 0;
        const bool ended = waitForChild(pid_, status, timeout);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        waited_ = true;
        if (!ended) return kChildTimedOutExitCode;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The child's process id (also that of a program the child replaced itself with).
    pid_t pid() const { return pid_; }

    // Sends the signal and waits for the child; its exit code, -1 when it did not exit normally.
    int stop(int signal_number = SIGTERM) {
        kill(pid_, signal_number);
        return finish();
    }

private:
    std::string read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd ready{output_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[1 << 16];
            const ssize_t got = read(output_, chunk, sizeof chunk);
            if (got <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool waited_ = false;
    std::string buffer_;
};

// Drives a JSON-lines program (zanthore-cli) one call at a time, as a script: each line goes in
// only after the answer to the one before has come out, which the tool's concurrent reading would
// not give. Copies `program` into `folder` (so nothing it writes beside itself lands in the build), runs it
// there and feeds it `lines`; the output holds one answer line per input line, or "no answer to
// {line}" and exit code 1 when an answer does not come within `timeoutSeconds`. The program's
// events ({"event":...} lines) are passed over, as LineSession::exchange passes them.
inline ChildResult runLineSession(const std::filesystem::path& program, const std::filesystem::path& folder,
                                  const std::vector<std::string>& lines, int timeoutSeconds = 60) {
    const std::filesystem::path copy = folder / program.filename();
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    {
        std::ofstream requests(folder / "requests.jsonl");
        for (const std::string& line : lines) requests << line << '\n';
    }
    const std::string script = R"(
coproc TOOL { exec "$0" 2>tool.err; }
while IFS= read -r request; do
  printf '%s\n' "$request" >&"${TOOL[1]}"
  while IFS= read -r -t "$1" line <&"${TOOL[0]}" || { echo "no answer to $request"; exit 1; }; do
    [[ $line == '{"event":'* ]] || break
  done
  printf '%s\n' "$line"
done < requests.jsonl
exec {TOOL[1]}>&-
wait
)";
    return runChild("/bin/bash", {"-c", script, copy.string(), std::to_string(timeoutSeconds)}, folder);
}

/*
 * Starts a program with posix_spawn, waits for it within a time limit, and hands back its exit
 * code and what it wrote. runChild and runChildApart both go through runChildInto, which sends
 * output to files in the working folder, waits with waitForChild, then reads and removes those
 * files. Files rather than pipes mean a child with much output cannot block on a full pipe while
 * the parent only waits. The remaining helpers provide temporary folders, file reading and text
 * checks, and exportedSymbols combines several of them to list a library's symbols.
 */
#include "vrex_testing/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

// True means the child has been reaped and `status` is filled, so its pid must not be signalled or
// waited for again. False covers both the timeout and a waitpid error; after a timeout the child
// still runs, and the caller has to kill and reap it.
bool waitForChild(pid_t pid, int& status, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A descriptor of the process becomes readable when it ends, so the wait costs no polling.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // Checked before the deadline, so a child that has already ended is reported even when the
        // timeout is zero.
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) {
            if (handle >= 0) close(handle);
            return ended == pid;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (handle >= 0) close(handle);
            return false;
        }
        if (handle >= 0) {
            pollfd ready{handle, POLLIN, 0};
            // The 1000 ms cap keeps a long timeout within poll's int argument; the loop simply
            // goes round again until the deadline.
            poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            // Without a process descriptor the child's state is checked about every 5 ms instead.
            usleep(5000);
        }
    }
}

namespace {

// Runs the child with its standard output in one file and its standard error in the same file or,
// when `apart`, in a second one.
ChildOutputs runChildInto(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& working_dir, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout, bool apart) {
    const std::filesystem::path output_file = working_dir / ".child_output";
    const std::filesystem::path error_file = working_dir / ".child_error_output";
    std::vector<std::string> argv_storage{program.string()};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_storage, so it must be complete before they are taken: a later
    // insertion could move the strings. The same holds for env_storage and envp.
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        // Inherited entries that `env` overrides are left out, so no name appears twice.
        // VREXCAMERA_DEBUG is never inherited, but a caller can still set it through `env`.
        if (env.count(name) == 0 && name != "VREXCAMERA_DEBUG") env_storage.push_back(entry);
    }
    for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (apart) {
        posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
        // Must follow the opening of descriptor 1. Sharing that one open file also shares its
        // write position, so the two streams do not overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string());

    int status = 0;
    const bool ended = waitForChild(pid, status, timeout);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ChildOutputs result;
    // A child ended by a signal gives 128 plus its number, as in a shell: SIGSEGV (11) becomes
    // 139.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = readFile(output_file);
    std::filesystem::remove(output_file);
    if (apart) {
        result.error_output = readFile(error_file);
        std::filesystem::remove(error_file);
    }
    std::string& last_words = apart ? result.error_output : result.output;
    // The timeout code replaces the 137 that SIGKILL would give, and the early return keeps a
    // sanitizer report from replacing it in turn. The message counts whole seconds, so 1500 ms
    // reads as "1 s".
    if (!ended) {
        result.exit_code = kChildTimedOutExitCode;
        last_words += "\n" + program.string() + " did not end within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                      " s and was killed\n";
        return result;
    }
    // Under the sanitizers a report ends the child with the same code as many an expected failure
    // (1); a test expecting that code must not take a leak or a memory error for it.
    if (hasSanitizerReport(result.output) || hasSanitizerReport(result.error_output))
        result.exit_code = kSanitizerReportExitCode;
    return result;
}

}  // namespace

ChildResult runChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
    ChildOutputs outputs = runChildInto(program, args, working_dir, env, timeout, false);
    ChildResult result;
    result.exit_code = outputs.exit_code;
    result.output = std::move(outputs.output);
    return result;
}

ChildOutputs runChildApart(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& working_dir, const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds timeout) {
    return runChildInto(program, args, working_dir, env, timeout, true);
}

bool hasSanitizerReport(const std::string& output) {
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                               ": runtime error: "}) {
        if (output.find(marker) != std::string::npos) return true;
    }
    return false;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vrex-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so path_ can be taken from `pattern` only
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Matches do not overlap, since the search resumes after the whole needle: "aa" occurs twice in
// "aaaa", not three times.
int countOccurrences(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++count;
    return count;
}

std::set<std::string> exportedSymbols(const std::filesystem::path& library) {
    TempDir dir;
    const ChildResult result = runChild("/usr/bin/nm", {"-D", "--defined-only", library.string()}, dir.path());
    std::set<std::string> names;
    // A failure of nm gives an empty set, the same result as a library that exports nothing.
    if (result.exit_code != 0) return names;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // The name is the last field: "0000000000001139 T foo" gives "foo". In a line without a
        // space, npos + 1 wraps to 0 and the whole line is taken.
        const auto name = line.substr(line.find_last_of(' ') + 1);
        if (!name.empty()) names.insert(name);
    }
    return names;
}

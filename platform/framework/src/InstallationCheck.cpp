// The installation check: the new program started once, from the installation, to prove that it
// runs there before the process becomes it (and again, at its own first start, in a child).
#include "vrex_framework/Process.h"
#include "vrex_framework/Updater.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace vrex::framework {

namespace fs = std::filesystem;

namespace {

// The answer of a program that passed; anything else it writes is why it did not.
constexpr std::string_view kCheckPassed = "installation check passed";
constexpr std::size_t kMaxCheckAnswerBytes = 4096;
// The check's descriptor in the checked program.
constexpr int kCheckDescriptor = 3;

std::string checkVariableSetting() {
    return std::string(kInstallationCheckVariable) + "=" + std::to_string(kCheckDescriptor);
}

// How a checked program that gave no passing answer ended.
std::string howItEnded(int status) {
    if (WIFEXITED(status)) return "it ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
    return "it ended";
}

}  // namespace

std::optional<int> takeInstallationCheck() {
    const auto fd = takeDescriptorVariable(kInstallationCheckVariable);
    struct stat info {};
    if (!fd || ::fstat(*fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void answerInstallationCheck(int fd, const std::string& failure) {
    const std::string text = failure.empty() ? std::string(kCheckPassed) : failure.substr(0, kMaxCheckAnswerBytes);
    for (std::size_t done = 0; done < text.size();) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string checkInstalledProgram(const fs::path& program, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int answer[2];
    int exec_error[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return std::string("cannot run the check: ") + std::strerror(errno);
    if (::pipe2(exec_error, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(answer[0]);
        ::close(answer[1]);
        return std::string("cannot run the check: ") + std::strerror(error);
    }
    // Everything the child needs is made before the fork: after it, only calls safe there.
    std::string path = program.string();
    std::vector<char*> argv{path.data(), nullptr};
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view setting(*entry);
        if (setting.starts_with(std::string(kInstallationCheckVariable) + "=") ||
            setting.starts_with(std::string(kRestartHandoverVariable) + "=") ||
            setting.starts_with(std::string(kRestartReasonVariable) + "=")) {
            continue;
        }
        environment.emplace_back(setting);
    }
    environment.push_back(checkVariableSetting());
    std::vector<char*> envp;
    for (auto& setting : environment) envp.push_back(setting.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        const int report = ::fcntl(exec_error[1], F_DUPFD_CLOEXEC, kCheckDescriptor + 1);
        // The copy stays open across the exec.
        if (answer[1] == kCheckDescriptor) {
            ::fcntl(kCheckDescriptor, F_SETFD, 0);
        } else {
            ::dup2(answer[1], kCheckDescriptor);
        }
        ::close_range(kCheckDescriptor + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        // Its answer is all it has to say: what the libraries it loads print stays off the
        // program's console; their complaints still reach the standard error.
        const int nothing = ::open("/dev/null", O_RDWR);
        if (nothing >= 0) {
            ::dup2(nothing, STDIN_FILENO);
            ::dup2(nothing, STDOUT_FILENO);
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const auto told = ::write(report, &error, sizeof error);
        ::_exit(127);
    }
    ::close(answer[1]);
    ::close(exec_error[1]);
    if (child < 0) {
        const int error = errno;
        ::close(answer[0]);
        ::close(exec_error[0]);
        return std::string("cannot run the check: ") + std::strerror(error);
    }
    // The report's pipe closes with the exec, or carries why it failed.
    int exec_errno = 0;
    ssize_t reported = 0;
    do {
        reported = ::read(exec_error[0], &exec_errno, sizeof exec_errno);
    } while (reported < 0 && errno == EINTR);
    ::close(exec_error[0]);

    std::string text;
    bool timed_out = false;
    if (reported != static_cast<ssize_t>(sizeof exec_errno)) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            pollfd ready{answer[0], POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            const auto got = ::read(answer[0], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (text.size() < kMaxCheckAnswerBytes) text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(answer[0]);
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR)) break;
        if (timed_out || std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reported == static_cast<ssize_t>(sizeof exec_errno))
        return "cannot start " + path + ": " + std::strerror(exec_errno);
    if (timed_out) {
        return "it gave no answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
    }
    if (text == kCheckPassed && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (text.empty() || text == kCheckPassed) return howItEnded(status) + " without passing";
    return text;
}

}  // namespace vrex::framework

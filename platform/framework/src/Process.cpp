#include "vrex_framework/Process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

extern char** environ;

namespace vrex::framework {

namespace {

// The memory file's name, which its link in /proc/self/fd shows as "/memfd:<name> (deleted)".
constexpr const char* kHandoverFileName = "vrex-restart-handover";

std::mutex g_handover_mutex;
std::string g_handover;  // guarded by g_handover_mutex
std::string g_reason;    // guarded by g_handover_mutex

// The children this image was born with. A fresh start has none; after a restart by exec they are
// the former image's (the web view's processes, a link opener), which end once the descriptors they
// watched are closed and which only this process can collect. Read before main, while no thread of
// this image can have started a child of its own.
std::vector<pid_t> childrenAtStart() {
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; in >> child;) children.push_back(child);
    return children;
}
const std::vector<pid_t> g_children_at_start = childrenAtStart();

// This environment without any setting of `variable`.
std::vector<std::string> environmentWithout(std::string_view variable) {
    std::vector<std::string> kept;
    const std::string prefix = std::string(variable) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) kept.emplace_back(*entry);
    }
    return kept;
}

// Every descriptor from 3 on closes in the next image.
void closeOnExecFromThree() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (failed != std::errc() || end != name.data() + name.size() || fd < 3) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// A sealed memory file holding text, still close-on-exec; -1 when it cannot be made.
int handoverFile(const std::string& text) {
    const int fd = ::memfd_create(kHandoverFileName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

}  // namespace

std::optional<std::filesystem::path> currentExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    // After an update renamed a new file into place, the link names the old, removed one; the
    // program lives on under its own name.
    static const std::string kDeletedSuffix = " (deleted)";
    std::string text = path.string();
    if (text.size() > kDeletedSuffix.size() && text.compare(text.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
        text.resize(text.size() - kDeletedSuffix.size());
    }
    return std::filesystem::path(text);
}

std::vector<std::string> currentArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    while (start < raw.size()) {
        const auto end = raw.find('\0', start);
        const auto stop = end == std::string::npos ? raw.size() : end;
        arguments.push_back(raw.substr(start, stop - start));
        start = stop + 1;
    }
    return arguments;
}

std::optional<std::filesystem::path> launchedExecutable() {
    // Read during static initialisation, before main, while nothing can have moved the file yet;
    // never destroyed, since a worker may restart the program while the statics go.
    static const std::optional<std::filesystem::path>& launched = *new std::optional<std::filesystem::path>(currentExecutable());
    return launched;
}

namespace {
[[maybe_unused]] const bool g_launch_path_read = launchedExecutable().has_value();
}  // namespace

std::string restartProcess() {
    const auto executable = launchedExecutable();
    if (!executable) return "cannot read the path the program was started from";
    return restartProcess(*executable);
}

std::string restartProcess(const std::filesystem::path& executable) {
    std::vector<std::string> arguments = currentArguments();
    if (arguments.empty()) arguments.push_back(executable.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::string handover;
    std::string reason;
    {
        std::lock_guard lock(g_handover_mutex);
        handover = g_handover;
        reason = g_reason;
    }
    std::vector<std::string> environment = environmentWithout(kRestartHandoverVariable);
    std::erase_if(environment, [](const std::string& setting) {
        return setting.starts_with(std::string(kRestartReasonVariable) + "=");
    });
    if (!reason.empty()) environment.push_back(std::string(kRestartReasonVariable) + "=" + reason);
    closeOnExecFromThree();
    int carried = -1;
    if (!handover.empty()) {
        carried = handoverFile(handover);
        if (carried >= 0 && ::fcntl(carried, F_SETFD, 0) == 0) {
            environment.push_back(std::string(kRestartHandoverVariable) + "=" + std::to_string(carried));
        } else {
            // The restart matters more than what it would have kept.
            std::fprintf(stderr, "restart: nothing can be handed to the next start: %s\n", std::strerror(errno));
            if (carried >= 0) ::close(carried);
            carried = -1;
        }
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    ::execve(executable.c_str(), argv.data(), envp.data());
    const std::string failure = std::string("cannot restart ") + executable.string() + ": " + std::strerror(errno);
    if (carried >= 0) ::close(carried);
    return failure;
}

void reapChildrenOfFormerImage() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (g_children_at_start.empty()) return;
        std::thread([children = g_children_at_start] {
            for (const pid_t child : children) {
                while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }).detach();
    });
}

void setRestartHandover(std::string text) {
    std::lock_guard lock(g_handover_mutex);
    g_handover = std::move(text);
}

void setRestartReason(std::string reason) {
    std::lock_guard lock(g_handover_mutex);
    g_reason = reason.size() <= kMaxRestartReasonBytes ? std::move(reason) : std::string();
}

std::optional<std::string> takeRestartReason() {
    const std::string name(kRestartReasonVariable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    std::string reason = value;
    ::unsetenv(name.c_str());
    if (reason.empty() || reason.size() > kMaxRestartReasonBytes) return std::nullopt;
    return reason;
}

std::optional<int> takeDescriptorVariable(std::string_view variable) {
    const std::string name(variable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    const std::string number = value;
    ::unsetenv(name.c_str());
    int fd = -1;
    const auto [end, failed] = std::from_chars(number.data(), number.data() + number.size(), fd);
    if (failed != std::errc() || end != number.data() + number.size() || fd < 3) return std::nullopt;
    return fd;
}

std::optional<std::string> takeRestartHandover() {
    const auto taken = takeDescriptorVariable(kRestartHandoverVariable);
    if (!taken) return std::nullopt;
    const int fd = *taken;
    // Ours only: a memory file made for the handover, no larger than one.
    char link[256] = {};
    const std::string link_path = "/proc/self/fd/" + std::to_string(fd);
    const auto length = ::readlink(link_path.c_str(), link, sizeof link - 1);
    const std::string expected = std::string("/memfd:") + kHandoverFileName + " ";
    if (length <= 0 || std::string_view(link, static_cast<std::size_t>(length)).substr(0, expected.size()) != expected) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) > kMaxRestartHandoverBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t read = 0;
    while (read < text.size()) {
        const auto n = ::pread(fd, text.data() + read, text.size() - read, static_cast<off_t>(read));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        read += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (read != text.size() || text.empty()) return std::nullopt;
    return text;
}

}  // namespace vrex::framework

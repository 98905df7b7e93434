#include "vrex_framework/SingleInstance.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vrex::framework {

namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr auto kHandOverTimeout = std::chrono::seconds(5);
constexpr int kIoTimeoutMs = 5000;
constexpr const char* kAcknowledgement = "ok";
// The acknowledgement, then optionally a line break and the running instance's announcement.
constexpr std::size_t kMaxReplyBytes = 4096;
// How often the running instance looks whether its folder is still where later launches look.
constexpr auto kFolderCheckInterval = std::chrono::milliseconds(1000);

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// What stands at the path when it is a folder (a link to one is followed only when asked).
std::optional<struct stat> folderInfo(const std::filesystem::path& folder, bool follow_link, std::string* why) {
    struct stat info {};
    if ((follow_link ? stat(folder.c_str(), &info) : lstat(folder.c_str(), &info)) != 0) {
        if (why) *why = errnoText(folder.string());
        return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode)) {
        if (why) *why = folder.string() + " is not a folder";
        return std::nullopt;
    }
    return info;
}

// A folder that only the user can enter and that the user owns.
bool isPrivateFolder(const std::filesystem::path& folder, std::string* why) {
    const auto info = folderInfo(folder, false, why);
    if (!info) return false;
    if (info->st_uid != geteuid() || (info->st_mode & 0077) != 0) {
        if (why) *why = folder.string() + " is not private to this user";
        return false;
    }
    return true;
}

// Whether the group holds no user but this one: no other user has it as their own group or is
// listed as its member. A group that cannot be looked up counts as holding others.
bool groupHoldsOnlyTheUser(gid_t gid) {
    const uid_t uid = geteuid();
    std::vector<char> buffer(16 * 1024);
    passwd user_entry {};
    passwd* user = nullptr;
    if (getpwuid_r(uid, &user_entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) return false;
    const std::string user_name = user->pw_name;
    struct group group_entry {};
    struct group* found = nullptr;
    std::vector<char> group_buffer(64 * 1024);
    if (getgrgid_r(gid, &group_entry, group_buffer.data(), group_buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    for (char** member = found->gr_mem; *member != nullptr; ++member) {
        if (user_name != *member) return false;
    }
    // The user database, read once at start-up: its enumeration is not safe beside other threads
    // that enumerate it, and nothing else here does.
    bool alone = true;
    setpwent();
    while (const passwd* other = getpwent()) {
        if (other->pw_gid == gid && other->pw_uid != uid) {
            alone = false;
            break;
        }
    }
    endpwent();
    return alone;
}

// A folder in which no other user can remove, rename or replace our entries: its owner is the
// user (or root), and whoever else may write in it is held to their own entries (the sticky bit),
// or is the user alone (a group of the user's own, as umask 002 leaves the folder).
bool holdsItsEntries(const std::filesystem::path& folder, std::string* why) {
    const auto info = folderInfo(folder, true, why);
    if (!info) return false;
    if (info->st_uid != geteuid() && info->st_uid != 0) {
        if (why) *why = folder.string() + " belongs to another user";
        return false;
    }
    if ((info->st_mode & S_ISVTX) != 0) return true;
    const bool others_write = (info->st_mode & S_IWOTH) != 0;
    const bool group_writes = (info->st_mode & S_IWGRP) != 0;
    if (others_write || (group_writes && !groupHoldsOnlyTheUser(info->st_gid))) {
        if (why) *why = folder.string() + " may be written by other users";
        return false;
    }
    return true;
}

// The address of the socket named name in the folder open as folder_fd. Where the folder's own
// path leaves no room for the name in a socket address (a long home folder), the socket is reached
// through the folder's descriptor, whose path is short whatever the folder's is.
bool fillAddress(const std::filesystem::path& folder, int folder_fd, const std::string& name, sockaddr_un& address,
                 std::string* error) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string text = (folder / name).string();
    if (text.size() >= sizeof address.sun_path) text = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
    if (text.size() >= sizeof address.sun_path) {
        if (error) *error = "socket path too long: " + (folder / name).string();
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

int openFolder(const std::filesystem::path& folder) {
    return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether the path still names the folder open as folder_fd.
bool stillNames(const std::filesystem::path& path, int folder_fd) {
    struct stat named {}, held {};
    return stat(path.c_str(), &named) == 0 && fstat(folder_fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

bool waitReady(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    int rc;
    do {
        rc = poll(&entry, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (!waitReady(fd, POLLOUT, kIoTimeoutMs)) return false;
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes its side; false on a time-out, an error or too much data.
bool readToEnd(int fd, std::string& out, std::size_t limit) {
    char buffer[4096];
    for (;;) {
        if (!waitReady(fd, POLLIN, kIoTimeoutMs)) return false;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) return false;
    }
}

// The message of a later launch, or none when it is malformed.
std::optional<std::pair<std::vector<std::string>, std::string>> parseMessage(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    const auto args = message.find("args");
    const auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) return std::nullopt;
    std::vector<std::string> arguments;
    for (const auto& item : *args) {
        if (!item.is_string()) return std::nullopt;
        arguments.push_back(item.get<std::string>());
    }
    return std::make_pair(std::move(arguments), cwd->get<std::string>());
}

// What a knock on the running instance's socket came to.
enum class Knock {
    HandedOver,  // acknowledged
    NoListener,  // nothing listens there (yet, or any more)
    Vanished,    // taken, then closed without a word: the instance was ending
    Failed,      // a wrong answer, or none in time
};

Knock handOver(const sockaddr_un& address, const std::filesystem::path& socket_path, const std::string& message,
               std::string& announcement, std::string& error) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errnoText("socket");
        return Knock::Failed;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errnoText("connect " + socket_path.string());
        close(fd);
        return Knock::NoListener;
    }
    std::string reply;
    errno = 0;
    const bool sent = writeAll(fd, message) && shutdown(fd, SHUT_WR) == 0;
    const bool read = sent && readToEnd(fd, reply, kMaxReplyBytes);
    const int read_errno = errno;
    close(fd);
    const std::string acknowledged = std::string(kAcknowledgement) + "\n";
    if (read && reply == kAcknowledgement) return Knock::HandedOver;
    if (read && reply.starts_with(acknowledged)) {
        announcement = reply.substr(acknowledged.size());
        return Knock::HandedOver;
    }
    error = "the running instance did not acknowledge the launch";
    // An ending instance (or a child it forked a moment before that still held its socket) drops
    // what waited to be taken.
    if (reply.empty() && (read || read_errno == ECONNRESET || read_errno == EPIPE)) return Knock::Vanished;
    return Knock::Failed;
}

}  // namespace

std::optional<std::filesystem::path> userRuntimeDirectory(std::string* error) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        if (isPrivateFolder(xdg, nullptr)) return std::filesystem::path(xdg);
    }
    // The shared temporary folder would let another user make our folder first; the user's own
    // cache folder is out of their reach.
    std::filesystem::path cache;
    if (const char* xdg_cache = std::getenv("XDG_CACHE_HOME"); xdg_cache != nullptr && xdg_cache[0] == '/') {
        cache = xdg_cache;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        cache = std::filesystem::path(home) / ".cache";
    } else if (const passwd* user = getpwuid(geteuid());
               user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/') {
        cache = std::filesystem::path(user->pw_dir) / ".cache";
    } else {
        if (error)
            *error = "no runtime folder: XDG_RUNTIME_DIR is not a private folder and the user has no home folder";
        return std::nullopt;
    }
    const auto folder = cache / "vrex-runtime";
    std::error_code made;
    std::filesystem::create_directories(cache, made);
    if (made) {
        if (error) *error = "cannot create " + cache.string() + ": " + made.message();
        return std::nullopt;
    }
    if (!holdsItsEntries(cache, error)) return std::nullopt;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = errnoText("cannot create " + folder.string());
        return std::nullopt;
    }
    if (!isPrivateFolder(folder, error)) return std::nullopt;
    return folder;
}

struct SingleInstanceGuard::Impl {
    int folder_fd = -1;
    int lock_fd = -1;
    int listen_fd = -1;
    int stop_fd = -1;
    std::filesystem::path folder;
    std::string socket_name;
    std::filesystem::path socket_path;
    SecondLaunchReceiver receiver;
    std::thread listener;
    std::mutex announcement_mutex;
    std::string announcement;
    std::mutex folder_lost_mutex;
    FolderLostCallback folder_lost;  // guarded by folder_lost_mutex
    bool folder_lost_told = false;   // listener thread only

    std::string reply() {
        std::lock_guard lock(announcement_mutex);
        const std::string text = announcement.substr(0, kMaxReplyBytes - 3);
        return text.empty() ? std::string(kAcknowledgement) : std::string(kAcknowledgement) + "\n" + text;
    }

    // A later launch finds this instance through the folder's path: once the path names another
    // folder, or none, that launch runs beside this one. Said once.
    void checkFolder() {
        if (folder_lost_told || stillNames(folder, folder_fd)) return;
        FolderLostCallback tell;
        {
            std::lock_guard lock(folder_lost_mutex);
            tell = folder_lost;
        }
        if (!tell) return;
        folder_lost_told = true;
        tell("the folder " + folder.string() +
             " was moved away or replaced while this program runs: a later launch will not find it and runs beside it");
    }

    void serve() {
        for (;;) {
            pollfd entries[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            const int ready = poll(entries, 2, static_cast<int>(kFolderCheckInterval.count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            checkFolder();
            if (ready == 0) continue;
            if (entries[1].revents != 0) return;
            const int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string text;
            std::optional<std::pair<std::vector<std::string>, std::string>> message;
            if (readToEnd(client, text, kMaxMessageBytes)) message = parseMessage(text);
            if (message) writeAll(client, reply());
            close(client);
            if (message && receiver) receiver(std::move(message->first), std::move(message->second));
        }
    }

    ~Impl() {
        if (listener.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(stop_fd, &one, sizeof one);
            listener.join();
        }
        if (listen_fd >= 0) {
            close(listen_fd);
            // In the folder it was made in, wherever that is now.
            unlinkat(folder_fd, socket_name.c_str(), 0);
        }
        if (stop_fd >= 0) close(stop_fd);
        if (lock_fd >= 0) close(lock_fd);
        if (folder_fd >= 0) close(folder_fd);
    }
};

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstanceGuard::~SingleInstanceGuard() = default;
const std::filesystem::path& SingleInstanceGuard::socketPath() const { return impl_->socket_path; }

void SingleInstanceGuard::setAnnouncement(std::string text) {
    std::lock_guard lock(impl_->announcement_mutex);
    impl_->announcement = std::move(text);
}

void SingleInstanceGuard::onFolderLost(FolderLostCallback callback) {
    std::lock_guard lock(impl_->folder_lost_mutex);
    impl_->folder_lost = std::move(callback);
}

SingleInstanceClaim claimSingleInstance(const std::filesystem::path& folder, const std::string& identifier,
                                        const std::vector<std::string>& arguments, const std::string& working_directory,
                                        SecondLaunchReceiver receiver) {
    SingleInstanceClaim claim;
    const std::string lock_name = identifier + ".lock";
    const auto lock_path = folder / lock_name;
    auto impl = std::make_unique<SingleInstanceGuard::Impl>();
    impl->folder = folder;
    impl->socket_name = identifier + ".sock";
    impl->socket_path = folder / impl->socket_name;
    // Up to here nothing is claimed: where no guard can be had, the program runs without one.
    claim.outcome = SingleInstanceClaim::Outcome::Unguarded;

    // Lock and socket in the one folder checked, whatever its path names later.
    impl->folder_fd = openFolder(folder);
    if (impl->folder_fd < 0) {
        claim.error = errnoText("cannot open " + folder.string());
        return claim;
    }
    impl->lock_fd = openat(impl->folder_fd, lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl->lock_fd < 0) {
        claim.error = errnoText("cannot open " + lock_path.string());
        return claim;
    }
    sockaddr_un address{};
    std::string address_error;
    const bool addressed = fillAddress(folder, impl->folder_fd, impl->socket_name, address, &address_error);
    const std::string message = nlohmann::json{{"args", arguments}, {"cwd", working_directory}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The lock is held by the running instance, which binds its socket once it holds it: a launch
    // that races its start knocks again for a moment, and one that meets its end (the lock held
    // until the last of its processes lets go) takes the lock once it is free.
    const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
    while (flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            claim.outcome = SingleInstanceClaim::Outcome::Unguarded;
            claim.error = errnoText("cannot lock " + lock_path.string());
            return claim;
        }
        claim.outcome = SingleInstanceClaim::Outcome::Failed;
        if (!addressed) {
            claim.error = address_error;
            return claim;
        }
        const Knock knock = handOver(address, impl->socket_path, message, claim.announcement, claim.error);
        if (knock == Knock::HandedOver) {
            claim.outcome = SingleInstanceClaim::Outcome::HandedOver;
            return claim;
        }
        if (knock == Knock::Failed || std::chrono::steady_clock::now() >= deadline) return claim;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    claim.outcome = SingleInstanceClaim::Outcome::Unguarded;
    claim.error = address_error;
    if (!addressed) return claim;

    // We hold the lock, so a socket file left here belongs to an instance that has ended.
    unlinkat(impl->folder_fd, impl->socket_name.c_str(), 0);
    impl->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0 || bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(impl->listen_fd, 8) != 0) {
        claim.error = errnoText("cannot listen on " + impl->socket_path.string());
        return claim;
    }
    impl->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (impl->stop_fd < 0) {
        claim.error = errnoText("eventfd");
        return claim;
    }
    impl->receiver = std::move(receiver);
    auto* raw = impl.get();
    impl->listener = std::thread([raw] { raw->serve(); });
    claim.guard.reset(new SingleInstanceGuard(std::move(impl)));
    claim.outcome = SingleInstanceClaim::Outcome::Primary;
    return claim;
}

}  // namespace vrex::framework

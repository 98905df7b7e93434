#include "vrex_framework/WebHost.h"

#include "vrex_framework/Assets.h"
#include "vrex_framework/PageShim.h"
#include "vrex_framework/Process.h"
#include "vrex_framework/Runtime.h"

#include <httplib.h>
#include <sodium.h>
#include <sys/random.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <set>
#include <vector>
#include <thread>
#include <utility>

namespace vrex::framework {

namespace {

std::atomic<int> g_signal_pipe{-1};

void onStopSignal(int) {
    const int fd = g_signal_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
}

using Clock = std::chrono::steady_clock;

// Keep-alive connections close on their own a little before the request window (Options) ends.
constexpr time_t kKeepAliveSeconds = 4;
// Connection threads grow with demand (a thread reads a request and writes a quick answer) up to
// this many, and shrink when idle. Pending commands and event streams are parked off them.
constexpr unsigned kMaxConnectionThreads = 256;
constexpr auto kConnectionThreadKeepAlive = std::chrono::seconds(3);
// A command not answered within this time leaves its connection thread and waits parked.
constexpr auto kParkAfter = std::chrono::milliseconds(50);
// Open event streams per launch: the page needs one; a newer stream puts the oldest aside (see
// kSetAsideMessage).
constexpr std::size_t kMaxEventStreams = 4;
// The last message of a stream put aside for a newer one. Its page keeps it closed and says so,
// rather than open it again, which would put another page's aside, and so on without end.
constexpr std::string_view kSetAsideMessage = "data: {\"setAside\":true}\n\n";
// An event stream whose reader lets this much pile up is closed (its browser reconnects).
constexpr std::size_t kMaxStreamBacklog = 4u * 1024 * 1024;
// An event's frame is its message and at most this much around it ("id: {n}\ndata: " and a blank
// line). A message that would not fit an empty backlog is refused: sent, it would close every
// stream.
constexpr std::size_t kMaxEventFrameOverhead = 64;
constexpr std::size_t kMaxEventMessageBytes = kMaxStreamBacklog - kMaxEventFrameOverhead;
// A parked connection has sent its request; one that sends more than this after it is closed.
constexpr std::size_t kMaxBytesAfterRequest = 64u * 1024;
// A parked connection that takes none of its answer for this long is closed.
constexpr auto kWriteStall = std::chrono::seconds(30);
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);
// A closing program writes what its parked connections still have for at most this long.
constexpr auto kParkedFlushOnClose = std::chrono::seconds(2);
constexpr int kListenBacklog = 512;
// Command bodies larger than this are refused with 413 before they are read.
constexpr std::size_t kMaxBodyBytes = kMaxCommandBodyBytes;

// The request deadlines of the open connections. A watch thread shuts down every connection whose
// deadline passed; a connection has none while its handler runs and its answer is written.
// Each record keeps a duplicate of the socket, so a shutdown never reaches a reused descriptor.
// Locks: ConnectionThreads::mutex_ may be held while taking mutex_, never the other way.
class ConnectionWatch {
public:
    struct Connection {
        int fd = -1;      // the duplicate
        int socket = -1;  // httplib's own descriptor of the connection
        std::optional<Clock::time_point> deadline;
        bool close_after_answer = false;
        bool taken = false;
    };

    ConnectionWatch() : thread_([this] { watch(); }) {}

    // Before the first connection.
    void set_window(std::chrono::seconds window) {
        std::lock_guard lock(mutex_);
        window_ = window;
    }

    ~ConnectionWatch() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

    // Takes over duplicate, a duplicate of the connection's socket.
    Connection* open(int socket, int duplicate) {
        std::lock_guard lock(mutex_);
        auto& connection = connections_.emplace_back();
        connection.fd = duplicate;
        connection.socket = socket;
        connection.deadline = Clock::now() + window_;
        changed_.notify_all();
        return &connection;
    }

    // Forgets the connection; the caller closes the duplicate unless it was taken (true).
    bool close(Connection* connection) {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (&*it != connection) continue;
            const bool taken = it->taken;
            connections_.erase(it);
            return taken;
        }
        return false;
    }

    // On the connection's thread, in its handler: takes the connection away from httplib and
    // returns its duplicate, now the caller's, or -1. httplib's descriptor is pointed at
    // placeholder (/dev/null), so what httplib still writes goes nowhere and its close closes
    // only that; the connection lives on in the duplicate. Raw system calls, as in the scan below:
    // the descriptor is httplib's, whose closing the thread sanitizer cannot see.
    int take(Connection* connection, int placeholder) {
        std::lock_guard lock(mutex_);
        if (connection->fd < 0 || connection->socket < 0 || placeholder < 0) return -1;
        struct stat own {}, httplibs {};
        if (::syscall(SYS_fstat, connection->fd, &own) != 0 || ::syscall(SYS_fstat, connection->socket, &httplibs) != 0 ||
            own.st_ino != httplibs.st_ino || own.st_dev != httplibs.st_dev) {
            return -1;
        }
        if (::syscall(SYS_dup3, placeholder, connection->socket, O_CLOEXEC) < 0) return -1;
        const int duplicate = connection->fd;
        connection->fd = -1;
        connection->deadline.reset();
        connection->taken = true;
        return duplicate;
    }

    // The handler runs: no deadline until its answer has gone out.
    void handling(Connection* connection) {
        std::lock_guard lock(mutex_);
        connection->deadline.reset();
    }

    void closeAfterAnswer(Connection* connection) {
        std::lock_guard lock(mutex_);
        connection->close_after_answer = true;
    }

    // The answer went out: the next request has a fresh window, or the connection ends here.
    void answered(Connection* connection) {
        std::lock_guard lock(mutex_);
        if (connection->close_after_answer) {
            if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
            return;
        }
        connection->deadline = Clock::now() + window_;
        changed_.notify_all();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            changed_.wait_for(lock, std::chrono::milliseconds(250));
            const auto now = Clock::now();
            for (auto& connection : connections_) {
                if (!connection.deadline || *connection.deadline > now) continue;
                connection.deadline.reset();
                if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::seconds window_{5};
    std::list<Connection> connections_;
    bool stopping_ = false;
    std::thread thread_;
};

thread_local ConnectionWatch::Connection* t_connection = nullptr;

// The scan below looks at descriptors that other parts of the process own and may close at any
// moment. It only reads their metadata and acts on none but connected sockets on our own port,
// which only the server's accepting thread (the scanning thread) creates; it goes through raw
// system calls, so the thread sanitizer does not take these looks for uses of the descriptors.

// The port a socket is bound to, or -1.
int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::syscall(SYS_getsockname, fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET) return -1;
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool connected(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return ::syscall(SYS_getpeername, fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool isSocket(int fd, ino_t& inode) {
    struct stat info {};
    if (::syscall(SYS_fstat, fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    inode = info.st_ino;
    return true;
}

// Another program holds the address; this machine has no IPv6 loopback (nobody can serve there).
constexpr int kTakenElsewhere = -1;
constexpr int kNoIpv6Loopback = -2;

// Binds [::1]:port (0: a free port) and never listens there, so that no other program can serve on
// it: a browser given the name localhost tries that address first, is refused there at once and goes
// on to 127.0.0.1. Without SO_REUSEADDR, which would let another program's listener in beside it.
// The descriptor, kTakenElsewhere or kNoIpv6Loopback.
int holdIpv6Loopback(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno == EAFNOSUPPORT ? kNoIpv6Loopback : kTakenElsewhere;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    return error == EADDRNOTAVAIL || error == EAFNOSUPPORT ? kNoIpv6Loopback : kTakenElsewhere;
}

int ipv6Port(int fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin6_port);
}

// A free port is one free on both loopback addresses; so many tries at finding one.
constexpr int kPortAttempts = 16;

// The connections' sockets handed over to tasks or parked, told apart by their inode, which stays
// taken while a duplicate is open, so a descriptor number reused after httplib closed a socket is
// never mistaken for it.
class SocketClaims {
public:
    explicit SocketClaims(int port) : port_(port) {}

    // The new connection's socket and a duplicate of it (both -1 when not found): the lowest
    // connected socket on our port that is not yet claimed.
    std::pair<int, int> claimNewest() {
        std::vector<int> open;
        if (DIR* folder = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(folder)) {
                if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') open.push_back(std::atoi(entry->d_name));
            }
            ::closedir(folder);
        }
        std::sort(open.begin(), open.end());
        std::lock_guard lock(mutex_);
        for (const int fd : open) {
            ino_t inode = 0;
            if (!isSocket(fd, inode) || claimed_.count(inode) != 0) continue;
            if (localPort(fd) != port_ || !connected(fd)) continue;
            const int duplicate = static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0));
            if (duplicate < 0) return {-1, -1};
            claimed_.insert(inode);
            inodes_[duplicate] = inode;
            return {fd, duplicate};
        }
        return {-1, -1};
    }

    // Closes the duplicate; its socket may be claimed again by a new connection.
    void release(int duplicate) {
        if (duplicate < 0) return;
        std::lock_guard lock(mutex_);
        ::close(duplicate);
        claimed_.erase(inodes_[duplicate]);
        inodes_.erase(duplicate);
    }

    void setPort(int port) {
        std::lock_guard lock(mutex_);
        port_ = port;
    }

private:
    std::mutex mutex_;  // guards everything below
    int port_;
    std::set<ino_t> claimed_;      // the sockets of the connections handed over
    std::map<int, ino_t> inodes_;  // duplicate -> its socket's inode
};

// httplib's server, whose connections' windows the hooks below keep.
class WatchedServer : public httplib::Server {
public:
    WatchedServer() : placeholder_(::open("/dev/null", O_RDWR | O_CLOEXEC)) {}
    ~WatchedServer() override {
        if (placeholder_ >= 0) ::close(placeholder_);
    }

    ConnectionWatch watch;
    SocketClaims claims{0};

    // On the connection's thread, for the handlers and hooks below.
    void handling() {
        if (t_connection != nullptr) watch.handling(t_connection);
    }
    void closeAfterAnswer() {
        if (t_connection != nullptr) watch.closeAfterAnswer(t_connection);
    }
    void answered() {
        if (t_connection != nullptr) watch.answered(t_connection);
    }
    // The connection's duplicate, now the caller's (release it through claims), or -1.
    int takeConnection() { return t_connection != nullptr ? watch.take(t_connection, placeholder_) : -1; }

private:
    int placeholder_;
};

// Connection threads from an elastic pool instead of a fixed number, each connection watched.
// httplib hands over a connection as a task without its socket; the server accepts on one thread
// and enqueues at once, and accept gives the lowest free descriptor, so the new connection is the
// lowest connected socket on our port that no running task has yet. A connection gets a thread
// only once its first bytes arrive (or its window closes it), so idle connections hold none.
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(WatchedServer& server) : server_(server) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        doorway_ = std::thread([this] { admit(); });
    }

    ~ConnectionThreads() override {
        stopDoorway();
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
    }

    void enqueue(std::function<void()> fn) override {
        // The window starts at accept, so a connection waiting for a thread is closed in time too.
        const auto [socket, duplicate] = server_.claims.claimNewest();
        auto* connection = duplicate >= 0 ? server_.watch.open(socket, duplicate) : nullptr;
        auto job = [this, duplicate, connection, fn = std::move(fn)] {
            t_connection = connection;
            fn();
            const bool taken = connection != nullptr && server_.watch.close(connection);
            t_connection = nullptr;
            if (!taken) server_.claims.release(duplicate);
        };
        if (duplicate < 0 || wake_[1] < 0) {
            pool_.submit({0, std::move(job), nullptr});
            return;
        }
        std::lock_guard lock(waiting_mutex_);
        waiting_.push_back({duplicate, std::move(job)});
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    }

    // The server has stopped accepting; what still runs ends within a request window or at the
    // 503 of a closing program.
    void shutdown() override {
        stopDoorway();
        pool_.shutdown(std::chrono::minutes(1));
    }

private:
    struct Waiting {
        int fd;
        std::function<void()> job;
    };

    // Hands each waiting connection to the pool once it is readable, closed or failed.
    void admit() {
        for (;;) {
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
            {
                std::lock_guard lock(waiting_mutex_);
                if (stopping_) break;
                for (const auto& waiting : waiting_) watched.push_back({waiting.fd, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), 1000) < 0 && errno != EINTR) break;
            if (watched[0].revents != 0) {
                char drained[64];
                while (::read(wake_[0], drained, sizeof drained) > 0) {
                }
            }
            std::vector<std::function<void()>> ready;
            {
                std::lock_guard lock(waiting_mutex_);
                for (std::size_t i = 1; i < watched.size(); ++i) {
                    if (watched[i].revents == 0) continue;
                    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.fd == watched[i].fd; });
                    if (it == waiting_.end()) continue;
                    ready.push_back(std::move(it->job));
                    waiting_.erase(it);
                }
            }
            for (auto& job : ready) pool_.submit({0, std::move(job), nullptr});
        }
        // Whatever still waits runs now, so every socket is closed by its task.
        std::vector<Waiting> left;
        {
            std::lock_guard lock(waiting_mutex_);
            left.swap(waiting_);
        }
        for (auto& waiting : left) pool_.submit({0, std::move(waiting.job), nullptr});
    }

    void stopDoorway() {
        {
            std::lock_guard lock(waiting_mutex_);
            stopping_ = true;
        }
        if (wake_[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
        }
        if (doorway_.joinable()) doorway_.join();
    }

    WatchedServer& server_;
    std::mutex waiting_mutex_;  // guards waiting_ and stopping_
    std::vector<Waiting> waiting_;
    bool stopping_ = false;
    int wake_[2] = {-1, -1};
    detail::Pool pool_{detail::Pool::Limits{0, kMaxConnectionThreads, kMaxConnectionThreads,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kConnectionThreadKeepAlive)}};
    std::thread doorway_;
};

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// The head of an answer on a parked connection, which always ends with the answer; `fields` are
// further header lines, each ending in CRLF.
std::string answerHead(int status, const std::string& content_type, std::optional<std::size_t> length,
                       std::optional<std::uint64_t> events = std::nullopt, const std::string& fields = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\nContent-Type: " + content_type +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (events) head += std::string(kEventsHeader) + ": " + std::to_string(*events) + "\r\n";
    return head + fields + "\r\n";
}

const std::string kClosingText = "the program is closing";

// Connections taken off the connection threads once their request is read: a command still
// pending, whose answer is written when it comes, and the event streams. One thread writes them
// all, without blocking, so waiting costs no thread. Commands answer from any thread.
// Locks: mutex_ only; it may be taken under a caller's lock, and calls out under none.
class Parking {
public:
    explicit Parking(SocketClaims& claims) : claims_(claims) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        writer_ = std::thread([this] { write(); });
    }

    ~Parking() {
        close();
        if (writer_.joinable()) writer_.join();
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
    }

    // Takes over fd, a connection whose command waits for its answer; the id names it to answer().
    // `fields`: header lines that every answer on it carries (the program's proof).
    std::uint64_t parkCommand(int fd, std::string fields) {
        std::lock_guard lock(mutex_);
        auto& entry = add(fd);
        entry.fields = std::move(fields);
        if (closed_) finish(entry, 503, "text/plain; charset=utf-8", kClosingText);
        return entry.id;
    }

    // Writes the answer of a parked command, with the number of events sent before it; nothing
    // when its connection is gone.
    void answer(std::uint64_t id, int status, const std::string& content_type, std::string body) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end() || it->second.ending) return;
        finish(it->second, status, content_type, std::move(body), events_);
    }

    // How many events have been sent so far.
    std::uint64_t eventsSent() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Takes over fd as an event stream whose first message carries `first` (one line of JSON); the
    // oldest stream beyond the few allowed is put aside: told so, and closed.
    void parkStream(int fd, const std::string& first) {
        std::lock_guard lock(mutex_);
        auto& entry = add(fd);
        entry.stream = true;
        queue(entry, answerHead(200, "text/event-stream", std::nullopt));
        // The number reached so far: the page waits for none of the events sent before its stream.
        queue(entry, "id: " + std::to_string(events_) + "\ndata: " + first + "\n\n");
        if (closed_) {
            entry.ending = true;
            return;
        }
        std::size_t streams = 0;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (!it->second.stream || it->second.ending) continue;
            if (++streams <= kMaxEventStreams) continue;
            queue(it->second, std::string(kSetAsideMessage));
            it->second.ending = true;
        }
    }

    // Sends one event, numbered, to every stream: `message` is one line of JSON.
    void broadcast(const std::string& message) {
        std::lock_guard lock(mutex_);
        const std::string frame = "id: " + std::to_string(++events_) + "\ndata: " + message + "\n\n";
        for (auto& [id, entry] : entries_) {
            if (!entry.stream || entry.ending) continue;
            if (entry.backlog + frame.size() > kMaxStreamBacklog) {
                entry.dropped = true;
                continue;
            }
            queue(entry, frame);
        }
        wake();
    }

    // Pending commands are answered 503 and streams end; what is left to write gets a short while.
    void close() {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        close_deadline_ = Clock::now() + kParkedFlushOnClose;
        for (auto& [id, entry] : entries_) {
            if (entry.ending) continue;
            if (entry.stream) {
                entry.ending = true;
            } else {
                finish(entry, 503, "text/plain; charset=utf-8", kClosingText);
            }
        }
        wake();
    }

private:
    struct Entry {
        std::uint64_t id = 0;
        int fd = -1;
        bool stream = false;
        bool ending = false;   // closes once out is written
        bool dropped = false;  // closes at once
        bool reading = true;   // the peer may still send (and close)
        std::deque<std::string> out;
        std::size_t offset = 0;   // into out.front()
        std::size_t backlog = 0;  // bytes in out
        std::size_t received = 0;  // since it was parked
        std::string fields;        // a command's further header lines
        Clock::time_point progress = Clock::now();
        Clock::time_point last_sent = Clock::now();
    };

    Entry& add(int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const std::uint64_t id = ++last_id_;
        auto& entry = entries_[id];
        entry.id = id;
        entry.fd = fd;
        wake();
        return entry;
    }

    static void queue(Entry& entry, std::string bytes) {
        if (bytes.empty()) return;
        entry.backlog += bytes.size();
        entry.out.push_back(std::move(bytes));
    }

    void finish(Entry& entry, int status, const std::string& content_type, std::string body,
                std::optional<std::uint64_t> events = std::nullopt) {
        queue(entry, answerHead(status, content_type, body.size(), events, entry.fields));
        queue(entry, std::move(body));
        entry.ending = true;
        entry.progress = Clock::now();
        wake();
    }

    void wake() {
        if (wake_[1] < 0) return;
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    }

    // Sends what the socket takes now; false when the connection failed.
    static bool send(Entry& entry) {
        while (!entry.out.empty()) {
            const std::string& chunk = entry.out.front();
            const auto sent = ::send(entry.fd, chunk.data() + entry.offset, chunk.size() - entry.offset, MSG_NOSIGNAL);
            if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            entry.offset += static_cast<std::size_t>(sent);
            entry.backlog -= static_cast<std::size_t>(sent);
            entry.progress = entry.last_sent = Clock::now();
            if (entry.offset == chunk.size()) {
                entry.out.pop_front();
                entry.offset = 0;
            }
        }
        return true;
    }

    // Reads and drops what the peer still sends; false once it closed, failed or sent too much.
    static bool drain(Entry& entry) {
        char scratch[4096];
        for (;;) {
            const auto got = ::recv(entry.fd, scratch, sizeof scratch, 0);
            if (got > 0) {
                entry.received += static_cast<std::size_t>(got);
                if (entry.received > kMaxBytesAfterRequest) return false;
                continue;
            }
            if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            entry.reading = false;
            return !entry.stream;  // a reader that leaves ends its stream; a command still answers
        }
    }

    void write() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = Clock::now();
            if (closed_ && (entries_.empty() || now >= close_deadline_)) break;
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
            std::vector<std::uint64_t> ids{0};
            for (auto& [id, entry] : entries_) {
                if (entry.stream && !entry.ending && entry.out.empty() && now - entry.last_sent >= kStreamKeepAlive) {
                    // A comment line keeps an idle stream alive and notices a browser that went away.
                    queue(entry, ": keep-alive\n\n");
                    entry.progress = now;
                }
                short events = entry.reading ? POLLIN | POLLRDHUP : 0;
                if (!entry.out.empty()) events |= POLLOUT;
                watched.push_back({entry.fd, events, 0});
                ids.push_back(id);
            }
            lock.unlock();
            if (::poll(watched.data(), watched.size(), 500) < 0 && errno != EINTR) {
                lock.lock();
                break;
            }
            if (watched[0].revents != 0) {
                char drained[64];
                while (::read(wake_[0], drained, sizeof drained) > 0) {
                }
            }
            std::vector<int> done;
            lock.lock();
            for (std::size_t i = 1; i < watched.size(); ++i) {
                const auto it = entries_.find(ids[i]);
                if (it == entries_.end()) continue;
                auto& entry = it->second;
                bool alive = !entry.dropped;
                if (alive && (watched[i].revents & (POLLIN | POLLRDHUP)) != 0) alive = drain(entry);
                if (alive && (watched[i].revents & (POLLERR | POLLHUP)) != 0) alive = false;
                if (alive && (watched[i].revents & POLLOUT) != 0) alive = send(entry);
                if (alive && !entry.out.empty() && Clock::now() - entry.progress > kWriteStall) alive = false;
                if (alive && entry.ending && entry.out.empty()) alive = false;
                if (alive) continue;
                done.push_back(entry.fd);
                entries_.erase(it);
            }
            // Entries added or dropped since the poll are looked at on the next pass.
            for (auto& [id, entry] : entries_) {
                if (!entry.dropped) continue;
                done.push_back(entry.fd);
            }
            std::erase_if(entries_, [](const auto& item) { return item.second.dropped; });
            lock.unlock();
            for (const int fd : done) claims_.release(fd);
            lock.lock();
        }
        std::vector<int> left;
        for (auto& [id, entry] : entries_) left.push_back(entry.fd);
        entries_.clear();
        lock.unlock();
        for (const int fd : left) claims_.release(fd);
    }

    SocketClaims& claims_;
    std::mutex mutex_;  // guards everything below
    std::map<std::uint64_t, Entry> entries_;  // by age
    std::uint64_t last_id_ = 0;
    std::uint64_t events_ = 0;  // events sent, the number of the last one
    bool closed_ = false;
    Clock::time_point close_deadline_;
    int wake_[2] = {-1, -1};
    std::thread writer_;
};

// A command on its way to the UI thread: answered on its connection while the connection thread
// waits, or on the parked connection later.
struct PendingCommand {
    std::mutex mutex;  // may be held while taking Parking::mutex_
    std::condition_variable answered;
    std::optional<InvokeResponse> reply;
    std::uint64_t events_before_reply = 0;
    std::weak_ptr<Parking> parking;
    std::uint64_t parked_id = 0;
    std::string proof;  // the header lines that prove the program to the page, or none

    void resolve(InvokeResponse response) {
        std::lock_guard lock(mutex);
        if (parked_id == 0) {
            if (auto parked = parking.lock()) events_before_reply = parked->eventsSent();
            reply = std::move(response);
            answered.notify_all();
            return;
        }
        if (auto parked = parking.lock()) {
            const std::string type = response.ok ? "application/json" : "text/plain; charset=utf-8";
            parked->answer(parked_id, response.ok ? 200 : 400, type, std::move(response.body));
        }
    }
};

void refuse(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

std::string insertShim(std::string html, const std::string& shim) {
    const std::string element = "<script>" + shim + "</script>";
    auto at = html.find("<head");
    if (at != std::string::npos) at = html.find('>', at);
    if (at != std::string::npos) return html.insert(at + 1, element);
    return element + html;
}

// Whether every range a Range header asks for starts within a body of `length` bytes. The
// server library answers a range past the end with 206 and a wrapped-around length, so such a
// request is answered 416 here before it gets there.
bool rangesSatisfiable(const httplib::Request& request, std::size_t length) {
    for (const auto& [first, last] : request.ranges) {
        const bool suffix = first < 0;
        if (suffix ? (last <= 0 || length == 0) : static_cast<std::size_t>(first) >= length) return false;
        if (!suffix && last >= 0 && last < first) return false;
    }
    return true;
}

// Cuts the satisfiable ranges that end past the body at its last byte.
void clampRanges(httplib::Request& request, std::size_t length) {
    for (auto& [first, last] : request.ranges) {
        if (first >= 0 && last >= 0 && static_cast<std::size_t>(last) >= length) last = static_cast<ssize_t>(length) - 1;
    }
}

void refuseRange(httplib::Response& response, std::size_t length) {
    refuse(response, 416, "range not satisfiable");
    response.set_header("Content-Range", "bytes */" + std::to_string(length));
}

// Answers with body without copying it: a command's answer can be hundreds of megabytes.
void sendBody(httplib::Response& response, std::string body, const std::string& content_type) {
    if (body.empty()) {
        response.set_content(body, content_type);
        return;
    }
    auto shared = std::make_shared<std::string>(std::move(body));
    response.set_content_provider(shared->size(), content_type,
                                  [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                      const size_t end = std::min(shared->size(), offset + length);
                                      return sink.write(shared->data() + offset, end - offset);
                                  });
}

}  // namespace

namespace {

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

bool isLowerHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::size_t kTokenDigits = 32;
constexpr std::size_t kPageSecretBytes = 32;
constexpr std::size_t kNonceDigits = 32;
// The first line of the web host's restart handover; then "port", "token" and "secret" lines.
constexpr std::string_view kHandoverHeading = "web-host";

std::string handoverText(int port, const std::string& token, const std::string& page_secret) {
    return std::string(kHandoverHeading) + "\nport " + std::to_string(port) + "\ntoken " + token + "\nsecret " + page_secret + "\n";
}

}  // namespace

std::string randomToken(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::size_t have = 0;
    while (have < bytes.size()) {
        const auto got = getrandom(bytes.data() + have, bytes.size() - have, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source for the access token");
        }
        have += static_cast<std::size_t>(got);
    }
    return hexOf(bytes.data(), bytes.size());
}

std::string pageProof(const std::string& page_secret, int port, std::string_view nonce) {
    const std::string message = pageProofMessage(port, nonce);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(page_secret.data()), page_secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_auth_hmacsha256_final(&state, mac);
    return hexOf(mac, sizeof mac);
}

bool WebHost::Options::resume(std::string_view handover) {
    std::vector<std::string_view> lines;
    while (!handover.empty()) {
        const auto end = handover.find('\n');
        if (end == std::string_view::npos) return false;  // every line ends
        lines.push_back(handover.substr(0, end));
        handover.remove_prefix(end + 1);
    }
    if (lines.size() != 4 || lines[0] != kHandoverHeading) return false;
    const auto value = [](std::string_view line, std::string_view name) -> std::optional<std::string_view> {
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') return std::nullopt;
        return line.substr(name.size() + 1);
    };
    const auto port_text = value(lines[1], "port");
    const auto token_text = value(lines[2], "token");
    const auto secret_text = value(lines[3], "secret");
    unsigned resumed_port = 0;
    if (!port_text || port_text->empty() || port_text->size() > 5 ||
        std::from_chars(port_text->data(), port_text->data() + port_text->size(), resumed_port).ptr != port_text->data() + port_text->size() ||
        resumed_port == 0 || resumed_port > 65535) {
        return false;
    }
    if (!token_text || !isLowerHex(*token_text, kTokenDigits) || !secret_text || !isLowerHex(*secret_text, 2 * kPageSecretBytes)) return false;
    port = static_cast<std::uint16_t>(resumed_port);
    any_port_when_taken = true;
    token = std::string(*token_text);
    page_secret = std::string(*secret_text);
    return true;
}

struct WebHost::Server {
    WatchedServer http;
    std::thread thread;
    std::string token;
    std::string page_secret;
    // The id of this program image, told with every proof: a page that an earlier image of the
    // program served learns that the program started again.
    std::string image = randomToken(8);
    int port = 0;
    // The port's [::1], held (holdIpv6Loopback), or -1.
    int ipv6_hold = -1;
    // Destroyed before http, whose socket claims it releases into.
    std::shared_ptr<Parking> parking = std::make_shared<Parking>(http.claims);

    ~Server() {
        if (ipv6_hold >= 0) ::close(ipv6_hold);
    }

    // The proof for the page's nonce, or empty for a text that is no nonce (PageShim.h).
    std::string proofOf(const std::string& nonce) const {
        return isLowerHex(nonce, kNonceDigits) ? pageProof(page_secret, port, nonce) : std::string();
    }
    std::string proofOf(const httplib::Request& request) const { return proofOf(request.get_header_value(std::string(kNonceHeader))); }

    // The program's proof and image on an answer; nothing for a request that asked for no proof.
    void prove(httplib::Response& response, const std::string& proof) const {
        if (proof.empty()) return;
        response.set_header(std::string(kProofHeader), proof);
        response.set_header(std::string(kImageHeader), image);
    }
    // The same as header lines of a parked answer.
    std::string proofFields(const std::string& proof) const {
        if (proof.empty()) return {};
        return std::string(kProofHeader) + ": " + proof + "\r\n" + std::string(kImageHeader) + ": " + image + "\r\n";
    }

    // Binds the port on both loopback addresses (0: a port free on both); -1 when another program
    // holds it on either.
    int bindBothLoopbacks(int wanted) {
        const int held = holdIpv6Loopback(wanted);
        if (held == kTakenElsewhere) return -1;
        const int chosen = held >= 0 ? ipv6Port(held) : wanted;
        int bound = -1;
        if (chosen == 0) {
            bound = http.bind_to_any_port("127.0.0.1");
        } else if (chosen > 0 && http.bind_to_port("127.0.0.1", chosen)) {
            bound = chosen;
        }
        if (bound <= 0) {
            if (held >= 0) ::close(held);
            return -1;
        }
        ipv6_hold = held >= 0 ? held : -1;
        return bound;
    }
    int bindAnyPort() {
        for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
            if (const int bound = bindBothLoopbacks(0); bound > 0) return bound;
        }
        return -1;
    }

    bool allowed(const httplib::Request& request, httplib::Response& response) const {
        const std::string prefix = "/" + token + "/";
        const std::string host = request.get_header_value("Host");
        const std::string port_text = std::to_string(port);
        const bool host_ok = host == "127.0.0.1:" + port_text || host == "localhost:" + port_text;
        const bool origin_ok = !request.has_header("Origin") || request.get_header_value("Origin") == "http://" + host;
        // The proof is asked outside the token's path: a program that took the port must not
        // learn the token from a page checking it.
        const bool token_ok = request.path.compare(0, prefix.size(), prefix) == 0 || request.path == "/" + std::string(kProofPath);
        if (host_ok && origin_ok && token_ok) return true;
        refuse(response, 403, "forbidden");
        return false;
    }

    // Bodies are judged by their announced length before a byte of them is read.
    bool bodyAcceptable(const httplib::Request& request, httplib::Response& response) {
        if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
            if (request.method != "POST") return true;
            refuse(response, 411, "a command needs a Content-Length");
        } else if (request.has_header("Transfer-Encoding")) {
            refuse(response, 411, "a command needs a Content-Length, not a chunked body");
        } else {
            const std::string text = request.get_header_value("Content-Length");
            std::uint64_t length = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
            if (error == std::errc() && end == text.data() + text.size() && length <= kMaxBodyBytes) return true;
            refuse(response, 413, "the request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
        }
        // The unread body would be taken for the next request.
        http.closeAfterAnswer();
        return false;
    }

};

WebHost::WebHost(Options options) : options_(std::move(options)) {}

WebHost::~WebHost() = default;

std::string WebHost::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

int WebHost::run(const AppConfig& config, const AppHandle& app, std::function<void()> ready) {
    if (!config.windows.empty()) window_label_ = config.windows.front().label;
    server_ = std::make_unique<Server>();
    auto& server = *server_;
    server.token = options_.token.empty() ? randomToken() : options_.token;
    server.page_secret = options_.page_secret.empty() ? randomToken(kPageSecretBytes) : options_.page_secret;
    if (sodium_init() < 0) throw std::runtime_error("the page's proof cannot be made: libsodium does not start");
    // Commands may stay pending for a long time (a capture run), and each event stream holds a
    // thread: the threads grow with demand.
    server.http.new_task_queue = [&server] { return new ConnectionThreads(server.http); };
    server.http.watch.set_window(options_.request_window);
    server.http.set_read_timeout(options_.request_window.count(), 0);
    server.http.set_keep_alive_timeout(kKeepAliveSeconds);
    // An answer goes out as its head and then its body: with Nagle's algorithm on, a small body
    // waits for the peer's delayed acknowledgement of the head, about 40 ms on every command.
    server.http.set_tcp_nodelay(true);
    server.http.set_payload_max_length(kMaxBodyBytes);
    // Never SO_REUSEPORT: a second program on the same port must fail to bind, not share it.
    int listening_socket = -1;
    server.http.set_socket_options([&listening_socket](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening_socket = sock;
    });
    server.http.set_logger([&server](const httplib::Request&, const httplib::Response&) { server.http.answered(); });

    const std::string base_path = "/" + server.token + "/";
    const AssetTable* assets = config.assets;

    server.http.set_pre_routing_handler([&server](const httplib::Request& request, httplib::Response& response) {
        return server.allowed(request, response) && server.bodyAcceptable(request, response)
                   ? httplib::Server::HandlerResponse::Unhandled
                   : httplib::Server::HandlerResponse::Handled;
    });

    server.http.Post(R"(/[0-9a-f]+/__vrex/ipc/(.+))", [this, app, &server](const httplib::Request& request, httplib::Response& response) {
        server.http.handling();
        auto pending = std::make_shared<PendingCommand>();
        pending->parking = server.parking;
        pending->proof = server.proofOf(request);
        const std::string command = request.matches[1];
        post([app, command, body = request.body, pending]() {
            app.dispatchInvoke(command, InvokePayload::fromJson(body.empty() ? "{}" : body),
                               [pending](InvokeResponse reply) { pending->resolve(std::move(reply)); });
        });
        // A quick command is answered here; a slow one waits parked, without this thread. A
        // closing program answers what is still pending with 503, so closing never waits for it.
        std::unique_lock lock(pending->mutex);
        pending->answered.wait_for(lock, kParkAfter, [&] { return pending->reply.has_value(); });
        if (!pending->reply && !closing_) {
            const int parked = server.http.takeConnection();
            if (parked >= 0) {
                pending->parked_id = server.parking->parkCommand(parked, server.proofFields(pending->proof));
                return;
            }
            while (!pending->reply && !closing_) pending->answered.wait_for(lock, std::chrono::milliseconds(100));
        }
        server.prove(response, pending->proof);
        if (!pending->reply) {
            response.status = 503;
            response.set_content(kClosingText, "text/plain; charset=utf-8");
            return;
        }
        InvokeResponse reply = std::move(*pending->reply);
        const std::uint64_t events = pending->events_before_reply;
        lock.unlock();
        response.status = reply.ok ? 200 : 400;
        response.set_header("Cache-Control", "no-store");
        response.set_header(std::string(kEventsHeader), std::to_string(events));
        sendBody(response, std::move(reply.body), reply.ok ? "application/json" : "text/plain; charset=utf-8");
    });

    server.http.Get("/" + std::string(kProofPath), [&server](const httplib::Request& request, httplib::Response& response) {
        const std::string nonce = request.get_param_value("nonce");
        if (!isLowerHex(nonce, kNonceDigits)) return refuse(response, 400, "a proof needs a nonce of 32 hex digits");
        response.set_header("Cache-Control", "no-store");
        response.set_header(std::string(kImageHeader), server.image);
        response.set_content(server.proofOf(nonce), "text/plain; charset=utf-8");
    });

    server.http.Get(R"(/[0-9a-f]+/__vrex/events)", [&server](const httplib::Request& request, httplib::Response& response) {
        server.http.handling();
        // EventSource sends no header: the page's nonce comes in the query, and the program's proof
        // in the stream's first message.
        const std::string proof = server.proofOf(request.get_param_value("nonce"));
        const std::string first = proof.empty() ? "{}" : "{\"proof\":\"" + proof + "\",\"image\":\"" + server.image + "\"}";
        // The stream lives on parked; a newer stream beyond the few allowed puts the oldest aside.
        const int parked = server.http.takeConnection();
        if (parked < 0) {
            refuse(response, 503, "the event stream cannot be kept");
            return;
        }
        server.parking->parkStream(parked, first);
    });

    server.http.Get(R"(/[0-9a-f]+(/.*)?)", [assets, base_path, &server](const httplib::Request& request, httplib::Response& response) {
        server.http.handling();
        const std::string path = request.path.substr(base_path.size() - 1);
        auto asset = assets ? assets->resolve(path) : std::nullopt;
        if (!asset) {
            response.status = 404;
            response.set_content("not found", "text/plain; charset=utf-8");
            return;
        }
        if (asset->content_type.starts_with("text/html")) {
            const std::string origin = "http://" + request.get_header_value("Host");
            asset->body = insertShim(std::move(asset->body), pageShimScript(origin + base_path, EventTransport::ServerSentEvents,
                                                                            server.page_secret, server.port, server.image));
        }
        response.set_header("Cache-Control", "no-store");
        if (!rangesSatisfiable(request, asset->body.size())) return refuseRange(response, asset->body.size());
        // The library hands the handler its own request; a range reaching past the end is cut to it
        // there, as the library itself does not.
        clampRanges(const_cast<httplib::Request&>(request), asset->body.size());
        sendBody(response, std::move(asset->body), asset->content_type);
    });

    // The port counts as taken when another program holds it on either loopback address.
    server.port = options_.port == 0 ? server.bindAnyPort() : server.bindBothLoopbacks(options_.port);
    if (server.port <= 0 && options_.port != 0 && options_.any_port_when_taken) server.port = server.bindAnyPort();
    if (server.port <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) +
                                 ": another program holds the port on 127.0.0.1 or [::1]");
    }
    server.http.claims.setPort(server.port);
    // httplib listens with a backlog of 5: a burst of connections would wait for SYN retries.
    if (listening_socket >= 0) ::listen(listening_socket, kListenBacklog);
    std::atomic<bool> listen_ended{false};
    server.thread = std::thread([&server, &listen_ended] {
        server.http.listen_after_bind();
        listen_ended = true;
    });
    // The address is announced only once the server accepts.
    while (!server.http.is_running() && !listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.http.is_running()) {
        server.thread.join();
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(server.port));
    }
    {
        std::lock_guard lock(mutex_);
        url_ = "http://127.0.0.1:" + std::to_string(server.port) + base_path;
    }
    setRestartHandover(handoverText(server.port, server.token, server.page_secret));

    int pipe_fds[2] = {-1, -1};
    std::thread signal_watch;
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
        g_signal_pipe = pipe_fds[1];
        std::signal(SIGINT, onStopSignal);
        std::signal(SIGTERM, onStopSignal);
        signal_watch = std::thread([this, app, read_fd = pipe_fds[0]] {
            char byte = 0;
            if (::read(read_fd, &byte, 1) == 1 && byte == 1) {
                post([this, app] {
                    app.dispatchWindowEvent("main", WindowEvent::CloseRequested);
                    app.dispatchWindowEvent("main", WindowEvent::Destroyed);
                    exit(0);
                });
            }
        });
    }

    if (ready) ready();
    if (options_.on_listening) options_.on_listening(url());

    const int code = tasks_.run();

    if (signal_watch.joinable()) {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        g_signal_pipe = -1;
        const char stop = 0;
        [[maybe_unused]] const auto written = ::write(pipe_fds[1], &stop, 1);
        signal_watch.join();
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
    setRestartHandover({});
    closing_ = true;
    server.parking->close();
    server.http.stop();
    if (server.thread.joinable()) server.thread.join();
    if (server.ipv6_hold >= 0) ::close(std::exchange(server.ipv6_hold, -1));
    return code;
}

void WebHost::post(std::function<void()> task) { tasks_.post(std::move(task)); }

void WebHost::exit(int code) { tasks_.exit(code); }

namespace {

// The data line of an event on the streams.
std::string eventMessage(const std::string& event, const std::string& payload_json) {
    std::string message = "{\"event\":" + scriptStringLiteral(event) +
                          ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}";
    // One data line: the payload is compact JSON, but keep any line break out of the frame.
    for (auto& ch : message) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return message;
}

std::optional<std::string> messageRefusal(const std::string& message) {
    if (message.size() <= kMaxEventMessageBytes) return std::nullopt;
    return "the event is " + std::to_string(message.size()) + " bytes, more than the " +
           std::to_string(kMaxEventMessageBytes) + " an event may hold";
}

}  // namespace

void WebHost::emit(const std::string& event, const std::string& payload_json) {
    if (!server_) return;
    const std::string message = eventMessage(event, payload_json);
    if (const auto refused = messageRefusal(message)) {
        std::fprintf(stderr, "event '%.64s' not sent to the page: %s\n", event.c_str(), refused->c_str());
        return;
    }
    server_->parking->broadcast(message);
}

std::optional<std::string> WebHost::eventRefusal(const std::string& event, const std::string& payload_json) {
    return messageRefusal(eventMessage(event, payload_json));
}

bool WebHost::hasWindow(const std::string&) { return false; }

bool WebHost::windowOperation(const std::string&, WindowOp) { return false; }

bool WebHost::setWindowTitle(const std::string& label, const std::string&) { return label == window_label_; }

}  // namespace vrex::framework

#include "vrex_framework/WebHost.h"

#include "vrex_framework/Assets.h"
#include "vrex_framework/PageShim.h"
#include "vrex_framework/Runtime.h"

#include <httplib.h>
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
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <future>
#include <list>
#include <map>
#include <set>
#include <vector>
#include <thread>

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

// A connection must deliver a complete request (headers and body) within this window after it
// opens or after its previous answer went out; then it is closed, so idle or trickling
// connections cannot hold the server's threads.
constexpr auto kRequestWindow = std::chrono::seconds(5);
// Keep-alive connections close on their own a little before the window ends.
constexpr time_t kKeepAliveSeconds = 4;
// Connection threads grow with demand (pending commands and event streams each hold one) up to
// this many, and shrink when idle.
constexpr unsigned kMaxConnectionThreads = 256;
constexpr auto kConnectionThreadKeepAlive = std::chrono::seconds(10);
// Open event streams per launch: the page needs one; a newer stream closes the oldest.
constexpr std::size_t kMaxEventStreams = 4;
constexpr int kListenBacklog = 512;
// Command bodies larger than this are refused with 413 before they are read.
constexpr std::size_t kMaxBodyBytes = 16u * 1024 * 1024;

// One connected event stream: a queue of encoded messages the server thread drains.
struct Subscriber {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> messages;
    bool closed = false;

    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
};

// The request deadlines of the open connections. A watch thread shuts down every connection whose
// deadline passed; a connection has none while its handler runs and its answer is written.
// Each record keeps a duplicate of the socket, so a shutdown never reaches a reused descriptor.
// Locks: ConnectionThreads::mutex_ may be held while taking mutex_, never the other way.
class ConnectionWatch {
public:
    struct Connection {
        int fd = -1;
        std::optional<Clock::time_point> deadline;
        bool close_after_answer = false;
    };

    ConnectionWatch() : thread_([this] { watch(); }) {}

    ~ConnectionWatch() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

    // Takes over duplicate, a duplicate of the connection's socket.
    Connection* open(int duplicate) {
        std::lock_guard lock(mutex_);
        auto& connection = connections_.emplace_back();
        connection.fd = duplicate;
        connection.deadline = Clock::now() + kRequestWindow;
        changed_.notify_all();
        return &connection;
    }

    // Forgets the connection; the caller closes the duplicate.
    void close(Connection* connection) {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (&*it != connection) continue;
            connections_.erase(it);
            return;
        }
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
        connection->deadline = Clock::now() + kRequestWindow;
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
    std::list<Connection> connections_;
    bool stopping_ = false;
    std::thread thread_;
};

thread_local ConnectionWatch::Connection* t_connection = nullptr;

// httplib's server, whose connections' windows the hooks below keep.
class WatchedServer : public httplib::Server {
public:
    ConnectionWatch watch;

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
};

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

// Connection threads from an elastic pool instead of a fixed number, each connection watched.
// httplib hands over a connection as a task without its socket; the server accepts on one thread
// and enqueues at once, and accept gives the lowest free descriptor, so the new connection is the
// lowest connected socket on our port that no running task has yet. A connection gets a thread
// only once its first bytes arrive (or its window closes it), so idle connections hold none.
class ConnectionThreads : public httplib::TaskQueue {
public:
    ConnectionThreads(WatchedServer& server, int port) : server_(server), port_(port) {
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
        const auto [socket, duplicate] = claimNewestSocket();
        (void)socket;
        auto* connection = duplicate >= 0 ? server_.watch.open(duplicate) : nullptr;
        auto job = [this, duplicate, connection, fn = std::move(fn)] {
            t_connection = connection;
            fn();
            if (connection != nullptr) server_.watch.close(connection);
            t_connection = nullptr;
            release(duplicate);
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

    // The new connection's socket and a duplicate of it for the watch (both -1 when not found).
    // Sockets are told apart by their inode, which stays taken while a task's duplicate is open,
    // so a descriptor number reused after httplib closed a socket is never mistaken for it.
    std::pair<int, int> claimNewestSocket() {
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

    void release(int duplicate) {
        if (duplicate < 0) return;
        std::lock_guard lock(mutex_);
        ::close(duplicate);
        claimed_.erase(inodes_[duplicate]);
        inodes_.erase(duplicate);
    }

    WatchedServer& server_;
    const int port_;
    std::mutex mutex_;  // guards claimed_ and inodes_
    std::set<ino_t> claimed_;          // the sockets of the connections handed over
    std::map<int, ino_t> inodes_;      // duplicate -> its socket's inode
    std::mutex waiting_mutex_;  // guards waiting_ and stopping_
    std::vector<Waiting> waiting_;
    bool stopping_ = false;
    int wake_[2] = {-1, -1};
    detail::Pool pool_{detail::Pool::Limits{0, kMaxConnectionThreads, kMaxConnectionThreads,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kConnectionThreadKeepAlive)}};
    std::thread doorway_;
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

std::string randomToken() {
    unsigned char bytes[16];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        const auto got = getrandom(bytes + have, sizeof bytes - have, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source for the access token");
        }
        have += static_cast<std::size_t>(got);
    }
    static const char* digits = "0123456789abcdef";
    std::string token;
    for (const auto b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

struct WebHost::Server {
    WatchedServer http;
    std::thread thread;
    std::string token;
    int port = 0;
    std::mutex subscribers_mutex;
    std::deque<std::shared_ptr<Subscriber>> subscribers;  // oldest first

    bool allowed(const httplib::Request& request, httplib::Response& response) const {
        const std::string prefix = "/" + token + "/";
        const std::string host = request.get_header_value("Host");
        const std::string port_text = std::to_string(port);
        const bool host_ok = host == "127.0.0.1:" + port_text || host == "localhost:" + port_text;
        const bool origin_ok = !request.has_header("Origin") || request.get_header_value("Origin") == "http://" + host;
        const bool token_ok = request.path.compare(0, prefix.size(), prefix) == 0;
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

    std::shared_ptr<Subscriber> subscribe() {
        auto subscriber = std::make_shared<Subscriber>();
        std::shared_ptr<Subscriber> evicted;
        {
            std::lock_guard lock(subscribers_mutex);
            if (subscribers.size() >= kMaxEventStreams) {
                evicted = subscribers.front();
                subscribers.pop_front();
            }
            subscribers.push_back(subscriber);
        }
        if (evicted) evicted->close();
        return subscriber;
    }

    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
        std::lock_guard lock(subscribers_mutex);
        subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), subscriber), subscribers.end());
    }

    void closeSubscribers() {
        std::lock_guard lock(subscribers_mutex);
        for (const auto& subscriber : subscribers) subscriber->close();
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
    // Commands may stay pending for a long time (a capture run), and each event stream holds a
    // thread: the threads grow with demand.
    server.http.new_task_queue = [&server] { return new ConnectionThreads(server.http, server.port); };
    server.http.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kRequestWindow).count(), 0);
    server.http.set_keep_alive_timeout(kKeepAliveSeconds);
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
        auto answer = std::make_shared<std::promise<InvokeResponse>>();
        auto answered = answer->get_future();
        const std::string command = request.matches[1];
        post([app, command, body = request.body, answer]() {
            app.dispatchInvoke(command, InvokePayload::fromJson(body.empty() ? "{}" : body),
                               [answer](InvokeResponse reply) { answer->set_value(std::move(reply)); });
        });
        // A closing program answers what is still pending with 503, so that stopping the server
        // never waits for a long command.
        InvokeResponse reply;
        try {
            while (answered.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (closing_) throw std::future_error(std::future_errc::broken_promise);
            }
            reply = answered.get();
        } catch (const std::future_error&) {
            response.status = 503;
            response.set_content("the program is closing", "text/plain; charset=utf-8");
            return;
        }
        response.status = reply.ok ? 200 : 400;
        response.set_header("Cache-Control", "no-store");
        sendBody(response, std::move(reply.body), reply.ok ? "application/json" : "text/plain; charset=utf-8");
    });

    server.http.Get(R"(/[0-9a-f]+/__vrex/events)", [&server](const httplib::Request&, httplib::Response& response) {
        server.http.handling();
        // A stream's connection ends with the stream, also when a newer stream replaces it.
        server.http.closeAfterAnswer();
        auto subscriber = server.subscribe();
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [subscriber](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(subscriber->mutex);
                if (subscriber->messages.empty() && !subscriber->closed) {
                    subscriber->changed.wait_for(lock, std::chrono::seconds(15),
                                                 [&] { return subscriber->closed || !subscriber->messages.empty(); });
                }
                if (subscriber->closed) {
                    sink.done();
                    return true;
                }
                // A comment line keeps an idle stream alive and notices a browser that went away.
                std::string chunk = subscriber->messages.empty() ? ": keep-alive\n\n" : std::string();
                while (!subscriber->messages.empty()) {
                    chunk += subscriber->messages.front();
                    subscriber->messages.pop_front();
                }
                lock.unlock();
                return sink.write(chunk.data(), chunk.size());
            },
            [&server, subscriber](bool) { server.unsubscribe(subscriber); });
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
            asset->body = insertShim(std::move(asset->body),
                                     pageShimScript(origin + base_path, EventTransport::ServerSentEvents));
        }
        response.set_header("Cache-Control", "no-store");
        sendBody(response, std::move(asset->body), asset->content_type);
    });

    server.port = options_.port == 0 ? server.http.bind_to_any_port("127.0.0.1") : options_.port;
    if (options_.port != 0 && !server.http.bind_to_port("127.0.0.1", options_.port)) server.port = -1;
    if (server.port <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
    }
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

    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
        if (exit_code_) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    queue_.clear();
    const int code = *exit_code_;
    lock.unlock();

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
    closing_ = true;
    server.closeSubscribers();
    server.http.stop();
    if (server.thread.joinable()) server.thread.join();
    return code;
}

void WebHost::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    changed_.notify_all();
}

void WebHost::exit(int code) {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
    changed_.notify_all();
}

void WebHost::emit(const std::string& event, const std::string& payload_json) {
    if (!server_) return;
    std::string message = "{\"event\":" + scriptStringLiteral(event) +
                          ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}";
    // One data line: the payload is compact JSON, but keep any line break out of the frame.
    for (auto& ch : message) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    const std::string frame = "data: " + message + "\n\n";
    std::lock_guard lock(server_->subscribers_mutex);
    for (const auto& subscriber : server_->subscribers) {
        std::lock_guard inner(subscriber->mutex);
        subscriber->messages.push_back(frame);
        subscriber->changed.notify_all();
    }
}

bool WebHost::hasWindow(const std::string&) { return false; }

bool WebHost::windowOperation(const std::string&, WindowOp) { return false; }

bool WebHost::setWindowTitle(const std::string& label, const std::string&) { return label == window_label_; }

}  // namespace vrex::framework

#include "WebConnections.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace vrex::framework::web {

namespace {

// Descriptors kept for the rest of the program (its files, cameras, broker and service
// connections) when the connections' bound is taken from the descriptor limit.
constexpr rlim_t kDescriptorsForTheProgram = 256;
// The page needs a handful of connections; an idle host keeps at most this many whatever its limit.
constexpr std::size_t kMostConnections = 1024;
constexpr std::size_t kFewestConnections = 16;
// The library accepts a few connections in one go before the bound above closes older ones for
// them; beyond the bound and these it refuses new ones outright.
constexpr std::size_t kAcceptBurst = 64;
// What the library keeps of a connection: its head and what the peer sent beyond it, read ahead, and
// the head of its answer. A request that has not shown its token brings in no more than this, as only
// a command (under the token) may carry a body.
constexpr std::size_t kConnectionMemory = 32u * 1024;
// A connection that takes none of its answer for this long is closed.
constexpr unsigned kWriteStallSeconds = 30;
// An answer its peer has not taken in full for this long lets its connection be closed for a new one.
constexpr auto kUnreadAnswer = std::chrono::seconds(2);
// A waiting request has said all it has to say: one whose peer sends more than this is closed.
constexpr std::size_t kMaxBytesAfterRequest = 64u * 1024;
// How often the loop looks at the deadlines and calls the tick.
constexpr auto kTickEvery = std::chrono::milliseconds(200);
constexpr std::size_t kStreamBlockBytes = 64u * 1024;

// Tags of the loop's own descriptors in its epoll set; every other entry is a Link.
char g_wake_tag;
char g_library_tag;

// The bound on connections: below the descriptor limit, with room for the rest of the program.
std::size_t connectionBound() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostConnections;
    const rlim_t spare = limit.rlim_cur > kDescriptorsForTheProgram ? limit.rlim_cur - kDescriptorsForTheProgram : 0;
    return std::clamp<std::size_t>(static_cast<std::size_t>(spare), kFewestConnections, kMostConnections);
}

struct FieldSearch {
    std::string_view name;
    std::vector<std::string> values;
};

MHD_Result collectField(void* search, MHD_ValueKind, const char* key, const char* value) {
    auto& found = *static_cast<FieldSearch*>(search);
    if (key != nullptr && found.name.size() == std::strlen(key) && ::strncasecmp(key, found.name.data(), found.name.size()) == 0) {
        found.values.emplace_back(value != nullptr ? value : "");
    }
    return MHD_YES;
}

void freeBody(void* body) { delete static_cast<std::string*>(body); }

// The path of a request target as its peer sent it, decoded as the library decodes it. The library
// hands its handler the path as a C string, which a decoded NUL would end: "/index.html%00.js"
// would name "/index.html".
std::string decodedPath(std::string target) {
    target.resize(std::min(target.find('?'), target.size()));
    target.resize(MHD_http_unescape(target.data()));
    return target;
}

}  // namespace

// One connection, from the library's notice that it opened to the one that it closed.
struct Link {
    MHD_Connection* connection = nullptr;
    int fd = -1;
    bool idle = true;  // has sent no whole request since it opened or since its last answer
    Clock::time_point idle_since = Clock::now();
    bool trusted = false;  // a request of it showed what lets it in
    std::optional<Clock::time_point> answering_since;  // its answer is being written
    std::optional<Clock::time_point> deadline;
    bool evicted = false;    // closed for a newer connection
    bool suspended = false;  // its request waits, out of the library's loop
    bool watched = false;    // in the loop's epoll set, while suspended
    bool reading = true;     // its peer may still send (and close)
    bool dropped = false;    // closed by the host: its request gets no answer
    std::size_t received = 0;  // bytes after its request
    std::string target;        // of the request whose head is being read, as the peer sent it
    Request* request = nullptr;
};

struct Connections::Pull {
    Connections* self;
    Link* link;
    std::shared_ptr<Source> source;
};

Answer refusal(int status, std::string text) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(text);
    return answer;
}

std::vector<std::string> Request::fields(std::string_view name) const {
    FieldSearch search{name, {}};
    MHD_get_connection_values(connection_, MHD_HEADER_KIND, &collectField, &search);
    return search.values;
}

std::string Request::field(std::string_view name) const {
    auto values = fields(name);
    return values.empty() ? std::string() : std::move(values.front());
}

std::string Request::query(std::string_view name) const {
    const char* value = MHD_lookup_connection_value(connection_, MHD_GET_ARGUMENT_KIND, std::string(name).c_str());
    return value != nullptr ? value : "";
}

void Request::trust() {
    if (link_ != nullptr) link_->trusted = true;
}

Connections::Connections(Options options, Handler& handler)
    : options_(std::move(options)), handler_(handler), bound_(options_.bound > 0 ? options_.bound : connectionBound()) {
    const int listening = options_.listening_socket;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && wake_ >= 0) {
        daemon_ = MHD_start_daemon(MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Connections::onAccess, this,
                                   MHD_OPTION_LISTEN_SOCKET, listening,
                                   MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(bound_ + kAcceptBurst),
                                   MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                   MHD_OPTION_CONNECTION_TIMEOUT, kWriteStallSeconds,
                                   MHD_OPTION_NOTIFY_COMPLETED, &Connections::onCompleted, this,
                                   MHD_OPTION_NOTIFY_CONNECTION, &Connections::onConnection, this,
                                   MHD_OPTION_URI_LOG_CALLBACK, &Connections::onTarget, this,
                                   MHD_OPTION_END);
    }
    const MHD_DaemonInfo* info = daemon_ != nullptr ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    epoll_event wake_entry{EPOLLIN, {.ptr = &g_wake_tag}};
    epoll_event library_entry{EPOLLIN, {.ptr = &g_library_tag}};
    if (info == nullptr || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_entry) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, info->epoll_fd, &library_entry) != 0) {
        if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
        if (epoll_ >= 0) ::close(epoll_);
        if (wake_ >= 0) ::close(wake_);
        if (daemon_ == nullptr) ::close(listening);
        throw std::runtime_error("the web host's event loop does not start");
    }
    thread_ = std::thread([this] { loop(); });
}

Connections::~Connections() {
    stop(std::chrono::milliseconds(0));
    ::close(epoll_);
    ::close(wake_);
}

void Connections::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void Connections::kick(std::uint64_t id) {
    {
        std::lock_guard lock(kicks_mutex_);
        kicks_.push_back(id);
    }
    wake();
}

void Connections::stop(std::chrono::milliseconds flush) {
    {
        std::lock_guard lock(kicks_mutex_);
        if (!stop_) stop_ = Clock::now() + flush;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

MHD_Result Connections::onAccess(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                                 const char* upload, std::size_t* upload_size, void** request) {
    return static_cast<Connections*>(self)->access(connection, url, method, upload, upload_size, request);
}

void Connections::onCompleted(void* self, MHD_Connection*, void** request, MHD_RequestTerminationCode) {
    auto& connections = *static_cast<Connections*>(self);
    auto* ended = static_cast<Request*>(*request);
    if (ended == nullptr) return;
    *request = nullptr;
    connections.requests_.erase(ended->id());
    if (Link* link = ended->link_) {
        link->request = nullptr;
        connections.becameIdle(*link);
    }
    const std::uint64_t id = ended->id();
    delete ended;
    connections.handler_.ended(id);
}

void* Connections::onTarget(void*, const char* target, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (auto* link = info != nullptr ? static_cast<Link*>(info->socket_context) : nullptr) link->target = target != nullptr ? target : "";
    return nullptr;
}

void Connections::onConnection(void* self, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode what) {
    auto& connections = *static_cast<Connections*>(self);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
        connections.opened(connection, context);
    } else {
        connections.closed(context);
    }
}

void Connections::opened(MHD_Connection* connection, void** context) {
    Link& link = links_.emplace_back();
    link.connection = connection;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    link.fd = info != nullptr ? info->connect_fd : -1;
    link.deadline = final_ ? Clock::now() : Clock::now() + options_.request_window;
    *context = &link;
    if (links_.size() - evicting_ > bound_) evictFor(link);
}

void Connections::closed(void** context) {
    auto* link = static_cast<Link*>(*context);
    if (link == nullptr) return;
    *context = nullptr;
    if (link->watched) watch(*link, false);
    if (link->request != nullptr) link->request->link_ = nullptr;
    if (link->evicted) --evicting_;
    links_.remove_if([link](const Link& each) { return &each == link; });
}

void Connections::becameIdle(Link& link) {
    link.idle = true;
    link.idle_since = Clock::now();
    link.received = 0;
    link.answering_since.reset();
    link.deadline = final_ ? link.idle_since : link.idle_since + options_.request_window;
}

// Closes one connection for `newest`: the oldest untrusted one, else the oldest idle one, else the
// one whose answer has waited longest for its reader; `newest` itself only when none of these is left
// (every place is held by a trusted connection that is served or waits for its command).
void Connections::evictFor(Link& newest) {
    const auto now = Clock::now();
    struct Choice {
        Link* link = nullptr;
        int rank = 0;
        Clock::time_point since;
    };
    Choice chosen{&newest, 3, now};
    for (auto& link : links_) {
        if (&link == &newest || link.evicted) continue;
        Choice choice{&link, 0, link.idle_since};
        if (link.trusted && link.idle) {
            choice.rank = 1;
        } else if (link.trusted && link.answering_since && now - *link.answering_since >= kUnreadAnswer) {
            choice = {&link, 2, *link.answering_since};
        } else if (link.trusted) {
            continue;
        }
        if (choice.rank < chosen.rank || (choice.rank == chosen.rank && choice.since < chosen.since)) chosen = choice;
    }
    Link& evicted = *chosen.link;
    evicted.evicted = true;
    evicted.deadline.reset();
    ++evicting_;
    // The library sees the connection end and closes it on its next pass.
    ::shutdown(evicted.fd, SHUT_RDWR);
}

MHD_Result Connections::access(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                               std::size_t* upload_size, void** slot) {
    auto* request = static_cast<Request*>(*slot);
    if (request == nullptr) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        Link* link = info != nullptr ? static_cast<Link*>(info->socket_context) : nullptr;
        if (link == nullptr) return MHD_NO;
        std::string path = url != nullptr ? url : "";
        // A path that holds a NUL is taken whole: no file or command of ours is named by its start.
        if (std::string sent = decodedPath(std::exchange(link->target, {})); sent.find('\0') != std::string::npos) path = std::move(sent);
        request = new Request(++last_id_, connection, method != nullptr ? method : "", std::move(path));
        request->link_ = link;
        link->request = request;
        requests_[request->id()] = request;
        *slot = request;
        if (auto refused = handler_.head(*request)) {
            // Its body, unread, would be taken for the next request.
            refused->close = true;
            return queue(*request, std::move(*refused));
        }
        return MHD_YES;
    }
    if (*upload_size > 0) {
        request->body_.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    Link* link = request->link_;
    if (link == nullptr || link->dropped) return MHD_NO;
    if (!request->complete_) {
        request->complete_ = true;
        link->idle = false;
        link->deadline.reset();
    }
    auto answer = handler_.serve(*request);
    if (!answer) return suspend(*link) ? MHD_YES : MHD_NO;
    return queue(*request, std::move(*answer));
}

MHD_Result Connections::queue(Request& request, Answer answer) {
    MHD_Response* response = nullptr;
    if (answer.stream) {
        request.endless_ = true;
        auto* pull = new Pull{this, request.link_, std::move(answer.stream)};
        response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockBytes, &Connections::onPull, pull,
                                                     &Connections::onPullEnd);
        if (response == nullptr) {
            delete pull;
            return MHD_NO;
        }
        // Written as it comes, without chunks, and closed at its end.
        MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    } else {
        if (request.link_ != nullptr) request.link_->answering_since = Clock::now();
        // A command's answer can be hundreds of megabytes: handed over, never copied.
        auto* body = new std::string(std::move(answer.body));
        response = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &freeBody, body);
        if (response == nullptr) {
            delete body;
            return MHD_NO;
        }
    }
    MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.fields) MHD_add_response_header(response, name.c_str(), value.c_str());
    if (answer.close || final_) MHD_add_response_header(response, "Connection", "close");
    const MHD_Result queued = MHD_queue_response(request.connection_, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

ssize_t Connections::onPull(void* cls, std::uint64_t, char* buffer, std::size_t size) {
    auto& pull = *static_cast<Pull*>(cls);
    if (pull.link == nullptr || pull.link->dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    const long got = pull.source->pull(buffer, size);
    if (got == Source::kEnd) return MHD_CONTENT_READER_END_OF_STREAM;
    if (got == Source::kDrop) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (got == Source::kNothingYet && !pull.self->suspend(*pull.link)) return MHD_CONTENT_READER_END_WITH_ERROR;
    return got;
}

void Connections::onPullEnd(void* cls) { delete static_cast<Pull*>(cls); }

bool Connections::suspend(Link& link) {
    if (final_) return false;
    MHD_suspend_connection(link.connection);
    link.suspended = true;
    if (link.reading) watch(link, true);
    return true;
}

void Connections::resume(Link& link) {
    if (!link.suspended) return;
    if (link.watched) watch(link, false);
    link.suspended = false;
    MHD_resume_connection(link.connection);
}

void Connections::drop(Link& link) {
    link.dropped = true;
    ::shutdown(link.fd, SHUT_RDWR);
    resume(link);
}

void Connections::watch(Link& link, bool on) {
    if (on == link.watched) return;
    epoll_event entry{EPOLLIN | EPOLLRDHUP, {.ptr = &link}};
    if (::epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, link.fd, &entry) == 0) link.watched = on;
}

// What the peer of a waiting request does: more bytes are dropped, up to a bound; a reader that
// leaves ends its stream, while a command is still answered to a peer that only stopped sending.
void Connections::peerSent(Link& link, std::uint32_t events) {
    char scratch[4096];
    for (;;) {
        const auto got = ::recv(link.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0) {
            link.received += static_cast<std::size_t>(got);
            if (link.received > kMaxBytesAfterRequest) return drop(link);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got < 0 && errno == EINTR) continue;
        link.reading = false;
        watch(link, false);
        if (got < 0 || (link.request != nullptr && link.request->endless_)) return drop(link);
        break;
    }
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) drop(link);
}

void Connections::expire(Clock::time_point now) {
    for (auto& link : links_) {
        if (!link.deadline || *link.deadline > now) continue;
        link.deadline.reset();
        ::shutdown(link.fd, SHUT_RDWR);
    }
}

void Connections::takeKicks() {
    std::vector<std::uint64_t> kicked;
    {
        std::lock_guard lock(kicks_mutex_);
        kicked.swap(kicks_);
    }
    for (const auto id : kicked) {
        const auto it = requests_.find(id);
        if (it != requests_.end() && it->second->link_ != nullptr) resume(*it->second->link_);
    }
}

void Connections::loop() {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_LISTEN_FD);
    const int listening = info != nullptr ? info->listen_fd : -1;
    bool quiesced = false;
    auto next_tick = Clock::now();
    for (;;) {
        int wait = static_cast<int>(kTickEvery.count());
        MHD_UNSIGNED_LONG_LONG library_wait = 0;
        if (MHD_get_timeout(daemon_, &library_wait) == MHD_YES) wait = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(library_wait, wait));
        epoll_event events[64];
        const int ready = ::epoll_wait(epoll_, events, 64, wait);
        for (int i = 0; i < ready; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &g_wake_tag) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
            } else if (tag != &g_library_tag) {
                Link& link = *static_cast<Link*>(tag);
                if (link.watched) peerSent(link, events[i].events);
            }
        }
        takeKicks();
        MHD_run(daemon_);

        const auto now = Clock::now();
        std::optional<Clock::time_point> stop;
        {
            std::lock_guard lock(kicks_mutex_);
            stop = stop_;
        }
        if (stop && !quiesced) {
            quiesced = true;
            final_ = true;
            MHD_quiesce_daemon(daemon_);
            // Nothing more comes on the idle ones.
            for (auto& link : links_) {
                if (link.idle) link.deadline = now;
            }
        }
        if (now >= next_tick) {
            next_tick = now + kTickEvery;
            expire(now);
            if (options_.tick) options_.tick();
        }
        if (stop && (links_.empty() || now >= *stop)) break;
    }
    // The library is stopped with no connection suspended; whatever still waits ends here.
    for (auto& link : links_) {
        link.dropped = true;
        resume(link);
    }
    MHD_run(daemon_);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listening >= 0) ::close(listening);
}

}  // namespace vrex::framework::web

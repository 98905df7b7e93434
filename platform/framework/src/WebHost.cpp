#include "vrex_framework/WebHost.h"

#include "WebAccess.h"
#include "WebCommands.h"
#include "WebConnections.h"
#include "WebEvents.h"

#include "vrex_framework/Assets.h"
#include "vrex_framework/PageShim.h"
#include "vrex_framework/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

namespace vrex::framework {

namespace {

std::atomic<int> g_signal_pipe{-1};

// Ctrl+C, a TERM, and the hang-up of a terminal that closed: each ends the program through its window's close.
constexpr int kWebHostStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onStopSignal(int) {
    const int fd = g_signal_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
}

// A closing program writes what its connections still have for at most this long.
constexpr auto kFlushOnClose = std::chrono::seconds(2);
constexpr int kListenBacklog = 512;
// A free port is one free on both loopback addresses; so many tries at finding one.
constexpr int kPortAttempts = 16;
// Command bodies larger than this are refused with 413 before they are read.
constexpr std::size_t kMaxBodyBytes = kMaxCommandBodyBytes;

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

int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A socket listening on 127.0.0.1:port, or -1 when the port is taken. Never SO_REUSEPORT: a second
// program on the same port must fail to bind, not share it.
int listenOnIpv4Loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kListenBacklog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port held on both loopback addresses: the listening socket on 127.0.0.1 and the hold on
// [::1] (-1 without an IPv6 loopback).
struct Listening {
    int socket = -1;
    int ipv6_hold = -1;
    int port = 0;
};

// Binds the port on both loopback addresses (0: a port free on both); none when another program
// holds it on either.
std::optional<Listening> listenOnBothLoopbacks(int wanted) {
    const int held = holdIpv6Loopback(wanted);
    if (held == kTakenElsewhere) return std::nullopt;
    const int chosen = held >= 0 ? boundPort(held) : wanted;
    const int socket = chosen >= 0 ? listenOnIpv4Loopback(chosen) : -1;
    if (socket < 0) {
        if (held >= 0) ::close(held);
        return std::nullopt;
    }
    return Listening{socket, held >= 0 ? held : -1, boundPort(socket)};
}

std::optional<Listening> listenOnAnyPort() {
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        if (auto listening = listenOnBothLoopbacks(0)) return listening;
    }
    return std::nullopt;
}

std::string insertShim(std::string html, const std::string& shim) {
    const std::string element = "<script>" + shim + "</script>";
    auto at = html.find("<head");
    if (at != std::string::npos) at = html.find('>', at);
    if (at != std::string::npos) return html.insert(at + 1, element);
    return element + html;
}

// The one byte range a Range field asks for within a body of `length` bytes: [first, last], none
// when it asks for no byte there (answered 416), and the whole body for a field this host does not
// serve in parts (several ranges, another unit, a malformed one such as "bytes=-", one that ends
// before it begins or names a position beyond any number).
struct Range {
    std::size_t first = 0;
    std::size_t last = 0;
    bool whole = true;
};
std::optional<Range> rangeOf(std::string_view field, std::size_t length) {
    const Range whole;
    constexpr std::string_view unit = "bytes=";
    if (!field.starts_with(unit) || field.find(',') != std::string_view::npos) return whole;
    field.remove_prefix(unit.size());
    const auto dash = field.find('-');
    if (dash == std::string_view::npos) return whole;
    const auto number = [](std::string_view text, std::uint64_t& value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return !text.empty() && error == std::errc() && end == text.data() + text.size();
    };
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    const bool has_first = number(field.substr(0, dash), first);
    const bool has_last = number(field.substr(dash + 1), last);
    if (!has_first && dash != 0) return whole;
    if (!has_last && dash + 1 != field.size()) return whole;
    if (!has_first) {
        if (!has_last) return whole;
        // The last `last` bytes.
        if (last == 0 || length == 0) return std::nullopt;
        return Range{length - std::min<std::uint64_t>(last, length), length - 1, false};
    }
    if (has_last && last < first) return whole;
    if (first >= length) return std::nullopt;
    return Range{first, has_last ? std::min<std::uint64_t>(last, length - 1) : length - 1, false};
}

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
    if (message.size() <= web::kMaxEventMessageBytes) return std::nullopt;
    return "the event is " + std::to_string(message.size()) + " bytes, more than the " +
           std::to_string(web::kMaxEventMessageBytes) + " an event may hold";
}

}  // namespace

// What the host serves: the proof question, the page's commands, its event streams and its files.
struct WebHost::Server final : web::Handler {
    Server(const Options& options, int port, const AssetTable* served, AppHandle app, std::function<void(std::function<void()>)> post)
        : access(options.token.empty() ? randomToken() : options.token,
                 options.page_secret.empty() ? randomToken(web::kPageSecretBytes) : options.page_secret, port),
          assets(served),
          // Heard on the connections' loop; the program hears it on the UI thread.
          events(nullptr, [app, post](const std::string& page) { post([app, page] { app.dispatchPageGone(page); }); }),
          commands(std::make_shared<web::Commands>(access, events, std::move(app), std::move(post))) {}

    // Serves from `listening` until stop().
    void start(int listening, std::chrono::seconds request_window, std::size_t connection_bound) {
        connections = std::make_unique<web::Connections>(
            web::Connections::Options{listening, request_window, [this] { events.keepAlive(); }, connection_bound}, *this);
        events.attach(*connections);
        commands->attach(*connections);
    }

    void stop() {
        commands->close();
        events.close();
        if (connections) connections->stop(kFlushOnClose);
    }

    std::optional<web::Answer> head(web::Request& request) override {
        if (!access.allows({request.path(), request.fields("Host"), request.fields("Origin")})) return web::refusal(403, "forbidden");
        if (request.path().starts_with(access.basePath())) request.trust();
        // Bodies are judged by their announced length before a byte of them is read, and only a
        // command takes one: anything else, the proof question outside the token included, would
        // bring in bytes that nobody reads.
        const bool command = commandOf(request).has_value();
        const auto lengths = request.fields("Content-Length");
        if (request.hasField("Transfer-Encoding")) {
            return command ? web::refusal(411, "a command needs a Content-Length, not a chunked body") : refusedBody(request);
        }
        if (lengths.empty()) {
            if (command) return web::refusal(411, "a command needs a Content-Length");
            return std::nullopt;
        }
        // Framing that two readers could take differently is refused, whatever the path.
        if (lengths.size() > 1) return web::refusal(400, "the request names its Content-Length " + std::to_string(lengths.size()) + " times");
        // (A length that is no number, or beyond any, the server library refuses itself.)
        std::uint64_t length = 0;
        const std::string& text = lengths.front();
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        const bool readable = error == std::errc() && end == text.data() + text.size();
        if (readable && !command) return length == 0 ? std::nullopt : std::optional(refusedBody(request));
        if (readable && length <= kMaxBodyBytes) return std::nullopt;
        return web::refusal(413, "the request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    }

    static web::Answer refusedBody(const web::Request& request) {
        return web::refusal(413, "a " + request.method() + " of this path takes no body: only a command does");
    }

    // The command a request asks for, or none.
    std::optional<std::string> commandOf(const web::Request& request) const {
        const std::string& path = request.path();
        const std::string prefix = access.basePath() + std::string(kIpcPrefix);
        if (request.method() != "POST" || path.size() <= prefix.size() || !path.starts_with(prefix)) return std::nullopt;
        return path.substr(prefix.size());
    }

    std::optional<web::Answer> serve(web::Request& request) override {
        const std::string& path = request.path();
        const std::string base = access.basePath();
        const bool reading = request.method() == "GET" || request.method() == "HEAD";
        if (reading && path == "/" + std::string(kProofPath)) return proofAnswer(request);
        if (const auto command = commandOf(request)) return commands->serve(request, *command);
        if (reading && path == base + std::string(kEventsPath)) {
            // EventSource sends no header: the page's nonce comes in the query, and the program's
            // proof in the stream's first message.
            const std::string proof = access.proofOf(request.query("nonce"));
            const std::string first = proof.empty() ? "{}" : "{\"proof\":\"" + proof + "\",\"image\":\"" + access.image() + "\"}";
            const std::string page = request.query(kPageParameter);
            return events.open(request, first, isPageId(page) ? page : std::string());
        }
        if (reading && path.starts_with(base)) return pageAnswer(request, path.substr(base.size() - 1));
        web::Answer missing = web::refusal(404, "not found");
        // Asked without the key (the proof's path in another method): nothing is answered on its
        // connection again, as after the proof question itself.
        missing.close = !path.starts_with(base);
        return missing;
    }

    void ended(std::uint64_t id) override {
        commands->ended(id);
        events.ended(id);
    }

    web::Answer proofAnswer(const web::Request& request) const {
        const std::string nonce = request.query("nonce");
        // Asked without the token: one question a connection, so that a peer which asks and never
        // reads its answers holds no place beyond its first answer.
        web::Answer answer = web::isLowerHex(nonce, web::kNonceDigits) ? web::refusal(200, access.proofOf(nonce))
                                                                        : web::refusal(400, "a proof needs a nonce of 32 hex digits");
        if (answer.status == 200) answer.fields = {{"Cache-Control", "no-store"}, {std::string(kImageHeader), access.image()}};
        answer.close = true;
        return answer;
    }

    web::Answer pageAnswer(const web::Request& request, const std::string& path) const {
        // The page has no routes of its own: a path that names none of its files is not found.
        auto asset = assets != nullptr ? assets->resolve(path, AssetTable::Unnamed::Nothing) : std::nullopt;
        if (!asset) return web::refusal(404, "not found");
        if (asset->content_type.starts_with("text/html")) {
            const std::string origin = "http://" + request.field("Host");
            asset->body = insertShim(std::move(asset->body), pageShimScript(origin + access.basePath(), EventTransport::ServerSentEvents,
                                                                            access.pageSecret(), access.port(), access.image()));
        }
        web::Answer answer;
        answer.content_type = asset->content_type;
        answer.fields = {{"Cache-Control", "no-store"}, {"Accept-Ranges", "bytes"}};
        const std::size_t length = asset->body.size();
        // Two Range fields name no one range: the whole file, as for one the host cannot read.
        const auto ranges = request.fields("Range");
        const auto range = ranges.size() == 1 ? rangeOf(ranges.front(), length) : Range{};
        if (!range) {
            web::Answer refused = web::refusal(416, "range not satisfiable");
            refused.fields = {{"Content-Range", "bytes */" + std::to_string(length)}};
            return refused;
        }
        if (!range->whole) {
            answer.status = 206;
            answer.fields.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                                            "/" + std::to_string(length));
            asset->body = asset->body.substr(range->first, range->last - range->first + 1);
        }
        answer.body = std::move(asset->body);
        return answer;
    }

    web::Access access;
    const AssetTable* assets;
    web::Events events;
    std::shared_ptr<web::Commands> commands;
    // Stopped and destroyed first: it calls into the members above.
    std::unique_ptr<web::Connections> connections;
    int ipv6_hold = -1;

    ~Server() override {
        connections.reset();
        if (ipv6_hold >= 0) ::close(ipv6_hold);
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
    // The port counts as taken when another program holds it on either loopback address.
    auto listening = options_.port == 0 ? listenOnAnyPort() : listenOnBothLoopbacks(options_.port);
    if (!listening && options_.port != 0 && options_.any_port_when_taken) listening = listenOnAnyPort();
    if (!listening) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) +
                                 ": another program holds the port on 127.0.0.1 or [::1]");
    }
    server_ = std::make_unique<Server>(options_, listening->port, config.assets, app, [this](std::function<void()> task) { post(std::move(task)); });
    auto& server = *server_;
    server.ipv6_hold = listening->ipv6_hold;
    server.start(listening->socket, options_.request_window, options_.connection_bound);
    {
        std::lock_guard lock(mutex_);
        url_ = "http://127.0.0.1:" + std::to_string(listening->port) + server.access.basePath();
    }
    setRestartHandover(server.access.handover());

    int pipe_fds[2] = {-1, -1};
    std::thread signal_watch;
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
        g_signal_pipe = pipe_fds[1];
        for (const int stop_signal : kWebHostStopSignals) std::signal(stop_signal, onStopSignal);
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
        for (const int stop_signal : kWebHostStopSignals) std::signal(stop_signal, SIG_DFL);
        g_signal_pipe = -1;
        const char stop = 0;
        [[maybe_unused]] const auto written = ::write(pipe_fds[1], &stop, 1);
        signal_watch.join();
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
    setRestartHandover({});
    closing_ = true;
    server.stop();
    if (server.ipv6_hold >= 0) ::close(std::exchange(server.ipv6_hold, -1));
    return code;
}

void WebHost::post(std::function<void()> task) { tasks_.post(std::move(task)); }

void WebHost::exit(int code) { tasks_.exit(code); }

void WebHost::emit(const std::string& event, const std::string& payload_json) {
    if (!server_) return;
    const std::string message = eventMessage(event, payload_json);
    if (const auto refused = messageRefusal(message)) {
        std::fprintf(stderr, "event '%.64s' not sent to the page: %s\n", event.c_str(), refused->c_str());
        return;
    }
    server_->events.broadcast(message);
}

std::optional<std::string> WebHost::eventRefusal(const std::string& event, const std::string& payload_json) {
    return messageRefusal(eventMessage(event, payload_json));
}

bool WebHost::hasWindow(const std::string&) { return false; }

bool WebHost::windowOperation(const std::string&, WindowOp) { return false; }

bool WebHost::setWindowTitle(const std::string& label, const std::string&) { return label == window_label_; }

}  // namespace vrex::framework

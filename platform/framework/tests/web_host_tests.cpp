#include "vrex_framework/WebHost.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/LoopbackListener.h"
#include "vrex_testing/Wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

using namespace vrex::framework;
using namespace std::chrono_literals;

namespace web_host_page {
const vrex::framework::AssetTable& assets();
}

// Under the thread sanitizer: Debian's cpp-httplib is not instrumented, so the sanitizer cannot see
// its own synchronisation (the buffers of its streams); its calls are taken as given.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }

namespace {

// A raw TCP connection to the host, for clients that misbehave.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // A send the host does not take within `bound` fails.
    void boundSends(std::chrono::seconds bound) {
        const timeval limit{static_cast<time_t>(bound.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }

    // What arrives until the peer closes or the time is up; closed() tells which.
    std::string receive(std::chrono::milliseconds within) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (::poll(&ready, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
            char buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    bool closed() const { return closed_; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

// A web host on a free port whose program knows "echo" (answers its arguments), "emit3" (emits the
// events "step" 1, 2 and 3, then answers), "later" (answers
// them after a while from another thread, or refuses them when they are the text "refuse") and
// "hang" (never answers while the program runs).
class RunningWebHost {
public:
    // handover: what a restart of the program would hand over, taken by the options when given.
    explicit RunningWebHost(std::uint16_t port = 0, const AssetTable* assets = nullptr,
                            std::chrono::seconds request_window = WebHost::Options{}.request_window,
                            const std::string& handover = "", std::size_t connection_bound = 0)
        : host_(options(port, request_window, handover, connection_bound)) {
        builder_.invokeHandler([this](AppHandle& app, InvokeRequest& request) {
            if (request.command == "echo") return request.resolver.resolve(request.payload.json), true;
            if (request.command == "emit3") {
                for (int n = 1; n <= 3; ++n) app.emit("step", std::to_string(n));
                return request.resolver.resolve("null"), true;
            }
            std::lock_guard lock(mutex_);
            if (request.command == "later") {
                later_.emplace_back([resolver = request.resolver, json = request.payload.json] {
                    std::this_thread::sleep_for(500ms);
                    if (json == "\"refuse\"") {
                        resolver.reject("refused later");
                    } else {
                        resolver.resolve(json);
                    }
                });
                return true;
            }
            if (request.command != "hang") return false;
            held_.push_back(request.resolver);
            return true;
        });
        builder_.onPageGone([this](AppHandle&, const std::string& page) {
            std::lock_guard lock(mutex_);
            gone_.push_back(page);
        });
        loop_ = std::thread([this, assets] {
            try {
                AppConfig config;
                config.assets = assets;
                config.permissions = {kPermissionEvent};
                builder_.run(config, host_);
            } catch (const std::exception& error) {
                listening_.set_exception(std::current_exception());
            }
        });
        auto announced = listening_.get_future();
        const std::string url = vrex::testing::getWithin(announced, std::chrono::seconds(30), "the web host announcing its address");
        std::smatch parts;
        if (!std::regex_match(url, parts, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/))"))) {
            throw std::runtime_error("unexpected address " + url);
        }
        port_ = std::stoi(parts[1]);
        base_ = parts[2];
    }
    ~RunningWebHost() {
        {
            std::lock_guard lock(mutex_);
            for (auto& thread : later_) thread.join();
        }
        host_.exit(0);
        loop_.join();
    }

    int port() const { return port_; }
    const std::string& base() const { return base_; }
    // The pages the program was told have gone, in order.
    std::vector<std::string> gonePages() {
        std::lock_guard lock(mutex_);
        return gone_;
    }
    WebHost& host() { return host_; }

    std::unique_ptr<httplib::Client> client(std::chrono::seconds read_timeout = 10s) const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client->set_read_timeout(read_timeout.count(), 0);
        return client;
    }
    // A 16 MiB body takes its time under a sanitizer; the bound that matters is in expectServedAtOnce.
    httplib::Result command(const std::string& name, const std::string& body) const {
        return client(60s)->Post((base_ + "__vrex/ipc/" + name).c_str(), body, "application/json");
    }
    std::string requestHead(const std::string& method, const std::string& path, const std::string& extra = "") const {
        return method + " " + base_ + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra;
    }

private:
    WebHost::Options options(std::uint16_t port, std::chrono::seconds request_window, const std::string& handover,
                             std::size_t connection_bound) {
        WebHost::Options options{port, "", [this](const std::string& url) { listening_.set_value(url); }, false, request_window};
        options.connection_bound = connection_bound;
        if (!handover.empty() && !options.resume(handover)) throw std::runtime_error("the handover was refused: " + handover);
        return options;
    }

    std::promise<std::string> listening_;
    WebHost host_;
    Builder builder_;
    std::thread loop_;
    std::mutex mutex_;
    std::vector<InvokeResolver> held_;
    std::vector<std::thread> later_;
    std::vector<std::string> gone_;
    int port_ = 0;
    std::string base_;
};

// With the room of a loaded machine (the thread sanitizer makes each new connection thread slow to
// start), yet a second below the request window (5 s) that would free a stuck server in every build:
// a request held until the window ends must fail the check, wherever the room would reach past it.
const auto kServedWithin =
    std::min<std::chrono::milliseconds>(vrex::testing::roomFor(3s), WebHost::Options{}.request_window - 1s);

// After each hostile case: a command is answered, and the page would be served, at once.
void expectServedAtOnce(const RunningWebHost& web) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = web.command("echo", R"({"n":1})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"n":1})");
    const auto page = web.client()->Get((web.base() + "missing.html").c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);  // this program has no page; the request was served
    EXPECT_LT(std::chrono::steady_clock::now() - start, kServedWithin);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The page secret and port written into the shim of the page the host serves.
std::pair<std::string, int> shimProof(const RunningWebHost& web) {
    const auto page = web.client()->Get((web.base() + "index.html").c_str());
    if (!page || page->status != 200) return {"", 0};
    std::smatch secret;
    std::smatch port;
    if (!std::regex_search(page->body, secret, std::regex(R"re(const secret = "([0-9a-f]*)";)re")) ||
        !std::regex_search(page->body, port, std::regex(R"(const port = (\d+);)"))) {
        return {"", 0};
    }
    return {secret[1], std::stoi(port[1])};
}

// The id of the program image written into the shim of the page the host serves.
std::string shimImage(const RunningWebHost& web) {
    const auto page = web.client()->Get((web.base() + "index.html").c_str());
    std::smatch image;
    if (!page || !std::regex_search(page->body, image, std::regex(R"re(const image = "([0-9a-f]*)";)re"))) return "";
    return image[1];
}

// What the raw connection brings until `text` is among it, or 10 s have passed.
std::string receiveUntil(RawConnection& connection, const std::string& text) {
    std::string got;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         got.find(text) == std::string::npos && !connection.closed() && std::chrono::steady_clock::now() < until;) {
        got += connection.receive(50ms);
    }
    return got;
}

std::size_t threadsOfThisProcess() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

}  // namespace

TEST(WebHost, ACommandStillPendingWhenTheProgramClosesIsAnswered503) {
    auto web = std::make_unique<RunningWebHost>(0, &web_host_page::assets());
    const auto [secret, port] = shimProof(*web);
    const std::string nonce = "00112233445566778899aabbccddeeff";
    auto client = web->client(20s);
    const std::string path = web->base() + "__vrex/ipc/hang";
    auto reply = std::async(std::launch::async, [&] { return client->Post(path.c_str(), {{"X-Vrex-Nonce", nonce}}, "{}", "application/json"); });
    ASSERT_EQ(reply.wait_for(300ms), std::future_status::timeout);

    const auto closing = std::chrono::steady_clock::now();
    web.reset();
    const auto result = reply.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, vrex::testing::roomFor(5s));
    // Still the program's own answer: the page takes it as such, and not as another program's.
    EXPECT_EQ(result->get_header_value("X-Vrex-Proof"), pageProof(secret, port, nonce));
}

TEST(WebHost, ACommandSentTheMomentTheAddressIsKnownIsAnswered) {
    for (int round = 0; round < 5; ++round) {
        RunningWebHost web;
        const auto reply = web.command("echo", "[1]");
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        EXPECT_EQ(reply->body, "[1]");
    }
}

TEST(WebHost, HostileRequestsAreRefusedAndTheHostKeepsServing) {
    // The 16 MiB body can take longer than the request window to arrive under a sanitizer on a
    // busy machine; the window has tests of its own.
    RunningWebHost web(0, nullptr, std::chrono::seconds(60));
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"echo", nested(512), 200, nested(512)},
        {"echo", nested(513), 400, "invalid args for command echo: the JSON is nested deeper than 512 levels"},
        {"echo", "{\"payload\":" + nested(70000) + "}", 400,
         "invalid args for command echo: the JSON is nested deeper than 512 levels"},
        {"plugin:event|emit", "{\"event\":\"e\",\"payload\":" + nested(70000) + "}", 400,
         "invalid args for command plugin:event|emit: the JSON is nested deeper than 512 levels"},
        // Brackets inside strings are text, not nesting.
        {"echo", "[\"" + std::string(1000, '[') + "\"]", 200, "[\"" + std::string(1000, '[') + "\"]"},
        {"echo", std::string(16u * 1024 * 1024, ' '), 200, std::string(16u * 1024 * 1024, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " with a body of " + std::to_string(c.body.size()) + " bytes");
        const auto reply = web.command(c.name, c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.text);
        expectServedAtOnce(web);
    }
}

// Only a command takes a body: anywhere else, the proof question outside the token included, one is
// refused by its head alone, and each refusal says why.
TEST(WebHost, BodiesAreJudgedByTheirAnnouncedLengthBeforeTheyAreRead) {
    RunningWebHost web;
    const std::string proof = "GET /__vrex/proof?nonce=00112233445566778899aabbccddeeff HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(web.port()) + "\r\n";
    const std::string larger = "the request body is larger than 16777216 bytes";
    const std::string twice = "the request names its Content-Length 2 times";
    struct Case {
        std::string head;
        std::string status_line;
        std::string reason;  // in the answer's body (a HEAD's has none)
    };
    const std::vector<Case> cases = {
        {web.requestHead("POST", "__vrex/ipc/echo", "Content-Length: 104857600\r\n\r\n"), "HTTP/1.1 413", larger},  // none sent
        // A length beyond any number, or none: the server library refuses it in its own words.
        {web.requestHead("POST", "__vrex/ipc/echo", "Content-Length: 99999999999999999999999\r\n\r\n"), "HTTP/1.1 413", ""},
        {web.requestHead("POST", "__vrex/ipc/echo", "Content-Length: two\r\n\r\n{}"), "HTTP/1.1 400", ""},
        {web.requestHead("POST", "__vrex/ipc/echo", "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"), "HTTP/1.1 400", twice},
        {web.requestHead("POST", "__vrex/ipc/echo", "Content-Length: 2\r\nContent-Length: 7\r\n\r\n{}"), "HTTP/1.1 400", twice},
        {web.requestHead("POST", "__vrex/ipc/echo", "Transfer-Encoding: chunked\r\n\r\n"), "HTTP/1.1 411",
         "a command needs a Content-Length, not a chunked body"},
        {web.requestHead("POST", "__vrex/ipc/echo", "\r\n"), "HTTP/1.1 411", "a command needs a Content-Length"},  // no length at all
        {proof + "Content-Length: 16777216\r\n\r\n", "HTTP/1.1 413", "a GET of this path takes no body: only a command does"},
        {proof + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 413", "a GET of this path takes no body"},
        {web.requestHead("GET", "index.html", "Content-Length: 5\r\n\r\n"), "HTTP/1.1 413", "a GET of this path takes no body"},
        {web.requestHead("GET", "index.html", "Content-Length: 0\r\nContent-Length: 0\r\n\r\n"), "HTTP/1.1 400", twice},
        {web.requestHead("HEAD", "index.html", "Content-Length: 5\r\n\r\n"), "HTTP/1.1 413", ""},
        {web.requestHead("GET", "__vrex/events", "Content-Length: 5\r\n\r\n"), "HTTP/1.1 413", "a GET of this path takes no body"},
        {web.requestHead("POST", "index.html", "Content-Length: 5\r\n\r\n"), "HTTP/1.1 413", "a POST of this path takes no body"},
        {web.requestHead("PUT", "__vrex/ipc/echo", "Content-Length: 5\r\n\r\n"), "HTTP/1.1 413", "a PUT of this path takes no body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        RawConnection raw(web.port());
        ASSERT_TRUE(raw.send(c.head));
        const auto answer = raw.receive(3s);
        EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer;
        const auto body = answer.find("\r\n\r\n");
        if (!c.reason.empty()) {
            EXPECT_NE(answer.find(c.reason, body), std::string::npos) << answer;
        }
        EXPECT_TRUE(raw.closed()) << "the unread body must not be taken for a request";
        expectServedAtOnce(web);
    }
}

TEST(WebHost, IdleAndTricklingConnectionsAreClosedAndNeverStopThePage) {
    RunningWebHost web;
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<RawConnection>(web.port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    RawConnection trickle(web.port());
    std::atomic<bool> trickling{true};
    std::thread slow([&] {
        const std::string head = web.requestHead("GET", "index.html");
        for (std::size_t i = 0; trickling && i < head.size(); ++i) {
            if (!trickle.send(head.substr(i, 1))) break;
            for (int wait = 0; trickling && wait < 5; ++wait) std::this_thread::sleep_for(100ms);
        }
    });
    expectServedAtOnce(web);

    // Within the request window (5 s) and a little, every one of them is closed.
    const auto deadline = std::chrono::steady_clock::now() + 5s + vrex::testing::roomFor(5s);
    for (auto& connection : idle) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        connection->receive(std::max(left, std::chrono::milliseconds(1)));
        EXPECT_TRUE(connection->closed());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    trickle.receive(std::max(left, std::chrono::milliseconds(1)));
    EXPECT_TRUE(trickle.closed());
    trickling = false;
    slow.join();
    expectServedAtOnce(web);
}

namespace {

// Raises this process's descriptor limit to its hard limit; false when that stays below `needed`.
bool descriptorsFor(rlim_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur < needed && limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= needed;
}

// Local connections that each send `opening` and then, at every pass when `trickle`, one more byte,
// as a hostile or broken client would, never read what comes back (their receive buffers are 1 KB)
// and are opened again whenever the host closes them.
class Squatters {
public:
    Squatters(int port, std::size_t count, std::string opening, std::chrono::milliseconds pass, bool trickle)
        : port_(port), opening_(std::move(opening)), fds_(count, -1) {
        for (auto& fd : fds_) fd = open();
        thread_ = std::thread([this, pass, trickle] {
            while (!stop_) {
                for (auto& fd : fds_) {
                    if (fd >= 0 && closedByHost(fd)) {
                        ::close(fd);
                        fd = -1;
                        ++reopened_;
                    }
                    if (fd < 0) fd = open();
                    if (trickle && fd >= 0 && ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 && errno != EAGAIN) {
                        ::close(fd);
                        fd = -1;
                    }
                }
                for (auto waited = 0ms; waited < pass && !stop_; waited += 50ms) std::this_thread::sleep_for(std::min(50ms, pass));
            }
        });
    }
    ~Squatters() {
        stop_ = true;
        thread_.join();
        for (const int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::size_t reopened() const { return reopened_; }

private:
    int open() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        const timeval bound{1, 0};  // bounds the connect too
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        const int receive_buffer = 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening_.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Without reading: what the host answered stays unread.
    static bool closedByHost(int fd) {
        pollfd ready{fd, POLLRDHUP, 0};
        return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    }

    int port_;
    std::string opening_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

// What this process holds in memory.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// Hundreds of connections that trickle a request which never ends, opened again as the host closes
// them, cost the page nothing: its proof question, asked once a second as the page asks it, and a
// command are each answered within a second every time (an idle host answers in milliseconds).
TEST(WebHost, ThePageIsAnsweredAtOnceWhileHundredsOfConnectionsTrickle) {
    constexpr std::size_t kTricklers = 800;
    if (!descriptorsFor(4 * kTricklers)) GTEST_SKIP() << "this process may not open " << 4 * kTricklers << " descriptors";
    RunningWebHost web(0, &web_host_page::assets());
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const std::string proof = pageProof(shimProof(web).first, web.port(), nonce);
    Squatters tricklers(web.port(), kTricklers, "GET /x", 1s, true);
    std::this_thread::sleep_for(2s);  // all of them connected and trickling

    const auto bound = vrex::testing::roomFor(1s);
    std::vector<long long> slow;
    for (const auto end = std::chrono::steady_clock::now() + 25s; std::chrono::steady_clock::now() < end;) {
        const auto asked = std::chrono::steady_clock::now();
        auto client = web.client(5s);
        client->set_connection_timeout(5, 0);
        const auto answer = client->Get(("/__vrex/proof?nonce=" + nonce).c_str());
        const auto command = web.client(5s)->Post((web.base() + "__vrex/ipc/echo").c_str(), "[7]", "application/json");
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_TRUE(answer && answer->status == 200 && answer->body == proof) << "the proof question was not answered";
        EXPECT_TRUE(command && command->status == 200 && command->body == "[7]") << "the command was not answered";
        if (took > bound) slow.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        std::this_thread::sleep_until(asked + 1s);
    }
    EXPECT_TRUE(slow.empty()) << slow.size() << " questions took longer than " << bound.count() << " ms, the first "
                              << (slow.empty() ? 0 : slow.front()) << " ms";
    EXPECT_GT(tricklers.reopened(), kTricklers / 2) << "the host did not close the trickling connections";
}

// Peers without the token that pipeline the proof question over and over on each of their
// connections and never read the answers, opening again whatever the host closes, cost the page
// nothing: its proof question on a fresh connection is answered within a second every time. More
// such peers than the host keeps connections (a bound of 48 here, where the program keeps up to
// 1,024, so that they fill it in moments).
TEST(WebHost, PeersThatNeverReadTheirAnswersNeverLockThePageOut) {
    constexpr std::size_t kBound = 48;
    constexpr std::size_t kPeers = 160;
    if (!descriptorsFor(4 * kPeers)) GTEST_SKIP() << "this process may not open " << 4 * kPeers << " descriptors";
    RunningWebHost web(0, &web_host_page::assets(), WebHost::Options{}.request_window, "", kBound);
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const std::string proof = pageProof(shimProof(web).first, web.port(), nonce);
    std::string questions;
    for (int i = 0; i < 600; ++i) {
        questions += "GET /__vrex/proof?nonce=" + nonce + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.port()) + "\r\n\r\n";
    }
    Squatters peers(web.port(), kPeers, questions, 50ms, false);
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return peers.reopened() >= kPeers; }, 20s))
        << "the host closed " << peers.reopened() << " of the peers' connections within 20 s";

    const auto bound = vrex::testing::roomFor(1s);
    std::vector<long long> slow;
    int answered = 0;
    for (int round = 0; round < 20; ++round) {
        const auto asked = std::chrono::steady_clock::now();
        auto client = web.client(5s);
        client->set_connection_timeout(5, 0);
        const auto answer = client->Get(("/__vrex/proof?nonce=" + nonce).c_str());
        const auto took = std::chrono::steady_clock::now() - asked;
        if (answer && answer->status == 200 && answer->body == proof) ++answered;
        if (took > bound) slow.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        std::this_thread::sleep_until(asked + 250ms);
    }
    EXPECT_EQ(answered, 20) << "proof questions answered";
    EXPECT_TRUE(slow.empty()) << slow.size() << " questions took longer than " << bound.count() << " ms, the first "
                              << (slow.empty() ? 0 : slow.front()) << " ms";
}

// 48 connections that announce a 16 MiB body on the proof question, the one request served without
// the token, and send 12 MiB of it are refused before it is read: the program grows by less than
// 100 MiB, where reading them would have taken 576 MiB.
TEST(WebHost, BodiesOnTheProofQuestionAreNotReadIn) {
    RunningWebHost web;
    expectServedAtOnce(web);
    const std::string head = "GET /__vrex/proof?nonce=00112233445566778899aabbccddeeff HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(web.port()) + "\r\nContent-Length: 16777216\r\n\r\n";
    const std::string mebibyte(1024 * 1024, 'b');
    const auto before = residentBytes();
    std::vector<std::unique_ptr<RawConnection>> senders;
    for (int i = 0; i < 48; ++i) {
        auto& sender = senders.emplace_back(std::make_unique<RawConnection>(web.port()));
        ASSERT_TRUE(sender->connected());
        sender->boundSends(5s);
        if (!sender->send(head)) continue;
        for (int sent = 0; sent < 12 && sender->send(mebibyte); ++sent) {
        }
    }
    const auto after = residentBytes();
    const auto grown = after > before ? after - before : 0;
    EXPECT_LT(grown, 100u * 1024 * 1024) << "the program grew by " << grown / (1024 * 1024) << " MiB";
    senders.clear();
    expectServedAtOnce(web);
}

TEST(WebHost, ManyEventStreamsAndPendingCommandsNeverStopThePage) {
    RunningWebHost web;
    expectServedAtOnce(web);
    const auto threads_before = threadsOfThisProcess();
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 70; ++i) {
        streams.push_back(std::make_unique<RawConnection>(web.port()));
        ASSERT_TRUE(streams.back()->send(web.requestHead("GET", "__vrex/events", "\r\n")));
    }
    std::vector<std::unique_ptr<RawConnection>> pending;
    for (int i = 0; i < 70; ++i) {
        pending.push_back(std::make_unique<RawConnection>(web.port()));
        ASSERT_TRUE(pending.back()->send(web.requestHead("POST", "__vrex/ipc/hang", "Content-Length: 2\r\n\r\n{}")));
    }
    expectServedAtOnce(web);

    // Waiting commands and streams hold no thread each: once the connection threads that read
    // their requests have gone idle and retired, the process is back near where it started.
    std::size_t threads = threadsOfThisProcess();
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         threads > threads_before + 16 && std::chrono::steady_clock::now() < until; threads = threadsOfThisProcess()) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(threads, threads_before + 16) << "70 pending commands and 70 event streams hold threads";
    expectServedAtOnce(web);

    // A few streams stay open; the older ones were closed for the newer.
    std::size_t open = 0;
    for (auto& stream : streams) {
        stream->receive(200ms);
        if (!stream->closed()) ++open;
    }
    EXPECT_GE(open, 1u);
    EXPECT_LE(open, 4u);
    // The streams left open still hear events. (Which ones stay open depends on the order in which
    // the host took the connections, not on the order they were opened in.)
    web.host().emit("ping", R"({"n":2})");
    bool heard = false;
    for (auto& stream : streams) {
        if (stream->closed()) continue;
        if (stream->receive(2s).find(R"(data: {"event":"ping","payload":{"n":2}})") != std::string::npos) heard = true;
    }
    EXPECT_TRUE(heard) << "no open event stream heard the event";
}

// A newer stream beyond the few kept puts the oldest aside: that one is told so before it closes
// (its page then keeps it closed, instead of opening one that would put another aside in turn,
// without end), and the others stay and hear every event.
TEST(WebHost, ANewerEventStreamPutsTheOldestAsideAndTellsIt) {
    RunningWebHost web;
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 5; ++i) {
        streams.push_back(std::make_unique<RawConnection>(web.port()));
        ASSERT_TRUE(streams.back()->send(web.requestHead("GET", "__vrex/events", "\r\n")));
        // One after the other: each stands before the next is asked for.
        ASSERT_NE(receiveUntil(*streams.back(), "data: {}\n\n").find("data: {}\n\n"), std::string::npos) << "stream " << i;
    }
    const std::string aside = R"(data: {"setAside":true})";
    std::string oldest;
    for (const auto until = std::chrono::steady_clock::now() + 10s; !streams[0]->closed() && std::chrono::steady_clock::now() < until;) {
        oldest += streams[0]->receive(50ms);
    }
    EXPECT_TRUE(streams[0]->closed()) << "the oldest stream was not closed within 10 s";
    EXPECT_NE(oldest.find(aside + "\n\n"), std::string::npos) << oldest;

    web.host().emit("ping", R"({"n":1})");
    for (std::size_t i = 1; i < streams.size(); ++i) {
        const std::string heard = receiveUntil(*streams[i], R"(data: {"event":"ping","payload":{"n":1}})");
        EXPECT_NE(heard.find(R"({"event":"ping","payload":{"n":1}})"), std::string::npos) << "stream " << i << ": " << heard;
        EXPECT_EQ(heard.find(aside), std::string::npos) << "stream " << i;
        EXPECT_FALSE(streams[i]->closed()) << "stream " << i;
    }
}

// A page has gone once its browser has closed the last of its event streams (the tab closed or
// loaded again), and the program hears its id: not while another stream of the page stands, nor
// for a stream the host put aside for a newer one (its page still works), nor for a stream that
// names no page.
TEST(WebHost, APageHasGoneOnceItsBrowserClosedTheLastOfItsStreams) {
    RunningWebHost web;
    const std::string put_aside(32, 'c');
    const std::string twice(32, 'a');
    const std::string once(32, 'b');
    const auto open = [&](const std::string& query) {
        auto stream = std::make_unique<RawConnection>(web.port());
        EXPECT_TRUE(stream->send(web.requestHead("GET", "__vrex/events" + query, "\r\n")));
        EXPECT_NE(receiveUntil(*stream, "data: {}\n\n").find("data: {}\n\n"), std::string::npos) << query;
        return stream;
    };
    // The oldest of five streams is put aside, and closed by the host.
    auto aside = open("?page=" + put_aside);
    auto first_of_two = open("?page=" + twice);
    auto second_of_two = open("?page=" + twice);
    auto only = open("?page=" + once);
    auto unnamed = open("?page=NOT-A-PAGE");
    receiveUntil(*aside, "no such text");
    ASSERT_TRUE(aside->closed()) << "the oldest stream was not put aside within 10 s";
    aside.reset();
    first_of_two.reset();
    unnamed.reset();
    only.reset();
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return !web.gonePages().empty(); }, 10s))
        << "no page was heard to go within 10 s";
    second_of_two.reset();
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return web.gonePages().size() >= 2; }, 10s))
        << "the page whose last stream closed was not heard to go within 10 s";
    EXPECT_EQ(web.gonePages(), (std::vector<std::string>{once, twice}));
}

// Events are numbered on the stream and every answer says how many were sent before it, quick or
// parked, so the page can hold an answer until the events before it have come; a new stream starts
// with the number reached, whose events it never waits for.
TEST(WebHost, EveryAnswerTellsHowManyEventsWereSentBeforeIt) {
    RunningWebHost web;
    RawConnection stream(web.port());
    ASSERT_TRUE(stream.send(web.requestHead("GET", "__vrex/events", "\r\n")));
    std::string heard = stream.receive(500ms);
    EXPECT_NE(heard.find("text/event-stream"), std::string::npos);
    EXPECT_NE(heard.find("\r\n\r\nid: 0\ndata: {}\n\n"), std::string::npos) << heard;

    const auto quick = web.command("emit3", "{}");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->get_header_value("X-Vrex-Events"), "3");
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         heard.find("id: 3\n") == std::string::npos && std::chrono::steady_clock::now() < until;) {
        heard += stream.receive(50ms);
    }
    const auto first = heard.find("id: 1\ndata: {\"event\":\"step\",\"payload\":1}\n\n");
    const auto second = heard.find("id: 2\ndata: {\"event\":\"step\",\"payload\":2}\n\n");
    const auto third = heard.find("id: 3\ndata: {\"event\":\"step\",\"payload\":3}\n\n");
    ASSERT_NE(third, std::string::npos) << "the stream did not bring the third event within 10 s: " << heard;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    web.host().emit("more", "4");
    const auto parked = web.command("later", R"({"n":1})");
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->status, 200);
    EXPECT_EQ(parked->get_header_value("X-Vrex-Events"), "4");
    const auto refused = web.command("later", R"("refuse")");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->get_header_value("X-Vrex-Events"), "4");

    RawConnection late(web.port());
    ASSERT_TRUE(late.send(web.requestHead("GET", "__vrex/events", "\r\n")));
    const std::string late_heard = late.receive(500ms);
    EXPECT_NE(late_heard.find("\r\n\r\nid: 4\ndata: {}\n\n"), std::string::npos) << late_heard;
}

// A command that outlasts the wait on its connection thread is answered on its parked connection,
// a large answer as well as a refusal, while other commands keep being served.
TEST(WebHost, SlowCommandsAreAnsweredWhenTheirAnswerComes) {
    RunningWebHost web;
    struct Case {
        std::string body;
        int status;
        std::string text;
    };
    const std::string large = "\"" + std::string(8u * 1024 * 1024, 'x') + "\"";
    const std::vector<Case> cases = {
        {"{\"n\":3}", 200, "{\"n\":3}"},
        {large, 200, large},
        {"\"refuse\"", 400, "refused later"},
    };
    // The first client call on this thread sets up httplib's statics, which the thread sanitizer
    // would not see being shared with the clients below.
    expectServedAtOnce(web);
    std::vector<std::future<httplib::Result>> replies;
    for (const auto& c : cases) {
        replies.push_back(std::async(std::launch::async, [&web, body = c.body] { return web.command("later", body); }));
    }
    expectServedAtOnce(web);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].body.substr(0, 20));
        const auto reply = replies[i].get();
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        EXPECT_EQ(reply->status, cases[i].status);
        EXPECT_EQ(reply->body, cases[i].text);
        EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store");
    }
    expectServedAtOnce(web);
}

// A browser that stops reading its event stream costs a bounded backlog: the stream is closed and
// the other stream and commands go on.
TEST(WebHost, AnEventStreamNobodyReadsIsClosedOnceItsBacklogIsFull) {
    RunningWebHost web;
    RawConnection stalled(web.port());
    ASSERT_TRUE(stalled.send(web.requestHead("GET", "__vrex/events", "\r\n")));
    ASSERT_NE(stalled.receive(500ms).find("text/event-stream"), std::string::npos);
    RawConnection reader(web.port());
    ASSERT_TRUE(reader.send(web.requestHead("GET", "__vrex/events", "\r\n")));
    ASSERT_NE(reader.receive(500ms).find("text/event-stream"), std::string::npos);

    const std::string payload = "\"" + std::string(1024 * 1024, 'e') + "\"";
    // The reader takes each event before the next is sent; the stalled stream takes none.
    std::size_t heard = 0;
    for (std::size_t i = 1; i <= 24; ++i) {
        web.host().emit("big", payload);
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             heard < i * payload.size() && !reader.closed() && std::chrono::steady_clock::now() < until;) {
            heard += reader.receive(50ms).size();
        }
    }
    EXPECT_GE(heard, 24 * payload.size()) << "the reading stream heard every event";
    EXPECT_FALSE(reader.closed());

    std::size_t received = 0;
    for (const auto until = std::chrono::steady_clock::now() + 10s; !stalled.closed() && std::chrono::steady_clock::now() < until;) {
        received += stalled.receive(200ms).size();
    }
    EXPECT_TRUE(stalled.closed());
    EXPECT_LT(received, 24 * payload.size());
    expectServedAtOnce(web);
}

// An event larger than a stream may hold for its reader is refused, from the page with the reason
// and from the program alike, and the streams stay: the next event reaches them, numbered as if the
// refused ones had never been.
TEST(WebHost, AnEventTooLargeForTheStreamsIsRefusedAndTheStreamsStay) {
    RunningWebHost web;
    RawConnection stream(web.port());
    ASSERT_TRUE(stream.send(web.requestHead("GET", "__vrex/events", "\r\n")));
    ASSERT_NE(stream.receive(500ms).find("text/event-stream"), std::string::npos);

    const std::string filler(5u * 1024 * 1024, 'x');
    const auto refused = web.command("plugin:event|emit", R"({"event":"big","payload":")" + filler + R"("})");
    ASSERT_TRUE(refused) << httplib::to_string(refused.error());
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(refused->body.starts_with("invalid args for command emit: the event is ")) << refused->body.substr(0, 200);
    EXPECT_NE(refused->body.find(" an event may hold"), std::string::npos) << refused->body.substr(0, 200);
    web.host().emit("big", "\"" + filler + "\"");

    const auto small = web.command("plugin:event|emit", R"({"event":"small","payload":1})");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    std::string heard;
    const std::string expected = "id: 1\ndata: {\"event\":\"small\",\"payload\":1}\n\n";
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         heard.find(expected) == std::string::npos && !stream.closed() && std::chrono::steady_clock::now() < until;) {
        heard += stream.receive(50ms);
    }
    EXPECT_FALSE(stream.closed()) << "the large event closed the stream";
    EXPECT_NE(heard.find(expected), std::string::npos) << "the stream did not bring the next event within 10 s: "
                                                       << heard.substr(0, 200);
    EXPECT_EQ(heard.find("xxxx"), std::string::npos) << "part of a refused event reached the stream";
}

// A parked connection has said all it has to say: one that keeps sending is closed, and the host
// goes on serving.
TEST(WebHost, AParkedConnectionThatKeepsSendingIsClosed) {
    RunningWebHost web;
    struct Case {
        std::string name;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"event stream", web.requestHead("GET", "__vrex/events", "\r\n")},
        {"pending command", web.requestHead("POST", "__vrex/ipc/hang", "Content-Length: 2\r\n\r\n{}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection flood(web.port());
        ASSERT_TRUE(flood.send(c.request));
        flood.receive(300ms);  // parked by now
        const std::string junk(64 * 1024, 'j');
        for (int i = 0; i < 64 && flood.send(junk); ++i) {
        }
        flood.receive(5s);
        EXPECT_TRUE(flood.closed());
        expectServedAtOnce(web);
    }
}

// A range past the end of a page file is refused with 416 and the file's length; ranges within it
// are served as parts, and one that cannot be read is ignored. (The server library alone answered
// 206 with a wrapped-around length.)
TEST(WebHost, RangesPastTheEndAreRefusedAndOthersServed) {
    RunningWebHost web(0, &web_host_page::assets());
    const std::string path = web.base() + "index.html";
    const auto whole = web.client()->Get(path.c_str());
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    const std::string& body = whole->body;
    const std::size_t length = body.size();
    ASSERT_GT(length, 20u);
    struct Case {
        std::string range;
        int status;
        std::string part;     // for 206
        std::string another = "";  // a second Range field, when not empty
    };
    const std::vector<Case> cases = {
        {"bytes=999999999-", 416, ""},
        {"bytes=" + std::to_string(length) + "-", 416, ""},
        {"bytes=-0", 416, ""},
        {"bytes=0-9", 206, body.substr(0, 10)},
        {"bytes=-5", 206, body.substr(length - 5)},
        {"bytes=" + std::to_string(length - 3) + "-", 206, body.substr(length - 3)},
        // Reaching past the end: cut at the end.
        {"bytes=" + std::to_string(length - 3) + "-999999999", 206, body.substr(length - 3)},
        {"bytes=-999999999", 206, body},
        // Unreadable: the whole file.
        {"bytes=5-3", 200, body},
        {"bytes=0-99999999999999999999999", 200, body},
        {"bytes=99999999999999999999999-", 200, body},
        {"bytes=-", 200, body},
        {"bytes=0-9", 200, body, "bytes=10-19"},
        {"bytes=0-9", 200, body, "bytes=0-9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range + (c.another.empty() ? "" : " and " + c.another));
        httplib::Headers fields{{"Range", c.range}};
        if (!c.another.empty()) fields.emplace("Range", c.another);
        const auto answer = web.client()->Get(path.c_str(), fields);
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 416) {
            EXPECT_EQ(answer->get_header_value("Content-Range"), "bytes */" + std::to_string(length));
        } else {
            EXPECT_EQ(answer->body, c.part);
        }
    }
}

// Under the token the host serves the page's files, its index at the address itself; a path that
// names none of them is not found, rather than answered with the page.
TEST(WebHost, APathThatNamesNoFileOfThePageIsNotFound) {
    RunningWebHost web(0, &web_host_page::assets());
    struct Case {
        std::string path;
        std::string status_line;
    };
    const std::vector<Case> cases = {
        {"", "HTTP/1.1 200"},
        {"index.html", "HTTP/1.1 200"},
        {"nope.js", "HTTP/1.1 404"},
        {"../x", "HTTP/1.1 404"},
        {"no/such/", "HTTP/1.1 404"},
        // A decoded NUL ends no path: what follows it is part of the name.
        {"index.html%00.js", "HTTP/1.1 404"},
        {"index.html%00", "HTTP/1.1 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RawConnection raw(web.port());
        ASSERT_TRUE(raw.send(web.requestHead("GET", c.path, "\r\n")));
        const std::string answer = receiveUntil(raw, "\r\n\r\n");
        EXPECT_EQ(answer.substr(0, 12), c.status_line) << answer;
    }
}

TEST(WebHost, ASecondHostOnTheSamePortFailsToStart) {
    RunningWebHost first;
    WebHost second(WebHost::Options{static_cast<std::uint16_t>(first.port()), "", nullptr});
    Builder builder;
    EXPECT_THROW(builder.run(AppConfig{}, second), std::runtime_error);
    expectServedAtOnce(first);
}

TEST(WebHost, TheProgramProvesThePageSecretForItsOwnPortOutsideTheToken) {
    // The MAC is HMAC-SHA-256, as the page's WebCrypto computes it.
    EXPECT_EQ(pageProof("key-of-this-launch", 41234, "0123456789abcdef0123456789abcdef"),
              "fb18645dcbb77be3716eabadb1bf5c002f4584aa06a9aaa194e008bc3a47ae4a");

    RunningWebHost web(0, &web_host_page::assets());
    const auto [secret, port] = shimProof(web);
    ASSERT_EQ(secret.size(), 64u) << "no page secret in the served page";
    EXPECT_EQ(port, web.port());
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const auto proof = web.client()->Get(("/__vrex/proof?nonce=" + nonce).c_str());
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->status, 200);
    EXPECT_EQ(proof->body, pageProof(secret, web.port(), nonce));
    // A program elsewhere passing its proof on to this port would give this one, which the page refuses.
    EXPECT_NE(proof->body, pageProof(secret, web.port() + 1, nonce));
    EXPECT_EQ(proof->get_header_value("Cache-Control"), "no-store");

    // Every request answered without the token, the proof question or not, is the last on its
    // connection: a peer that pipelines requests and never reads the answers holds no place.
    const std::string own = "127.0.0.1:" + std::to_string(web.port());
    struct Case {
        std::string method;
        std::string target;
        std::string fields;  // Host: the host's own when not among them
        int status;
    };
    const std::vector<Case> outside = {
        {"GET", "/__vrex/proof?nonce=" + nonce, "", 200},
        {"HEAD", "/__vrex/proof?nonce=" + nonce, "", 200},
        {"GET", "/__vrex/proof", "", 400},
        {"GET", "/__vrex/proof?nonce=0011", "", 400},
        {"GET", "/__vrex/proof?nonce=00112233445566778899AABBCCDDEEFF", "", 400},
        {"GET", "/__vrex/proof?nonce=" + nonce + "00", "", 400},
        {"GET", "/__vrex/proof?nonce=" + nonce, "Host: evil.example:" + std::to_string(web.port()) + "\r\n", 403},
        {"GET", "/__vrex/proof?nonce=" + nonce, "Origin: http://evil.example\r\n", 403},
        {"POST", "/__vrex/proof?nonce=" + nonce, "", 404},
        {"POST", "/__vrex/proof?nonce=" + nonce, "Content-Length: 0\r\n", 404},
        {"OPTIONS", "/__vrex/proof?nonce=" + nonce, "", 404},
        {"DELETE", "/__vrex/proof?nonce=" + nonce, "", 404},
        // Outside the token, nothing but the proof.
        {"GET", "/__vrex/events", "", 403},
        {"GET", "/index.html", "", 403},
        {"OPTIONS", "*", "", 403},
    };
    for (const auto& c : outside) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.fields);
        RawConnection raw(web.port());
        const std::string host = c.fields.starts_with("Host:") ? "" : "Host: " + own + "\r\n";
        // A second request behind the first, which must never be answered.
        const std::string request = c.method + " " + c.target + " HTTP/1.1\r\n" + host + c.fields + "\r\n";
        ASSERT_TRUE(raw.send(request + request));
        const std::string answer = raw.receive(kServedWithin);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
        EXPECT_TRUE(raw.closed()) << "the connection stayed open after its answer: " << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second request was answered: " << answer;
        EXPECT_EQ(answer.find(secret), std::string::npos);
    }
}

// A request that names its Host or its Origin twice is refused, whichever of the two is the
// server's own and whatever the order: a proxy or a browser may read the other one.
TEST(WebHost, ARequestThatRepeatsItsHostOrOriginIsRefused) {
    RunningWebHost web;
    const std::string own = "127.0.0.1:" + std::to_string(web.port());
    const std::string origin = "http://" + own;
    struct Case {
        std::string name;
        std::string fields;
    };
    const std::vector<Case> cases = {
        {"the same Host twice", "Host: " + own + "\r\n"},
        {"a foreign Host after", "Host: evil.example\r\n"},
        {"the same Origin twice", "Origin: " + origin + "\r\nOrigin: " + origin + "\r\n"},
        {"a foreign Origin after", "Origin: " + origin + "\r\nOrigin: http://evil.example\r\n"},
        {"a foreign Origin before", "Origin: http://evil.example\r\nOrigin: " + origin + "\r\n"},
    };
    for (const auto& c : cases) {
        for (const std::string& method : {std::string("GET"), std::string("POST")}) {
            SCOPED_TRACE(c.name + " on a " + method);
            RawConnection raw(web.port());
            const std::string path = method == "GET" ? "missing.html" : "__vrex/ipc/echo";
            const std::string end = method == "GET" ? "\r\n" : "Content-Length: 3\r\n\r\n[1]";
            ASSERT_TRUE(raw.send(web.requestHead(method, path, c.fields + end)));
            const std::string answer = receiveUntil(raw, "\r\n\r\n");
            EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << answer;
        }
    }
    expectServedAtOnce(web);
}

// Every answer to a command that carries the page's nonce proves the program for it, quick or
// parked, a refusal as well as a value, with the id of the program image; so does the first
// message of an event stream asked for with a nonce (EventSource sends no header), and the proof
// question tells the image too. A request without a nonce, or with a malformed one, is proven
// nothing.
TEST(WebHost, EveryAnswerAndEventStreamProveTheProgramForThePagesNonce) {
    RunningWebHost web(0, &web_host_page::assets());
    const auto [secret, port] = shimProof(web);
    const std::string image = shimImage(web);
    ASSERT_EQ(image.size(), 16u) << "no image id in the served page";
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const std::string proof = pageProof(secret, port, nonce);

    struct Case {
        std::string command;
        std::string body;
        int status;
    };
    for (const auto& c : std::vector<Case>{{"echo", "[1]", 200}, {"later", "[2]", 200}, {"later", R"("refuse")", 400}}) {
        SCOPED_TRACE(c.command + " " + c.body);
        const auto answer = web.client(60s)->Post((web.base() + "__vrex/ipc/" + c.command).c_str(), {{"X-Vrex-Nonce", nonce}}, c.body,
                                                  "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->get_header_value("X-Vrex-Proof"), proof);
        EXPECT_EQ(answer->get_header_value("X-Vrex-Image"), image);
    }
    for (const std::string& other : {std::string(""), std::string("0011"), std::string("00112233445566778899AABBCCDDEEFF")}) {
        SCOPED_TRACE(other);
        const httplib::Headers headers = other.empty() ? httplib::Headers{} : httplib::Headers{{"X-Vrex-Nonce", other}};
        const auto answer = web.client()->Post((web.base() + "__vrex/ipc/echo").c_str(), headers, "[3]", "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_FALSE(answer->has_header("X-Vrex-Proof"));
    }

    RawConnection stream(web.port());
    ASSERT_TRUE(stream.send(web.requestHead("GET", "__vrex/events?nonce=" + nonce, "\r\n")));
    const std::string first = "\r\n\r\nid: 0\ndata: {\"proof\":\"" + proof + "\",\"image\":\"" + image + "\"}\n\n";
    const std::string heard = receiveUntil(stream, first);
    EXPECT_NE(heard.find(first), std::string::npos) << heard;

    const auto asked = web.client()->Get(("/__vrex/proof?nonce=" + nonce).c_str());
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->body, proof);
    EXPECT_EQ(asked->get_header_value("X-Vrex-Image"), image);
}

// The host holds its port on [::1] as well, where it serves nothing: no other program can listen
// there to answer a page opened as localhost:<port>, and a browser that tries that address first is
// refused at once. A port that another program holds on [::1] is taken, and is free again once the
// host has ended.
TEST(WebHost, ThePortIsHeldOnBothLoopbackAddresses) {
    std::uint16_t probe = 0;
    const int probing = vrex::testing::listenOnIpv6Loopback(1, probe);
    if (probing < 0) GTEST_SKIP() << "this machine has no IPv6 loopback";
    ::close(probing);

    std::uint16_t port = 0;
    {
        RunningWebHost web;
        port = static_cast<std::uint16_t>(web.port());
        std::uint16_t wanted = port;
        const int other = vrex::testing::listenOnIpv6Loopback(4, wanted);
        const int error = errno;
        EXPECT_LT(other, 0) << "another program listens on [::1]:" << port;
        EXPECT_EQ(error, EADDRINUSE);
        if (other >= 0) ::close(other);

        const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const int refused = errno;
        ::close(client);
        EXPECT_NE(connected, 0);
        EXPECT_EQ(refused, ECONNREFUSED);
        expectServedAtOnce(web);
    }
    const int after = vrex::testing::listenOnIpv6Loopback(4, port);
    EXPECT_GE(after, 0) << "[::1]:" << port << " still held after the host ended";
    if (after >= 0) ::close(after);

    std::uint16_t taken = 0;
    const int holder = vrex::testing::listenOnIpv6Loopback(4, taken);
    ASSERT_GE(holder, 0);
    {
        // Bounded: a host that took the port anyway would serve until told to end.
        WebHost refused(WebHost::Options{taken, "", nullptr});
        Builder builder;
        auto running = std::async(std::launch::async, [&] { builder.run(AppConfig{}, refused); });
        const bool ended = running.wait_for(30s) == std::future_status::ready;
        if (!ended) refused.exit(0);
        EXPECT_TRUE(ended) << "a host started on a port that another program holds on [::1]";
        EXPECT_THROW(running.get(), std::runtime_error);
    }
    // Only a preference, as after a restart: served on another port.
    const std::string handover =
        "web-host\nport " + std::to_string(taken) + "\ntoken " + std::string(32, 'a') + "\nsecret " + std::string(64, 'b') + "\n";
    {
        RunningWebHost moved(0, nullptr, WebHost::Options{}.request_window, handover);
        EXPECT_NE(moved.port(), taken);
        expectServedAtOnce(moved);
    }
    ::close(holder);
}

TEST(WebHost, AHostResumedFromARestartHandoverKeepsItsAddressAndPageSecret) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string secret(64, 'c');
    const auto handover = [&](const std::string& port) { return "web-host\nport " + port + "\ntoken " + token + "\nsecret " + secret + "\n"; };
    for (const std::string& text : {std::string(), handover("0"), handover("65536"), handover("80x"), handover("8080").substr(1),
                                    handover("8080") + "more\n", handover("8080").substr(0, handover("8080").size() - 1),
                                    "web-host\nport 8080\ntoken " + token.substr(1) + "\nsecret " + secret + "\n",
                                    "web-host\nport 8080\ntoken " + token + "\nsecret " + std::string(64, 'C') + "\n"}) {
        SCOPED_TRACE(text);
        WebHost::Options options;
        EXPECT_FALSE(options.resume(text));
        EXPECT_EQ(options.port, 0);
        EXPECT_TRUE(options.token.empty());
        EXPECT_TRUE(options.page_secret.empty());
    }

    auto first = std::make_unique<RunningWebHost>(0, &web_host_page::assets());
    const int port = first->port();
    {
        // The port is taken: served elsewhere, with the same token and secret.
        RunningWebHost elsewhere(0, &web_host_page::assets(), WebHost::Options{}.request_window, handover(std::to_string(port)));
        EXPECT_NE(elsewhere.port(), port);
        EXPECT_EQ(elsewhere.base(), "/" + token + "/");
        EXPECT_EQ(shimProof(elsewhere).first, secret);
    }
    const std::string first_image = shimImage(*first);
    first.reset();
    RunningWebHost resumed(0, &web_host_page::assets(), WebHost::Options{}.request_window, handover(std::to_string(port)));
    EXPECT_EQ(resumed.port(), port);
    EXPECT_EQ(resumed.base(), "/" + token + "/");
    EXPECT_EQ(shimProof(resumed), std::make_pair(secret, port));
    // A new image: the page the first one served learns that the program started again.
    EXPECT_NE(shimImage(resumed), first_image);
    EXPECT_EQ(shimImage(resumed).size(), 16u);
    const auto reply = resumed.command("echo", "[1]");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "[1]");
}

// The web host's connections: one thread runs libmicrohttpd's event loop over all of them, so that no
// connection holds a thread of its own, whatever it sends or withholds. A connection must deliver a
// whole request (head and body) within the request window after it opened or after its previous
// answer went out; a request that waits for its answer (a command still running, an event stream
// with nothing to send) leaves the event loop until it is kicked, and meanwhile what its peer still
// sends is read and dropped, up to a bound. Connections stay below the process's descriptor limit:
// beyond the bound a new connection closes another for its place, never itself while another may
// go: first the oldest of those that never showed what lets them in (the handler trusts a request
// that did), then the oldest idle one (which has sent no whole request since it opened or since its
// last answer), then the one whose answer has waited longest, beyond a short bound, for its peer to
// read it.
//
// Threads: the loop thread calls the handler and owns every connection; kick() and stop() are
// called from any thread. Locks: kicks_mutex_ only, held briefly and never while calling out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <microhttpd.h>

namespace vrex::framework::web {

using Clock = std::chrono::steady_clock;
struct Link;  // one connection, the loop thread's
using Fields = std::vector<std::pair<std::string, std::string>>;

// The body of an answer that never ends by itself (an event stream), pulled whenever its
// connection may write.
class Source {
public:
    virtual ~Source() = default;
    static constexpr long kNothingYet = 0;
    static constexpr long kEnd = -1;   // all was written: the connection ends
    static constexpr long kDrop = -2;  // the connection ends at once
    // Copies up to `size` bytes into `buffer` and says how many; kNothingYet leaves the connection
    // waiting until it is kicked.
    virtual long pull(char* buffer, std::size_t size) = 0;
};

struct Answer {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    Fields fields;
    bool close = false;              // the connection ends with this answer
    std::shared_ptr<Source> stream;  // instead of the body
};

// Answer `text` with `status`, stored nowhere.
Answer refusal(int status, std::string text);

// A request as its handler sees it, on the loop thread.
class Request {
public:
    std::uint64_t id() const { return id_; }
    const std::string& method() const { return method_; }
    // Decoded, without its query; a NUL it holds is kept.
    const std::string& path() const { return path_; }
    const std::string& body() const { return body_; }
    // Every value of the head's field `name` (compared without case), in the order sent.
    std::vector<std::string> fields(std::string_view name) const;
    // The first value, or empty.
    std::string field(std::string_view name) const;
    bool hasField(std::string_view name) const { return !fields(name).empty(); }
    // The first value of the query's parameter, or empty.
    std::string query(std::string_view name) const;
    // The request showed what lets it in: its connection keeps its place before those that did not.
    void trust();

private:
    friend class Connections;
    Request(std::uint64_t id, MHD_Connection* connection, std::string method, std::string path)
        : id_(id), connection_(connection), method_(std::move(method)), path_(std::move(path)) {}
    std::uint64_t id_;
    MHD_Connection* connection_;
    std::string method_;
    std::string path_;
    std::string body_;
    bool complete_ = false;
    Link* link_ = nullptr;
    bool endless_ = false;  // answered with a stream
};

class Handler {
public:
    virtual ~Handler() = default;
    // The request's head has come: an answer refuses it before its body is read, and its
    // connection ends; none lets it go on.
    virtual std::optional<Answer> head(Request& request) = 0;
    // The whole request: its answer, or none while it waits. The handler kicks it once the answer
    // can come, and is asked again.
    virtual std::optional<Answer> serve(Request& request) = 0;
    // The request has ended, answered or not (its connection may have gone).
    virtual void ended(std::uint64_t id) = 0;
};

class Connections {
public:
    struct Options {
        int listening_socket = -1;  // bound and listening; taken over
        std::chrono::seconds request_window{5};
        std::function<void()> tick;  // a few times a second, on the loop thread
        // How many connections are kept at most; 0: as many as the descriptor limit leaves room for.
        std::size_t bound = 0;
    };

    // Throws std::runtime_error when the event loop cannot start.
    Connections(Options options, Handler& handler);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // From any thread: the waiting request `id` has something now. Nothing for a request that
    // has ended.
    void kick(std::uint64_t id);
    // Takes no new connection, closes the idle ones, gives the rest up to `flush` to finish and
    // then closes them.
    void stop(std::chrono::milliseconds flush);
    // How many connections are kept at most.
    std::size_t bound() const { return bound_; }

private:
    struct Pull;
    static MHD_Result onAccess(void* self, MHD_Connection* connection, const char* url, const char* method,
                               const char* version, const char* upload, std::size_t* upload_size, void** request);
    static void onCompleted(void* self, MHD_Connection* connection, void** request, MHD_RequestTerminationCode why);
    static void onConnection(void* self, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode what);
    static void* onTarget(void* self, const char* target, MHD_Connection* connection);
    static ssize_t onPull(void* pull, std::uint64_t position, char* buffer, std::size_t size);
    static void onPullEnd(void* pull);

    MHD_Result access(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                      std::size_t* upload_size, void** request);
    MHD_Result queue(Request& request, Answer answer);
    bool suspend(Link& link);
    void resume(Link& link);
    void drop(Link& link);
    void watch(Link& link, bool on);
    void peerSent(Link& link, std::uint32_t events);
    void opened(MHD_Connection* connection, void** context);
    void closed(void** context);
    void becameIdle(Link& link);
    void evictFor(Link& newest);
    void expire(Clock::time_point now);
    void takeKicks();
    void loop();
    void wake();

    Options options_;
    Handler& handler_;
    std::size_t bound_ = 0;
    MHD_Daemon* daemon_ = nullptr;
    int epoll_ = -1;
    int wake_ = -1;  // an eventfd
    // Loop thread only.
    std::list<Link> links_;
    std::size_t evicting_ = 0;  // links closed for newer ones, not yet gone
    std::unordered_map<std::uint64_t, Request*> requests_;
    std::uint64_t last_id_ = 0;
    bool final_ = false;  // closing: nothing waits any more
    std::mutex kicks_mutex_;  // guards kicks_ and stop_
    std::vector<std::uint64_t> kicks_;
    std::optional<Clock::time_point> stop_;  // when the remaining connections are closed
    std::thread thread_;
};

}  // namespace vrex::framework::web

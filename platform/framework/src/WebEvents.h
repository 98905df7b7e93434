// The page's event streams (server-sent events): every event is numbered and sent to every open
// stream. A few streams are kept: a newer one beyond them puts the oldest aside, which is told so
// and closed (its page then keeps it closed rather than put another page's aside in turn). A stream
// whose reader lets too much pile up is closed; an idle one hears a comment now and then, which
// keeps it alive and notices a reader that went away. A stream names the page that opened it: once
// the last stream of a page is closed by its reader (not set aside, dropped or closed by the host),
// that page has gone (the tab closed or loaded again), and the page-gone callback hears of it.
//
// Threads: open(), keepAlive() and ended() on the connections' loop thread, which also calls the
// page-gone callback; broadcast() and sent() from any thread. Locks: mutex_ only, never held while
// calling out but for Connections::kick, which takes none of ours.
#pragma once

#include "WebConnections.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vrex::framework::web {

// An event stream holds at most this much for its reader; a larger event is refused.
inline constexpr std::size_t kMaxStreamBacklog = 4u * 1024 * 1024;
// An event's frame is its message and at most this much around it ("id: {n}\ndata: " and a blank
// line). A message that would not fit an empty backlog is refused: sent, it would close every stream.
inline constexpr std::size_t kMaxEventFrameOverhead = 64;
inline constexpr std::size_t kMaxEventMessageBytes = kMaxStreamBacklog - kMaxEventFrameOverhead;

class Events {
public:
    using PageGone = std::function<void(const std::string& page)>;

    explicit Events(Connections* connections = nullptr, PageGone page_gone = {})
        : connections_(connections), page_gone_(std::move(page_gone)) {}
    void attach(Connections& connections);

    // The answer that opens a stream for `request` from the page `page` (empty: none named), whose
    // first message is `first` (one line of JSON) numbered with the events sent so far.
    Answer open(const Request& request, const std::string& first, const std::string& page = {});
    // Sends one event, numbered, to every open stream: `message` is one line of JSON.
    void broadcast(const std::string& message);
    // How many events have been sent so far.
    std::uint64_t sent();
    // Idle streams hear a comment.
    void keepAlive();
    // Every stream ends once what it holds is written.
    void close();
    void ended(std::uint64_t id);

private:
    struct Stream;
    void kick(std::uint64_t id);

    Connections* connections_;
    const PageGone page_gone_;
    std::mutex mutex_;  // guards everything below and every Stream
    std::map<std::uint64_t, std::shared_ptr<Stream>> streams_;  // by request id, so by age
    std::uint64_t events_ = 0;
    bool closed_ = false;
};

}  // namespace vrex::framework::web

#include "WebEvents.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vrex::framework::web {

namespace {

// Open event streams: the page needs one; a newer stream puts the oldest aside (kSetAsideMessage).
constexpr std::size_t kMaxEventStreams = 4;
// The last message of a stream put aside for a newer one. Its page keeps it closed and says so,
// rather than open it again, which would put another page's aside, and so on without end.
constexpr std::string_view kSetAsideMessage = "data: {\"setAside\":true}\n\n";
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);

}  // namespace

struct Events::Stream final : Source {
    Events& events;
    std::uint64_t id;
    std::string page;  // the page that opened it; empty: none named
    std::deque<std::string> out;
    std::size_t offset = 0;   // into out.front()
    std::size_t backlog = 0;  // bytes in out
    bool ending = false;      // ends once out is written
    bool dropped = false;     // ends at once
    Clock::time_point last_queued = Clock::now();

    Stream(Events& owner, std::uint64_t request, std::string opener)
        : events(owner), id(request), page(std::move(opener)) {}

    void queue(std::string bytes) {
        backlog += bytes.size();
        last_queued = Clock::now();
        out.push_back(std::move(bytes));
    }

    long pull(char* buffer, std::size_t size) override {
        std::lock_guard lock(events.mutex_);
        if (dropped) return kDrop;
        std::size_t copied = 0;
        while (copied < size && !out.empty()) {
            const std::string& chunk = out.front();
            const std::size_t part = std::min(size - copied, chunk.size() - offset);
            std::memcpy(buffer + copied, chunk.data() + offset, part);
            copied += part;
            offset += part;
            backlog -= part;
            if (offset == chunk.size()) {
                out.pop_front();
                offset = 0;
            }
        }
        if (copied > 0) return static_cast<long>(copied);
        return ending ? kEnd : kNothingYet;
    }
};

void Events::attach(Connections& connections) {
    std::lock_guard lock(mutex_);
    connections_ = &connections;
}

void Events::kick(std::uint64_t id) {
    if (connections_ != nullptr) connections_->kick(id);
}

Answer Events::open(const Request& request, const std::string& first, const std::string& page) {
    auto stream = std::make_shared<Stream>(*this, request.id(), page);
    Answer answer;
    answer.content_type = "text/event-stream";
    answer.fields = {{"Cache-Control", "no-store"}};
    answer.stream = stream;
    std::lock_guard lock(mutex_);
    // The number reached so far: the page waits for none of the events sent before its stream.
    stream->queue("id: " + std::to_string(events_) + "\ndata: " + first + "\n\n");
    if (closed_) {
        stream->ending = true;
        return answer;
    }
    streams_[request.id()] = stream;
    std::size_t open = 0;
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        Stream& each = *it->second;
        if (each.ending || ++open <= kMaxEventStreams) continue;
        each.queue(std::string(kSetAsideMessage));
        each.ending = true;
        kick(each.id);
    }
    return answer;
}

void Events::broadcast(const std::string& message) {
    std::lock_guard lock(mutex_);
    const std::string frame = "id: " + std::to_string(++events_) + "\ndata: " + message + "\n\n";
    for (auto& [id, stream] : streams_) {
        if (stream->ending) continue;
        if (stream->backlog + frame.size() > kMaxStreamBacklog) {
            // Its reader stopped reading: closed (its browser opens it again).
            stream->dropped = true;
        } else {
            stream->queue(frame);
        }
        kick(id);
    }
}

std::uint64_t Events::sent() {
    std::lock_guard lock(mutex_);
    return events_;
}

void Events::keepAlive() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto& [id, stream] : streams_) {
        if (stream->ending || !stream->out.empty() || now - stream->last_queued < kStreamKeepAlive) continue;
        stream->queue(": keep-alive\n\n");
        kick(id);
    }
}

void Events::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, stream] : streams_) {
        stream->ending = true;
        kick(id);
    }
}

void Events::ended(std::uint64_t id) {
    std::string gone;
    {
        std::lock_guard lock(mutex_);
        const auto it = streams_.find(id);
        if (it == streams_.end()) return;
        const auto stream = it->second;
        streams_.erase(it);
        // A stream the host ended says nothing of its page, which may open another (or keeps it
        // closed, set aside, while it still works).
        const bool reader_left = !stream->ending && !stream->dropped && !closed_;
        const auto same_page = [&](const auto& entry) { return entry.second->page == stream->page; };
        const bool last_of_its_page = std::none_of(streams_.begin(), streams_.end(), same_page);
        if (reader_left && !stream->page.empty() && last_of_its_page) gone = stream->page;
    }
    if (!gone.empty() && page_gone_) page_gone_(gone);
}

}  // namespace vrex::framework::web

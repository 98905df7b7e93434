// The page's commands: one POST each, handed to the UI thread, whose answer goes out on the
// request's connection whenever it comes (the connection waits without a thread meanwhile). Every
// answer says how many events were sent before it (kEventsHeader), and proves the program for the
// page's nonce. A closing program answers what is still pending with 503, so closing never waits
// for a command.
//
// Threads: serve() and ended() on the connections' loop thread; answers come from any thread.
// Locks: mutex_ only; Events::mutex_ and Connections' kick lock may be taken under it.
#pragma once

#include "WebAccess.h"
#include "WebConnections.h"
#include "WebEvents.h"

#include "vrex_framework/App.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vrex::framework::web {

class Commands : public std::enable_shared_from_this<Commands> {
public:
    // post: runs a task on the UI thread.
    Commands(const Access& access, Events& events, AppHandle app, std::function<void(std::function<void()>)> post)
        : access_(access), events_(events), app_(std::move(app)), post_(std::move(post)) {}
    void attach(Connections& connections);

    // The whole request of `command`: its answer once it has come, none while it is pending.
    std::optional<Answer> serve(const Request& request, const std::string& command);
    // Answers every pending command 503; later ones are answered so at once.
    void close();
    void ended(std::uint64_t id);

private:
    struct Pending {
        std::string proof;  // for the page's nonce, or none
        std::optional<InvokeResponse> reply;
        std::uint64_t events_before = 0;
    };
    void resolve(std::uint64_t id, InvokeResponse reply);
    Answer answerOf(Pending& pending) const;

    const Access& access_;
    Events& events_;
    AppHandle app_;
    std::function<void(std::function<void()>)> post_;
    std::mutex mutex_;  // guards everything below
    Connections* connections_ = nullptr;
    std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;  // by request id
    bool closed_ = false;
};

}  // namespace vrex::framework::web

/*
 * Carries each command from the connections' loop to the UI thread and its reply back, by way of a
 * map of waiting requests keyed by request id. The first serve() call records the request and
 * posts the command; resolve() stores the reply and kicks the connection, which makes the loop
 * call serve() again to collect it. mutex_ guards that map and the closing flag across these
 * threads.
 */
#include "WebCommands.h"

#include "vrex_framework/PageShim.h"

namespace vrex::framework::web {

namespace {

const std::string kClosingText = "the program is closing";

}  // namespace

void Commands::attach(Connections& connections) {
    std::lock_guard lock(mutex_);
    connections_ = &connections;
}

std::optional<Answer> Commands::serve(const Request& request, const std::string& command) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(request.id());
    if (it != pending_.end()) {
        // Once closed_ is set, a request without a reply falls through to the 503.
        if (!it->second->reply && !closed_) return std::nullopt;
        Answer answer = answerOf(*it->second);
        pending_.erase(it);
        return answer;
    }
    auto pending = std::make_shared<Pending>();
    pending->proof = access_.proofOf(request.field(kNonceHeader));
    if (closed_) return answerOf(*pending);
    // Recorded before the post, so that resolve() finds the entry however soon the reply comes.
    // The post runs under mutex_, so post_ must queue the task: a command replying inline would
    // lock mutex_ again.
    pending_[request.id()] = pending;
    const std::uint64_t id = request.id();
    // A command may answer after the host has gone (a task of the run time).
    post_([self = weak_from_this(), id, app = app_, command, body = request.body()] {
        app.dispatchInvoke(command, InvokePayload::fromJson(body.empty() ? "{}" : body), [self, id](InvokeResponse reply) {
            if (auto commands = self.lock()) commands->resolve(id, std::move(reply));
        });
    });
    return std::nullopt;
}

void Commands::resolve(std::uint64_t id, InvokeResponse reply) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    // The first reply wins; one for a request that has ended is dropped.
    if (it == pending_.end() || it->second->reply) return;
    it->second->events_before = events_.sent();
    it->second->reply = std::move(reply);
    if (connections_ != nullptr) connections_->kick(id);
}

Answer Commands::answerOf(Pending& pending) const {
    Answer answer;
    answer.fields = access_.proofFields(pending.proof);
    answer.fields.emplace_back("Cache-Control", "no-store");
    if (!pending.reply) {
        answer.status = 503;
        answer.body = kClosingText;
        answer.close = true;
        return answer;
    }
    answer.status = pending.reply->ok ? 200 : 400;
    answer.content_type = pending.reply->ok ? "application/json" : "text/plain; charset=utf-8";
    // Moves the body out, so a reply can be answered only once; serve() erases its entry right
    // after.
    answer.body = std::move(pending.reply->body);
    answer.fields.emplace_back(std::string(kEventsHeader), std::to_string(pending.events_before));
    return answer;
}

void Commands::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, pending] : pending_) {
        if (pending->reply) continue;
        // Answered 503 when its connection is next served.
        if (connections_ != nullptr) connections_->kick(id);
    }
}

void Commands::ended(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Finds nothing when serve() already collected the answer.
    pending_.erase(id);
}

}  // namespace vrex::framework::web

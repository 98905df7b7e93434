/*
 * Hands a command's answer back at most once and prepares what travels with an invocation. Copies
 * of a resolver share one state, so the first resolve or reject on any of them wins and later ones
 * return false. When the last copy goes without an answer, that state answers itself with a
 * failure.
 */
#include "vrex_framework/Invoke.h"

#include <atomic>
#include <utility>

namespace vrex::framework {

InvokePayload InvokePayload::fromJson(std::string text) {
    InvokePayload payload;
    payload.kind = Kind::Json;
    payload.json = std::move(text);
    return payload;
}

InvokePayload InvokePayload::fromBytes(std::vector<std::uint8_t> data) {
    InvokePayload payload;
    payload.kind = Kind::Bytes;
    payload.json.clear();
    payload.bytes = std::move(data);
    return payload;
}

struct InvokeResolver::Shared {
    std::function<void(InvokeResponse)> deliver;
    std::atomic<bool> answered{false};

    bool answer(InvokeResponse response) {
        // The exchange makes claiming the answer atomic: of two threads answering together, one
        // sees false and delivers, the other returns before touching deliver.
        if (answered.exchange(true)) return false;
        if (deliver) deliver(std::move(response));
        return true;
    }

    ~Shared() {
        // This can run deliver from a destructor, on the thread that drops the last copy, so a
        // deliver that throws there ends the process.
        if (!answered.load()) answer({false, kUnansweredText});
    }
};

InvokeResolver::InvokeResolver(std::function<void(InvokeResponse)> deliver) : shared_(std::make_shared<Shared>()) {
    shared_->deliver = std::move(deliver);
}

bool InvokeResolver::resolve(std::string json_value) const { return shared_->answer({true, std::move(json_value)}); }

bool InvokeResolver::reject(std::string text) const { return shared_->answer({false, std::move(text)}); }

bool InvokeResolver::answered() const { return shared_->answered.load(); }

std::string commandNotFoundText(const std::string& command) { return "Command " + command + " not found"; }

bool jsonDepthWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // With a limit of 2, "[[1]]" passes and "[[[" fails at its third bracket. Brackets
                // inside strings never reach this switch.
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                // Unmatched closers are ignored, since depth is unsigned and would wrap below
                // zero.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

std::string jsonTooDeepText(const std::string& what) {
    return what + ": the JSON is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace vrex::framework

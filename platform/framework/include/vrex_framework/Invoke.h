// One call of the page into the program: the command name, its payload (a JSON text or raw
// bytes) and the resolver through which the call is answered exactly once, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vrex::framework {

class AppHandle;

// The payload of an invoke call. The JSON form keeps the page's text unparsed, so the command's
// own decoder sees number forms and key order exactly as sent.
struct InvokePayload {
    enum class Kind { Json, Bytes };

    Kind kind = Kind::Json;
    std::string json = "{}";
    std::vector<std::uint8_t> bytes;

    static InvokePayload fromJson(std::string text);
    static InvokePayload fromBytes(std::vector<std::uint8_t> data);
};

// What goes back to the page: a JSON value that resolves its promise, or a text that rejects it.
struct InvokeResponse {
    bool ok = false;
    std::string body;  // ok: compact JSON text of the value; otherwise the failure text
};

// Answers one call. Copies share one answer: the first resolve or reject wins and later ones
// are ignored (they return false). When the last copy goes away unanswered, the call is rejected
// with kUnansweredText so the page's promise never hangs.
class InvokeResolver {
public:
    static constexpr const char* kUnansweredText = "command ended without an answer";

    explicit InvokeResolver(std::function<void(InvokeResponse)> deliver);

    bool resolve(std::string json_value) const;
    bool reject(std::string text) const;
    bool answered() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct InvokeRequest {
    std::string command;
    InvokePayload payload;
    InvokeResolver resolver;
};

// The application's handler of all commands. Returns true when it took the request over (it will
// then answer it exactly once); false lets the framework reject it as an unknown command.
using InvokeHandler = std::function<bool(AppHandle& app, InvokeRequest& request)>;

// The framework's own text for a command no handler took.
std::string commandNotFoundText(const std::string& command);

// The largest command body a host takes; a larger one is refused (413) before it is parsed.
inline constexpr std::size_t kMaxCommandBodyBytes = 16u * 1024 * 1024;

// How deep a JSON text from outside may nest. Parsers and writers recurse per level, so a text
// nested tens of thousands deep would overflow the stack: every door refuses deeper texts first.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether the JSON text nests at most limit arrays and objects deep. Only brackets outside
// strings count; the text need not be valid JSON otherwise (the parser judges that).
bool jsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The refusal of a text nested too deep, naming what carried it.
std::string jsonTooDeepText(const std::string& what);

}  // namespace vrex::framework

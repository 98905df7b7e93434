// The script both page hosts run before the page's own scripts. It publishes window.__VREX__:
//   core.invoke(command, args)  -> promise of the command's value; rejects with the program's text
//   core.invokeStream(command, args) -> promise of a ReadableStream of the value's JSON text in
//                                   byte chunks (for an answer large enough that the page reads it
//                                   as it arrives); rejects as invoke does
//   event.listen(event, handler) -> promise of an unlisten function; event.unlisten(id)
//   app.getVersion()            -> promise of the application version
//   window.setTitle(title)      -> promise; sets the window title
//   program.check()             -> promise of 'ok', 'no-answer' or 'refused' (see below)
//   program.status()            -> 'proven', 'unproven' or 'refused'
// Every call is one POST of the JSON arguments to <base>__vrex/ipc/<command>; 200 carries the
// JSON value, any other status the rejection text. Events arrive through
// window.__VREX__.__deliver(event, payload): the window host evaluates that call, the web host
// feeds it from the server-sent events at <base>__vrex/events.
// In both hosts the page hears every event emitted before a command's answer ahead of that answer.
// The window host evaluates both in order; the web host numbers its events (the SSE id, and a
// first message on each stream with the number reached so far) and tells with each answer, in the
// header kEventsHeader, how many it had sent: the shim holds the answer until its stream has
// brought those, unless the stream is down.
// The web host's page talks only to the program that served it, which another program can replace
// on the same port once it has ended: the host writes a secret of its launch into the shim, which
// never sends it; asked with a fresh nonce at <origin>/kProofPath?nonce=<32 hex digits>, outside the
// token's path (so that no other program learns the token from a check), the program answers the
// hex HMAC-SHA-256 of pageProofMessage(its own port, nonce) keyed with the secret. Its own port is
// inside, so a program on the page's port cannot pass on a proof asked of the program elsewhere.
// A command, or the event stream, that gets no answer leaves the program unproven: nothing more
// goes out before a proof. An answer without the proof (another program, or one started since,
// whose secret differs) refuses the program for good: nothing more goes out until the page is
// loaded again from its program. The window host has no port to lose: its checks always pass.
#pragma once

#include <string>
#include <string_view>

namespace vrex::framework {

inline constexpr std::string_view kIpcPrefix = "__vrex/ipc/";
inline constexpr std::string_view kEventsPath = "__vrex/events";
inline constexpr std::string_view kEventsHeader = "X-Vrex-Events";
inline constexpr std::string_view kProofPath = "__vrex/proof";

enum class EventTransport { Evaluate, ServerSentEvents };

// page_secret and port: the web host's secret of this launch and the port it serves on.
std::string pageShimScript(const std::string& base_url, EventTransport transport, const std::string& page_secret = "",
                           int port = 0);

// What the program's proof signs: a fixed label, its port and the page's nonce.
std::string pageProofMessage(int port, std::string_view nonce);

// The script that delivers one event to the page (for hosts that evaluate script).
std::string eventDeliveryScript(const std::string& event, const std::string& payload_json);

// A JSON text literal of text, safe to put inside a <script> element.
std::string scriptStringLiteral(std::string_view text);

}  // namespace vrex::framework

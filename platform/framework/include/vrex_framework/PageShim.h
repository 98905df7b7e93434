// The script both page hosts run before the page's own scripts. It publishes window.__VREX__:
//   core.invoke(command, args)  -> promise of the command's value; rejects with the program's text
//   core.invokeStream(command, args) -> promise of a ReadableStream of the value's JSON text in
//                                   byte chunks (for an answer large enough that the page reads it
//                                   as it arrives); rejects as invoke does
//   event.listen(event, handler) -> promise of an unlisten function; event.unlisten(id)
//   app.getVersion()            -> promise of the application version
//   window.setTitle(title)      -> promise; sets the window title
// Every call is one POST of the JSON arguments to <base>__vrex/ipc/<command>; 200 carries the
// JSON value, any other status the rejection text. Events arrive through
// window.__VREX__.__deliver(event, payload): the window host evaluates that call, the web host
// feeds it from the server-sent events at <base>__vrex/events.
// In both hosts the page hears every event emitted before a command's answer ahead of that answer.
// The window host evaluates both in order; the web host numbers its events (the SSE id, and a
// first message on each stream with the number reached so far) and tells with each answer, in the
// header kEventsHeader, how many it had sent: the shim holds the answer until its stream has
// brought those, unless the stream is down.
#pragma once

#include <string>
#include <string_view>

namespace vrex::framework {

inline constexpr std::string_view kIpcPrefix = "__vrex/ipc/";
inline constexpr std::string_view kEventsPath = "__vrex/events";
inline constexpr std::string_view kEventsHeader = "X-Vrex-Events";

enum class EventTransport { Evaluate, ServerSentEvents };

std::string pageShimScript(const std::string& base_url, EventTransport transport);

// The script that delivers one event to the page (for hosts that evaluate script).
std::string eventDeliveryScript(const std::string& event, const std::string& payload_json);

// A JSON text literal of text, safe to put inside a <script> element.
std::string scriptStringLiteral(std::string_view text);

}  // namespace vrex::framework

// The script both page hosts run before the page's own scripts. It publishes window.__VREX__:
//   core.invoke(command, args[, options]) -> promise of the command's value; rejects with the
//                                   program's text. options.secret: the arguments carry a secret
//                                   (a login token, a password), which goes out only to a program
//                                   that has just proved itself (below)
//   core.invokeStream(command, args[, options]) -> promise of a ReadableStream of the value's JSON
//                                   text in byte chunks (for an answer large enough that the page
//                                   reads it as it arrives); rejects as invoke does
//   event.listen(event, handler) -> promise of an unlisten function; event.unlisten(id)
//   app.getVersion()            -> promise of the application version
//   window.setTitle(title)      -> promise; sets the window title
//   program.check()             -> promise of 'ok', 'no-answer', 'slow', 'refused' or 'restarted'
//                                   (below)
//   program.status()            -> 'proven', 'unproven', 'refused' or 'restarted'
//   program.line()              -> 'open', 'down' or 'set-aside' (the line, below)
//   program.takeLineBack()      -> promise; opens a line that was set aside again
//   page.id                     -> this page's id: 32 hex digits, new with every load of the page
// Every call is one POST of the JSON arguments to <base>__vrex/ipc/<command>; 200 carries the
// JSON value, any other status the rejection text. Events arrive through
// window.__VREX__.__deliver(event, payload): the window host evaluates that call, the web host
// feeds it from the server-sent events at <base>__vrex/events.
// Every command carries the page's id in kPageHeader, and the event stream in its query (page=):
// the host tells the program when that page has gone (App.h, PageGoneHook). The window host has one
// page at a time, gone when another document replaces it or its web process ends; the web host takes
// a page for gone when the last of its event streams is closed by the browser rather than by the
// host (the tab closed or loaded again). A page whose line was set aside is not seen to go.
// In both hosts the page hears every event emitted before a command's answer ahead of that answer.
// The window host evaluates both in order; the web host numbers its events (the SSE id, and a
// first message on each stream with the number reached so far) and tells with each answer, in the
// header kEventsHeader, how many it had sent: the shim holds the answer until its stream has
// brought those, unless the stream is down.
// The web host's page talks only to the program that served it, which another program can replace
// on the same port once it has ended. The host writes a secret of its launch and an id of its
// program image (new at every start, also after a restart) into the shim, which never sends the
// secret. The program proves itself with the hex HMAC-SHA-256 of pageProofMessage(its own port,
// nonce) keyed with the secret, for a fresh nonce of the page (32 hex digits): its own port is
// inside, so a program on the page's port cannot pass on a proof asked of the program elsewhere.
//  - Asked at <origin>/kProofPath?nonce=<nonce>, outside the token's path (so that no other program
//    learns the token from a check), it answers the proof, and its image in kImageHeader.
//  - Every command carries a nonce in kNonceHeader, and every answer of the program carries the
//    proof in kProofHeader and its image in kImageHeader.
//  - The event stream, asked for with ?nonce=<nonce> (EventSource sends no header), begins with a
//    message {"proof", "image"}. The shim keeps this stream open for as long as the page lives: it
//    is the page's line to the program, which breaks the moment the program ends. The web host
//    keeps a few streams: a newer one puts the oldest aside with the message {"setAside": true},
//    after which its page keeps the line closed (it does not take that for an end of the program)
//    until the page takes it back; without a line the program proves itself on every check.
// While the line stands, commands go out; secret arguments only after a fresh proof. Once it
// broke, or a command got no answer or one without a proof, the program is unproven: nothing goes
// out before it has proved itself again, and the line opens again only then. A question is asked
// for a few seconds at most; one answered with an error status or a dropped connection is asked
// again within them. A check tells a program that has gone from one that is there but slow ('slow':
// the question was taken and not answered in time, and the line did not break meanwhile, as it
// does when the program ends); whatever holds the question open after the line broke is no proof
// of the program ('no-answer') until the program has proved itself to a question asked after the
// break (the answer to one asked before can come after it). A wrong proof (another program)
// refuses the program for good; a proof of another image (the program started again, without what
// the page shows) ends sending too: the page must be loaded again from its program. The window
// host has no port to lose: its checks always pass.
#pragma once

#include <string>
#include <string_view>

namespace vrex::framework {

inline constexpr std::string_view kIpcPrefix = "__vrex/ipc/";
inline constexpr std::string_view kEventsPath = "__vrex/events";
inline constexpr std::string_view kEventsHeader = "X-Vrex-Events";
inline constexpr std::string_view kProofPath = "__vrex/proof";
inline constexpr std::string_view kNonceHeader = "X-Vrex-Nonce";
inline constexpr std::string_view kProofHeader = "X-Vrex-Proof";
inline constexpr std::string_view kImageHeader = "X-Vrex-Image";
inline constexpr std::string_view kPageHeader = "X-Vrex-Page";
inline constexpr std::string_view kPageParameter = "page";

enum class EventTransport { Evaluate, ServerSentEvents };

// page_secret, port and image: the web host's secret of this launch, the port it serves on and the
// id of this program image.
std::string pageShimScript(const std::string& base_url, EventTransport transport, const std::string& page_secret = "",
                           int port = 0, const std::string& image = "");

// Whether text is a page's id as the shim makes it; anything else names no page.
bool isPageId(std::string_view text);

// What the program's proof signs: a fixed label, its port and the page's nonce.
std::string pageProofMessage(int port, std::string_view nonce);

// The script that delivers one event to the page (for hosts that evaluate script).
std::string eventDeliveryScript(const std::string& event, const std::string& payload_json);

// A JSON text literal of text, safe to put inside a <script> element.
std::string scriptStringLiteral(std::string_view text);

}  // namespace vrex::framework

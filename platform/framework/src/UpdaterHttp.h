// The updater's HTTP: URLs and their origins, and GET requests with libcurl that follow
// redirects themselves so that the login credential never leaves the endpoint's origin.
#pragma once

#include "vrex_framework/Outcome.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrex::framework::updater_http {

struct Url {
    std::string text;    // as curl normalises it
    std::string redacted;  // text without user info, query and fragment: for messages and logs
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 in brackets
    std::string port;    // the scheme's default when the URL names none

    bool sameOrigin(const Url& other) const { return scheme == other.scheme && host == other.host && port == other.port; }
    bool isLoopback() const;
    // Whether a login credential may travel to it at all: over https, or to loopback (tests).
    bool mayCarryCredential() const { return scheme == "https" || isLoopback(); }
};

// Fails with the URL parser's message.
Outcome<Url> parseUrl(const std::string& text);

// A URL as messages and logs may show it: without user name, password, query and fragment.
std::string redactUrl(std::string_view text);

struct Request {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as Authorization only to URLs of this origin, and only over https or to loopback.
    std::optional<std::string> authorization;
    std::optional<Url> credential_origin;
    // Bounds: the whole exchange, redirects included (0: none), a body size (0: none), a stall rule.
    std::chrono::milliseconds total_timeout{0};
    std::uint64_t max_body_bytes = 0;
    long low_speed_bytes = 1;
    long low_speed_seconds = 60;
};

// Whether a request to url may carry the credential that belongs to origin.
bool credentialAllowed(const Url& url, const Url& origin);

struct Response {
    long status = 0;
    std::string body;                           // only when no sink was given
    std::optional<std::uint64_t> content_length;
};

// Receives the body of a successful (2xx) response chunk by chunk; false aborts the transfer.
using ChunkSink = std::function<bool(const char* data, std::size_t size, std::optional<std::uint64_t> content_length)>;

// One GET, following up to ten redirects. Only the body of a 2xx answer goes to the sink. A body
// beyond max_body_bytes or beyond its own Content-Length ends the transfer with a failure, and so
// do the whole exchange's time-out and the run time's shutdown (ShutdownSignal.h), within about a
// second. The body of a redirect or of a failure status is read up to 64 KiB at most and dropped:
// past that the transfer ends and the answer counts with its status (a redirect is followed).
Outcome<Response> get(const Request& request, const ChunkSink& sink = nullptr);

}  // namespace vrex::framework::updater_http

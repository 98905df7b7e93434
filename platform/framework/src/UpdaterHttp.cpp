/*
 * Fetches a URL over HTTP or HTTPS with libcurl, one hop at a time. For each hop get parses and
 * checks the URL, decides whether the credential goes along, runs a single curl request and then
 * follows a redirect itself. While curl runs it calls back into onBody and watchTransfer, which
 * share a Transfer with get: a callback that ends the transfer on purpose notes why there or
 * relies on the shutdown signal, and get turns that into the failure's text. The body of a 2xx
 * answer goes to the caller's sink, or into the Response when there is none.
 */
#include "UpdaterHttp.h"

#include "vrex_framework/ShutdownSignal.h"

#include <curl/curl.h>
#include <curl/header.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

namespace vrex::framework::updater_http {

namespace {

// The loop in get counts hops from 0 through 10, so at most eleven requests go out: ten redirects
// are followed, and an eleventh ends in a failure.
constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
// Of the body of a redirect or a failure, which nobody reads, no more than an error page: one
// that goes on ends the transfer, and the answer stands with its status.
constexpr std::uint64_t kMaxUnwantedBodyBytes = 64 * 1024;
// curl's own time-out comes this long after the deadline, in case the progress check below is
// not reached; its clock is not quite ours, so it alone could end a transfer just before it.
constexpr std::chrono::milliseconds kCurlTimeoutSlack{1000};

// Both parseUrl and get call this, since either may be the first use of curl in the process;
// call_once lets threads that arrive together wait for the one set-up.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
    // Gives an empty string both for a part the URL lacks and for a failed read, so callers test
    // for empty. The text is copied first because curl allocated the value and it has to go back
    // through curl_free.
    std::string part(CURLUPart which, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
        std::string text(value);
        curl_free(value);
        return text;
    }
};

// Where a redirect leads: its first Location resolved against the URL that answered, as curl
// resolves it. Read from the answer's headers, which are there also when its body was cut short.
// None when there is no Location or it cannot be resolved; the answer then stands as it is.
std::optional<std::string> redirectTarget(CURL* easy, const std::string& current) {
    curl_header* location = nullptr;
    // Index 0 asks for the first such header, and -1 for the last request made on the handle,
    // which is the hop that just ended.
    if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK || location == nullptr ||
        location->value == nullptr || *location->value == '\0') {
        return std::nullopt;
    }
    UrlHandle url;
    // Setting a URL on a handle that already holds one resolves it against the first, so the order
    // of the two calls matters: with a current path of /a/b, a Location of c gives /a/c. Schemes
    // curl does not support are let through here, and get then refuses them by its own check.
    if (curl_url_set(url.handle, CURLUPART_URL, current.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(url.handle, CURLUPART_URL, location->value, CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return std::nullopt;
    }
    auto text = url.part(CURLUPART_URL);
    if (text.empty()) return std::nullopt;
    return text;
}

// The state of one hop, made afresh for each, so the byte counts and reasons of a redirect do not
// carry over to the next answer. Its pointers are borrowed and must stay valid until
// curl_easy_perform returns.
struct Transfer {
    CURL* easy = nullptr;
    const ChunkSink* sink = nullptr;
    Response* response = nullptr;
    const ShutdownSignal* shutdown = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // of the whole exchange
    bool out_of_time = false;
    std::uint64_t max_body_bytes = 0;
    std::uint64_t received = 0;
    std::uint64_t unwanted = 0;  // bytes of a body that is not read
    bool unwanted_cut = false;   // such a body outgrew kMaxUnwantedBodyBytes
    bool aborted_by_sink = false;
    std::string too_large;  // why the body was refused for its size

    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

// Returning anything but the number of bytes given makes curl end the transfer with a write error.
// That error does not say why, so each refusal below sets its own field before it returns 0.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const long status = transfer.status();
    // With chunks of 16384 bytes, four make 65536 and still pass; the fifth brings 81920 and cuts
    // the transfer. These bytes reach neither the sink nor the response.
    if (status < 200 || status > 299) {
        transfer.unwanted += bytes;
        if (transfer.unwanted <= kMaxUnwantedBodyBytes) return bytes;
        transfer.unwanted_cut = true;
        return 0;
    }
    // curl reports -1 when the answer announces no length; content_length then stays empty, and
    // the sink is told so.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) transfer.response->content_length = static_cast<std::uint64_t>(length);
    // Counted before the checks, so the chunk that crosses a limit is refused whole: with a limit
    // of 1000 and 900 received, a chunk of 200 makes 1100 and is not passed on. A limit of 0 means
    // none.
    transfer.received += bytes;
    if (transfer.max_body_bytes != 0 && transfer.received > transfer.max_body_bytes) {
        transfer.too_large = "the answer is larger than " + std::to_string(transfer.max_body_bytes) + " bytes";
        return 0;
    }
    if (transfer.response->content_length && transfer.received > *transfer.response->content_length) {
        transfer.too_large = "the answer is longer than its announced " + std::to_string(*transfer.response->content_length) + " bytes";
        return 0;
    }
    if (*transfer.sink == nullptr) {
        transfer.response->body.append(data, bytes);
        return bytes;
    }
    if (!(*transfer.sink)(data, bytes, transfer.response->content_length)) {
        transfer.aborted_by_sink = true;
        return 0;
    }
    return bytes;
}

// Ends a transfer once the program shuts down or its deadline has passed; curl asks at least about
// once a second, also while the peer sends nothing.
int watchTransfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    // A result other than 0 makes curl stop with CURLE_ABORTED_BY_CALLBACK. Shutdown is asked
    // first and leaves no note; get tells it from the deadline by asking the signal again.
    if (transfer.shutdown->raised()) return 1;
    if (transfer.deadline && std::chrono::steady_clock::now() >= *transfer.deadline) {
        transfer.out_of_time = true;
        return 1;
    }
    return 0;
}

}  // namespace

bool Url::isLoopback() const {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8, written as curl normalises an IPv4 address
    if (!host.starts_with("127.")) return false;
    // The prefix alone would also accept a name such as 127.example, whose letters fail here.
    return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

namespace {

// Whether text starts with a scheme and its colon; without one it can only be a relative URL.
bool hasScheme(const std::string& text) {
    // A colon further on does not count: in a/b:c the text before the colon holds a slash, so it
    // is no scheme.
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<long>(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::string redactUrl(std::string_view text) {
    text = text.substr(0, text.find_first_of("?#"));
    const auto authority = text.find("://");
    if (authority == std::string_view::npos) return std::string(text);
    const auto start = authority + 3;
    // Without a slash find gives npos, and min makes that the end of the text. The search for the
    // at sign stays within this range, so one in the path is kept; the last one counts, so a
    // password that contains another is removed whole.
    const auto end = std::min(text.size(), text.find('/', start));
    const auto at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

Outcome<Url> parseUrl(const std::string& text) {
    initCurl();
    if (!hasScheme(text)) return Outcome<Url>::failure("relative URL without a base");
    UrlHandle url;
    const CURLUcode code = curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return Outcome<Url>::failure(curl_url_strerror(code));
    Url parsed;
    // This is curl's normalised spelling, which may differ from the input. readOfferedRelease
    // compares an endpoint's text with the update's endpoint character by character, so both sides
    // need the same spelling.
    parsed.text = url.part(CURLUPART_URL);
    parsed.redacted = redactUrl(parsed.text);
    parsed.scheme = lower(url.part(CURLUPART_SCHEME));
    parsed.host = lower(url.part(CURLUPART_HOST));
    // The flag fills in the scheme's default when the URL names no port, so https with and without
    // :443 give the same value.
    parsed.port = url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (parsed.host.empty()) return Outcome<Url>::failure("No host part in the URL");
    return parsed;
}

// Asked anew for each hop against the credential's own origin, not against the previous hop: a
// redirect elsewhere goes without the header.
bool credentialAllowed(const Url& url, const Url& origin) {
    return url.sameOrigin(origin) && url.mayCarryCredential();
}

// A failure means that no usable answer came. An answer with status 404 is returned as a success,
// so callers must check the status themselves, as downloadVerifiedPackage does.
Outcome<Response> get(const Request& request, const ChunkSink& sink) {
    initCurl();
    // curl's own words for a failure, which outlive the handle that writes them.
    char curl_error[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return Outcome<Response>::failure("cannot start an HTTP transfer");

    // Held for the whole call, because each Transfer keeps a bare pointer to the signal.
    const auto shutdown = currentShutdownSignal();
    const std::string shut_down = "HTTP request failed: " + std::string(kShutdownText);
    std::string current = request.url;
    // Fixed once before the loop, so all redirects share one time budget. With a total_timeout of
    // 0 this value is not used as a limit.
    const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;
    // Whole seconds are worded as such: 90000 gives 90 s, while 1500 gives 1500 ms.
    const auto limit_ms = request.total_timeout.count();
    const std::string out_of_time = "HTTP request failed: Timeout was reached: the answer did not arrive in full within " +
                                    (limit_ms % 1000 == 0 ? std::to_string(limit_ms / 1000) + " s" : std::to_string(limit_ms) + " ms");
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        if (shutdown->raised()) return Outcome<Response>::failure(shut_down);
        auto target = parseUrl(current);
        if (!target) return Outcome<Response>::failure("invalid URL " + redactUrl(current) + ": " + target.error());
        if (target.value().scheme != "http" && target.value().scheme != "https") {
            return Outcome<Response>::failure("refused to fetch " + redactUrl(current) + ": only http and https are used");
        }
        long timeout_ms = 0;
        if (request.total_timeout.count() > 0) {
            // Rounded up, so that a remaining fraction of a millisecond still counts as time left.
            // With 5000 ms left curl is given 6000.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Outcome<Response>::failure(out_of_time);
            timeout_ms = static_cast<long>((left + kCurlTimeoutSlack).count());
        }

        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
        if (request.authorization && request.credential_origin && credentialAllowed(target.value(), *request.credential_origin)) {
            headers = curl_slist_append(headers, ("Authorization: " + *request.authorization).c_str());
        }
        // curl keeps a pointer to this list without copying it, so it must live until the transfer
        // is over.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

        Response response;
        Transfer transfer;
        transfer.easy = easy.get();
        transfer.sink = &sink;
        transfer.response = &response;
        transfer.max_body_bytes = request.max_body_bytes;
        transfer.shutdown = shutdown.get();
        if (request.total_timeout.count() > 0) transfer.deadline = deadline;
        // Clears the previous hop's options, which point to a header list and a Transfer that no
        // longer exist, but keeps open connections for reuse. Every option has to be set again
        // after it.
        curl_easy_reset(easy.get());
        curl_error[0] = '\0';
        curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, curl_error);
        curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
        // curl must not follow redirects itself: the next hop would then skip the scheme check and
        // the decision about the credential.
        curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
        // Despite its name this switches the progress callback on; without it watchTransfer is not
        // called.
        curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &watchTransfer);
        curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
        if (timeout_ms > 0) curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
        // Lets curl refuse an answer by its announced length before the body arrives; the count in
        // onBody covers one that announces none.
        if (request.max_body_bytes > 0) {
            curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
        }
        // No Accept-Encoding: the progress counts the package's own bytes against its Content-Length.
        const CURLcode code = curl_easy_perform(easy.get());
        // The reasons noted by the callbacks come before curl's code, which for a refusal in
        // onBody would be a bare write error.
        if (!transfer.too_large.empty()) return Outcome<Response>::failure("HTTP request failed: " + transfer.too_large);
        if (code == CURLE_FILESIZE_EXCEEDED) {
            return Outcome<Response>::failure("HTTP request failed: the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes");
        }
        if (transfer.aborted_by_sink) return Outcome<Response>::failure("the download was stopped: the package could not be stored");
        if (code == CURLE_ABORTED_BY_CALLBACK && shutdown->raised()) return Outcome<Response>::failure(shut_down);
        if (transfer.out_of_time || (code == CURLE_OPERATION_TIMEDOUT && transfer.deadline && std::chrono::steady_clock::now() >= deadline)) {
            return Outcome<Response>::failure(out_of_time);
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            // Not the deadline: the stall rule (curl words it "Operation too slow. ...") or the
            // connection's own time-out, each told as what it is.
            if (std::string_view(curl_error).starts_with("Operation too slow")) {
                return Outcome<Response>::failure("HTTP request failed: the transfer stalled: less than " + std::to_string(request.low_speed_bytes) +
                                                  " bytes a second arrived for " + std::to_string(request.low_speed_seconds) + " s");
            }
            return Outcome<Response>::failure(std::string("HTTP request failed: ") + curl_easy_strerror(code) +
                                              (curl_error[0] != '\0' ? std::string(": ") + curl_error : std::string()));
        }
        // A cut unwanted body also ends in a write error, but its status and headers have arrived,
        // so it goes on as an answer.
        if (code != CURLE_OK && !transfer.unwanted_cut) {
            return Outcome<Response>::failure(std::string("HTTP request failed: ") + curl_easy_strerror(code));
        }

        response.status = transfer.status();
        // A 3xx answer without a usable Location, such as a 304, is returned to the caller as it
        // is.
        if (response.status >= 300 && response.status <= 399) {
            if (auto next = redirectTarget(easy.get(), current)) {
                current = std::move(*next);
                continue;
            }
        }
        return response;
    }
    return Outcome<Response>::failure("too many redirects from " + redactUrl(request.url));
}

}  // namespace vrex::framework::updater_http

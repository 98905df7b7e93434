#include "UpdaterHttp.h"

#include "vrex_framework/ShutdownSignal.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <memory>
#include <mutex>

namespace vrex::framework::updater_http {

namespace {

constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
    std::string part(CURLUPart which, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
        std::string text(value);
        curl_free(value);
        return text;
    }
};

struct Transfer {
    CURL* easy = nullptr;
    const ChunkSink* sink = nullptr;
    Response* response = nullptr;
    std::uint64_t max_body_bytes = 0;
    std::uint64_t received = 0;
    bool aborted_by_sink = false;
    std::string too_large;  // why the body was refused for its size

    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const long status = transfer.status();
    if (status < 200 || status > 299) return bytes;  // redirects and failures: the body is not wanted
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) transfer.response->content_length = static_cast<std::uint64_t>(length);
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

// Ends a transfer once the program shuts down; curl asks at least about once a second, also
// while the peer sends nothing.
int abortOnShutdown(void* signal, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const ShutdownSignal*>(signal)->raised() ? 1 : 0;
}

}  // namespace

bool Url::isLoopback() const {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8, written as curl normalises an IPv4 address
    if (!host.starts_with("127.")) return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

namespace {

// Whether text starts with a scheme and its colon; without one it can only be a relative URL.
bool hasScheme(const std::string& text) {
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
    parsed.text = url.part(CURLUPART_URL);
    parsed.redacted = redactUrl(parsed.text);
    parsed.scheme = lower(url.part(CURLUPART_SCHEME));
    parsed.host = lower(url.part(CURLUPART_HOST));
    parsed.port = url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (parsed.host.empty()) return Outcome<Url>::failure("No host part in the URL");
    return parsed;
}

bool credentialAllowed(const Url& url, const Url& origin) {
    return url.sameOrigin(origin) && url.mayCarryCredential();
}

Outcome<Response> get(const Request& request, const ChunkSink& sink) {
    initCurl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return Outcome<Response>::failure("cannot start an HTTP transfer");

    const auto shutdown = currentShutdownSignal();
    const std::string shut_down = "HTTP request failed: " + std::string(kShutdownText);
    std::string current = request.url;
    const auto started = std::chrono::steady_clock::now();
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        if (shutdown->raised()) return Outcome<Response>::failure(shut_down);
        auto target = parseUrl(current);
        if (!target) return Outcome<Response>::failure("invalid URL " + redactUrl(current) + ": " + target.error());
        if (target.value().scheme != "http" && target.value().scheme != "https") {
            return Outcome<Response>::failure("refused to fetch " + redactUrl(current) + ": only http and https are used");
        }
        long timeout_ms = 0;
        if (request.total_timeout.count() > 0) {
            const auto left = request.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            if (left.count() <= 0) return Outcome<Response>::failure("HTTP request failed: Timeout was reached");
            timeout_ms = static_cast<long>(left.count());
        }

        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
        if (request.authorization && request.credential_origin && credentialAllowed(target.value(), *request.credential_origin)) {
            headers = curl_slist_append(headers, ("Authorization: " + *request.authorization).c_str());
        }
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

        Response response;
        Transfer transfer;
        transfer.easy = easy.get();
        transfer.sink = &sink;
        transfer.response = &response;
        transfer.max_body_bytes = request.max_body_bytes;
        curl_easy_reset(easy.get());
        curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &abortOnShutdown);
        curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, const_cast<ShutdownSignal*>(shutdown.get()));
        curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
        if (timeout_ms > 0) curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
        if (request.max_body_bytes > 0) {
            curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
        }
        // No Accept-Encoding: the progress counts the package's own bytes against its Content-Length.
        const CURLcode code = curl_easy_perform(easy.get());
        if (!transfer.too_large.empty()) return Outcome<Response>::failure("HTTP request failed: " + transfer.too_large);
        if (code == CURLE_FILESIZE_EXCEEDED) {
            return Outcome<Response>::failure("HTTP request failed: the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes");
        }
        if (transfer.aborted_by_sink) return Outcome<Response>::failure("the download was stopped: the package could not be stored");
        if (code == CURLE_ABORTED_BY_CALLBACK && shutdown->raised()) return Outcome<Response>::failure(shut_down);
        if (code != CURLE_OK) return Outcome<Response>::failure(std::string("HTTP request failed: ") + curl_easy_strerror(code));

        response.status = transfer.status();
        char* location = nullptr;
        if (response.status >= 300 && response.status <= 399 &&
            curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
            current = location;
            continue;
        }
        return response;
    }
    return Outcome<Response>::failure("too many redirects from " + redactUrl(request.url));
}

}  // namespace vrex::framework::updater_http

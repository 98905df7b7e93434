/*
 * Decides which requests may reach a local web host, and lets a page check that the host holds the
 * shared secret. Access keeps the token, secret and port for the host's life: allows() judges a
 * request by its host, origin and path, while proofOf() answers a nonce with a keyed hash that
 * proofFields() turns into headers. Across a restart, handover() writes port, token and secret as
 * text, and Options::resume() reads them back.
 */
#include "WebAccess.h"

#include "vrex_framework/PageShim.h"
#include "vrex_framework/WebHost.h"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <stdexcept>

namespace vrex::framework {

namespace {

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The first line of the web host's restart handover; then "port", "token" and "secret" lines.
constexpr std::string_view kHandoverHeading = "web-host";

}  // namespace

// size counts bytes, not characters: randomToken(8) gives 16 hex digits.
std::string randomToken(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::size_t have = 0;
    while (have < bytes.size()) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on from what it already has.
        const auto got = getrandom(bytes.data() + have, bytes.size() - have, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source for the access token");
        }
        have += static_cast<std::size_t>(got);
    }
    return hexOf(bytes.data(), bytes.size());
}

// HMAC-SHA256 keyed with the characters of page_secret as they stand; hex digits are not decoded
// first, so whoever checks the proof must key it the same way.
std::string pageProof(const std::string& page_secret, int port, std::string_view nonce) {
    const std::string message = pageProofMessage(port, nonce);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(page_secret.data()), page_secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_auth_hmacsha256_final(&state, mac);
    return hexOf(mac, sizeof mac);
}

// The fields are assigned only after every line has passed, so a refused handover leaves the
// options untouched.
bool WebHost::Options::resume(std::string_view handover) {
    std::vector<std::string_view> lines;
    while (!handover.empty()) {
        const auto end = handover.find('\n');
        if (end == std::string_view::npos) return false;  // every line ends
        lines.push_back(handover.substr(0, end));
        handover.remove_prefix(end + 1);
    }
    if (lines.size() != 4 || lines[0] != kHandoverHeading) return false;
    const auto value = [](std::string_view line, std::string_view name) -> std::optional<std::string_view> {
        // The size test comes before the index into line. "port 8080" yields "8080", while "port "
        // yields an empty value, which the checks below refuse.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') return std::nullopt;
        return line.substr(name.size() + 1);
    };
    const auto port_text = value(lines[1], "port");
    const auto token_text = value(lines[2], "token");
    const auto secret_text = value(lines[3], "secret");
    unsigned resumed_port = 0;
    // Five digits at most cannot overflow the number, and parsing must reach the end of the text:
    // "80a" stops early and is refused, "70000" fails the range.
    if (!port_text || port_text->empty() || port_text->size() > 5 ||
        std::from_chars(port_text->data(), port_text->data() + port_text->size(), resumed_port).ptr != port_text->data() + port_text->size() ||
        resumed_port == 0 || resumed_port > 65535) {
        return false;
    }
    if (!token_text || !web::isLowerHex(*token_text, web::kTokenDigits) || !secret_text ||
        !web::isLowerHex(*secret_text, 2 * web::kPageSecretBytes)) {
        return false;
    }
    port = static_cast<std::uint16_t>(resumed_port);
    any_port_when_taken = true;
    token = std::string(*token_text);
    page_secret = std::string(*secret_text);
    return true;
}

namespace web {

bool isLowerHex(std::string_view text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Access::Access(std::string token, std::string page_secret, int port)
    : token_(std::move(token)), page_secret_(std::move(page_secret)), image_(randomToken(8)), port_(port) {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("the page's proof cannot be made: libsodium does not start");
}

bool Access::allows(const RequestOrigin& request) const {
    if (request.hosts.size() != 1 || request.origins.size() > 1) return false;
    const std::string& host = request.hosts.front();
    const std::string port_text = std::to_string(port_);
    if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) return false;
    if (!request.origins.empty() && request.origins.front() != "http://" + host) return false;
    const std::string prefix = basePath();
    return request.path.compare(0, prefix.size(), prefix) == 0 || request.path == "/" + std::string(kProofPath);
}

// A malformed nonce gives an empty proof, for which proofFields() adds no headers.
std::string Access::proofOf(std::string_view nonce) const {
    return isLowerHex(nonce, kNonceDigits) ? pageProof(page_secret_, port_, nonce) : std::string();
}

std::vector<std::pair<std::string, std::string>> Access::proofFields(const std::string& proof) const {
    if (proof.empty()) return {};
    return {{std::string(kProofHeader), proof}, {std::string(kImageHeader), image_}};
}

// resume() reads these lines by position and needs the last newline too, so both must change
// together.
std::string Access::handover() const {
    return std::string(kHandoverHeading) + "\nport " + std::to_string(port_) + "\ntoken " + token_ + "\nsecret " + page_secret_ + "\n";
}

}  // namespace web

}  // namespace vrex::framework

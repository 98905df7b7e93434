/*
 * Imitates a cloud service with two loopback HTTP servers, one for the API and one for stored
 * objects, which share a single State. Login issues tokens that later API calls present, and the
 * upload-url route signs store addresses that the store checks when an object is put. Queued
 * faults can delay, drop or distort matching requests, while requests, objects and registrations
 * are kept for inspection by the class methods or the control routes. Routes are added before the
 * ports are bound, and the ports are bound before the server threads start. Stopping first wakes
 * stalled requests, then joins both threads.
 */
#include "cloud_standin.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cloud_standin {
namespace {

using nlohmann::json;

constexpr char kUpdateRoute[] = "/api/app/version/pc-camera/latest";
constexpr char kPackageRoute[] = "/api/app/version/pc-camera/package";
// Not a served path: it is the route name under which a fault applies to uploads, whatever the
// object's name.
constexpr char kStoreRoute[] = "/store";
constexpr char kUpdateTarget[] = "linux-x86_64";
constexpr char kWrongLoginMessage[] = "用户不存在或者Passworderror";
constexpr int kUploadUrlLifetimeSeconds = 3600;
// Used when a project list request names no page size.
constexpr int kProjectPageSize = 10;

// `where` opens the error text, so a missing member reads like: release: "version" must be a text.
// A member of another type is refused in the same way.
std::string requireString(const json& object, const char* key, const std::string& where) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        throw std::runtime_error(where + ": \"" + key + "\" must be a text");
    return member->get<std::string>();
}

// A member of the wrong type counts as missing: a number under the key gives the fallback, not an
// error.
std::string optionalString(const json& object, const char* key, const std::string& fallback = {}) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : fallback;
}

const std::map<std::string, FaultKind>& faultKinds() {
    // Built on the first call and shared afterwards; the language makes that first construction
    // thread-safe. The keys are the kind names that parseFault accepts.
    static const std::map<std::string, FaultKind> kinds{
        {"status", FaultKind::Status},
        {"business_code", FaultKind::BusinessCode},
        {"stall_before_headers", FaultKind::StallBeforeHeaders},
        {"stall_mid_body", FaultKind::StallMidBody},
        {"reset", FaultKind::Reset},
        {"malformed_json", FaultKind::MalformedJson},
        {"missing_data", FaultKind::MissingData},
        {"missing_entries", FaultKind::MissingEntries},
        {"code_as_string", FaultKind::CodeAsString},
        {"code_as_float", FaultKind::CodeAsFloat},
        {"expired_urls", FaultKind::ExpiredUrls},
        {"empty_mqtt_token", FaultKind::EmptyMqttToken},
    };
    return kinds;
}

// Tests ASCII ranges only, so the bytes of a multi-byte UTF-8 character fall outside and get
// percent-encoded one by one.
bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The object name in a URL path: its "/" kept, everything outside the unreserved set encoded.
std::string encodeObjectPath(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        // Plain char may be signed; without the cast a byte above 0x7F could become a negative
        // index into kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte) || c == '/') {
            out += c;
        } else {
            // The high four bits give the first digit and the low four the second: a space, 0x20,
            // becomes "%20", so "a b/c" turns into "a%20b/c".
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

bool isAllowedOrigin(const std::string& origin) {
    if (origin == "zanthore://app") return true;
    const std::string prefix = "http://127.0.0.1:";
    if (!origin.starts_with(prefix) || origin.size() == prefix.size() || origin.size() > prefix.size() + 5)
        return false;
    return std::all_of(origin.begin() + static_cast<std::ptrdiff_t>(prefix.size()), origin.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Two lower-case digits per byte, so a 32-byte digest becomes 64 characters.
std::string hexText(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

// Wall-clock time, because the expiry of a signed address travels in the address as a Unix time.
// Token lifetimes use the steady clock instead.
std::int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// What a route asks of the Authorization header: nothing, a token after "Bearer ", or a token with
// or without that prefix.
enum class Auth { None, Bearer, RawOrBearer };

// What a handler returns. route() turns it into the HTTP response, and contentType decides whether
// body or raw is sent.
struct Answer {
    int status = 200;
    json body;
    std::string raw;  // sent instead of `body` when `contentType` is not JSON
    std::string contentType = "application/json";
};

// Success is reported twice, as the HTTP status and as "code" in the body. A null argument still
// leaves a "data" member, holding null.
Answer ok(json data) { return Answer{200, json{{"code", 200}, {"msg", "操作成功"}, {"data", std::move(data)}}, {}}; }
// Business refusals travel with HTTP status 200; a client sees them only in "code", and there is
// no "data" member.
Answer refused(int code, std::string msg) { return Answer{200, json{{"code", code}, {"msg", std::move(msg)}}, {}}; }

}  // namespace

// Everything the two servers and the public class share. Handlers run on the servers' threads, and
// several helpers here lock the mutex themselves, so they must not be called while it is held.
struct CloudStandin::State {
    struct Token {
        std::string email;
        std::chrono::steady_clock::time_point expires;
    };

    // Filled in before the server threads start and only read afterwards, which is why handlers
    // use it without the lock.
    Config config;
    std::array<unsigned char, 32> signingKey{};

    mutable std::mutex mutex;  // guards everything below it
    std::map<std::string, Token> tokens;
    std::vector<Fault> faults;
    std::vector<RecordedRequest> requests;
    std::map<std::string, StoredObject> objects;
    std::vector<json> registrations;
    int putsInProgress = 0;
    // The highest value putsInProgress has reached; nothing lowers it again.
    int peakPuts = 0;
    bool stopping = false;
    // Waited on by stall() and notified by stop() once stopping is set.
    std::condition_variable stallEnded;

    httplib::Server api;
    httplib::Server store;
    std::thread apiThread;
    std::thread storeThread;
    int apiPort = 0;
    int storePort = 0;

    // The raw query text of the request's target.
    static std::string queryText(const httplib::Request& req) {
        // The text stays percent-encoded, so a fault's query text has to be written in the encoded
        // form too.
        const auto question = req.target.find('?');
        return question == std::string::npos ? std::string() : req.target.substr(question + 1);
    }

    std::string apiUrl() const { return "http://127.0.0.1:" + std::to_string(apiPort); }
    std::string storeUrl() const { return "http://127.0.0.1:" + std::to_string(storePort); }

    // Called at the start of a request, before faults are looked up, so requests that end in a
    // fault or a refusal are recorded as well. Uploads pass keepBody as false: their bytes are
    // left out but their size is kept.
    void record(const std::string& server, const httplib::Request& req, bool keepBody) {
        RecordedRequest entry;
        entry.server = server;
        entry.method = req.method;
        entry.path = req.path;
        entry.query = queryText(req);
        // Only these headers are kept, and a header the request lacks gets no entry, which sets it
        // apart from an empty one.
        for (const char* name : {"Authorization", "Content-Type", "Accept", "Origin"}) {
            if (req.has_header(name)) entry.headers[name] = req.get_header_value(name);
        }
        if (keepBody) entry.body = req.body;
        entry.bodySize = req.body.size();
        std::lock_guard lock(mutex);
        requests.push_back(std::move(entry));
    }

    // The first fault of the route whose query and path texts the request holds; counted down.
    std::optional<Fault> takeFault(const std::string& route, const std::string& query, const std::string& path) {
        std::lock_guard lock(mutex);
        // Faults are tried in the order they were added. An endless fault therefore hides a later
        // one that would match the same request.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->route != route) continue;
            if (!it->query.empty() && query.find(it->query) == std::string::npos) continue;
            if (!it->path.empty() && path.find(it->path) == std::string::npos) continue;
            // Copied first, because the erase below destroys the element. With times 2 the first
            // match leaves 1, and the second reaches 0 and removes the fault; -1 is not counted
            // and stays until the faults are cleared.
            Fault fault = *it;
            if (it->times > 0 && --it->times == 0) faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // A token is 24 random bytes written as 48 hex digits. Earlier tokens of the same account stay
    // valid, so several sessions can exist side by side. Locks the mutex, so callers must not hold
    // it.
    std::string issue(const std::string& email) {
        std::array<unsigned char, 24> random{};
        RAND_bytes(random.data(), static_cast<int>(random.size()));
        const std::string token = hexText(random.data(), random.size());
        std::lock_guard lock(mutex);
        tokens[token] =
            Token{email, std::chrono::steady_clock::now() + std::chrono::seconds(config.tokenLifetimeSeconds)};
        return token;
    }

    // Gives the account's email for a live token and nothing otherwise. A missing header reads as
    // an empty text, which matches no issued token.
    std::optional<std::string> authenticate(const httplib::Request& req, Auth kind) {
        const std::string header = req.get_header_value("Authorization");
        std::string token;
        if (header.starts_with("Bearer ")) {
            // Skips the seven characters of "Bearer ", its space included.
            token = header.substr(7);
        } else if (kind == Auth::RawOrBearer) {
            token = header;  // the updater sends the login token as it is
        } else {
            return std::nullopt;
        }
        std::lock_guard lock(mutex);
        const auto found = tokens.find(token);
        // The moment of expiry itself already counts as expired; expireTokens() relies on that.
        if (found == tokens.end() || std::chrono::steady_clock::now() >= found->second.expires) return std::nullopt;
        return found->second.email;
    }

    // An HMAC-SHA256 over the object name and the expiry, so changing either one invalidates the
    // address. The newline keeps the two apart: without it, name "a1" with expiry 2 would sign the
    // same text as name "a" with expiry 12.
    std::string signature(const std::string& name, std::int64_t expires) const {
        const std::string message = name + "\n" + std::to_string(expires);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha256(), signingKey.data(), static_cast<int>(signingKey.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
        return hexText(digest, length);
    }

    // The signature covers the plain name while the address carries the encoded one; the server
    // decodes the path before the store checks it, so both sides sign the same text. A negative
    // validFor gives an address that has already expired.
    std::string presign(const std::string& name, std::chrono::seconds validFor) const {
        const std::int64_t expires = nowUnix() + validFor.count();
        return storeUrl() + "/" + encodeObjectPath(name) + "?expires=" + std::to_string(expires) +
               "&signature=" + signature(name, expires);
    }

    bool validSignature(const std::string& name, const std::string& expiresText, const std::string& given) const {
        std::int64_t expires = 0;
        try {
            std::size_t used = 0;
            expires = std::stoll(expiresText, &used);
            // stoll stops at the first character that is no digit, so "123abc" would read as 123;
            // the whole text must have been used. A missing parameter is empty and ends in the
            // catch below.
            if (used != expiresText.size()) return false;
        } catch (const std::exception&) {
            return false;
        }
        if (expires <= nowUnix()) return false;
        const std::string expected = signature(name, expires);
        // CRYPTO_memcmp compares a fixed number of bytes in constant time, so the lengths must be
        // found equal first.
        return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
    }

    // Waits, unless the stand-in stops first.
    void stall(int milliseconds) {
        // The wait releases the mutex, so other requests go on meanwhile. The predicate is also
        // tested before waiting, which makes a stall that begins after stop() return at once.
        std::unique_lock lock(mutex);
        stallEnded.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping; });
    }

    // Drops the connection of `req` without an answer: the socket is shut down with linger 0, so
    // the client sees its connection end and the server's later close resets it.
    static void resetConnection(const httplib::Request& req, int localPort) {
        std::error_code ignored;
        // The request carries port numbers but no socket, so the socket is searched for among the
        // process's open descriptors, which Linux lists in this folder. Entries that are not
        // connected IPv4 sockets are passed over.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
            int fd = -1;
            try {
                fd = std::stoi(entry.path().filename().string());
            } catch (const std::exception&) {
                continue;
            }
            sockaddr_in peer{};
            sockaddr_in local{};
            socklen_t peerLength = sizeof peer;
            socklen_t localLength = sizeof local;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || peer.sin_family != AF_INET)
                continue;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
            // Both ends have to match. When the client runs in the same process, its own socket
            // has the same two ports the other way round and must not be taken for the server's.
            if (ntohs(peer.sin_port) != req.remote_port || ntohs(local.sin_port) != localPort) continue;
            // Linger switched on with zero seconds makes the later close discard unsent data and
            // send a reset.
            const linger abortive{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }

    static void allowOrigin(const httplib::Request& req, httplib::Response& res) {
        const std::string origin = req.get_header_value("Origin");
        // Without these headers a browser keeps the answer from the page; other clients are not
        // affected. The request itself is still handled.
        if (!isAllowedOrigin(origin)) return;
        res.set_header("Access-Control-Allow-Origin", origin);
        // The allowed origin echoes the request's, so a cache must not reuse the answer for
        // another origin.
        res.set_header("Vary", "Origin");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
        res.set_header("Access-Control-Max-Age", "600");
    }

    // Writes the final response. A mid-body stall needs at least two bytes to split; with less,
    // the body is sent whole. Status 204 goes out without body or content type.
    void send(httplib::Response& res, int status, std::string body, const std::string& contentType,
              const std::optional<Fault>& fault) {
        res.status = status;
        if (status == 204) return;
        if (!fault || fault->kind != FaultKind::StallMidBody || body.size() < 2) {
            res.set_content(std::move(body), contentType.c_str());
            return;
        }
        // The provider runs after the handler has returned, so it shares ownership of the body and
        // keeps its own copy of the stall time.
        auto shared = std::make_shared<std::string>(std::move(body));
        const int stallMs = fault->stallMs;
        res.set_content_provider(shared->size(), contentType.c_str(),
                                 [this, shared, stallMs](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // For 11 bytes the half is 5: the first call writes bytes 0
                                     // to 4, the next starts at offset 5, waits, and writes the
                                     // other 6. The full length is announced up front, so the
                                     // client knows that more is due.
                                     const std::size_t half = shared->size() / 2;
                                     if (offset < half) return sink.write(shared->data() + offset, half - offset);
                                     stall(stallMs);
                                     return sink.write(shared->data() + offset, shared->size() - offset);
                                 });
    }

    static void applyJsonFault(json& body, const Fault& fault) {
        // An answer without a JSON object, such as the 204 for no release, is left as it is.
        if (!body.is_object()) return;
        switch (fault.kind) {
            case FaultKind::MissingData: body.erase("data"); break;
            // Changes only the type of the code. It is written over whatever the handler set, so a
            // refusal also reads as 200 under this fault or the next.
            case FaultKind::CodeAsString: body["code"] = "200"; break;
            case FaultKind::CodeAsFloat: body["code"] = 200.0; break;
            case FaultKind::MissingEntries:
                if (body.contains("data") && body["data"].is_array()) {
                    // Removes the member named by fault.field, "url" by default, from the entries
                    // but keeps the entries themselves, so the array's length stays the same.
                    for (json& entry : body["data"]) {
                        if (entry.is_object()) entry.erase(fault.field);
                    }
                }
                break;
            default: break;
        }
    }

    using Handler =
        std::function<Answer(const httplib::Request&, const std::optional<Fault>&, const std::string& email)>;

    // Registers a path with the steps its requests share: record, origin headers, faults, token
    // check, handler, faults on the answer, send. The path doubles as the name by which faults
    // refer to the route. A method other than GET is registered as POST.
    void route(const std::string& method, const std::string& path, Auth auth, Handler handler) {
        auto wrapped = [this, path, auth, handler](const httplib::Request& req, httplib::Response& res) {
            record("api", req, true);
            allowOrigin(req, res);
            // Taken before the token check, so a request that ends in 401 still uses up one count
            // of the fault.
            const std::optional<Fault> fault = takeFault(path, queryText(req), req.path);
            // After the delay the request carries on and gets its normal answer.
            if (fault && fault->kind == FaultKind::StallBeforeHeaders) stall(fault->stallMs);
            if (fault && fault->kind == FaultKind::Reset) {
                resetConnection(req, apiPort);
                // Nothing is put in the response: the socket is already shut down, and the handler
                // does not run.
                return;
            }
            if (fault && fault->kind == FaultKind::Status) {
                send(res, fault->status, fault->body, "application/json", std::nullopt);
                return;
            }
            if (fault && fault->kind == FaultKind::BusinessCode) {
                // The service refused: nothing of the request takes effect.
                send(res, 200, json{{"code", fault->code}, {"msg", fault->msg}}.dump(), "application/json",
                     std::nullopt);
                return;
            }
            std::string email;
            if (auth != Auth::None) {
                const auto who = authenticate(req, auth);
                if (!who) {
                    // A refused token is a real HTTP 401, unlike the business refusals. The fault
                    // is passed on, so a mid-body stall works on this answer too.
                    send(res, 401, json{{"code", 401}, {"msg", "登录状态已过期，请重新登录"}}.dump(),
                         "application/json", fault);
                    return;
                }
                email = *who;
            }
            Answer answer = handler(req, fault, email);
            std::string body;
            if (answer.contentType == "application/json") {
                if (fault) applyJsonFault(answer.body, *fault);
                // Text taken from requests may hold invalid UTF-8; "replace" substitutes those
                // bytes where dump would otherwise throw.
                body = answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
                // The handler has already run, so what it did, such as storing a registration,
                // stands although the client cannot parse the answer.
                if (fault && fault->kind == FaultKind::MalformedJson)
                    body = R"({"code":200,"msg":"ok","data":[{"fileName")";
            } else {
                body = std::move(answer.raw);
            }
            send(res, answer.status, std::move(body), answer.contentType, fault);
        };
        if (method == "GET") {
            api.Get(path, wrapped);
        } else {
            api.Post(path, wrapped);
        }
    }

    void addApiRoutes();
    void addControlRoutes();
    void addStoreRoutes();
};

void CloudStandin::State::addApiRoutes() {
    route("POST", "/api/auth/login", Auth::None, [this](const httplib::Request& req, const auto&, const auto&) {
        // With exceptions switched off, a broken body parses to a discarded value, which is not an
        // object and is refused below.
        const json request = json::parse(req.body, nullptr, false);
        if (!request.is_object()) return refused(400, "请求参数错误");
        const std::string email = optionalString(request, "email");
        const std::string password = optionalString(request, "password");
        for (const Account& account : config.accounts) {
            if (account.email != email || account.password != password) continue;
            json user{{"nickName", account.nickName}, {"userName", account.userName}, {"email", account.email}};
            // Left out of the answer when the account has none, rather than sent as null.
            if (account.userId) user["userId"] = *account.userId;
            return ok(json{{"token", issue(account.email)}, {"user", user}});
        }
        return refused(500, kWrongLoginMessage);
    });

    route("POST", "/api/project/list", Auth::Bearer, [this](const httplib::Request& req, const auto&, const auto&) {
        int pageNum = 1;
        int pageSize = kProjectPageSize;
        // stoi throws on text that does not start with a number and on values too large for int;
        // both become a refusal.
        try {
            if (req.has_param("pageNum")) pageNum = std::stoi(req.get_param_value("pageNum"));
            if (req.has_param("pageSize")) pageSize = std::stoi(req.get_param_value("pageSize"));
        } catch (const std::exception&) {
            return refused(400, "分页参数错误");
        }
        if (pageNum < 1 || pageSize < 1) return refused(400, "分页参数错误");
        const auto& projects = config.projects;
        json page = json::array();
        // Converted before multiplying, so large page values do not overflow int. With 25
        // projects, page 2 of size 10 starts at index 10 and ends at 19. Page 4 starts at 30 and
        // yields an empty array, not an error.
        const std::size_t first = static_cast<std::size_t>(pageNum - 1) * static_cast<std::size_t>(pageSize);
        for (std::size_t i = first; i < projects.size() && i < first + static_cast<std::size_t>(pageSize); ++i) {
            page.push_back(projects[i]);
        }
        Answer answer = ok(std::move(page));
        // The total counts the whole list and sits beside "data", not inside it.
        answer.body["total"] = projects.size();
        return answer;
    });

    route("GET", "/api/common/mqtt/token", Auth::Bearer,
          [this](const httplib::Request& req, const std::optional<Fault>& fault, const auto&) {
              if (req.get_param_value("clientId").empty()) return refused(400, "clientId is required");
              // Only the token is emptied; the broker address and user name still arrive, and the
              // answer still reports success.
              const bool empty = fault && fault->kind == FaultKind::EmptyMqttToken;
              return ok(json{{"brokerUrl", config.mqtt.brokerUrl},
                             {"username", config.mqtt.username},
                             {"token", empty ? std::string() : config.mqtt.password}});
          });

    route("POST", "/api/common/oss/upload-url", Auth::Bearer,
          [this](const httplib::Request& req, const std::optional<Fault>& fault, const auto&) {
              const json names = json::parse(req.body, nullptr, false);
              if (!names.is_array()) return refused(400, "请求参数错误");
              const bool expired = fault && fault->kind == FaultKind::ExpiredUrls;
              // The fault dates the addresses one minute back. They look normal, but the store
              // answers an upload to them with 403.
              const auto validFor = std::chrono::seconds(expired ? -60 : kUploadUrlLifetimeSeconds);
              json data = json::array();
              for (const json& name : names) {
                  // One entry that is not a text refuses the whole request, so a client does not
                  // get a partial list of addresses.
                  if (!name.is_string()) return refused(400, "请求参数错误");
                  data.push_back(json{{"fileName", name}, {"url", presign(name.get<std::string>(), validFor)}});
              }
              return ok(std::move(data));
          });

    route("POST", "/api/project/device-location/add", Auth::Bearer,
          [this](const httplib::Request& req, const auto&, const auto&) {
              json body = json::parse(req.body, nullptr, false);
              // Only the outer shape is checked; the entries of "list" are stored as they came.
              // The test for an object comes first because the lookups after it depend on it.
              if (!body.is_object() || !body.contains("projectId") || !body["projectId"].is_string() ||
                  !body.contains("list") || !body["list"].is_array()) {
                  return refused(400, "请求参数错误");
              }
              std::lock_guard lock(mutex);
              registrations.push_back(std::move(body));
              return ok(nullptr);
          });

    route("GET", kUpdateRoute, Auth::RawOrBearer, [this](const httplib::Request&, const auto&, const auto&) {
        // No release means there is nothing to update to, which is told by status 204 and no body.
        if (!config.release) return Answer{204, json(), {}};
        const Release& release = *config.release;
        json manifest{
            {"version", release.version},
            {"notes", release.notes},
            {"pub_date", release.pubDate},
            {"platforms", {{kUpdateTarget, {{"url", apiUrl() + kPackageRoute}, {"signature", release.signature}}}}},
            {"force_update", release.force}};
        return Answer{200, std::move(manifest), {}};
    });

    route("GET", kPackageRoute, Auth::RawOrBearer, [this](const httplib::Request&, const auto&, const auto&) {
        Answer answer{404, json(), "no release", "text/plain"};
        if (!config.release) return answer;
        try {
            // Read from disk for each download, so a replaced package is served without a restart.
            // An unreadable one gives 404 with the reason as plain text.
            return Answer{200, json(), readWholeFile(config.release->package), "application/octet-stream"};
        } catch (const std::exception& error) {
            answer.raw = error.what();
            return answer;
        }
    });

    const std::pair<const char*, const char*> pages[] = {
        {"/v1/license-agreement.html", "软件许可协议"},
        {"/v1/license-agreement-en.html", "Software Licence Agreement"},
        {"/v1/privacy-policy.html", "隐私协议"},
        {"/v1/privacy-policy-en.html", "Privacy Policy"},
    };
    for (const auto& [path, title] : pages) {
        const std::string html = std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>") + title +
                                 "</title></head><body><h1>" + title +
                                 "</h1><p>Stand-in text of the cloud service.</p></body></html>";
        // Each handler keeps its own copy of the page, since html ends with this turn of the loop.
        route("GET", path, Auth::None, [html](const httplib::Request&, const auto&, const auto&) {
            return Answer{200, json(), html, "text/html; charset=utf-8"};
        });
    }

    // Answers a browser's preflight check for whatever path it asks about. It is registered
    // without route(), so preflights are not recorded, use up no faults and need no token.
    api.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
        if (!isAllowedOrigin(req.get_header_value("Origin"))) {
            res.status = 403;
            return;
        }
        allowOrigin(req, res);
        res.status = 204;
    });
}

void CloudStandin::State::addControlRoutes() {
    api.Get("/__control/requests", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        std::lock_guard lock(mutex);
        for (const RecordedRequest& r : requests) {
            list.push_back(json{{"server", r.server},
                                {"method", r.method},
                                {"path", r.path},
                                {"query", r.query},
                                {"headers", r.headers},
                                {"body", r.body},
                                {"bodySize", r.bodySize}});
        }
        // Recorded bodies and queries may hold bytes that are not UTF-8; they are replaced, not
        // refused.
        res.set_content(list.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    });
    api.Get("/__control/objects", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        std::lock_guard lock(mutex);
        for (const auto& [name, stored] : objects) {
            list.push_back(json{{"name", name}, {"contentType", stored.contentType}, {"size", stored.bytes.size()}});
        }
        res.set_content(list.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    });
    api.Get("/__control/registrations", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.set_content(json(registrations).dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    });
    api.Get("/__control/peak-puts", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.set_content(json{{"peakPuts", peakPuts}}.dump(), "application/json");
    });
    api.Post("/__control/faults", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            const json document = json::parse(req.body);
            std::vector<Fault> added;
            // Takes a single fault or an array of them. All are parsed before the list is touched,
            // so one bad entry gives 400 and adds none.
            for (const json& entry : document.is_array() ? document : json::array({document}))
                added.push_back(parseFault(entry));
            std::lock_guard lock(mutex);
            faults.insert(faults.end(), added.begin(), added.end());
            res.set_content(R"({"added":)" + std::to_string(added.size()) + "}", "application/json");
        } catch (const std::exception& error) {
            res.status = 400;
            res.set_content(error.what(), "text/plain");
        }
    });
    api.Delete("/__control/faults", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        faults.clear();
        res.status = 204;
    });
}

void CloudStandin::State::addStoreRoutes() {
    // The pattern asks for at least one character after the slash, so an object cannot have an
    // empty name.
    store.Put("/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        record("store", req, false);
        {
            // The inner block releases the lock before takeFault() and stall(), which lock the
            // same mutex.
            std::lock_guard lock(mutex);
            // Raised first, then compared: with two uploads under way this one makes three, and
            // the peak becomes at least 3. The count drops again at the end of the handler, so a
            // stalled upload is counted for as long as it waits.
            peakPuts = std::max(peakPuts, ++putsInProgress);
        }
        const std::optional<Fault> fault = takeFault(kStoreRoute, queryText(req), req.path);
        if (fault && fault->kind == FaultKind::StallBeforeHeaders) stall(fault->stallMs);
        // Drops the leading slash, so "/a/b.jpg" becomes "a/b.jpg", the name that was signed.
        const std::string name = req.path.substr(1);
        if (fault && fault->kind == FaultKind::Reset) {
            resetConnection(req, storePort);
        } else if (fault && fault->kind == FaultKind::Status) {
            send(res, fault->status, fault->body, "text/plain", std::nullopt);
        } else if (!validSignature(name, req.get_param_value("expires"), req.get_param_value("signature"))) {
            send(res, 403, "signature missing, altered or expired", "text/plain", std::nullopt);
        } else {
            // Held only within this branch, so the lock taken after it does not deadlock. A second
            // upload under the same name replaces the first.
            std::lock_guard lock(mutex);
            objects[name] = StoredObject{name, req.get_header_value("Content-Type"), req.body};
            res.status = 200;
        }
        std::lock_guard lock(mutex);
        --putsInProgress;
    });
    store.Get("/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        record("store", req, false);
        std::lock_guard lock(mutex);
        const auto found = objects.find(req.path.substr(1));
        if (found == objects.end()) {
            res.status = 404;
            return;
        }
        // Objects uploaded without a content type are served as plain bytes.
        const std::string type =
            found->second.contentType.empty() ? "application/octet-stream" : found->second.contentType;
        res.set_content(found->second.bytes, type.c_str());
    });
}

// Builds the configuration or throws with the first problem found. Missing accounts or projects
// become empty lists, while a member of the wrong shape is an error. baseFolder is used for a
// relative package path.
Config parseConfig(const json& document, const std::filesystem::path& baseFolder) {
    if (!document.is_object()) throw std::runtime_error("the configuration must be a JSON object");
    Config config;
    const json accounts = document.value("accounts", json::array());
    if (!accounts.is_array()) throw std::runtime_error("\"accounts\" must be an array");
    for (const json& entry : accounts) {
        if (!entry.is_object()) throw std::runtime_error("every account must be an object");
        Account account;
        account.email = requireString(entry, "email", "account");
        account.password = requireString(entry, "password", "account " + account.email);
        if (entry.contains("userId")) {
            const json& id = entry["userId"];
            // Kept as text either way: the number 42 becomes "42". Null counts as no id at all.
            if (id.is_string()) account.userId = id.get<std::string>();
            else if (id.is_number_integer()) account.userId = std::to_string(id.get<std::int64_t>());
            else if (!id.is_null())
                throw std::runtime_error("account " + account.email + ": \"userId\" must be a text or a number");
        }
        account.nickName = optionalString(entry, "nickName", account.email);
        account.userName = optionalString(entry, "userName", account.email);
        config.accounts.push_back(std::move(account));
    }
    config.projects = document.value("projects", json::array());
    if (!config.projects.is_array()) throw std::runtime_error("\"projects\" must be an array");
    if (document.contains("mqtt")) {
        const json& mqtt = document["mqtt"];
        if (!mqtt.is_object()) throw std::runtime_error("\"mqtt\" must be an object");
        config.mqtt = MqttCredentials{requireString(mqtt, "brokerUrl", "mqtt"), requireString(mqtt, "username", "mqtt"),
                                      requireString(mqtt, "password", "mqtt")};
    }
    if (document.contains("tokenLifetimeSeconds")) {
        const json& lifetime = document["tokenLifetimeSeconds"];
        // The type is tested before the value is read. The upper limit, about 115 days, also fits
        // an int, so the conversion below loses nothing.
        if (!lifetime.is_number_integer() || lifetime.get<std::int64_t>() < 1 ||
            lifetime.get<std::int64_t>() > 10'000'000) {
            throw std::runtime_error("\"tokenLifetimeSeconds\" must be a whole number of seconds from 1");
        }
        config.tokenLifetimeSeconds = lifetime.get<int>();
    }
    // An explicit null means the same as leaving "release" out: no update is on offer.
    if (document.contains("release") && !document["release"].is_null()) {
        const json& release = document["release"];
        if (!release.is_object()) throw std::runtime_error("\"release\" must be an object");
        Release parsed;
        parsed.version = requireString(release, "version", "release");
        parsed.signature = requireString(release, "signature", "release");
        parsed.package = requireString(release, "package", "release");
        // Resolved against the configuration's folder, so the result does not depend on where the
        // program was started.
        if (parsed.package.is_relative()) parsed.package = baseFolder / parsed.package;
        parsed.notes = optionalString(release, "notes");
        parsed.pubDate = optionalString(release, "pub_date");
        parsed.force = release.value("force", false);
        config.release = std::move(parsed);
    }
    return config;
}

Config loadConfig(const std::filesystem::path& file) {
    // The file must exist, or readWholeFile throws; broken JSON comes back as a discarded value
    // and is reported with the file's name.
    const json document = json::parse(readWholeFile(file), nullptr, false);
    if (document.is_discarded()) throw std::runtime_error(file.string() + " is not JSON");
    return parseConfig(document, file.parent_path());
}

Fault parseFault(const json& document) {
    if (!document.is_object()) throw std::runtime_error("a fault must be a JSON object");
    Fault fault;
    fault.route = requireString(document, "route", "fault");
    const std::string kind = requireString(document, "kind", "fault");
    const auto found = faultKinds().find(kind);
    if (found == faultKinds().end()) throw std::runtime_error("unknown fault kind \"" + kind + "\"");
    fault.kind = found->second;
    // These members are optional and are read for every kind, although a kind uses only some of
    // them. A member of the wrong type makes value() throw.
    fault.times = document.value("times", -1);
    fault.status = document.value("status", 500);
    fault.body = document.value("body", std::string());
    fault.code = document.value("code", 500);
    fault.msg = document.value("msg", std::string("fault"));
    fault.stallMs = document.value("stallMs", 3000);
    fault.field = document.value("field", std::string("url"));
    fault.query = document.value("query", std::string());
    fault.path = document.value("path", std::string());
    // Zero is refused because takeFault() counts down only positive numbers, so it would act as an
    // endless fault instead of none.
    if (fault.times == 0 || fault.times < -1) throw std::runtime_error("\"times\" must be a positive count or -1");
    return fault;
}

// A port of 0 lets the system choose. When the constructor returns, both servers are accepting
// requests.
CloudStandin::CloudStandin(Config config, std::uint16_t apiPort, std::uint16_t storePort)
    : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    if (RAND_bytes(state_->signingKey.data(), static_cast<int>(state_->signingKey.size())) != 1) {
        throw std::runtime_error("no random bytes for the signing key");
    }
    state_->addApiRoutes();
    state_->addControlRoutes();
    state_->addStoreRoutes();
    auto bind = [](httplib::Server& server, std::uint16_t port) {
        // Its ports are its own. httplib would let another listener of the same user share them
        // (SO_REUSEPORT), which then takes a share of the connections and may never answer them;
        // SO_REUSEADDR alone still lets it listen beside the closing connections of an earlier run.
        server.set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Cleared so that an error left over from earlier calls is not reported as the reason.
        errno = 0;
        const int bound =
            port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
        if (bound <= 0) {
            // The last call that failed in there is the bind or the listen.
            const std::string reason = errno != 0 ? std::string(": ") + std::strerror(errno) : std::string();
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + reason);
        }
        return bound;
    };
    // Both ports are bound before a thread starts, so a failure here can throw without leaving a
    // running thread behind. The handlers also need the final port numbers.
    state_->apiPort = bind(state_->api, apiPort);
    state_->storePort = bind(state_->store, storePort);
    // The thread holds its own share of State, which keeps the server alive while it listens.
    state_->apiThread = std::thread([state = state_] { state->api.listen_after_bind(); });
    state_->storeThread = std::thread([state = state_] { state->store.listen_after_bind(); });
    // Waits for both servers to report that they run, so a caller can connect at once and an early
    // stop() meets running servers.
    while (!state_->api.is_running() || !state_->store.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

CloudStandin::~CloudStandin() { stop(); }

// May be called more than once: the flag makes later calls return at once, including the one from
// the destructor. The lock is released before the joins, because handlers that are still finishing
// need it.
void CloudStandin::stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->stopping = true;
    }
    // Must come before the joins; otherwise they would wait until the stalled requests had run out
    // their time.
    state_->stallEnded.notify_all();
    state_->api.stop();
    state_->store.stop();
    if (state_->apiThread.joinable()) state_->apiThread.join();
    if (state_->storeThread.joinable()) state_->storeThread.join();
}

std::string CloudStandin::apiUrl() const { return state_->apiUrl(); }
std::string CloudStandin::storeUrl() const { return state_->storeUrl(); }

// Gives a token without a login, but only for an email found among the configured accounts.
std::optional<std::string> CloudStandin::issueToken(const std::string& email) {
    for (const Account& account : state_->config.accounts) {
        if (account.email == email) return state_->issue(email);
    }
    return std::nullopt;
}

void CloudStandin::expireTokens() {
    std::lock_guard lock(state_->mutex);
    // The tokens stay in the map but are refused from now on. Tokens issued later are not
    // affected.
    for (auto& [token, info] : state_->tokens) info.expires = std::chrono::steady_clock::now();
}

// Signs with the same key as the upload-url route. The object need not exist, and a zero or
// negative time gives an address the store refuses.
std::string CloudStandin::presignedPutUrl(const std::string& name, std::chrono::seconds validFor) const {
    return state_->presign(name, validFor);
}

// Goes to the end of the list, behind faults that may match first. The count is not checked here
// as it is in parseFault().
void CloudStandin::addFault(Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(std::move(fault));
}

void CloudStandin::clearFaults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

// Returns a copy made under the lock, so the caller can read it while the servers go on recording.
std::vector<RecordedRequest> CloudStandin::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<StoredObject> CloudStandin::objects() const {
    std::lock_guard lock(state_->mutex);
    std::vector<StoredObject> list;
    // The map is sorted by name, so the list comes in name order, not in order of upload.
    for (const auto& [name, stored] : state_->objects) list.push_back(stored);
    return list;
}

std::optional<StoredObject> CloudStandin::object(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->objects.find(name);
    if (found == state_->objects.end()) return std::nullopt;
    return found->second;
}

std::vector<nlohmann::json> CloudStandin::registrations() const {
    std::lock_guard lock(state_->mutex);
    return state_->registrations;
}

int CloudStandin::peakPuts() const {
    std::lock_guard lock(state_->mutex);
    return state_->peakPuts;
}

}  // namespace cloud_standin

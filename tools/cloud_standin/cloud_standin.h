// A local stand-in of the cloud service for tests and the demo: the API routes the program and its
// page call (login, project list, MQTT credentials, upload URLs, capture-location registration,
// update manifest and package, the agreement pages), an object store that accepts only PUTs whose
// HMAC-signed URL it issued itself, a record of every request, and faults switched on per route.
// Both servers listen on 127.0.0.1 only, each on its own thread pool; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cloud_standin {

struct Account {
    std::string email;
    std::string password;
    std::optional<std::string> userId;  // some accounts have none
    std::string nickName;
    std::string userName;
};

struct MqttCredentials {
    std::string brokerUrl;
    std::string username;
    std::string password;
};

struct Release {
    std::string version;
    std::string notes;
    std::string pubDate;
    std::string signature;  // the manifest's signature text of the package
    std::filesystem::path package;
    bool force = false;
};

struct Config {
    std::vector<Account> accounts;
    nlohmann::json projects = nlohmann::json::array();  // project records as the service lists them
    MqttCredentials mqtt;
    int tokenLifetimeSeconds = 3600;
    std::optional<Release> release;
};

// Reads a configuration document; throws std::runtime_error naming what is wrong.
Config parseConfig(const nlohmann::json& document, const std::filesystem::path& baseFolder = {});
Config loadConfig(const std::filesystem::path& file);

enum class FaultKind {
    Status,              // answer `status` with `body`
    BusinessCode,        // HTTP 200 with {"code": code, "msg": msg}
    StallBeforeHeaders,  // wait `stallMs` before answering
    StallMidBody,        // send half the body, wait `stallMs`, send the rest
    Reset,               // drop the connection without an answer
    MalformedJson,       // a body that is not JSON
    MissingData,         // the answer without its "data" member
    MissingEntries,      // upload URLs whose entries lack `field`
    CodeAsString,        // "code": "200"
    CodeAsFloat,         // "code": 200.0
    ExpiredUrls,         // upload URLs that have already expired
    EmptyMqttToken,      // MQTT credentials with an empty token
};

struct Fault {
    std::string route;  // an API path, or "/store" for PUTs to the object store
    FaultKind kind = FaultKind::Status;
    int times = -1;  // the next so many calls; -1 for every call
    int status = 500;
    std::string body;
    int code = 500;
    std::string msg = "fault";
    int stallMs = 3000;
    std::string field = "url";
    std::string query;  // when set, only requests whose query holds this text (e.g. "pageNum=2")
    std::string path;   // when set, only requests whose path holds this text (e.g. a device id in an object name)
};

// {"route", "kind" ("status", "business_code", "stall_before_headers", "stall_mid_body", "reset",
// "malformed_json", "missing_data", "missing_entries", "code_as_string", "code_as_float",
// "expired_urls", "empty_mqtt_token"), "times", "status", "body", "code", "msg", "stallMs", "field", "query", "path"}
Fault parseFault(const nlohmann::json& document);

struct RecordedRequest {
    std::string server;  // "api" or "store"
    std::string method;
    std::string path;
    std::string query;                           // the raw query text
    std::map<std::string, std::string> headers;  // Authorization, Content-Type, Accept, Origin when sent
    std::string body;                            // API requests only
    std::size_t bodySize = 0;
};

struct StoredObject {
    std::string name;
    std::string contentType;
    std::string bytes;
};

class CloudStandin {
public:
    // Port 0 picks a free port. Throws std::runtime_error when a port cannot be bound.
    explicit CloudStandin(Config config, std::uint16_t apiPort = 0, std::uint16_t storePort = 0);
    ~CloudStandin();
    CloudStandin(const CloudStandin&) = delete;
    CloudStandin& operator=(const CloudStandin&) = delete;

    std::string apiUrl() const;  // http://127.0.0.1:<port>
    std::string storeUrl() const;

    // A login token as the login route gives it, and making every token given so far expire.
    std::optional<std::string> issueToken(const std::string& email);
    void expireTokens();
    // A PUT URL of the store for `name`, valid for `validFor` (negative: already expired).
    std::string presignedPutUrl(const std::string& name, std::chrono::seconds validFor) const;

    void addFault(Fault fault);
    void clearFaults();

    std::vector<RecordedRequest> requests() const;
    std::vector<StoredObject> objects() const;
    std::optional<StoredObject> object(const std::string& name) const;
    std::vector<nlohmann::json> registrations() const;  // bodies of accepted capture-location adds
    int peakPuts() const;                               // most store PUTs in progress at once

    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cloud_standin

// Helpers of the updater's tests: a loopback HTTP server for manifests and packages that records
// what it was asked, tar.gz packages built in memory, and a signed release made with a key pair
// of the test's own.
#pragma once

#include "vrex_framework/Minisign.h"
#include "vrex_framework/Updater.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace update_test {

struct RecordedRequest {
    std::string path;
    std::optional<std::string> authorization;
    std::string accept;
};

// What the server answers at one path.
struct Route {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    bool content_length = true;  // false: chunked, without Content-Length
    std::string location;        // set: a 302 to it
    std::chrono::milliseconds trickle{0};  // set: the body goes out one byte per this interval
    bool endless = false;        // the body never ends (chunked, as fast as it is taken)
    std::shared_ptr<std::atomic<bool>> gate;  // set: the body stops halfway until the gate opens

    static Route answer(std::string bytes, int status = 200) {
        Route route;
        route.status = status;
        route.body = std::move(bytes);
        return route;
    }
    static Route chunked(std::string bytes) {
        Route route = answer(std::move(bytes));
        route.content_length = false;
        return route;
    }
    static Route trickling(std::string bytes, std::chrono::milliseconds interval) {
        Route route = answer(std::move(bytes));
        route.trickle = interval;
        return route;
    }
    static Route redirect(std::string to) {
        Route route;
        route.location = std::move(to);
        return route;
    }
    // The first half of bytes at once, the rest once the test opens the gate.
    static Route heldHalfway(std::string bytes, std::shared_ptr<std::atomic<bool>> gate) {
        Route route = answer(std::move(bytes));
        route.gate = std::move(gate);
        return route;
    }
    // status with a body that never ends; a redirect to location when it is given.
    static Route endlessBody(int status, std::string location = "") {
        Route route;
        route.status = status;
        route.location = std::move(location);
        route.endless = true;
        return route;
    }
};

class UpdateServer {
public:
    // host is what url() puts in the URLs ("127.0.0.1" or "localhost"); it listens on 127.0.0.1.
    explicit UpdateServer(std::string host = "127.0.0.1");
    ~UpdateServer();

    std::string url(const std::string& path) const;
    void route(const std::string& path, Route answer);
    void manifest(const std::string& path, int status, std::string json);
    std::vector<RecordedRequest> requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    // Set once the server stops: bodies still being sent end, so that stopping never waits on them.
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
    std::string host_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<RecordedRequest> requests_;
};

struct Entry {
    enum class Type { File, Folder, Link };
    std::string name;
    std::string content;  // a link's target
    Type type = Type::File;
    int mode = 0644;
};

std::string tarGz(const std::vector<Entry>& entries);

// A key pair and what the updater's settings and a manifest need of it.
struct Signer {
    vrex::framework::minisign::KeyPair keys = vrex::framework::minisign::generateKeyPair();
    std::string pubkey() const;                             // the settings' base64 value
    // The manifest's base64 value for the package as the release of version for target.
    std::string sign(const std::string& package, const std::string& version = "0.2.0",
                     const std::string& target = vrex::framework::currentUpdateTarget()) const;
    // The same with a trusted comment of the caller's.
    std::string signWithComment(const std::string& package, const std::string& comment) const;
};

std::string manifestJson(const std::string& version, const std::string& target, const std::string& url,
                         const std::string& signature, const std::string& extra_members = "");

// A folder of files, each path relative to it, for comparing installations.
std::map<std::string, std::string> filesIn(const std::filesystem::path& folder);
void writeFile(const std::filesystem::path& file, const std::string& content);

}  // namespace update_test

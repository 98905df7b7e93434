/*
 * Serves canned HTTP answers on a loopback port and builds the signed packages and manifests to
 * put behind them. One GET handler records the request, looks up its Route and sends the body as
 * that Route asks: whole, in chunks, slowly, held halfway or without end. The test's thread fills
 * routes_ and reads requests_ while the server's threads use both, so mutex_ guards them. A
 * release is put together from tarGz, Signer::sign and manifestJson, then published with route()
 * and manifest().
 */
#include "UpdateTestKit.h"
#include "vrex_testing/Wait.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <fstream>
#include <iterator>
#include <chrono>
#include <stdexcept>

namespace update_test {

namespace fs = std::filesystem;
using namespace vrex::framework;

UpdateServer::UpdateServer(std::string host) : server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        Route route;
        {
            std::lock_guard lock(mutex_);
            RecordedRequest recorded{request.path, std::nullopt, request.get_header_value("Accept")};
            // A missing header reads as an empty string, so has_header is what keeps "not sent"
            // (nullopt) apart from "sent empty".
            if (request.has_header("Authorization")) recorded.authorization = request.get_header_value("Authorization");
            // Recorded before the lookup, so that requests answered with 404 show up in requests()
            // too.
            requests_.push_back(recorded);
            const auto found = routes_.find(request.path);
            if (found == routes_.end()) {
                response.status = 404;
                return;
            }
            // A copy, so that the answer is built without the lock and a later route() call for
            // the same path cannot change it halfway.
            route = found->second;
        }
        response.status = route.status;
        // The content providers below run after this handler has returned, so they hold the flag
        // and the body through shared pointers of their own, not through the local route.
        const auto stopping = stopping_;
        if (!route.location.empty()) {
            // An endless redirect keeps the status it was made with; any other route with a
            // location becomes a 302, whatever its status says.
            response.status = route.endless ? route.status : 302;
            response.set_header("Location", route.location);
        }
        // The order decides between settings: endless wins over gate, gate over trickle, and
        // content_length counts only for trickling and plain bodies.
        if (route.endless) {
            auto block = std::make_shared<std::string>(16 * 1024, 'x');
            // sink.done() is never called, so the body ends only when the server stops or a write
            // fails.
            response.set_chunked_content_provider(route.content_type.c_str(), [block, stopping](std::size_t, httplib::DataSink& sink) {
                return !*stopping && sink.write(block->data(), block->size());
            });
        } else if (route.gate) {
            auto body = std::make_shared<std::string>(route.body);
            const auto gate = route.gate;
            response.set_content_provider(body->size(), route.content_type.c_str(),
                                          [body, gate, stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The provider is called again from the offset reached so far. With 5 bytes, half
                // is 2: the first call sends 2 bytes, the second waits at offset 2 and then sends
                // the other 3. A body of 1 byte has half 0 and waits before sending anything.
                const std::size_t half = body->size() / 2;
                if (offset < half) return sink.write(body->data() + offset, half - offset);
                while (!*gate && !*stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return !*stopping && sink.write(body->data() + offset, body->size() - offset);
            });
        } else if (route.trickle.count() > 0) {
            auto body = std::make_shared<std::string>(route.body);
            const auto interval = route.trickle;
            const auto one_byte = [body, interval, stopping](std::size_t offset, httplib::DataSink& sink) {
                // The pause comes before the first byte too, so 10 bytes at 50 ms take about half
                // a second. The flag is read after it, so stopping can take one more interval.
                std::this_thread::sleep_for(interval);
                return !*stopping && sink.write(body->data() + offset, 1);
            };
            if (route.content_length) {
                response.set_content_provider(body->size(), route.content_type.c_str(),
                                              [one_byte](std::size_t offset, std::size_t, httplib::DataSink& sink) { return one_byte(offset, sink); });
            } else {
                response.set_chunked_content_provider(route.content_type.c_str(), [body, one_byte](std::size_t offset, httplib::DataSink& sink) {
                    if (offset < body->size() && !one_byte(offset, sink)) return false;
                    // A chunked body has to be ended explicitly. With 3 bytes that happens in the
                    // call at offset 2, right after the last byte; an empty body is ended at once
                    // without a write.
                    if (offset + 1 >= body->size()) sink.done();
                    return true;
                });
            }
        } else if (route.content_length) {
            response.set_content(route.body, route.content_type.c_str());
        } else {
            auto body = std::make_shared<std::string>(route.body);
            response.set_chunked_content_provider(route.content_type.c_str(), [body](std::size_t offset, httplib::DataSink& sink) {
                // small slices so that the download sees several chunks
                if (offset < body->size()) sink.write(body->data() + offset, std::min<std::size_t>(4096, body->size() - offset));
                // 10000 bytes go out as 4096, 4096 and 1808: the call at offset 8192 sends the
                // rest and, as 8192 + 4096 passes the end, finishes the body.
                if (offset + 4096 >= body->size()) sink.done();
                return true;
            });
        }
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Thrown before the thread exists, so there is nothing to join.
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost, and the destructor would wait for ever
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            vrex::testing::abortWaiting("the update server listening on port " + std::to_string(port_),
                                        std::chrono::seconds(30));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

UpdateServer::~UpdateServer() {
    *stopping_ = true;
    // The flag has to be set before this: the listening thread returns only when the workers are
    // through, and a worker in an endless or held body gets out by seeing it.
    server_->stop();
    thread_.join();
}

std::string UpdateServer::url(const std::string& path) const { return "http://" + host_ + ":" + std::to_string(port_) + path; }

// Replaces an earlier answer for the same path, also while the server runs. The path is compared
// exactly and without a query string.
void UpdateServer::route(const std::string& path, Route answer) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(answer);
}

void UpdateServer::manifest(const std::string& path, int status, std::string json) {
    Route answer = Route::answer(std::move(json), status);
    answer.content_type = "application/json";
    route(path, std::move(answer));
}

std::vector<RecordedRequest> UpdateServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Entry names, modes and link targets are written as given, so a test can also pack entries that
// an installer should refuse.
std::string tarGz(const std::vector<Entry>& entries) {
    std::string bytes;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(
        writer, &bytes, nullptr,
        [](archive*, void* user, const void* data, std::size_t size) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
            // The return value is the number of bytes taken; less than size would count as a
            // partial write.
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, item.mode);
        if (item.type == Entry::Type::File) {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size belongs to the header, so it has to be known before the header is written;
            // folders and links carry no data.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        } else if (item.type == Entry::Type::Folder) {
            archive_entry_set_filetype(entry, AE_IFDIR);
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
        }
        archive_write_header(writer, entry);
        if (item.type == Entry::Type::File) archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and writes the end of the archive through the callback, so
    // bytes is complete only after it.
    archive_write_close(writer);
    archive_write_free(writer);
    return bytes;
}

std::string Signer::pubkey() const { return minisign::toBase64(minisign::publicKeyFile(keys.public_key)); }

std::string Signer::sign(const std::string& package, const std::string& version, const std::string& target) const {
    // The first two arguments are fixed, so the trusted comment varies only with version and
    // target.
    return signWithComment(package, releaseTrustedComment(0, "package.tar.gz", version, target));
}

// Signs the hash of the package, not its bytes. The comment is passed on unchecked, so it may
// contradict the package or the manifest.
std::string Signer::signWithComment(const std::string& package, const std::string& comment) const {
    minisign::FileHasher hasher;
    hasher.update(package.data(), package.size());
    return minisign::toBase64(minisign::signatureFile(keys.secret_key, hasher.finish(), comment));
}

// Nothing is escaped, so the arguments must already be fit for a JSON string. extra_members stands
// in front of "platforms" and needs its own trailing comma when not empty, as in "notes":"x", for
// one member.
std::string manifestJson(const std::string& version, const std::string& target, const std::string& url,
                         const std::string& signature, const std::string& extra_members) {
    return "{\"version\":\"" + version + "\",\"pub_date\":\"2026-12-01T00:00:00Z\"," + extra_members + "\"platforms\":{\"" +
           target + "\":{\"url\":\"" + url + "\",\"signature\":\"" + signature + "\"}}}";
}

std::map<std::string, std::string> filesIn(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be listed with that file's content.
        if (entry.is_symlink()) {
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[name] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        } else {
            // The slash keeps an empty folder apart from an empty file: "data/" against "data",
            // both with empty content.
            files[name + "/"] = "";
        }
    }
    return files;
}

void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the content can be read back
    // as soon as this returns. An existing file is overwritten.
    std::ofstream(file, std::ios::binary) << content;
}

}  // namespace update_test

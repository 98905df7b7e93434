#include "vrex_framework/WebHost.h"

#include "vrex_framework/Assets.h"
#include "vrex_framework/PageShim.h"

#include <httplib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

namespace vrex::framework {

namespace {

std::atomic<int> g_signal_pipe{-1};

void onStopSignal(int) {
    const int fd = g_signal_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
}

// One connected event stream: a queue of encoded messages the server thread drains.
struct Subscriber {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> messages;
    bool closed = false;
};

std::string insertShim(std::string html, const std::string& shim) {
    const std::string element = "<script>" + shim + "</script>";
    auto at = html.find("<head");
    if (at != std::string::npos) at = html.find('>', at);
    if (at != std::string::npos) return html.insert(at + 1, element);
    return element + html;
}

// Answers with body without copying it: a command's answer can be hundreds of megabytes.
void sendBody(httplib::Response& response, std::string body, const std::string& content_type) {
    if (body.empty()) {
        response.set_content(body, content_type);
        return;
    }
    auto shared = std::make_shared<std::string>(std::move(body));
    response.set_content_provider(shared->size(), content_type,
                                  [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                      const size_t end = std::min(shared->size(), offset + length);
                                      return sink.write(shared->data() + offset, end - offset);
                                  });
}

}  // namespace

std::string randomToken() {
    unsigned char bytes[16];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        const auto got = getrandom(bytes + have, sizeof bytes - have, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source for the access token");
        }
        have += static_cast<std::size_t>(got);
    }
    static const char* digits = "0123456789abcdef";
    std::string token;
    for (const auto b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

struct WebHost::Server {
    httplib::Server http;
    std::thread thread;
    std::string token;
    int port = 0;
    std::mutex subscribers_mutex;
    std::set<std::shared_ptr<Subscriber>> subscribers;

    bool allowed(const httplib::Request& request, httplib::Response& response) const {
        const std::string prefix = "/" + token + "/";
        const std::string host = request.get_header_value("Host");
        const std::string port_text = std::to_string(port);
        const bool host_ok = host == "127.0.0.1:" + port_text || host == "localhost:" + port_text;
        const bool origin_ok = !request.has_header("Origin") || request.get_header_value("Origin") == "http://" + host;
        const bool token_ok = request.path.compare(0, prefix.size(), prefix) == 0;
        if (host_ok && origin_ok && token_ok) return true;
        response.status = 403;
        response.set_content("forbidden", "text/plain; charset=utf-8");
        return false;
    }

    void closeSubscribers() {
        std::lock_guard lock(subscribers_mutex);
        for (const auto& subscriber : subscribers) {
            std::lock_guard inner(subscriber->mutex);
            subscriber->closed = true;
            subscriber->changed.notify_all();
        }
    }
};

WebHost::WebHost(Options options) : options_(std::move(options)) {}

WebHost::~WebHost() = default;

std::string WebHost::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

int WebHost::run(const AppConfig& config, const AppHandle& app, std::function<void()> ready) {
    if (!config.windows.empty()) window_label_ = config.windows.front().label;
    server_ = std::make_unique<Server>();
    auto& server = *server_;
    server.token = options_.token.empty() ? randomToken() : options_.token;
    // Commands may stay pending for a long time (a capture run), and each event stream holds a
    // thread: give the server room for both.
    server.http.new_task_queue = [] { return new httplib::ThreadPool(64); };

    const std::string base_path = "/" + server.token + "/";
    const AssetTable* assets = config.assets;

    server.http.set_pre_routing_handler([&server](const httplib::Request& request, httplib::Response& response) {
        return server.allowed(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                                 : httplib::Server::HandlerResponse::Handled;
    });

    server.http.Post(R"(/[0-9a-f]+/__vrex/ipc/(.+))", [this, app](const httplib::Request& request, httplib::Response& response) {
        auto answer = std::make_shared<std::promise<InvokeResponse>>();
        auto answered = answer->get_future();
        const std::string command = request.matches[1];
        post([app, command, body = request.body, answer]() {
            app.dispatchInvoke(command, InvokePayload::fromJson(body.empty() ? "{}" : body),
                               [answer](InvokeResponse reply) { answer->set_value(std::move(reply)); });
        });
        // A closing program answers what is still pending with 503, so that stopping the server
        // never waits for a long command.
        InvokeResponse reply;
        try {
            while (answered.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (closing_) throw std::future_error(std::future_errc::broken_promise);
            }
            reply = answered.get();
        } catch (const std::future_error&) {
            response.status = 503;
            response.set_content("the program is closing", "text/plain; charset=utf-8");
            return;
        }
        response.status = reply.ok ? 200 : 400;
        response.set_header("Cache-Control", "no-store");
        sendBody(response, std::move(reply.body), reply.ok ? "application/json" : "text/plain; charset=utf-8");
    });

    server.http.Get(R"(/[0-9a-f]+/__vrex/events)", [&server](const httplib::Request&, httplib::Response& response) {
        auto subscriber = std::make_shared<Subscriber>();
        {
            std::lock_guard lock(server.subscribers_mutex);
            server.subscribers.insert(subscriber);
        }
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [subscriber](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(subscriber->mutex);
                if (subscriber->messages.empty() && !subscriber->closed) {
                    subscriber->changed.wait_for(lock, std::chrono::seconds(15),
                                                 [&] { return subscriber->closed || !subscriber->messages.empty(); });
                }
                if (subscriber->closed) {
                    sink.done();
                    return true;
                }
                // A comment line keeps an idle stream alive and notices a browser that went away.
                std::string chunk = subscriber->messages.empty() ? ": keep-alive\n\n" : std::string();
                while (!subscriber->messages.empty()) {
                    chunk += subscriber->messages.front();
                    subscriber->messages.pop_front();
                }
                lock.unlock();
                return sink.write(chunk.data(), chunk.size());
            },
            [&server, subscriber](bool) {
                std::lock_guard lock(server.subscribers_mutex);
                server.subscribers.erase(subscriber);
            });
    });

    server.http.Get(R"(/[0-9a-f]+(/.*)?)", [assets, base_path](const httplib::Request& request, httplib::Response& response) {
        const std::string path = request.path.substr(base_path.size() - 1);
        auto asset = assets ? assets->resolve(path) : std::nullopt;
        if (!asset) {
            response.status = 404;
            response.set_content("not found", "text/plain; charset=utf-8");
            return;
        }
        if (asset->content_type.starts_with("text/html")) {
            const std::string origin = "http://" + request.get_header_value("Host");
            asset->body = insertShim(std::move(asset->body),
                                     pageShimScript(origin + base_path, EventTransport::ServerSentEvents));
        }
        response.set_header("Cache-Control", "no-store");
        sendBody(response, std::move(asset->body), asset->content_type);
    });

    server.port = options_.port == 0 ? server.http.bind_to_any_port("127.0.0.1") : options_.port;
    if (options_.port != 0 && !server.http.bind_to_port("127.0.0.1", options_.port)) server.port = -1;
    if (server.port <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
    }
    server.thread = std::thread([&server] { server.http.listen_after_bind(); });
    {
        std::lock_guard lock(mutex_);
        url_ = "http://127.0.0.1:" + std::to_string(server.port) + base_path;
    }

    int pipe_fds[2] = {-1, -1};
    std::thread signal_watch;
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
        g_signal_pipe = pipe_fds[1];
        std::signal(SIGINT, onStopSignal);
        std::signal(SIGTERM, onStopSignal);
        signal_watch = std::thread([this, app, read_fd = pipe_fds[0]] {
            char byte = 0;
            if (::read(read_fd, &byte, 1) == 1 && byte == 1) {
                post([this, app] {
                    app.dispatchWindowEvent("main", WindowEvent::CloseRequested);
                    app.dispatchWindowEvent("main", WindowEvent::Destroyed);
                    exit(0);
                });
            }
        });
    }

    if (ready) ready();
    if (options_.on_listening) options_.on_listening(url());

    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
        if (exit_code_) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    queue_.clear();
    const int code = *exit_code_;
    lock.unlock();

    if (signal_watch.joinable()) {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        g_signal_pipe = -1;
        const char stop = 0;
        [[maybe_unused]] const auto written = ::write(pipe_fds[1], &stop, 1);
        signal_watch.join();
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
    closing_ = true;
    server.closeSubscribers();
    server.http.stop();
    if (server.thread.joinable()) server.thread.join();
    return code;
}

void WebHost::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    changed_.notify_all();
}

void WebHost::exit(int code) {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
    changed_.notify_all();
}

void WebHost::emit(const std::string& event, const std::string& payload_json) {
    if (!server_) return;
    std::string message = "{\"event\":" + scriptStringLiteral(event) +
                          ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}";
    // One data line: the payload is compact JSON, but keep any line break out of the frame.
    for (auto& ch : message) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    const std::string frame = "data: " + message + "\n\n";
    std::lock_guard lock(server_->subscribers_mutex);
    for (const auto& subscriber : server_->subscribers) {
        std::lock_guard inner(subscriber->mutex);
        subscriber->messages.push_back(frame);
        subscriber->changed.notify_all();
    }
}

bool WebHost::hasWindow(const std::string&) { return false; }

bool WebHost::windowOperation(const std::string&, WindowOp) { return false; }

bool WebHost::setWindowTitle(const std::string& label, const std::string&) { return label == window_label_; }

}  // namespace vrex::framework

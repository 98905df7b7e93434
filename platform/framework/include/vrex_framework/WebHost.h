// The web host: the page and its commands over HTTP for a browser on the same machine, without a
// window system. It serves on 127.0.0.1 only, and holds the same port on [::1] without serving
// there, so that no other program can answer a page opened as localhost:<port>. Every request must
// carry the per-launch random token as the first path segment (http://127.0.0.1:<port>/<token>/), one
// Host header naming this server and at most one Origin header, this server's origin; anything else
// is refused with 403. One POST per command (<base>__vrex/ipc/<command>), events as
// server-sent events (<base>__vrex/events). HTML pages get the page shim injected before their first
// script, with a page secret of this launch and an id of this program image; every answer to a
// command and every event stream carries the proof of that secret for the page's nonce, and the one
// path outside the token, /__vrex/proof?nonce=<32 hex digits>, answers it too (PageShim.h). While it
// runs, the host hands its port, token and page secret to a restart of the program (Process.h), so
// that the page open in the browser, and its address, find the restarted program. A page whose
// browser closed the last of its event streams has gone, and the page-gone hook hears its id
// (PageShim.h).
//
// Threads: run() is the UI thread, as in the other hosts. One thread runs the event loop of every
// connection (libmicrohttpd), so a connection costs no thread of its own, whatever it sends or
// withholds; commands go from there to the UI thread, and their answers and the events go out on it.
// A connection must deliver a whole request within the request window (Options), and connections
// stay below the process's descriptor limit: for a new one, a connection that never showed the token
// is closed first, then the oldest idle one, then one whose answer its peer leaves unread. The proof
// question, the one request served without the token, is answered one to a connection, and only a
// command's request may carry a body: any other is refused (413) before a byte of its body is read. SIGINT,
// SIGTERM and SIGHUP (the terminal closed) close the page's window "main" (close requested, then destroyed)
// and end the loop with 0.
#pragma once

#include "vrex_framework/App.h"
#include "vrex_framework/TaskQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vrex::framework {

class WebHost : public Host {
public:
    struct Options {
        std::uint16_t port = 0;  // 0: any free port
        std::string token;       // empty: a fresh random token
        // Called on the UI thread once the server listens, with the URL to open.
        std::function<void(const std::string& url)> on_listening;
        // The port is only a preference: when another program holds it (on 127.0.0.1 or on [::1]),
        // any free port.
        bool any_port_when_taken = false;
        // A connection must deliver a complete request (head and body) within this window after it
        // opens or after its previous answer went out; then it is closed, so idle or trickling
        // connections cannot take the places of the page's.
        std::chrono::seconds request_window{5};
        // The secret of the page's proof (PageShim.h); empty: a fresh random secret.
        std::string page_secret = {};
        // How many connections are kept at most; 0: up to 1,024, as the descriptor limit leaves room.
        std::size_t connection_bound = 0;

        // Takes the port, token and page secret that the previous image of a restart handed over;
        // the port is then a preference, as another program may have taken it meanwhile. False,
        // changing nothing, for a text that is not a web host's handover.
        bool resume(std::string_view handover);
    };

    explicit WebHost(Options options);
    ~WebHost() override;

    int run(const AppConfig& config, const AppHandle& app, std::function<void()> ready) override;
    void post(std::function<void()> task) override;
    void exit(int code) override;
    // An event larger than an event stream may hold for its reader is refused, and the streams
    // stay open.
    void emit(const std::string& event, const std::string& payload_json) override;
    std::optional<std::string> eventRefusal(const std::string& event, const std::string& payload_json) override;
    bool hasWindow(const std::string& label) override;
    bool windowOperation(const std::string& label, WindowOp op) override;
    // The browser's tab stands for the window: the page shim sets the document's title.
    bool setWindowTitle(const std::string& label, const std::string& title) override;

    // The URL to open (with the token); empty before the server listens.
    std::string url() const;
    std::string address() const override { return url(); }

private:
    struct Server;
    Options options_;
    std::unique_ptr<Server> server_;
    // Work still queued at the exit is dropped, as a closed window drops it.
    TaskQueue tasks_{TaskQueue::AtExit::Drop};
    mutable std::mutex mutex_;  // guards url_
    std::string url_;
    std::string window_label_ = "main";
    std::atomic<bool> closing_{false};
};

// A random token of 2 * bytes hex digits from the system's random source.
std::string randomToken(std::size_t bytes = 16);

// The proof the host answers to nonce: the hex HMAC-SHA-256 of pageProofMessage(port, nonce)
// keyed with the page secret.
std::string pageProof(const std::string& page_secret, int port, std::string_view nonce);

}  // namespace vrex::framework

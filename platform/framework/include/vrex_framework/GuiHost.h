// The window host: GTK 3 with a WebKitGTK 4.1 view per configured window (the program has one,
// "main"). The page and its commands come from a custom URI scheme with a fixed origin
// (<scheme>://app/), so the page's local storage, kept in a persistent website-data folder,
// survives restarts. The page shim runs before the page's scripts; a command is a POST to
// <scheme>://app/__vrex/ipc/<command>, answered from memory whatever its size; events reach the
// page by script evaluation. The host, not WebKit's defaults, decides what a frame may do: the main
// frame shows only the program's page (no frame inside it can navigate the window), no frame goes
// back or forward, nothing downloads, script dialogs are answered unseen, nothing prints or opens a
// file, no context menu shows, and a dead web process or a failed load never leaves the window
// without the page; nor does a web process that stops answering (a script that never returns),
// which is ended once it left 8 of the host's last 10 looks (one a second) unanswered, or one that
// has not loaded the page 30 s after it was asked for (one that hangs as it starts). A page that
// fails again and again (3 times within 3 minutes) is given up: the window says so in its own
// words, with a button that loads the page again (VREX_WINDOW_WATCHDOG sets these bounds for
// tests, docs/window.md). A page replaced by another document, or whose web process ended, has
// gone, and the page-gone hook hears its id (PageShim.h). Closing the window (or SIGINT, SIGTERM or
// SIGHUP, which close it) sends close requested, then destroyed, to the window-event hook, ends the
// window's web process at once and ends the loop with 0.
//
// Threads: run() is the UI thread (GTK's main loop); post, exit, emit and the window operations
// may be called from any thread and are carried out on the UI thread.
#pragma once

#include "vrex_framework/App.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

namespace vrex::framework {

class GuiHost : public Host {
public:
    struct Options {
        std::filesystem::path website_data_dir;  // local storage and cache of the page
        std::string scheme = "zanthore";
    };

    explicit GuiHost(Options options);
    ~GuiHost() override;

    // False when no display can be opened.
    static bool displayAvailable();
    // Shows text in a window of its own, titled title, for what the operator must read before (or
    // instead of) the program's window, and returns once the operator has closed it; false, with
    // nothing shown, when no display can be opened. Not while a host runs.
    static bool showMessage(const std::string& title, const std::string& text);

    int run(const AppConfig& config, const AppHandle& app, std::function<void()> ready) override;
    void post(std::function<void()> task) override;
    void exit(int code) override;
    void emit(const std::string& event, const std::string& payload_json) override;
    bool hasWindow(const std::string& label) override;
    bool windowOperation(const std::string& label, WindowOp op) override;
    bool setWindowTitle(const std::string& label, const std::string& title) override;

    struct State;

private:
    Options options_;
    std::shared_ptr<State> state_;
};

}  // namespace vrex::framework

// The in-process host: an event loop on one thread with windows that exist only as labels, a
// record of every event sent to the page and every window operation, and calls into the command
// handler as the page would make them. Used by the tests and by the JSON-lines tool.
//
// Threads: run() is the UI thread. invoke, sendWindowEvent and the observers may be used from
// any other thread; the records are guarded by one lock.
#pragma once

#include "vrex_framework/App.h"
#include "vrex_framework/TaskQueue.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace vrex::framework {

struct RecordedEvent {
    std::string event;
    std::string payload_json;
};

struct RecordedWindowOp {
    std::string label;
    WindowOp op;
};

class TestHost : public Host {
public:
    struct Observers {
        std::function<void(const RecordedEvent&)> on_event;
        std::function<void(const RecordedWindowOp&)> on_window_op;
    };

    TestHost();
    explicit TestHost(Observers observers);
    ~TestHost() override;

    int run(const AppConfig& config, const AppHandle& app, std::function<void()> ready) override;
    void post(std::function<void()> task) override;
    void exit(int code) override;
    void emit(const std::string& event, const std::string& payload_json) override;
    bool hasWindow(const std::string& label) override;
    bool windowOperation(const std::string& label, WindowOp op) override;

    // Waits until the loop has created its windows and the setup hook has returned.
    bool waitUntilReady(std::chrono::milliseconds timeout);
    // The application handle of the running loop; valid once ready.
    std::optional<AppHandle> app() const;

    struct InvokeOutcome {
        bool answered = false;            // an answer arrived within the time-out
        bool answered_on_return = false;  // it arrived before the handler returned on the UI thread
        InvokeResponse response;
    };
    // Delivers the call on the UI thread, as the page would, and waits for its answer.
    InvokeOutcome invoke(const std::string& command, InvokePayload payload,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Delivers the call on the UI thread and hands the answer to deliver when it comes.
    void invokeAsync(const std::string& command, InvokePayload payload, std::function<void(InvokeResponse)> deliver);

    void sendWindowEvent(const std::string& label, WindowEvent event);
    // A window can vanish (closed by the user) or be absent from the start.
    void removeWindow(const std::string& label);

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedWindowOp> windowOperations() const;
    bool waitForEvent(const std::string& event, std::chrono::milliseconds timeout) const;
    // Runs task on the UI thread and waits for it.
    void runOnUiThread(std::function<void()> task);

private:
    Observers observers_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::set<std::string> windows_;
    std::vector<RecordedEvent> events_;
    std::vector<RecordedWindowOp> window_ops_;
    std::optional<AppHandle> app_;
    bool ready_ = false;
    // Work queued before the exit still runs: a test posts its calls and then stops the loop.
    TaskQueue tasks_{TaskQueue::AtExit::Finish};
};

// Runs an application on a TestHost in a background thread, for tests: run() returns once the
// setup hook has returned; the destructor exits the loop and waits for it.
class TestApp {
public:
    explicit TestApp(Builder builder, AppConfig config = AppConfig{});
    ~TestApp();

    TestHost& host() { return host_; }
    AppHandle app() const { return *host_.app(); }
    TestHost::InvokeOutcome invoke(const std::string& command, const std::string& json_args = "{}");
    int stop(int code = 0);

private:
    Builder builder_;
    TestHost host_;
    std::thread loop_;
    std::promise<int> exit_code_;
    std::optional<int> stopped_;
};

}  // namespace vrex::framework

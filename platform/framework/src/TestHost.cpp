/*
 * Runs an application without real windows: labels, emitted events and window operations are kept
 * in memory, where tests on other threads can read or wait for them. These records and the ready
 * flag share mutex_, and changed_ wakes the waiters. Work for the application goes through tasks_
 * and runs on the thread that is inside run(). TestApp starts that thread, waits for readiness and
 * joins it again in stop().
 */
#include "vrex_framework/TestHost.h"

#include <algorithm>

namespace vrex::framework {

TestHost::TestHost() = default;
TestHost::TestHost(Observers observers) : observers_(std::move(observers)) {}
TestHost::~TestHost() = default;

// The labels and the app are stored before ready is called, and ready_ is set only after it
// returns, so whoever waitUntilReady() lets through finds both in place. The lock is not held
// during ready, which may therefore call back into the host.
int TestHost::run(const AppConfig& config, const AppHandle& app, std::function<void()> ready) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& window : config.windows) windows_.insert(window.label);
        app_ = app;
    }
    if (ready) ready();
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
        changed_.notify_all();
    }
    return tasks_.run();
}

void TestHost::post(std::function<void()> task) { tasks_.post(std::move(task)); }

void TestHost::exit(int code) { tasks_.exit(code); }

void TestHost::emit(const std::string& event, const std::string& payload_json) {
    RecordedEvent record{event, payload_json};
    {
        std::lock_guard lock(mutex_);
        events_.push_back(record);
        changed_.notify_all();
    }
    // Called after the lock is released, so the observer may use the host itself. A waiter can see
    // the event before the observer has run.
    if (observers_.on_event) observers_.on_event(record);
}

bool TestHost::hasWindow(const std::string& label) {
    std::lock_guard lock(mutex_);
    return windows_.count(label) != 0;
}

bool TestHost::windowOperation(const std::string& label, WindowOp op) {
    RecordedWindowOp record{label, op};
    {
        std::lock_guard lock(mutex_);
        if (windows_.count(label) == 0) return false;
        window_ops_.push_back(record);
        // Closing takes the label away, so a second Close for the same window returns false and is
        // not recorded.
        if (op == WindowOp::Close) windows_.erase(label);
        changed_.notify_all();
    }
    if (observers_.on_window_op) observers_.on_window_op(record);
    return true;
}

bool TestHost::waitUntilReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready_; });
}

std::optional<AppHandle> TestHost::app() const {
    std::lock_guard lock(mutex_);
    return app_;
}

// The waiter is shared with the posted task and the response callback, so an answer that comes
// after the time-out still has somewhere to go. run() must have stored the app first, and the
// caller must not be on the loop's thread, which could not run the task while it waits here.
TestHost::InvokeOutcome TestHost::invoke(const std::string& command, InvokePayload payload,
                                         std::chrono::milliseconds timeout) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<InvokeResponse> response;
        bool returned = false;
        bool answered_on_return = false;
    };
    auto waiter = std::make_shared<Waiter>();
    const auto app = this->app();
    post([app, waiter, command, payload = std::move(payload)]() mutable {
        app->dispatchInvoke(command, std::move(payload), [waiter](InvokeResponse response) {
            std::lock_guard lock(waiter->mutex);
            waiter->response = std::move(response);
            waiter->done.notify_all();
        });
        std::lock_guard lock(waiter->mutex);
        waiter->returned = true;
        waiter->answered_on_return = waiter->response.has_value();
        waiter->done.notify_all();
    });
    std::unique_lock lock(waiter->mutex);
    InvokeOutcome outcome;
    // Waits for the return as well as the response, since answered_on_return is set only then.
    outcome.answered = waiter->done.wait_for(lock, timeout, [&] { return waiter->returned && waiter->response; });
    outcome.answered_on_return = waiter->answered_on_return;
    if (waiter->response) outcome.response = *waiter->response;
    return outcome;
}

void TestHost::invokeAsync(const std::string& command, InvokePayload payload, std::function<void(InvokeResponse)> deliver) {
    const auto app = this->app();
    post([app, command, payload = std::move(payload), deliver = std::move(deliver)]() mutable {
        app->dispatchInvoke(command, std::move(payload), std::move(deliver));
    });
}

void TestHost::sendWindowEvent(const std::string& label, WindowEvent event) {
    const auto app = this->app();
    post([app, label, event] { app->dispatchWindowEvent(label, event); });
}

void TestHost::removeWindow(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

std::vector<RecordedEvent> TestHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedWindowOp> TestHost::windowOperations() const {
    std::lock_guard lock(mutex_);
    return window_ops_;
}

bool TestHost::waitForEvent(const std::string& event, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(events_.begin(), events_.end(), [&](const RecordedEvent& e) { return e.event == event; });
    });
}

void TestHost::runOnUiThread(std::function<void()> task) {
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference works because this call outlasts the task. It needs a running loop
    // and a caller on another thread, or the wait never ends.
    post([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

TestApp::TestApp(Builder builder, AppConfig config) : builder_(std::move(builder)) {
    loop_ = std::thread([this, config = std::move(config)]() mutable { exit_code_.set_value(builder_.run(std::move(config), host_)); });
    host_.waitUntilReady(std::chrono::seconds(30));
}

TestApp::~TestApp() { stop(); }

TestHost::InvokeOutcome TestApp::invoke(const std::string& command, const std::string& json_args) {
    return host_.invoke(command, InvokePayload::fromJson(json_args));
}

int TestApp::stop(int code) {
    // The future can be taken only once, so the first result is kept: a later stop() returns it
    // whatever code it is given, and the destructor may call again.
    if (stopped_) return *stopped_;
    host_.exit(code);
    if (loop_.joinable()) loop_.join();
    stopped_ = exit_code_.get_future().get();
    return *stopped_;
}

}  // namespace vrex::framework

/*
 * Tests an application built with Builder from its setup to its exit code: commands, shared state,
 * window events, permissions and handles that outlive the run. Most tests hand a Builder to
 * TestApp, send commands with invoke() and then look at the answer and at what the in-process host
 * recorded. sampleHandler supplies the commands for several of them, covering an immediate answer,
 * an answer from a task and a declined name. The test of late calls uses a host of its own with
 * Builder::run, because it needs a run that has already returned.
 */
#include "vrex_framework/TestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace vrex::framework;
using namespace std::chrono_literals;

namespace {

// Shared state, registered and looked up by its type. The value is atomic, so counting does not
// depend on which thread runs the handler.
struct Counter {
    std::atomic<int> value{0};
};

// Echoes "echo" synchronously, answers "later" from a task, declines everything else.
bool sampleHandler(AppHandle& app, InvokeRequest& request) {
    if (request.command == "echo") {
        request.resolver.resolve(request.payload.json);
        return true;
    }
    if (request.command == "later") {
        // request is only a reference into the current call, so the task takes copies of the
        // resolver and the app handle.
        app.runtime().spawn([resolver = request.resolver, app] {
            // Sent before the answer, so that a test that has the answer can expect the event as
            // well.
            app.emit("progress", "{\"step\":1}");
            resolver.resolve("\"done\"");
        });
        return true;
    }
    if (request.command == "count") {
        // The increment comes first, so the first call answers 1, not 0.
        request.resolver.resolve(std::to_string(++app.state<Counter>()->value));
        return true;
    }
    // Declining leaves the resolver unused; the framework then answers with its "not found" error.
    return false;
}

}  // namespace

TEST(App, SetupRunsBeforeTheFirstCommandAndStateIsShared) {
    auto counter = std::make_shared<Counter>();
    std::atomic<bool> setup_done{false};
    Builder builder;
    builder.manage(counter).invokeHandler(sampleHandler).setup([&](AppHandle& app) {
        EXPECT_EQ(app.state<Counter>().get(), counter.get());
        // Gives a constructor that did not wait for setup the time to return early, which the
        // check of setup_done right after it would catch.
        std::this_thread::sleep_for(50ms);
        setup_done = true;
    });
    TestApp test(std::move(builder));
    EXPECT_TRUE(setup_done.load());
    EXPECT_EQ(test.invoke("count").response.body, "1");
    EXPECT_EQ(test.invoke("count").response.body, "2");
}

// The two mistakes show at different moments: a second object of the same type is refused when it
// is registered, a missing one when it is asked for.
TEST(App, StateIsRegisteredOnceAndMustExist) {
    Builder builder;
    builder.manage(std::make_shared<Counter>());
    EXPECT_THROW(builder.manage(std::make_shared<Counter>()), std::logic_error);
    TestApp test{Builder{}};
    EXPECT_THROW(test.app().state<Counter>(), std::logic_error);
}

TEST(App, AnswersSynchronousAndTaskCommandsAndRejectsUnknownNames) {
    Builder builder;
    builder.invokeHandler(sampleHandler);
    TestApp test(std::move(builder));

    const auto sync = test.invoke("echo", R"({"a":1})");
    EXPECT_TRUE(sync.answered_on_return);
    EXPECT_TRUE(sync.response.ok);
    EXPECT_EQ(sync.response.body, R"({"a":1})");

    const auto later = test.invoke("later");
    // answered_on_return is not checked here, since the task may finish before or after the
    // handler returns.
    ASSERT_TRUE(later.answered);
    EXPECT_EQ(later.response.body, "\"done\"");
    ASSERT_EQ(test.host().events().size(), 1u);
    EXPECT_EQ(test.host().events()[0].event, "progress");
    EXPECT_EQ(test.host().events()[0].payload_json, "{\"step\":1}");

    // Differs from "echo" only in its capital letter, so this also shows that names are compared
    // with case.
    const auto unknown = test.invoke("Echo");
    EXPECT_TRUE(unknown.answered_on_return);
    EXPECT_FALSE(unknown.response.ok);
    EXPECT_EQ(unknown.response.body, "Command Echo not found");
}

TEST(App, WindowEventsReachTheHookOnTheUiThreadAndWindowOpsAreRecorded) {
    std::vector<WindowEvent> seen;
    std::thread::id ui_thread;
    std::thread::id hook_thread;
    Builder builder;
    // Setup runs on the UI thread, so its thread id is what the hook's is compared with.
    builder.setup([&](AppHandle&) { ui_thread = std::this_thread::get_id(); })
        .onWindowEvent([&](Window& window, WindowEvent event) {
            hook_thread = std::this_thread::get_id();
            seen.push_back(event);
            // Only one of the two events leads to a window operation, which is why a single Show
            // is expected below.
            if (event == WindowEvent::Focused) window.show();
        });
    TestApp test(std::move(builder));
    test.host().sendWindowEvent("main", WindowEvent::CloseRequested);
    test.host().sendWindowEvent("main", WindowEvent::Focused);
    // seen and hook_thread are read without a lock, so the test relies on this empty task running
    // after the hook has handled both events.
    test.host().runOnUiThread([] {});
    EXPECT_EQ(seen, (std::vector<WindowEvent>{WindowEvent::CloseRequested, WindowEvent::Focused}));
    EXPECT_EQ(hook_thread, ui_thread);
    const auto ops = test.host().windowOperations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].label, "main");
    EXPECT_EQ(ops[0].op, WindowOp::Show);

    test.host().removeWindow("main");
    EXPECT_FALSE(test.app().window("main").has_value());
}

TEST(App, ExitCodeComesBackFromRun) {
    Builder builder;
    builder.invokeHandler([](AppHandle& app, InvokeRequest& request) {
        request.resolver.resolve("null");
        app.exit(7);
        return true;
    });
    TestApp test(std::move(builder));
    test.invoke("quit");
    // The 7 passed to exit by the handler wins over the 0 given here.
    EXPECT_EQ(test.stop(0), 7);
}

TEST(App, FrameworkCommandsAnswerOnlyWhenTheirPermissionIsGranted) {
    AppConfig granted;
    granted.version = "1.2.3";
    // Neither closing the window nor anything of the process is granted, so those commands below
    // have to be refused although others work.
    granted.permissions = {kPermissionApp, kPermissionEvent, kPermissionSetTitle};
    TestApp open(Builder{}.invokeHandler(sampleHandler), granted);
    // Answers are JSON, hence the quotes within the expected text.
    EXPECT_EQ(open.invoke("plugin:app|version").response.body, "\"1.2.3\"");
    const auto emitted = open.invoke("plugin:event|emit", R"({"event":"ping","payload":{"n":1}})");
    EXPECT_TRUE(emitted.response.ok);
    ASSERT_EQ(open.host().events().size(), 1u);
    EXPECT_EQ(open.host().events()[0].event, "ping");
    EXPECT_EQ(open.host().events()[0].payload_json, R"({"n":1})");
    // The permission is granted, so the call gets as far as its arguments and fails on the missing
    // event.
    EXPECT_EQ(open.invoke("plugin:event|emit", R"({"payload":1})").response.body,
              "invalid args for command emit: missing text key event");
    // The in-process host shows no titles.
    EXPECT_EQ(open.invoke("plugin:window|set_title", R"({"title":"x"})").response.body, "window not found");
    EXPECT_EQ(open.invoke("plugin:window|close").response.body, "plugin:window|close not allowed");
    // The process may be restarted by the page, never ended.
    EXPECT_EQ(open.invoke("plugin:process|exit").response.body, "plugin:process|exit not allowed");
    // The program's own commands need no permission, even when framework commands are restricted.
    EXPECT_EQ(open.invoke("echo", "{\"a\":1}").response.body, "{\"a\":1}");

    // Without a config nothing is granted, although a handler is installed.
    TestApp closed(Builder{}.invokeHandler(sampleHandler));
    for (const char* command :
         {"plugin:app|version", "plugin:event|emit", "plugin:window|set_title", "plugin:process|restart"}) {
        // One payload with both event and title, so that a refusal cannot come from a missing
        // argument.
        const auto outcome = closed.invoke(command, R"({"event":"e","title":"t"})");
        EXPECT_FALSE(outcome.response.ok);
        EXPECT_EQ(outcome.response.body, std::string(command) + " not allowed");
    }
    // The refused emit must not have sent its event either.
    EXPECT_TRUE(closed.host().events().empty());
}

// Tasks may outlive the host: once run has returned, what they send goes nowhere instead of to a
// host that may be gone.
TEST(App, CallsAfterRunReturnedNeverReachTheHost) {
    // run() reports ready and returns at once, so the application is over while the test still
    // holds a handle. Calls count only once returned is set, so those made during the run do no
    // harm.
    struct RecordingHost : Host {
        std::atomic<bool> returned{false};
        std::atomic<int> late_calls{0};
        int run(const AppConfig&, const AppHandle&, std::function<void()> ready) override {
            ready();
            return 0;
        }
        void post(std::function<void()>) override { late_calls += returned ? 1 : 0; }
        void exit(int) override { late_calls += returned ? 1 : 0; }
        void emit(const std::string&, const std::string&) override { late_calls += returned ? 1 : 0; }
        // The comma expression counts the call and then answers true. If a late lookup did reach
        // this host, window("main") would have a value, so the empty result below is a second sign
        // that it was not asked.
        bool hasWindow(const std::string&) override { return late_calls += returned ? 1 : 0, true; }
        bool windowOperation(const std::string&, WindowOp) override { return late_calls += returned ? 1 : 0, true; }
    } host;
    std::optional<AppHandle> kept;
    Builder builder;
    // Copies the handle out of setup, as a task that outlives the run would keep it.
    builder.setup([&](AppHandle& app) { kept = app; });
    EXPECT_EQ(builder.run(AppConfig{}, host), 0);
    host.returned = true;
    ASSERT_TRUE(kept.has_value());
    kept->emit("late", "null");
    kept->post([] {});
    kept->exit(3);
    EXPECT_FALSE(kept->window("main").has_value());
    EXPECT_EQ(host.late_calls.load(), 0);
}

// The handler accepts any command, so a call that leaves handled false was stopped before it.
TEST(App, CommandsNestedDeeperThan512AreRefusedBeforeAnyHandler) {
    std::atomic<bool> handled{false};
    TestApp test(Builder{}.invokeHandler([&](AppHandle&, InvokeRequest& request) {
        handled = true;
        return request.resolver.resolve("null"), true;
    }));
    // The object is a level of its own: 70000 arrays make 70001 levels, far beyond the limit.
    const std::string deep = "{\"a\":" + std::string(70000, '[') + std::string(70000, ']') + "}";
    EXPECT_EQ(test.invoke("echo", deep).response.body, "invalid args for command echo: the JSON is nested deeper than 512 levels");
    EXPECT_FALSE(handled);
    // Exactly at the limit: 511 arrays and the object around them make 512 levels, which still
    // pass. It comes after the check of handled because this call does reach the handler.
    EXPECT_TRUE(test.invoke("echo", "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}").response.ok);
}

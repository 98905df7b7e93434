/*
 * Sends commands through a test host and compares the answers a page would get, covering names,
 * argument decoding, the timing of synchronous and asynchronous answers, and the shell's own
 * commands. The DispatcherTest fixture fills a command table with those commands plus two of its
 * own and builds a TestApp on the table's handler. A fake bridge, steered by named settings,
 * stands in for the SDK. OpenUrlTest adds a script as link opener that records its arguments in a
 * file, so a test can prove both that it was started and that it was not.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/app_log.h"
#include "common/error_code.h"
#include "ipc/command_table.h"
#include "shell/shell_commands.h"
#include "shell/tests/shell_fixture.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"

using namespace zanthore;
using namespace std::chrono_literals;
using vrex::framework::Builder;
using vrex::framework::InvokePayload;
using vrex::framework::TestApp;

namespace {

// A camera-style command for the dispatcher's argument path: asynchronous, three arguments.
struct ResolutionCall {
  std::string device_id;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // SetUp calls this after setting the bridge and before setting the clean-up, so a derived
  // fixture can change the services but not shutdown_cleanup, which is overwritten next.
  virtual void configure(ShellServices&) {}

  void SetUp() override {
    ShellServices services;
    services.bridge = &bridge.library();
    configure(services);
    // Records the reasons instead of cleaning, so a test sees how often it ran and for whom.
    services.shutdown_cleanup = [this](std::string_view reason) { cleanup_reasons.emplace_back(reason); };
    add_shell_commands(table, services);
    // Stands in for a real camera command: three typed arguments, decoded by the same call.args
    // that the shell's commands use, and a copy of what arrived.
    table.add("set_resolution", CommandForm::Async, [this](CommandCall& call) -> Result<std::string> {
      auto args = call.args<std::string, std::int32_t, std::int32_t>("deviceId", "width", "height");
      if (!args) return fail(std::move(args).error());
      const auto& [device, width, height] = *args;
      received = {device, width, height};
      return std::string("null");
    });
    // Always throws, to show what the page is told when a task ends in an exception.
    table.add("explode", CommandForm::Async,
              [](CommandCall&) -> Result<std::string> { throw std::runtime_error("camera \"cam-1\" gone"); });
    Builder builder;
    vrex::framework::Runtime::Options runtime;
    // With a single worker, one blocked task holds back every asynchronous command; the test of
    // the argument failure depends on it.
    runtime.worker_threads = 1;
    builder.invokeHandler(table.handler()).runtimeOptions(runtime);
    app = std::make_unique<TestApp>(std::move(builder));
  }

  FakeBridge bridge;
  CommandTable table;
  std::vector<std::string> cleanup_reasons;
  // Written by the set_resolution handler on the worker; tests read it only after the answer has
  // come.
  ResolutionCall received;
  // Declared last so that it is destroyed first, while the bridge, the table and the members that
  // the handlers write to still exist.
  std::unique_ptr<TestApp> app;
};

std::string envelope(AppError error) { return error.to_envelope(); }

}  // namespace

// The exact name is tried first, so the refusals below are known to come from the altered names:
// another case, a blank before or after, a missing last letter, a line break. The refusal repeats
// the name unchanged, and no worker is needed for it.
TEST_F(DispatcherTest, NamesMatchAsExactBytes) {
  EXPECT_TRUE(app->invoke("last_list_devices_trace").response.ok);
  for (const std::string name : {"Last_list_devices_trace", " last_list_devices_trace", "last_list_devices_trace ",
                                 "last_list_devices_trac", "last_list_devices_trace\n", "list_devices"}) {
    const auto outcome = app->invoke(name);
    EXPECT_TRUE(outcome.answered_on_return) << name;
    EXPECT_FALSE(outcome.response.ok) << name;
    EXPECT_EQ(outcome.response.body, "Command " + name + " not found");
  }
}

TEST_F(DispatcherTest, SynchronousCommandIsAnsweredBeforeTheHandlerReturns) {
  const auto outcome = app->invoke("last_list_devices_trace");
  // The answer was there when the handler returned, so the command did not wait for a task.
  EXPECT_TRUE(outcome.answered_on_return);
  EXPECT_EQ(outcome.response.body, "\"source=sdk_direct\"");
}

// Shows that a bad argument to an asynchronous command is not answered from inside the handler but
// by the task, even though the command's body never gets as far as its work.
TEST_F(DispatcherTest, AsynchronousArgumentFailureIsHandledAtOnceAndRejectedByTheTask) {
  // Hold the only worker so the task cannot run before the handler has returned.
  std::promise<void> release;
  // Shared, so that the blocking task can hold its own copy of the future.
  auto gate = release.get_future().share();
  std::promise<void> holding;
  auto blocker = app->app().runtime().spawn([gate, &holding] {
    holding.set_value();
    gate.wait();
  });
  // Waits until the blocker is really running; without this the command's task could reach the
  // worker first and the test would prove nothing.
  holding.get_future().wait();
  std::atomic<bool> answered{false};
  std::promise<vrex::framework::InvokeResponse> answer;
  // The width is left out while the deviceId before it is present, so the message has to name
  // width.
  app->host().invokeAsync("set_resolution",
                          vrex::framework::InvokePayload::fromJson(R"({"deviceId":"cam-1","height":1080})"),
                          [&](vrex::framework::InvokeResponse response) {
                            answered = true;
                            answer.set_value(std::move(response));
                          });
  // The UI thread runs its tasks in turn: once this one has run, the handler has returned.
  app->host().runOnUiThread([] {});
  // The worker is still held, so an answer seen here could only have come from the handler.
  EXPECT_FALSE(answered) << "answered before the handler returned";
  // Must come before the wait below, since the rejection needs the worker.
  release.set_value();
  auto answer_future = answer.get_future();
  // Asserted with a limit, so a lost answer fails the test instead of hanging it in get.
  ASSERT_EQ(answer_future.wait_for(10s), std::future_status::ready) << "no answer within 10 s of freeing the worker";
  const auto response = answer_future.get();
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.body,
            "invalid args `width` for command `set_resolution`: command set_resolution missing required key width");
  EXPECT_TRUE(blocker.join().ok());
}

// Each case changes one thing in the call and expects the exact wording of the refusal, which
// names the argument, the command and what was found.
TEST_F(DispatcherTest, ArgumentsAreDecodedFromTheRawText) {
  struct Case {
    std::string args;
    std::string rejection;  // empty: accepted
  };
  // 1920.0 is refused although it is a whole number, and is quoted as written. 2147483648 is one
  // more than the largest i32, 2147483647, so it is an invalid value and not an invalid type. An
  // array has no keys, so the first argument is reported missing. Keys that the command does not
  // ask for are ignored, nested ones included.
  const std::vector<Case> cases = {
      {R"({"deviceId":"cam-1","width":1920.0,"height":1080})",
       "invalid args `width` for command `set_resolution`: invalid type: floating point `1920.0`, expected i32"},
      {R"({"deviceId":"cam-1","width":"1920","height":1080})",
       "invalid args `width` for command `set_resolution`: invalid type: string \"1920\", expected i32"},
      {R"({"deviceId":"cam-1","width":2147483648,"height":1080})",
       "invalid args `width` for command `set_resolution`: invalid value: integer `2147483648`, expected i32"},
      {R"({"deviceId":null,"width":1920,"height":1080})",
       "invalid args `deviceId` for command `set_resolution`: invalid type: null, expected a string"},
      {R"([1,2,3])",
       "invalid args `deviceId` for command `set_resolution`: command set_resolution missing required key deviceId"},
      {R"({"deviceId":"cam-1","width":1920,"height":1080,"extra":[{"x":1.5}]})", ""},
  };
  for (const auto& c : cases) {
    const auto outcome = app->invoke("set_resolution", c.args);
    // An asynchronous command answers later, so the case is worth comparing only once an answer
    // has come.
    ASSERT_TRUE(outcome.answered) << c.args;
    if (c.rejection.empty()) {
      EXPECT_TRUE(outcome.response.ok) << outcome.response.body;
      EXPECT_EQ(outcome.response.body, "null");
      // Shows that the decoded numbers reached the handler, which the answer null alone would not.
      EXPECT_EQ(received.width, 1920);
      EXPECT_EQ(received.height, 1080);
    } else {
      EXPECT_EQ(outcome.response.body, c.rejection);
    }
  }
  // A bytes payload has no keys to look up, and the message says so instead of calling the
  // argument missing.
  const auto bytes = app->host().invoke("set_resolution", InvokePayload::fromBytes({1, 2}));
  EXPECT_EQ(bytes.response.body,
            "invalid args `deviceId` for command `set_resolution`: command set_resolution expected a value for key "
            "deviceId but the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, FailedTaskAnswersWithTheRunTimesText) {
  const auto outcome = app->invoke("explode");
  ASSERT_TRUE(outcome.answered);
  EXPECT_FALSE(outcome.response.ok);
  // Only the start and the end are compared, as the part between them identifies the task. The
  // exception's own quotes come back escaped inside the quoted message.
  EXPECT_TRUE(outcome.response.body.starts_with("task ")) << outcome.response.body;
  EXPECT_TRUE(outcome.response.body.ends_with(" panicked with message \"camera \\\"cam-1\\\" gone\""))
      << outcome.response.body;
}

TEST_F(DispatcherTest, SdkVersionAndLastErrorFollowTheBridge) {
  struct Case {
    std::string rc;
    std::string error_text;
    std::string answer;
    bool ok;
  };
  // Zero gives the version as a JSON string. A failure with text yields the code that carries a
  // message, and one without text yields the plain code with only the number.
  const std::vector<Case> cases = {
      {"0", "", "\"VrexCameraBridge/0.2.0 (VrexCamera SDK fake)\"", true},
      {"-2", "buffer \"too\" small",
       envelope(AppError("bridge.call_failed_with_message")
                    .with_param("message", "buffer \"too\" small")
                    .with_param("code", -2)),
       false},
      {"-1", "", envelope(AppError("bridge.call_failed").with_param("code", -1)), false},
  };
  for (const auto& c : cases) {
    bridge.set("VERSION_RC", c.rc);
    bridge.set("VERSION_ERROR", c.error_text);
    const auto outcome = app->invoke("sdk_version");
    EXPECT_EQ(outcome.response.ok, c.ok) << c.rc;
    EXPECT_EQ(outcome.response.body, c.answer) << c.rc;
  }
  // The bridge keeps the last error per thread and never clears it on success: the UI thread
  // still reads the text of its own last failure ("" from the case above).
  bridge.set("VERSION_RC", "-3");
  bridge.set("VERSION_ERROR", "no core");
  app->invoke("sdk_version");
  bridge.set("VERSION_RC", "0");
  // This call succeeds, yet the next line must still read the text of the failure before it.
  app->invoke("sdk_version");
  EXPECT_EQ(app->invoke("get_last_error").response.body, "\"no core\"");
  // A failure on another thread is not the UI thread's.
  std::thread([&] {
    // The new thread makes its own failed call and is joined before the check, so the failure has
    // certainly happened by then.
    bridge.set("DEVICES_RC", "-10");
    bridge.set("DEVICES_ERROR", "enumeration failed");
    (void)camera_bridge::list_devices_json(bridge.library());
  }).join();
  EXPECT_EQ(app->invoke("get_last_error").response.body, "\"no core\"");
}

// Works without the fixture, which always supplies a fake bridge. Asking for the version is an
// error when the library cannot be loaded, while asking for the last error still succeeds with an
// empty string.
TEST(ShellCommandsWithoutBridge, VersionFailsAsTheCommandsErrorAndLastErrorStaysEmpty) {
  TempDir empty;
  // The search function holds a reference to the folder, which is declared first and so outlives
  // the library object.
  camera_bridge::BridgeLibrary missing([&] { return std::vector<std::filesystem::path>{empty.path()}; });
  CommandTable table;
  ShellServices services;
  services.bridge = &missing;
  add_shell_commands(table, services);
  Builder builder;
  builder.invokeHandler(table.handler());
  TestApp app(std::move(builder));
  const auto version = app.invoke("sdk_version");
  EXPECT_FALSE(version.response.ok);
  EXPECT_TRUE(is_error_code(version.response.body, "bridge.library_unavailable")) << version.response.body;
  // The error names the folder that was searched, which tells a user where the library was
  // expected.
  EXPECT_NE(version.response.body.find(empty.path().string()), std::string::npos);
  const auto last_error = app.invoke("get_last_error");
  EXPECT_TRUE(last_error.response.ok);
  EXPECT_EQ(last_error.response.body, "\"\"");
}

TEST_F(DispatcherTest, PrepareForUpdateRunsTheCleanUpAndAnswersNull) {
  // No argument is passed: page is optional, so leaving it out is not a decoding failure. The
  // fixture sets no may_stop_for_update, so nothing can refuse the clean-up.
  const auto outcome = app->invoke("prepare_for_update");
  EXPECT_TRUE(outcome.answered_on_return);
  EXPECT_EQ(outcome.response.body, "null");
  // Comparing the whole list also proves that it ran exactly once.
  EXPECT_EQ(cleanup_reasons, std::vector<std::string>{"prepare_for_update"});
}

// A failure is looked for on standard error and a success on standard output, so the two halves
// capture different streams.
TEST_F(DispatcherTest, ReleasingBridgeCamerasLogsTheOutcome) {
  bridge.set("RELEASE_RC", "-1");
  testing::internal::CaptureStderr();
  release_bridge_cameras(bridge.library(), "window_close");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[error] Camera cleanup failed during window_close. rc=-1."),
            std::string::npos);
  bridge.set("RELEASE_RC", "0");
  testing::internal::CaptureStdout();
  release_bridge_cameras(bridge.library(), "prepare_for_update");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[info] Camera cleanup completed during prepare_for_update."),
            std::string::npos);
  // One call for each half: a failed release is not tried again.
  EXPECT_EQ(bridge.calls("vrex_release_all_cameras"), 2);
}

TEST_F(DispatcherTest, FrontendLogNeedsItsRequestRecord) {
  // The record is there but lacks level, so the refusal names the field inside it and the argument
  // request. A null source, as in the call below, is accepted.
  EXPECT_EQ(app->invoke("frontend_log", R"({"request":{"message":"hi"}})").response.body,
            "invalid args `request` for command `frontend_log`: missing field `level`");
  const auto logged =
      app->invoke("frontend_log", R"({"request":{"level":"warn","message":"page ready","source":null}})");
  EXPECT_TRUE(logged.response.ok);
  EXPECT_EQ(logged.response.body, "null");
}

// open_external_url against a recording opener; FAKE_OPENER_RC sets its exit code and
// FAKE_OPENER_SLEEP makes it slow.
class OpenUrlTest : public DispatcherTest {
 protected:
  void configure(ShellServices& services) override {
    writeOpener(bin.path() / "opener");
    services.url_opener = (bin.path() / "opener").string();
    // Far below the default of 10 s, so the slow-opener test stays short.
    services.url_opener_timeout = std::chrono::milliseconds(500);
  }
  void TearDown() override {
    // The opener inherits the test's environment, so a value left behind would change the opener
    // of the next test in this process.
    unsetenv("FAKE_OPENER_RC");
    unsetenv("FAKE_OPENER_SLEEP");
  }
  // The script appends the number of its arguments and then each argument on its own line. One
  // link therefore adds "1" and the link. Scripts written elsewhere by this function use the same
  // record file.
  void writeOpener(const std::filesystem::path& script) const {
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$#\" \"$@\" >> \""
                          << record().string()
                          << "\"\n"
                             "sleep \"${FAKE_OPENER_SLEEP:-0}\"\n"
                             "exit \"${FAKE_OPENER_RC:-0}\"\n";
    // Without the execute permission the script could neither be found by system_url_opener nor
    // started.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::filesystem::path record() const { return bin.path() / "opened.txt"; }
  std::string call(const std::string& url) {
    std::string args = "{\"url\":";
    // Escapes the link, so quotes and control characters reach the command as part of a valid JSON
    // string.
    write_json_string(args, url);
    return app->invoke("open_external_url", args + "}").response.body;
  }

  TempDir bin;
};

TEST_F(OpenUrlTest, OpensTheTrimmedLinkAsOneArgumentWithoutAShell) {
  // This file would appear if a shell ever interpreted the link, which contains a touch command
  // for it along with a pipe, backquotes, $(...) and both kinds of quote.
  const auto planted = bin.path() / "planted";
  const std::string link = "https://example.com/a?b=1&c=2|x;touch${IFS}" + planted.string() + "&`id`$(id)'\"";
  EXPECT_EQ(call("  " + link + "\t "), "null");
  // Only the scheme is asked for; a link with nothing after it is passed on.
  EXPECT_EQ(call("http://"), "null");
  // Schemes are case-insensitive; the link goes on as written.
  EXPECT_EQ(call("HTTPS://example.com"), "null");
  EXPECT_EQ(call("Http://example.com"), "null");
  // Four starts, each with a count of 1, in the order of the calls. The upper-case scheme arrives
  // unchanged, and the blanks around the first link are gone.
  EXPECT_EQ(readFile(record()), "1\n" + link + "\n1\nhttp://\n1\nHTTPS://example.com\n1\nHttp://example.com\n");
  EXPECT_FALSE(std::filesystem::exists(planted));
}

TEST_F(OpenUrlTest, RefusesOtherSchemesAndUnsafeLinksBeforeStartingAnything) {
  const std::string unsupported = AppError("app.unsupported_url_scheme").to_envelope();
  const std::string invalid = AppError("app.invalid_url").to_envelope();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mailto:a@b.c", unsupported},
      {"HTTPX://example.com", unsupported},
      {"ftp://example.com", unsupported},
      {"", unsupported},
      {"https://a b", invalid},
      {"https://a\nb", invalid},
      {"https://a\x01"
       "b",
       invalid},
      {"https://a\u00a0b", invalid},
      {"https://a\u2003b", invalid},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(call(url), expected) << url;
  // The record is created by the first start, so its absence covers the whole list.
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(OpenUrlTest, ReportsAFailingOrMissingOpener) {
  setenv("FAKE_OPENER_RC", "4", 1);
  // The link in the error is the trimmed one, and the script's own exit code 4 does not appear.
  EXPECT_EQ(call(" https://example.com "),
            AppError("app.open_url_failed").with_param("url", "https://example.com").to_envelope());
  // An opener that cannot be started gives the system's plain text, unlike one that ran and
  // failed.
  const auto missing = open_external_url("https://example.com", "/nonexistent/xdg-open");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(OpenUrlTest, ASlowOpenerIsAnsweredWithinItsBoundAndReapedLater) {
  // The script sleeps for 5 s against a limit of 500 ms, so the answer has to come from the
  // deadline.
  setenv("FAKE_OPENER_SLEEP", "5", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("https://example.com"),
            AppError("app.open_url_failed").with_param("url", "https://example.com").to_envelope());
  // The 1500 ms leave a second beyond the limit and still lie well below the script's 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(std::chrono::milliseconds(1500)));
  // The UI thread is free at once.
  EXPECT_EQ(app->invoke("last_list_devices_trace").response.body, "\"source=sdk_direct\"");
}

TEST_F(OpenUrlTest, TheOpenerComesFromTheSystemsFoldersNeverFromPath) {
  TempDir system;
  // Goes first on PATH below, so a search by PATH would find this one.
  writeOpener(bin.path() / "planted" / "xdg-open");
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", ((bin.path() / "planted").string() + ":" + saved_path).c_str(), 1);
  // The given folder is still empty, and an empty result shows that PATH was not used as a
  // fallback.
  EXPECT_EQ(system_url_opener({system.path()}), std::nullopt);
  writeOpener(system.path() / "bin" / "xdg-open");
  // The sbin folder does not exist and is skipped.
  EXPECT_EQ(system_url_opener({system.path() / "sbin", system.path() / "bin"}), system.path() / "bin" / "xdg-open");
  setenv("PATH", saved_path.c_str(), 1);
  // A bare name is never searched for.
  EXPECT_EQ(open_external_url("https://example.com", "xdg-open").error(), "No such file or directory (os error 2)");
  // Both scripts share one record file, so this single check shows that neither was started.
  EXPECT_FALSE(std::filesystem::exists(record()));
}

// Takes the three ways a call can end: refused while decoding, accepted with an extra key, and
// unknown by name. Refusals quote the offending value, so the secret sits in a different key each
// time.
TEST_F(DispatcherTest, ArgumentsNeverReachTheConsoleOrTheLog) {
  const std::string secret = "hunter2-mqtt-secret";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  app->invoke("set_resolution", R"({"deviceId":"cam-1","width":1.5,"mqttPassword":")" + secret + R"("})");
  app->invoke("set_resolution", R"({"deviceId":"cam-1","width":1,"height":2,"authToken":")" + secret + R"("})");
  app->invoke("no_such_command", R"({"authToken":")" + secret + R"("})");
  const std::string console = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(console.find(secret), std::string::npos);
  // The log file is optional, and its content is checked only when there is one.
  if (const auto log = log_file_path(); log && std::filesystem::exists(*log)) {
    EXPECT_EQ(readFile(*log).find(secret), std::string::npos);
  }
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "UpdateTestKit.h"
#include "app/app_context.h"
#include "app/app_start.h"
#include "app/app_update.h"
#include "capture_workflow/capture_session.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "shell/shell_commands.h"
#include "vrex_framework/PageShim.h"
#include "vrex_framework/ShutdownSignal.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LineSession.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/demo_program_environment.h"

using namespace zanthore;
using namespace update_test;
using vrex::framework::AppConfig;
using vrex::framework::Builder;
using vrex::framework::RecordedEvent;
using vrex::framework::TestApp;
using vrex::framework::UpdaterPlugin;
using vrex::framework::UpdaterSettings;
namespace fs = std::filesystem;

namespace {

// Bytes that do not compress, so the package arrives in several chunks.
std::string noise(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

const std::string kProgram = noise(300000);
const std::string kPackage =
    tarGz({{"ZanthoreCamera", kProgram, Entry::Type::File, 0755}, {"web/index.html", "<html>new</html>"}});

// The code of an error envelope, or the text itself when it is none.
std::string error_code_of_body(const std::string& body) {
  const auto envelope = parse_envelope(body);
  return envelope ? envelope->code() : body;
}

std::string args(const std::string& endpoint, const std::optional<std::string>& token) {
  nlohmann::json object{{"endpoint", endpoint}};
  object["authToken"] = token ? nlohmann::json(*token) : nlohmann::json(nullptr);
  return object.dump();
}

// The program's two update commands on the in-process host, with the application's updater
// pointed at a temporary installation and its restart replaced by a counter.
class AppUpdateTest : public ::testing::Test {
 protected:
  // What this test logged: the log file is named after the second of the first log line, so test
  // processes started in the same second share it. The cases run one at a time (a CTest resource
  // lock), and each reads only what was appended after its start.
  std::string log_text() const {
    const auto file = log_file_path();
    if (!file) return "";
    const std::string text = readFile(*file);
    return log_offset < text.size() ? text.substr(log_offset) : "";
  }

  void SetUp() override {
    if (const auto file = log_file_path(); file && fs::exists(*file)) log_offset = fs::file_size(*file);
    writeFile(install / "ZanthoreCamera", "old program");
    writeFile(install / "logs" / "kept.log", "kept");
    writeFile(install / kUnitFile, "a unit not yet uploaded");
    writeFile(install / "pipeline" / "manifest-7.json", "{}");
    writeFile(install / kRecordingFile, "an operator's recording");
    writeFile(install / kSdkDebugLog, "the camera SDK's debug log");
    // The program's own updater settings, but for the key the test signs with.
    UpdaterSettings settings = build_app_context().updater;
    settings.pubkey = signer.pubkey();
    plugin = std::make_shared<UpdaterPlugin>(settings);
    plugin->installDirectory(install).restartHook([this](const fs::path&) {
      restart_thread = std::this_thread::get_id();
      ++restarts;
      return restart_failure;
    });
    add_update_commands(table, [this] { return held_by; }, station);
    // prepare_for_update as the program has it, with a clean-up that is counted.
    ShellServices services;
    services.shutdown_cleanup = [this](std::string_view) { ++cleanups; };
    services.may_stop_for_update = [this](vrex::framework::AppHandle& app, const std::string& page) {
      return app_update::reserve_install(app, [this] { return held_by; }, station, reservation_bound, page,
                                         station_restart_delay);
    };
    add_shell_commands(table, services);
    Builder builder;
    // One task worker: a command that held it for a download would hold up every other one.
    vrex::framework::Runtime::Options runtime;
    runtime.worker_threads = 1;
    builder.manage(plugin).invokeHandler(table.handler()).runtimeOptions(runtime);
    builder.onPageGone(
        [](vrex::framework::AppHandle&, const std::string& page) { app_update::release_claim_of_page(page); });
    AppConfig config;
    config.version = "0.1.17";
    app = std::make_unique<TestApp>(std::move(builder), config);
  }

  // A claim a case left waiting would restart through this case's hook once the case has gone.
  void TearDown() override { app_update::end_waiting_install(); }

  // The pages told that the program restarts by itself (or with kStationStoppedEvent, that its
  // station stays stopped), with why.
  std::vector<std::string> restarts_told(std::string_view event_name = kProgramRestartingEvent) const {
    std::vector<std::string> told;
    for (const auto& event : app->host().events()) {
      if (event.event == event_name) told.push_back(event.payload_json);
    }
    return told;
  }

  void release(const std::string& package, const std::string& signature = "", const std::string& extra = "") {
    server.route("/pkg", Route::answer(package));
    server.manifest("/latest", 200,
                    manifestJson("0.2.0", vrex::framework::currentUpdateTarget(), server.url("/pkg"),
                                 signature.empty() ? signer.sign(package) : signature, extra));
  }

  vrex::framework::TestHost::InvokeOutcome call(const std::string& command,
                                                const std::optional<std::string>& token = "tok") {
    return app->invoke(command, args(server.url("/latest"), token));
  }

  std::vector<RecordedEvent> update_events() const {
    std::vector<RecordedEvent> events;
    for (const auto& event : app->host().events()) {
      if (event.event == kUpdateProgressEvent || event.event == kUpdateFinishedEvent) events.push_back(event);
    }
    return events;
  }

  // What lies in the installation's folder: the installation alone, when no install left anything.
  std::vector<std::string> entries_beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.path())) names.push_back(entry.path().filename().string());
    return names;
  }

  // Runs download_and_install_update on the host's task and waits for its answer, at most bound.
  std::optional<vrex::framework::InvokeResponse> install_within(std::chrono::seconds bound) {
    auto answered = std::make_shared<std::promise<vrex::framework::InvokeResponse>>();
    app->host().invokeAsync("download_and_install_update",
                            vrex::framework::InvokePayload::fromJson(args(server.url("/latest"), "tok")),
                            [answered](vrex::framework::InvokeResponse response) { answered->set_value(std::move(response)); });
    auto outcome = answered->get_future();
    if (outcome.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return outcome.get();
  }

  static constexpr const char* kUnitFile = "vrex/3dmapping/42/7/capture/cam_1/1/L1/video.mp4";
  // A recording made without a path, and the SDK's debug log, both in the working folder.
  static constexpr const char* kRecordingFile = "videos/20260101.mp4";
  static constexpr const char* kSdkDebugLog = "camera_20260101.log";

  TempDir root;
  fs::path install = root.path() / "app";
  UpdateServer server;
  Signer signer;
  std::shared_ptr<UpdaterPlugin> plugin;
  CommandTable table;
  std::atomic<int> restarts{0};
  std::atomic<std::thread::id> restart_thread{};  // where the last restart ran
  std::string restart_failure;  // what the restart answers; empty: it worked
  std::string held_by;          // what runs in the program and holds an install; empty: nothing
  int cleanups = 0;             // clean-ups that prepare_for_update ran
  // The station's hold, which the program's capture session and recordings heed.
  std::shared_ptr<UpdateHold> station = std::make_shared<UpdateHold>();
  std::chrono::milliseconds reservation_bound = app_update::kReservedInstallBound;
  // From a claim let go without its install to the restart that gives the station back.
  std::chrono::milliseconds station_restart_delay{0};
  std::unique_ptr<TestApp> app;
  std::uintmax_t log_offset = 0;
};

}  // namespace

TEST_F(AppUpdateTest, CheckAnswersUpdateInfoWithTheForceRule) {
  struct Case {
    std::string extra_members;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", R"({"version":"0.2.0","body":"","currentVersion":"0.1.17","forceUpdate":false})"},
      {R"("notes":"修复若干问题",)",
       R"({"version":"0.2.0","body":"修复若干问题","currentVersion":"0.1.17","forceUpdate":false})"},
      {R"("force_updata":true,"force_update":false,)",
       R"({"version":"0.2.0","body":"","currentVersion":"0.1.17","forceUpdate":true})"},
      {R"("force_update":true,)", R"({"version":"0.2.0","body":"","currentVersion":"0.1.17","forceUpdate":true})"},
      {R"("force_updata":false,"force_update":true,)",
       R"({"version":"0.2.0","body":"","currentVersion":"0.1.17","forceUpdate":true})"},
      {R"("force_update":"true",)", R"({"version":"0.2.0","body":"","currentVersion":"0.1.17","forceUpdate":false})"},
      {R"("force_updata":1,)", R"({"version":"0.2.0","body":"","currentVersion":"0.1.17","forceUpdate":false})"},
  };
  for (const auto& c : cases) {
    release(kPackage, "", c.extra_members);
    const auto outcome = call("check_app_update");
    ASSERT_TRUE(outcome.answered);
    EXPECT_TRUE(outcome.response.ok) << outcome.response.body;
    EXPECT_EQ(outcome.response.body, c.expected);
  }
  EXPECT_EQ(countOccurrences(log_text(), "AppUpdate: update available. current='0.1.17', remote='0.2.0', force=true."),
            3);

  server.manifest("/latest", 204, "");
  EXPECT_EQ(call("check_app_update").response.body, "null");
  server.manifest("/latest", 200,
                  manifestJson("0.1.17", vrex::framework::currentUpdateTarget(), server.url("/pkg"), "c2ln"));
  EXPECT_EQ(call("check_app_update").response.body, "null");

  // a failed check answers its code with the updater's own text as detail, and logs that text
  server.manifest("/latest", 503, "");
  const auto failed = call("check_app_update");
  EXPECT_FALSE(failed.response.ok);
  const auto envelope = parse_envelope(failed.response.body);
  ASSERT_TRUE(envelope) << failed.response.body;
  EXPECT_EQ(envelope->code(), "app_update.check_failed");
  EXPECT_EQ(envelope->params().at("detail"), "the update endpoint answered with status 503");
  EXPECT_EQ(
      countOccurrences(log_text(), "AppUpdate: check failed. error='the update endpoint answered with status 503'."),
      1);
}

TEST_F(AppUpdateTest, AuthorizationCarriesTheTokenUnchangedAndOnlyWhenNotBlank) {
  release(kPackage);
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"abc.def ghi", "abc.def ghi"}, {"   ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_TRUE(call("check_app_update", c.token).response.ok);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().authorization, c.sent) << c.token.value_or("(null)");
  }
}

TEST_F(AppUpdateTest, BadEndpointOrTokenFailsWithItsEnvelopeBeforeAnyRequest) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> token;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"plain words", "tok", "app_update.invalid_endpoint"},
      {"", "tok", "app_update.invalid_endpoint"},
      {"ftp://127.0.0.1/latest", "tok", "app_update.configure_endpoint_failed"},
      {server.url("/latest"), "tok\r\nX-Extra: 1", "app_update.configure_auth_failed"},
      {"http://updates.example.com/latest", "tok", "app_update.configure_auth_failed"},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"check_app_update", "download_and_install_update"}) {
      const auto outcome = app->invoke(command, args(c.endpoint, c.token));
      ASSERT_FALSE(outcome.response.ok);
      const auto& text = outcome.response.body;
      const auto error = parse_envelope(text);
      ASSERT_TRUE(error) << text;
      EXPECT_EQ(error->code(), c.code) << c.endpoint;
      EXPECT_FALSE(error->params().at("detail").empty());
      if (c.endpoint == "plain words") {
        EXPECT_EQ(error->params().at("detail"), "relative URL without a base");
      }
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(
      app->invoke("check_app_update", R"({"authToken":"tok"})").response.body,
      "invalid args `endpoint` for command `check_app_update`: command check_app_update missing required key endpoint");
}

TEST_F(AppUpdateTest, InstallReportsProgressSwapsTheFilesAndRestarts) {
  for (const bool content_length : {true, false}) {
    SCOPED_TRACE(content_length ? "with Content-Length" : "chunked");
    fs::remove_all(install);
    writeFile(install / "ZanthoreCamera", "old program");
    const std::size_t events_before = update_events().size();
    release(kPackage);
    if (!content_length) server.route("/pkg", Route::chunked(kPackage));

    const auto outcome = call("download_and_install_update");
    ASSERT_TRUE(outcome.response.ok) << outcome.response.body;
    EXPECT_EQ(outcome.response.body, "null");

    const auto all = update_events();
    const std::vector<RecordedEvent> events(all.begin() + static_cast<long>(events_before), all.end());
    ASSERT_GE(events.size(), 3u) << "several chunks and the finished event";
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].event, kUpdateProgressEvent);
      const auto payload = nlohmann::json::parse(events[i].payload_json);
      EXPECT_EQ(events[i].payload_json.find("\"downloaded\""), 1u) << "downloaded comes first";
      EXPECT_GT(payload["downloaded"].get<std::uint64_t>(), previous);
      previous = payload["downloaded"].get<std::uint64_t>();
      EXPECT_EQ(payload["total"].get<std::uint64_t>(), content_length ? kPackage.size() : 0u);
    }
    EXPECT_EQ(previous, kPackage.size());
    EXPECT_EQ(events.back().event, kUpdateFinishedEvent);
    EXPECT_EQ(readFile(install / "web" / "index.html"), "<html>new</html>");
    EXPECT_EQ(readFile(install / "ZanthoreCamera"), kProgram);
  }
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(countOccurrences(log_text(), "AppUpdate: downloading and installing. version='0.2.0'."), 2);
}

TEST_F(AppUpdateTest, InstallFailuresAnswerTheirTextsAndInstallNothing) {
  std::string tampered = kPackage;
  tampered[tampered.size() / 3] ^= 0x20;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;  // empty: the plain text kNoUpdateAvailableText
    std::string detail_start;
    bool finished_event;
  };
  std::vector<Case> cases = {
      {"tampered package", [&] { release(tampered, signer.sign(kPackage)); }, "app_update.signature_refused",
       "the update package failed signature verification: ", true},
      {"a folder where the installation has a file",
       [&] { release(tarGz({{"web/index.html", "<html>new</html>"}, {"ZanthoreCamera/inside", "x"}})); },
       "app_update.package_refused",
       "the update package was refused: it holds the folder ZanthoreCamera where the installation has a file or a link",
       true},
      {"a package of more bytes than the disk takes",
       [&] {
         vrex::framework::UpdaterLimits small;
         small.max_unpacked_bytes = 16;
         plugin->limits(small);
         release(tarGz({{"plugins/NOTE.txt", std::string(64, 'n')}}));
       },
       "app_update.install_failed",
       "the update could not be installed, and the installation is as it was: cannot unpack the update package: its "
       "files need more than 16 bytes",
       true},
      {"package not found",
       [&] {
         release(kPackage);
         server.route("/pkg", Route::answer("gone", 404));
       },
       "app_update.download_failed", "Download request failed with status: 404", false},
      {"manifest gone", [&] { server.manifest("/latest", 500, ""); }, "app_update.check_failed",
       "the update endpoint answered with status 500", false},
      {"release withdrawn", [&] { server.manifest("/latest", 204, ""); }, "", "", false},
  };
  // The program's own data is no package's: captures not yet uploaded, the pipeline's store, the logs.
  const std::vector<std::pair<std::string, std::string>> own_data = {{kUnitFile, "vrex/3dmapping"},
                                                                     {"pipeline/manifest-7.json", "pipeline"},
                                                                     {"logs/kept.log", "logs"},
                                                                     {kRecordingFile, "videos"},
                                                                     {kSdkDebugLog, "camera_*.log"}};
  for (const auto& [file, folder] : own_data) {
    cases.push_back({"a package holding " + file,
                     [&, file = file] { release(tarGz({{"plugins/NOTE.txt", "a note"}, {file, "replaced"}})); },
                     "app_update.package_refused",
                     "the update package was refused: the entry " + file + " lies in the program's own data (" + folder + ")",
                     true});
  }
  const auto before = filesIn(install);
  for (const auto& c : cases) {
    plugin->limits({});
    c.arrange();
    const std::size_t events_before = update_events().size();
    const auto outcome = call("download_and_install_update");
    ASSERT_FALSE(outcome.response.ok) << c.name;
    const auto& text = outcome.response.body;
    if (c.code.empty()) {
      EXPECT_EQ(text, kNoUpdateAvailableText) << c.name;
    } else {
      const auto envelope = parse_envelope(text);
      ASSERT_TRUE(envelope) << c.name << ": " << text;
      EXPECT_EQ(envelope->code(), c.code) << c.name;
      EXPECT_EQ(envelope->params().at("detail").rfind(c.detail_start, 0), 0u) << c.name << ": " << text;
    }
    const auto events = update_events();
    const bool finished = events.size() > events_before && events.back().event == kUpdateFinishedEvent;
    EXPECT_EQ(finished, c.finished_event) << c.name;
    EXPECT_EQ(filesIn(install), before) << c.name;
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"app"}) << c.name;
  }
  plugin->limits({});
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(countOccurrences(log_text(),
                             "AppUpdate: download/install failed. error='Download request failed with status: 404'."),
            1);

  // Installed, but the new program could not be started: the previous files are put back.
  restart_failure = "execv failed";
  release(kPackage);
  const auto installed = parse_envelope(call("download_and_install_update").response.body);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->code(), "app_update.restart_failed");
  EXPECT_EQ(installed->params().at("detail"),
            "the new version could not be started, so the previous one was put back: execv failed");
  EXPECT_EQ(filesIn(install), before);
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"app"});
}

// A package address that never stops sending, whether an error, a redirect to itself or a trickle
// without a length, holds the install (with the cameras stopped and no cancel on the page) only
// until its bound: the command answers why, and nothing is installed.
TEST_F(AppUpdateTest, APackageThatNeverEndsFailsWithinItsBound) {
  using namespace std::chrono_literals;
  vrex::framework::UpdaterLimits limits;
  limits.download_timeout = 3s;
  plugin->limits(limits);
  struct Case {
    std::string name;
    Route package;
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {"an error with a body that never ends", Route::endlessBody(500), "Download request failed with status: 500"},
      {"a redirect to itself with a body that never ends", Route::endlessBody(302, server.url("/pkg")),
       "too many redirects from " + server.url("/pkg")},
      {"a trickle without a length", [] {
         Route trickle = Route::trickling(std::string(100000, 'x'), 20ms);
         trickle.content_length = false;
         return trickle;
       }(),
       "HTTP request failed: Timeout was reached: the answer did not arrive in full within 3 s"},
  };
  const auto before = filesIn(install);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release(kPackage);
    server.route("/pkg", c.package);
    const auto answered = install_within(60s);
    ASSERT_TRUE(answered) << "download_and_install_update did not answer within 60 s";
    ASSERT_FALSE(answered->ok);
    const auto envelope = parse_envelope(answered->body);
    ASSERT_TRUE(envelope) << answered->body;
    EXPECT_EQ(envelope->code(), "app_update.download_failed");
    EXPECT_EQ(envelope->params().at("detail").rfind(c.detail_start, 0), 0u) << answered->body;
    EXPECT_EQ(filesIn(install), before);
  }
  EXPECT_EQ(restarts, 0);
}

TEST_F(AppUpdateTest, AQuickCommandIsAnsweredWhileADownloadStalls) {
  const std::string slow_package = "no archive, and slowly sent";
  release(slow_package);
  server.route("/pkg", Route::trickling(slow_package, std::chrono::milliseconds(60)));
  std::promise<vrex::framework::InvokeResponse> installed;
  app->host().invokeAsync("download_and_install_update", vrex::framework::InvokePayload::fromJson(args(server.url("/latest"), "tok")),
                          [&](vrex::framework::InvokeResponse response) { installed.set_value(std::move(response)); });
  auto outcome = installed.get_future();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the download still runs";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("check_app_update").response.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(std::chrono::seconds(1)));
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(outcome.get().ok);
}

// The check waits on the update server on the blocking pool: checks that stall hold no task worker
// (the run time here has one), and another check is answered at once.
TEST_F(AppUpdateTest, AQuickCommandIsAnsweredWhileChecksStall) {
  release("package");
  server.route("/slow-latest", Route::trickling(manifestJson("0.2.0", vrex::framework::currentUpdateTarget(),
                                                             server.url("/pkg"), signer.sign("package"), ""),
                                                std::chrono::milliseconds(20)));
  std::vector<std::shared_ptr<std::promise<vrex::framework::InvokeResponse>>> slow;
  for (int i = 0; i < 3; ++i) {
    auto answered = std::make_shared<std::promise<vrex::framework::InvokeResponse>>();
    app->host().invokeAsync("check_app_update",
                            vrex::framework::InvokePayload::fromJson(args(server.url("/slow-latest"), "tok")),
                            [answered](vrex::framework::InvokeResponse response) { answered->set_value(std::move(response)); });
    slow.push_back(answered);
  }
  std::vector<std::future<vrex::framework::InvokeResponse>> outcomes;
  for (auto& answered : slow) outcomes.push_back(answered->get_future());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the slow checks still run";
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("check_app_update").response.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(std::chrono::seconds(1)));
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(outcome.get().ok);
  }
}

// Endpoint URLs in failures reach the log without user info or query, and text from the server
// without its control characters.
TEST_F(AppUpdateTest, FailuresAreLoggedWithoutCredentialsOrControlCharacters) {
  const std::string port = server.url("").substr(std::string("http://127.0.0.1:").size());
  server.route("/loop", Route::redirect(server.url("/loop?token=abc")));
  server.manifest("/forged", 200, manifestJson("0.2.0\\n\\u001b[31mforged", vrex::framework::currentUpdateTarget(), "x", "c2ln"));
  struct Case {
    std::string endpoint;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"http://user:pw@127.0.0.1:" + port + "/loop?token=abc",
       "[error] [app] AppUpdate: check failed. error='too many redirects from http://127.0.0.1:" + port + "/loop'."},
      {server.url("/forged"),
       "[error] [app] AppUpdate: check failed. error='invalid semantic version: \"0.2.0\\n\\u001b[31mforged\"'."},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(app->invoke("check_app_update", args(c.endpoint, std::nullopt)).response.ok) << c.endpoint;
    EXPECT_NE(log_text().find(c.logged + "\n"), std::string::npos) << log_text();
  }
  EXPECT_EQ(log_text().find("pw@"), std::string::npos);
  EXPECT_EQ(log_text().find("token=abc"), std::string::npos);
}

// One install at a time: while one page's install downloads a package that the server holds back
// halfway, another page's is refused at once with a code of its own and asks the update server
// nothing; the first goes on alone, so every progress event is its own, and once it has restarted
// the program nothing of an install is left beside the installation.
TEST_F(AppUpdateTest, ASecondInstallIsRefusedAtOnceWhileTheFirstGoesOn) {
  const std::string package = tarGz({{"ZanthoreCamera", "new program", Entry::Type::File, 0755}});
  release(package);
  const auto rest_of_the_package = std::make_shared<std::atomic<bool>>(false);
  server.route("/pkg", Route::heldHalfway(package, rest_of_the_package));
  auto answered = std::make_shared<std::promise<vrex::framework::InvokeResponse>>();
  app->host().invokeAsync("download_and_install_update",
                          vrex::framework::InvokePayload::fromJson(args(server.url("/latest"), "tok")),
                          [answered](vrex::framework::InvokeResponse response) { answered->set_value(std::move(response)); });
  auto first = answered->get_future();
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return !update_events().empty(); }, std::chrono::seconds(30)))
      << "the first install's download did not begin within 30 s";

  const auto requests_before = server.requests().size();
  const auto start = std::chrono::steady_clock::now();
  const auto second = call("download_and_install_update");
  EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(std::chrono::seconds(1)));
  ASSERT_FALSE(second.response.ok);
  const auto refused = parse_envelope(second.response.body);
  ASSERT_TRUE(refused) << second.response.body;
  EXPECT_EQ(refused->code(), "app_update.install_busy");
  EXPECT_EQ(refused->params().at("detail"), "another update is being installed into " + install.string());
  EXPECT_EQ(server.requests().size(), requests_before) << "the refused install asked the update server";
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the first install still runs";

  *rest_of_the_package = true;
  const auto done = vrex::testing::getWithin(first, std::chrono::seconds(60), "the first install's answer");
  EXPECT_TRUE(done.ok) << done.body;
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(readFile(install / "ZanthoreCamera"), "new program");
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"app"});
  std::uint64_t downloaded = 0;
  for (const auto& event : update_events()) {
    if (event.event != kUpdateProgressEvent) continue;
    const auto payload = nlohmann::json::parse(event.payload_json);
    EXPECT_GT(payload["downloaded"].get<std::uint64_t>(), downloaded) << "the progress went back";
    EXPECT_EQ(payload["total"].get<std::uint64_t>(), package.size());
    downloaded = payload["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(downloaded, package.size());
}

// While a capture or a recording runs, an install is refused with a code of its own, whichever
// client asks: before it asks the update server anything, and again once the package is there,
// before anything of the installation moves, when the capture began during the download.
TEST_F(AppUpdateTest, NoInstallWhileACaptureRuns) {
  const auto before = filesIn(install);
  for (const bool during_download : {false, true}) {
    SCOPED_TRACE(during_download ? "a capture begun during the download" : "a capture that runs");
    release(kPackage);
    const auto rest_of_the_package = std::make_shared<std::atomic<bool>>(!during_download);
    server.route("/pkg", Route::heldHalfway(kPackage, rest_of_the_package));
    held_by = during_download ? "" : "a capture runs (owner 'Manual')";
    const auto requests_before = server.requests().size();
    auto answered = std::make_shared<std::promise<vrex::framework::InvokeResponse>>();
    app->host().invokeAsync(
        "download_and_install_update", vrex::framework::InvokePayload::fromJson(args(server.url("/latest"), "tok")),
        [answered](vrex::framework::InvokeResponse response) { answered->set_value(std::move(response)); });
    auto outcome = answered->get_future();
    if (during_download) {
      ASSERT_TRUE(vrex::testing::waitUntil([&] { return server.requests().size() >= requests_before + 2; },
                                           std::chrono::seconds(30)))
          << "the download did not begin within 30 s";
      held_by = "a capture runs (owner 'Manual')";
      *rest_of_the_package = true;
    }
    const auto refused = vrex::testing::getWithin(outcome, std::chrono::seconds(60), "the install's answer");
    ASSERT_FALSE(refused.ok);
    const auto envelope = parse_envelope(refused.body);
    ASSERT_TRUE(envelope) << refused.body;
    EXPECT_EQ(envelope->code(), "app_update.capture_running");
    EXPECT_EQ(envelope->params().at("detail"), "the update cannot be installed now: a capture runs (owner 'Manual')");
    EXPECT_EQ(server.requests().size(), requests_before + (during_download ? 2u : 0u));
    EXPECT_EQ(filesIn(install), before);
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"app"});
  }
  EXPECT_EQ(restarts, 0);
}

// prepare_for_update, which the page calls before the install, stops nothing for an install that
// the program would refuse (another holds the installation, a capture runs); otherwise it stops the
// program's work once and holds the installation for the install that follows, which goes ahead.
TEST_F(AppUpdateTest, PrepareForUpdateStopsNothingForAnInstallThatWouldBeRefused) {
  release(kPackage);
  {
    auto other = vrex::framework::InstallClaim::take(install);  // another process's install
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(call("prepare_for_update").response.body, "null");
    EXPECT_EQ(cleanups, 0);
    const auto busy = parse_envelope(call("download_and_install_update").response.body);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->code(), "app_update.install_busy");
  }
  held_by = "a recording runs on kelo_KC2401001";
  EXPECT_EQ(call("prepare_for_update").response.body, "null");
  EXPECT_EQ(cleanups, 0);
  held_by.clear();

  EXPECT_EQ(call("prepare_for_update").response.body, "null");
  EXPECT_EQ(cleanups, 1);
  EXPECT_FALSE(vrex::framework::InstallClaim::take(install).ok()) << "the installation is not held for the install";
  const auto installed = call("download_and_install_update");
  EXPECT_TRUE(installed.response.ok) << installed.response.body;
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(readFile(install / "ZanthoreCamera"), kProgram);
  EXPECT_TRUE(vrex::framework::InstallClaim::take(install).ok()) << "the installation stayed held";
}

// An install holds the station from its claim until it ends: asked for without prepare_for_update,
// it refuses a capture session (and so auto exposure and a photo session) while it downloads,
// and lets go once it has failed. prepare_for_update's claim holds it as well until the install
// that follows ends (a bad endpoint's at once); when no install follows within its bound (a client
// that names no page), the program restarts in place to give the station its cameras back, and the
// claim is let go, with the installation, once the restart has failed.
TEST_F(AppUpdateTest, AnInstallHoldsTheStationFromItsClaimUntilItEnds) {
  const auto session = CaptureSession::create(station);
  const auto begin_refusal = [&]() -> std::string {
    auto begun = session->begin(CaptureSessionOwner::Manual);
    if (begun) return "";
    const auto envelope = parse_envelope(begun.error());
    return envelope ? envelope->code() : begun.error();
  };
  release(kPackage);
  const auto rest_of_the_package = std::make_shared<std::atomic<bool>>(false);
  server.route("/pkg", Route::heldHalfway(kPackage, rest_of_the_package));
  restart_failure = "the new program cannot be started";
  auto answered = std::make_shared<std::promise<vrex::framework::InvokeResponse>>();
  app->host().invokeAsync(
      "download_and_install_update", vrex::framework::InvokePayload::fromJson(args(server.url("/latest"), "tok")),
      [answered](vrex::framework::InvokeResponse response) { answered->set_value(std::move(response)); });
  auto outcome = answered->get_future();
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return server.requests().size() >= 2; }, std::chrono::seconds(30)))
      << "the download did not begin within 30 s";
  EXPECT_EQ(begin_refusal(), "app_update.installing");
  *rest_of_the_package = true;
  const auto failed = vrex::testing::getWithin(outcome, std::chrono::seconds(60), "the install's answer");
  EXPECT_EQ(error_code_of_body(failed.body), "app_update.restart_failed") << failed.body;
  EXPECT_EQ(begin_refusal(), "");

  // A claim ends with the install that takes it, however soon that fails.
  EXPECT_EQ(call("prepare_for_update").response.body, "null");
  EXPECT_EQ(begin_refusal(), "app_update.installing");
  EXPECT_EQ(error_code_of_body(app->invoke("download_and_install_update", args("plain words", "tok")).response.body),
            "app_update.invalid_endpoint");
  EXPECT_EQ(begin_refusal(), "");
  EXPECT_TRUE(vrex::framework::InstallClaim::take(install).ok()) << "the installation was still held";

  reservation_bound = std::chrono::milliseconds(300);
  EXPECT_EQ(call("prepare_for_update").response.body, "null");
  EXPECT_EQ(cleanups, 2);
  EXPECT_EQ(begin_refusal(), "app_update.installing");
  EXPECT_FALSE(vrex::framework::InstallClaim::take(install).ok()) << "the installation is not held for the install";
  const auto bound = vrex::testing::roomFor(reservation_bound) + std::chrono::seconds(5);
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return !station->held(); }, bound))
      << "the station was still held after the claim's bound";
  EXPECT_EQ(restarts.load(), 2) << "the program did not restart to give the station back";
  EXPECT_EQ(countOccurrences(log_text(), "AppUpdate: no install followed prepare_for_update in time, so the program "
                                         "restarts in place to give the station back."),
            1);
  EXPECT_EQ(countOccurrences(log_text(), "AppUpdate: the program could not restart in place, so its cameras stay "
                                         "stopped until it is started again. error='the new program cannot be started'."),
            1);
  EXPECT_EQ(restarts_told(), std::vector<std::string>{R"({"reason":"update_not_installed"})"});
  EXPECT_TRUE(vrex::framework::InstallClaim::take(install).ok()) << "the installation was still held";
  EXPECT_EQ(begin_refusal(), "");
}

// The claim a page took with prepare_for_update ends when that page goes (its tab closed or loaded
// again), long before its bound: the program restarts in place, which gives the station its cameras
// back, having told every page why, and with the restart go the hold on the installation and the
// station. Until then it is that page's: another page stops nothing and installs nothing meanwhile.
// A page that goes lets go of nothing else: not a claim another page took, nor one its install took
// over, which goes on to its restart.
TEST_F(AppUpdateTest, APageThatGoesLetsGoOfItsOwnWaitingClaimAndOfNothingElse) {
  const std::string first(32, 'a');
  const std::string second(32, 'b');
  const std::string third(32, 'c');
  const auto prepare = [&](const std::string& page) {
    return app->invoke("prepare_for_update", nlohmann::json{{"page", page}}.dump()).response.body;
  };
  const auto install_args = [&](const std::string& page) {
    return nlohmann::json{{"endpoint", server.url("/latest")}, {"authToken", "tok"}, {"page", page}}.dump();
  };
  const auto goes = [&](const std::string& page) {
    app->host().runOnUiThread([&] { app->app().dispatchPageGone(page); });
  };
  const auto installation_held = [&] { return !vrex::framework::InstallClaim::take(install).ok(); };
  release(kPackage);

  EXPECT_EQ(prepare(first), "null");
  EXPECT_EQ(cleanups, 1);
  // Another page asks while the first's claim waits: nothing is stopped for it, its install is
  // refused, and its going ends nothing of the first page's claim.
  EXPECT_EQ(prepare(second), "null");
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(error_code_of_body(app->invoke("download_and_install_update", install_args(second)).response.body),
            "app_update.install_busy");
  goes(second);
  EXPECT_TRUE(station->held());
  EXPECT_TRUE(installation_held());
  EXPECT_EQ(restarts.load(), 0);
  goes(first);
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return !station->held(); }, std::chrono::seconds(10)))
      << "the station was still held 10 s after its page went";
  EXPECT_EQ(restarts.load(), 1) << "the program did not restart to give the station back";
  EXPECT_EQ(restarts_told(), std::vector<std::string>{R"({"reason":"update_not_installed"})"});
  EXPECT_FALSE(installation_held()) << "the installation was still held after the restart";
  EXPECT_EQ(countOccurrences(log_text(), "the page that prepared the update went before its install began"), 1);

  // A third page's claim, taken over by its install: the page loaded again in the middle of the
  // download leaves the install holding both, and it goes on.
  const auto rest_of_the_package = std::make_shared<std::atomic<bool>>(false);
  server.route("/pkg", Route::heldHalfway(kPackage, rest_of_the_package));
  EXPECT_EQ(prepare(third), "null");
  EXPECT_EQ(cleanups, 2);
  auto answered = std::make_shared<std::promise<vrex::framework::InvokeResponse>>();
  app->host().invokeAsync(
      "download_and_install_update", vrex::framework::InvokePayload::fromJson(install_args(third)),
      [answered](vrex::framework::InvokeResponse response) { answered->set_value(std::move(response)); });
  auto outcome = answered->get_future();
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return server.requests().size() >= 2; }, std::chrono::seconds(30)))
      << "the download did not begin within 30 s";
  goes(third);
  EXPECT_TRUE(station->held());
  EXPECT_TRUE(installation_held());
  *rest_of_the_package = true;
  const auto installed = vrex::testing::getWithin(outcome, std::chrono::seconds(60), "the install's answer");
  EXPECT_TRUE(installed.ok) << installed.body;
  EXPECT_EQ(restarts.load(), 2);
  EXPECT_EQ(restarts_told().size(), 1u) << "an install that took its claim was told as one let go";
  EXPECT_EQ(readFile(install / "ZanthoreCamera"), kProgram);
}

// An install that fails after prepare_for_update stopped the station leaves no station dead with
// nobody to restart it: every page is told that it stays stopped, and the program restarts in place
// on the UI thread, having told every page why, once its page has gone (after the failure, or
// already during the install) or has let its bound pass without an answer. Only the page's answer
// "稍后" keeps the station stopped, until that page goes. Meanwhile a page that starts hears that the
// station stays stopped, and a racing prepare_for_update is refused for the restart, which the log
// says as it is.
TEST_F(AppUpdateTest, AFailedInstallGivesTheStoppedStationBackUnlessItsPageKeepsItStopped) {
  Signer other;
  release(kPackage, other.sign(kPackage));
  reservation_bound = std::chrono::milliseconds(1500);
  station_restart_delay = std::chrono::milliseconds(500);
  const std::string page(32, 'a');
  const auto named = [&](const std::string& who) { return nlohmann::json{{"page", who}}.dump(); };
  const auto install_args = [&] {
    return nlohmann::json{{"endpoint", server.url("/latest")}, {"authToken", "tok"}, {"page", page}}.dump();
  };
  const auto goes = [&] { app->host().runOnUiThread([&] { app->app().dispatchPageGone(page); }); };
  const auto notices = [&] { return nlohmann::json::parse(app->invoke("program_notices", "{}").response.body); };
  const auto restarted_within = [&](int count, std::chrono::milliseconds bound) {
    return vrex::testing::waitUntil([&] { return restarts.load() == count && !station->held(); },
                                    vrex::testing::roomFor(bound));
  };
  std::thread::id ui_thread;
  app->host().runOnUiThread([&] { ui_thread = std::this_thread::get_id(); });
  enum class After { PageGoes, NoAnswer, KeptThenGoes, GoneDuringInstall };
  const struct {
    std::string name;
    After after;
    std::string log;
  } cases[] = {
      {"its page goes after the failure", After::PageGoes,
       "AppUpdate: the page whose update failed went, so the program restarts in place to give the station back."},
      {"its page never answers", After::NoAnswer,
       "AppUpdate: the page whose update failed did not answer in time, so the program restarts in place to give "
       "the station back."},
      {"its page keeps the station stopped, then goes", After::KeptThenGoes,
       "AppUpdate: the page whose update failed went, so the program restarts in place to give the station back."},
      {"its page went during the install", After::GoneDuringInstall,
       "AppUpdate: the update failed after its page went, so the program restarts in place to give the station "
       "back."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int restarts_before = restarts.load();
    const auto told_before = restarts_told().size();
    const auto stopped_before = restarts_told(kStationStoppedEvent).size();
    if (const auto file = log_file_path(); file && fs::exists(*file)) log_offset = fs::file_size(*file);
    ASSERT_EQ(app->invoke("prepare_for_update", named(page)).response.body, "null");
    EXPECT_EQ(notices()["stationStopped"], false) << "the claim holds the station for its install";
    if (c.after == After::GoneDuringInstall) {
      const auto rest_of_the_package = std::make_shared<std::atomic<bool>>(false);
      server.route("/pkg", Route::heldHalfway(kPackage, rest_of_the_package));
      auto answered = std::make_shared<std::promise<vrex::framework::InvokeResponse>>();
      const auto requests_before = server.requests().size();
      app->host().invokeAsync(
          "download_and_install_update", vrex::framework::InvokePayload::fromJson(install_args()),
          [answered](vrex::framework::InvokeResponse response) { answered->set_value(std::move(response)); });
      auto outcome = answered->get_future();
      ASSERT_TRUE(vrex::testing::waitUntil([&] { return server.requests().size() >= requests_before + 2; },
                                           std::chrono::seconds(30)))
          << "the download did not begin within 30 s";
      goes();
      *rest_of_the_package = true;
      const auto failed = vrex::testing::getWithin(outcome, std::chrono::seconds(60), "the install's answer");
      EXPECT_EQ(error_code_of_body(failed.body), "app_update.signature_refused") << failed.body;
      server.route("/pkg", Route::answer(kPackage));
    } else {
      const auto failed = app->invoke("download_and_install_update", install_args()).response;
      EXPECT_EQ(error_code_of_body(failed.body), "app_update.signature_refused") << failed.body;
      EXPECT_EQ(restarts_told(kStationStoppedEvent).size(), stopped_before + 1) << "the pages were not told";
      EXPECT_FALSE(station->held());
      EXPECT_EQ(notices()["stationStopped"], true);
      EXPECT_EQ(restarts.load(), restarts_before);
      if (c.after == After::KeptThenGoes) {
        EXPECT_EQ(app->invoke("restart_later", named(std::string(32, 'b'))).response.body, "null");
        EXPECT_EQ(app->invoke("restart_later", named(page)).response.body, "null");
        std::this_thread::sleep_for(vrex::testing::roomFor(reservation_bound + station_restart_delay));
        EXPECT_EQ(restarts.load(), restarts_before) << "the program restarted after its page kept the station stopped";
        EXPECT_EQ(notices()["stationStopped"], true);
      }
      if (c.after != After::NoAnswer) goes();
    }
    const auto bound = (c.after == After::NoAnswer ? reservation_bound : std::chrono::milliseconds(0)) +
                       station_restart_delay + std::chrono::seconds(5);
    ASSERT_TRUE(restarted_within(restarts_before + 1, bound))
        << "the program did not restart to give the station back within " << bound.count() << " ms";
    EXPECT_EQ(restart_thread.load(), ui_thread) << "the restart did not run on the UI thread";
    ASSERT_EQ(restarts_told().size(), told_before + 1);
    EXPECT_EQ(restarts_told().back(), R"({"reason":"update_failed"})");
    EXPECT_EQ(countOccurrences(log_text(), c.log), 1) << log_text();
    EXPECT_TRUE(vrex::framework::InstallClaim::take(install).ok()) << "the installation was still held";
  }

  // While the restart waits, another page's prepare_for_update stops nothing, and the log says why.
  ASSERT_EQ(app->invoke("prepare_for_update", named(page)).response.body, "null");
  goes();
  const int cleanups_before = cleanups;
  EXPECT_EQ(app->invoke("prepare_for_update", named(std::string(32, 'c'))).response.body, "null");
  EXPECT_EQ(cleanups, cleanups_before);
  EXPECT_EQ(countOccurrences(log_text(), "AppUpdate: nothing is stopped for an update that cannot be installed now. "
                                         "reason='the program restarts in place to give the station back'."),
            1)
      << log_text();
}

// The reason of a restart in place is kept for the restarted program's first page, which may start
// long after the restart (the window's page does): that page hears it, no later one; a reason that
// is not the program's own is dropped.
TEST_F(AppUpdateTest, TheReasonOfARestartInPlaceIsKeptUntilAPageHasHeardIt) {
  const auto reason = [&] { return nlohmann::json::parse(app->invoke("program_notices", "{}").response.body)["restartReason"]; };
  app_update::keep_restart_reason(std::string("update_failed"));
  EXPECT_EQ(reason(), "update_failed");
  EXPECT_EQ(reason(), nullptr);
  app_update::keep_restart_reason(std::string("unheard_of"));
  EXPECT_EQ(reason(), nullptr);
}

// What holds the install is what the page waits on for a mandatory update: the program's own
// answer, null once nothing runs that would refuse the install.
TEST_F(AppUpdateTest, ThePageAsksWhatHoldsTheInstall) {
  held_by = "a recording runs on kelo_KC2401001";
  EXPECT_EQ(app->invoke("update_install_held", "{}").response.body, "\"a recording runs on kelo_KC2401001\"");
  held_by.clear();
  EXPECT_EQ(app->invoke("update_install_held", "{}").response.body, "null");
  // Another page's install holds the station: this page's would be refused as busy.
  station->take();
  EXPECT_EQ(app->invoke("update_install_held", "{}").response.body, "\"an update holds the station\"");
  station->release();
  EXPECT_EQ(app->invoke("update_install_held", "{}").response.body, "null");
}

// A start beside an install's work that it cannot see to (its record unreadable) does not run the
// installation, which may be a mix of two versions; it says that it cannot tell, where an entry
// that could not be put back says that the installation is a mix.
TEST_F(AppUpdateTest, AStartBesideWorkItCannotRepairDoesNotRun) {
  writeFile(root.path() / ".app.update" / "record", "not a record");
  std::string why;
  EXPECT_EQ(app_update::repair_cut_off_install(install / "ZanthoreCamera", &why), app_update::AfterRepair::Stop);
  EXPECT_NE(why.find("the interrupted install is left as it is"), std::string::npos) << why;
  EXPECT_EQ(readFile(root.path() / ".app.update" / "record"), "not a record");
  const std::string log = log_text();
  EXPECT_NE(log.find("AppUpdate: an interrupted install could not be seen to, so whether the installation is one "
                     "whole version cannot be told and the program does not start."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("incomplete"), std::string::npos) << log;

  const std::string incomplete = std::string(vrex::framework::kInstallIncompleteText) +
                                 ": the originals of 1 entry are kept in /x/.app.update/previous";
  const struct {
    std::string why;
    bool mixed;
  } cases[] = {{why, false}, {incomplete, true}};
  for (const auto& c : cases) {
    const std::string said = app_update::refused_start_text(install, c.why);
    EXPECT_EQ(said.find("is a mix of two versions") != std::string::npos, c.mixed) << said;
    EXPECT_EQ(said.find("whether its files are one whole version cannot be told") != std::string::npos, !c.mixed)
        << said;
    EXPECT_TRUE(said.starts_with("ZanthoreCamera: the installation in " + install.string())) << said;
    EXPECT_TRUE(said.ends_with("(" + c.why + ")")) << said;
  }
}

// Work of an earlier install without its record holds nothing the installation needs: the end of an
// install whose new version was kept (its previous files' removal cut off), or an older version's
// staging folder. The start removes it and says so, not that an install was cut off before it
// changed anything.
TEST_F(AppUpdateTest, WorkOfAnEarlierInstallWithoutItsRecordIsRemovedAndSaidAsIs) {
  const struct {
    std::string name;
    fs::path file;
  } cases[] = {
      {"a kept new version's previous files", root.path() / ".app.update" / "previous" / "ZanthoreCamera"},
      {"an older version's staging folder", root.path() / ".app.staging-Ab12Cd" / "ZanthoreCamera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const auto file = log_file_path(); file && fs::exists(*file)) log_offset = fs::file_size(*file);
    writeFile(c.file, "old program");
    EXPECT_EQ(app_update::repair_cut_off_install(install / "ZanthoreCamera"), app_update::AfterRepair::Run);
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"app"});
    const std::string log = log_text();
    EXPECT_EQ(countOccurrences(log, "AppUpdate: what an earlier install left beside the installation, none of which "
                                    "the installation needs, was removed."),
              1)
        << log;
    EXPECT_EQ(log.find("cut off before it changed anything"), std::string::npos) << log;
  }
}

// The program started over an install that was cut off after it had put the new program in place
// and before it had moved the core library (a crash, a power cut, a kill): at its start it undoes
// the install, so every installed file is the old one and nothing of the install is left beside the
// installation, and it restarts into the previous program, which serves its page. The crash image
// is taken from an install of the same kind; the new program in it is the real one, as the old.
TEST_F(AppUpdateTest, AProgramStartedOverACutOffInstallUndoesItAndRunsThePreviousProgram) {
  const std::string package = tarGz({{"ZanthoreCamera", "new program", Entry::Type::File, 0755},
                                     {"libVrexCamera.so", "new core"},
                                     {"plugins/KeloCamera/KeloCameraPlugin.so", "new plug-in"}});
  fs::remove(install / "ZanthoreCamera");
  fs::copy_file(ZANTHORE_CAMERA, install / "ZanthoreCamera");
  writeFile(install / "libVrexCamera.so", "old core");
  writeFile(install / "plugins/KeloCamera/KeloCameraPlugin.so", "old plug-in");
  const auto old_files = [&] {
    auto files = filesIn(install);
    files.erase("ZanthoreCamera");
    return files;
  }();
  TempDir image;
  int moves = 0;
  UpdaterSettings settings;
  settings.pubkey = signer.pubkey();
  settings.own_data = app_update::program_data_folders();
  vrex::framework::UpdaterBuilder builder("0.1.17", settings);
  builder.installDirectory(install)
      .restartHook([](const fs::path&) { return std::string(); })
      .moveHook([&](const fs::path& from, const fs::path& to) {
        if (++moves == 3) {
          for (const auto& entry : fs::directory_iterator(root.path())) {
            fs::copy(entry.path(), image.path() / entry.path().filename(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
          }
        }
        std::error_code error;
        fs::rename(from, to, error);
        return error;
      });
  ASSERT_TRUE(builder.endpoints({server.url("/latest")}).ok());
  auto updater = builder.build();
  ASSERT_TRUE(updater.ok()) << updater.error();
  release(package);
  const auto found = updater.value().check();
  ASSERT_TRUE(found.ok() && found.value()) << found.error();
  const auto installed = updater.value().downloadAndInstall(*found.value(), {});
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_EQ(moves, 6);

  // In the image the new program is in place and the old one aside; the new one is the real program.
  const fs::path program = image.path() / "app" / "ZanthoreCamera";
  const fs::path kept = image.path() / ".app.update" / "previous" / "ZanthoreCamera";
  ASSERT_EQ(readFile(program), "new program");
  ASSERT_EQ(readFile(image.path() / "app" / "libVrexCamera.so"), "old core");
  fs::remove(program);
  std::error_code linked;
  fs::create_hard_link(ZANTHORE_CAMERA, program, linked);
  if (linked) fs::copy_file(ZANTHORE_CAMERA, program);
  struct stat previous_program {};
  ASSERT_EQ(::stat(kept.c_str(), &previous_program), 0);

  TempDir home;  // the program's folders outside its installation
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  LineSession session(program, home.path() / "stderr.txt",
                      {{"XDG_RUNTIME_DIR", (home.path() / "run").string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}},
                      {"--headless", "--port", "0"});
  std::string address;
  // Both starts log to the console before the address.
  for (int line = 0; line < 10 && address.empty(); ++line) {
    const std::string text = session.next_line(std::chrono::seconds(60));
    if (text.starts_with("http://")) address = text;
  }
  ASSERT_FALSE(address.empty()) << "the program gave no address within 60 s: " << readFile(home.path() / "stderr.txt") << [&] {
    std::string log;
    for (const auto& entry : fs::directory_iterator(image.path() / "app" / "logs")) log += readFile(entry.path());
    return log;
  }();
  EXPECT_EQ(session.stop(), 0);

  struct stat installed_program {};
  ASSERT_EQ(::stat(program.c_str(), &installed_program), 0);
  EXPECT_EQ(installed_program.st_ino, previous_program.st_ino) << "the previous program is not back in place";
  for (const auto& [file, content] : old_files) {
    if (file.starts_with("pipeline/")) continue;  // the pipeline's store, which the program keeps up
    EXPECT_EQ(readFile(image.path() / "app" / file), content) << file;
  }
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(image.path())) beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"app"});
  std::string log;
  for (const auto& entry : fs::directory_iterator(image.path() / "app" / "logs")) {
    if (entry.path().filename().string().starts_with("app_")) log += readFile(entry.path());
  }
  EXPECT_EQ(countOccurrences(log, "AppUpdate: an interrupted install was undone; the installation is the previous version again."), 1) << log;
  EXPECT_EQ(countOccurrences(log, "AppUpdate: restarting into the installation's program."), 1) << log;
  EXPECT_EQ(log.find("could not be started"), std::string::npos) << log;
}

namespace {

// The staged program, headless, in an installation of the test's own: ZanthoreCamera beside the
// camera SDK and its plug-ins (hard-linked where the file system allows: an install renames
// entries and never writes into one), the demo scenarios' cameras, its own folders outside the
// installation, and the test's release key trusted through the installation's update-keys folder.
class HeadlessProgram {
 public:
  struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
  };

  static void install(const fs::path& installation, const Signer& signer) {
    fs::create_directories(installation);
    for (const char* name : {"ZanthoreCamera", "libVrexCamera.so", "libVrexCameraBridge.so", "plugins"}) {
      std::error_code linked;
      fs::copy(fs::path(VREX_STAGE_DIR) / name, installation / name,
               fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
      if (linked) fs::copy(fs::path(VREX_STAGE_DIR) / name, installation / name, fs::copy_options::recursive);
    }
    writeFile(installation / vrex::framework::kInstallationKeyFolder / "test.pub",
              vrex::framework::minisign::publicKeyFile(signer.keys.public_key));
  }

  HeadlessProgram(const fs::path& program, const fs::path& home, std::vector<std::string> prefix = {})
      : session_(prefix.empty() ? program : fs::path(prefix.front()), home / "stderr.txt",
                 testing_support::demo_program_environment(home), arguments(program, prefix)) {
    for (int line = 0; line < 20 && address_.empty(); ++line) {
      const std::string text = session_.next_line(std::chrono::seconds(60));
      if (text.empty()) break;
      if (text.starts_with("http://")) address_ = text;
    }
  }

  const std::string& address() const { return address_; }
  LineSession& session() { return session_; }

  Answer post(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const auto port = address_port(address_);
    if (!port) return {};
    httplib::Client client("127.0.0.1", *port);
    client.set_read_timeout(std::chrono::seconds(120));
    const std::string path = address_.substr(address_.find('/', std::string("http://").size()));
    const auto answer = client.Post(path + "__vrex/ipc/" + command, args.dump(), "application/json");
    if (!answer) return {};
    return {answer->status, answer->body};
  }

  // Whether the program answers commands again within bound, after its restart.
  bool answers_within(std::chrono::seconds bound) {
    return vrex::testing::waitUntil(
        [&] {
          if (post("sdk_version").status == 200) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        bound);
  }

 private:
  static std::vector<std::string> arguments(const fs::path& program, const std::vector<std::string>& prefix) {
    std::vector<std::string> args(prefix.empty() ? prefix.begin() : prefix.begin() + 1, prefix.end());
    if (!prefix.empty()) args.push_back(program.string());
    for (const char* arg : {"--headless", "--port", "0"}) args.emplace_back(arg);
    return args;
  }

  LineSession session_;
  std::string address_;
};

// The demo's first industrial camera, set to record 640 x 480 at 16 frames a second.
const nlohmann::json kRecordingCamera{{"deviceId", "kelo_KC2401001"}};

bool set_up_recording_camera(HeadlessProgram& program) {
  return program.post("list_devices").status == 200 &&
         program.post("set_resolution", {{"deviceId", "kelo_KC2401001"}, {"width", 640}, {"height", 480}}).status == 200;
}

HeadlessProgram::Answer start_recording(HeadlessProgram& program) {
  return program.post("start_recording", {{"deviceId", "kelo_KC2401001"},
                                          {"request",
                                           {{"useHardwareEncoding", false},
                                            {"bitrateKbps", 0},
                                            {"fps", 16},
                                            {"width", 640},
                                            {"height", 480},
                                            {"channels", 3}}}});
}

// ffprobe's count of the frames in the one recording made without a path in installation.
ChildResult count_recorded_frames(const fs::path& installation, const fs::path& home) {
  std::vector<fs::path> videos;
  for (const auto& entry : fs::directory_iterator(installation / "videos")) videos.push_back(entry.path());
  if (videos.size() != 1) return {-1, std::to_string(videos.size()) + " recordings"};
  return runChild("/usr/bin/ffprobe",
                  {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames",
                   "-of", "csv=p=0", videos.front().string()},
                  home);
}

std::optional<std::string> error_code_of(const HeadlessProgram::Answer& answer) {
  const auto envelope = parse_envelope(answer.body);
  if (!envelope) return std::nullopt;
  return envelope->code();
}

// The files of an installation but for the program's own data, which the program keeps up.
std::map<std::string, std::string> program_files(const fs::path& installation) {
  auto files = filesIn(installation);
  std::erase_if(files, [](const auto& file) {
    return file.first.starts_with("logs/") || file.first.starts_with("pipeline/") || file.first.starts_with("vrex/") ||
           file.first.starts_with("videos/");
  });
  return files;
}

// What a crash leaves at this moment: a copy of the folder around the installation.
void copy_image(const fs::path& from, const fs::path& image) {
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::copy(entry.path(), image / entry.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// Installs the release that server offers into installation as the program does but for its
// hooks, where a test takes its crash images; the check passes, and a restart hook that returns
// stands for the new program's start. The updater waits on a shutdown signal of its own: an
// earlier case's run time raised the process's when it ended.
void install_release(UpdateServer& server, const Signer& signer, const fs::path& installation,
                     vrex::framework::RestartHook restart, vrex::framework::MoveHook move = {}) {
  vrex::framework::makeCurrentShutdownSignal(std::make_shared<vrex::framework::ShutdownSignal>());
  UpdaterSettings settings;
  settings.pubkey = signer.pubkey();
  settings.own_data = app_update::program_data_folders();
  vrex::framework::UpdaterBuilder builder("0.1.17", settings);
  builder.installDirectory(installation).checkHook([](const fs::path&) { return std::string(); }).restartHook(restart);
  if (move) builder.moveHook(move);
  ASSERT_TRUE(builder.endpoints({server.url("/latest")}).ok());
  auto updater = builder.build();
  ASSERT_TRUE(updater.ok()) << updater.error();
  const auto found = updater.value().check();
  ASSERT_TRUE(found.ok() && found.value()) << found.error();
  const auto installed = updater.value().downloadAndInstall(*found.value(), {});
  ASSERT_TRUE(installed.ok()) << installed.error();
}

// A release of package served by server, signed with signer, as the program's next version.
void serve_release(UpdateServer& server, const Signer& signer, const std::string& package) {
  server.route("/pkg", Route::answer(package));
  server.manifest(
      "/latest", 200,
      manifestJson("0.2.0", vrex::framework::currentUpdateTarget(), server.url("/pkg"), signer.sign(package)));
}

}  // namespace

// The staged program's installation, whose update server offers a signed package of a note.
struct NoteReleaseStation {
  NoteReleaseStation() {
    HeadlessProgram::install(installation, signer);
    serve_release(server, signer, tarGz({{"NOTE.txt", "a note"}}));
  }
  TempDir root;
  TempDir home;
  Signer signer;
  UpdateServer server;
  const fs::path installation = root.path() / "app";
};

// Correctly signed packages of a new version that does not run (its program a script that ends at
// once, its camera core library cut to 4 KiB, or a camera plug-in that loads but crashes when the
// devices are listed) are undone before the program becomes them: the
// install answers so, every installed file is the previous one and nothing is left beside the
// installation; after the one more start the page offers, the station runs and lists its cameras.
TEST(UpdatedProgram, ANewVersionThatDoesNotRunIsUndoneAndThePreviousOneRuns) {
  TempDir root;
  TempDir home;
  Signer signer;
  UpdateServer server;
  const fs::path installation = root.path() / "app";
  HeadlessProgram::install(installation, signer);
  const std::string core = readFile(installation / "libVrexCamera.so");
  struct Case {
    std::string name;
    std::string package;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a program that ends at once", tarGz({{"ZanthoreCamera", "#!/bin/sh\nexit 3\n", Entry::Type::File, 0755}}),
       "its installation check failed: it ended with status 3 without passing"},
      {"a core library cut to 4 KiB", tarGz({{"libVrexCamera.so", core.substr(0, 4096), Entry::Type::File, 0755}}),
       "its installation check failed: "},
      {"a camera plug-in that crashes when the devices are listed",
       tarGz({{"plugins/KeloCamera/KeloCameraPlugin.so", readFile(CRASHING_PLUGIN), Entry::Type::File, 0755}}),
       "its installation check failed: it was ended by signal 11"},
  };
  const auto before = program_files(installation);
  HeadlessProgram program(installation / "ZanthoreCamera", home.path());
  ASSERT_FALSE(program.address().empty()) << readFile(home.path() / "stderr.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_release(server, signer, c.package);
    // As the page installs: the program stops its work first.
    EXPECT_EQ(program.post("prepare_for_update").body, "null");
    const auto installed =
        program.post("download_and_install_update", {{"endpoint", server.url("/latest")}, {"authToken", "tok"}});
    ASSERT_EQ(installed.status, 400) << "the install did not answer: " << readFile(home.path() / "stderr.txt");
    EXPECT_EQ(error_code_of(installed), "app_update.restart_failed") << installed.body;
    EXPECT_NE(installed.body.find(c.why), std::string::npos) << installed.body;
    EXPECT_TRUE(program_files(installation) == before) << "the installation is not the previous one";
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(root.path())) beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"app"});

    // The page's restart after a failed install.
    program.post("plugin:process|restart");
    ASSERT_TRUE(program.answers_within(std::chrono::seconds(60))) << "the restarted program did not answer within 60 s";
    const auto devices = program.post("list_devices");
    ASSERT_EQ(devices.status, 200) << devices.body;
    EXPECT_EQ(nlohmann::json::parse(devices.body).size(), 3u) << devices.body;
  }
  EXPECT_EQ(program.session().stop(), 0);
}

// A recording made without a path: 3 s in, the program is asked (as the page asks) to install a
// package of a note. It stops nothing and installs nothing while the recording runs, and says why;
// the recording goes on and ends as a playable video.
TEST(UpdatedProgram, NoInstallWhileARecordingRuns) {
  NoteReleaseStation station;
  const fs::path& installation = station.installation;
  const TempDir& home = station.home;
  UpdateServer& server = station.server;
  HeadlessProgram program(installation / "ZanthoreCamera", home.path());
  ASSERT_FALSE(program.address().empty()) << readFile(home.path() / "stderr.txt");
  const nlohmann::json& camera = kRecordingCamera;
  ASSERT_TRUE(set_up_recording_camera(program));
  const auto started = start_recording(program);
  ASSERT_EQ(started.status, 200) << started.body;
  const auto recorded_ms = [&] {
    const auto info = program.post("get_recording_info", camera);
    return info.status == 200 ? nlohmann::json::parse(info.body).value("duration_ms", 0) : 0;
  };
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return recorded_ms() >= 3000; }, std::chrono::seconds(30)))
      << "the recording did not reach 3 s within 30 s";

  EXPECT_EQ(program.post("prepare_for_update").body, "null");
  const auto installed =
      program.post("download_and_install_update", {{"endpoint", server.url("/latest")}, {"authToken", "tok"}});
  EXPECT_EQ(installed.status, 400);
  EXPECT_EQ(error_code_of(installed), "app_update.capture_running") << installed.body;
  EXPECT_NE(installed.body.find("a recording runs on kelo_KC2401001"), std::string::npos) << installed.body;
  EXPECT_FALSE(fs::exists(installation / "NOTE.txt"));
  EXPECT_EQ(nlohmann::json::parse(program.post("get_recording_info", camera).body)["status"], 1)
      << "the recording was stopped";

  ASSERT_EQ(program.post("stop_recording", camera).status, 200);
  const auto probe = count_recorded_frames(installation, home.path());
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  EXPECT_GE(std::stoi(probe.output), 16 * 3) << probe.output;
  EXPECT_EQ(program.session().stop(), 0);
}

// A kill halfway through laying a package over, then a start on a disk that has become read-only
// (where an older version's leftover cannot be removed either): the installation is a mix of two
// versions that cannot be made whole there, so the program does not serve it; it says so on its console, with where the install's files are, and ends.
TEST(UpdatedProgram, AMixedInstallationThatCannotBeMadeWholeIsNotRun) {
  TempDir root;
  TempDir image;
  TempDir home;
  Signer signer;
  UpdateServer server;
  const fs::path installation = root.path() / "app";
  HeadlessProgram::install(installation, signer);
  const std::string core = readFile(installation / "libVrexCamera.so");
  serve_release(server, signer,
                tarGz({{"ZanthoreCamera", readFile(installation / "ZanthoreCamera"), Entry::Type::File, 0755},
                       {"libVrexCamera.so", core + "new", Entry::Type::File, 0755}}));
  // The crash image: the new program in place, the core library not yet.
  int moves = 0;
  ASSERT_NO_FATAL_FAILURE(install_release(
      server, signer, installation, [](const fs::path&) { return std::string(); },
      [&](const fs::path& from, const fs::path& to) {
        if (++moves == 3) copy_image(root.path(), image.path());
        std::error_code error;
        fs::rename(from, to, error);
        return error;
      }));
  ASSERT_EQ(readFile(image.path() / "app" / "libVrexCamera.so"), core);
  ASSERT_TRUE(fs::exists(image.path() / ".app.update" / "previous" / "ZanthoreCamera"));
  // Beside it an older version's leftover, which the read-only disk keeps as well.
  writeFile(image.path() / ".app.staging-Xy12Zw" / "sub" / "file", "left by an older version");

  // The image's disk read-only, in a mount namespace of the program's own.
  const std::string shown = image.path().string();
  HeadlessProgram program(
      image.path() / "app" / "ZanthoreCamera", home.path(),
      {"/usr/bin/unshare", "-rm", "--", "/bin/sh", "-c",
       "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"", "sh", shown});
  EXPECT_TRUE(program.address().empty()) << "the mixed installation was served at " << program.address();
  EXPECT_EQ(program.session().finish(std::chrono::seconds(30)), kExitInstallationIncomplete)
      << readFile(home.path() / "stderr.txt");
  const std::string said = readFile(home.path() / "stderr.txt");
  EXPECT_NE(said.find("the installation in " + (image.path() / "app").string() +
                      " is a mix of two versions and does not start"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find((image.path() / ".app.update" / "previous").string()), std::string::npos) << said;
  EXPECT_TRUE(fs::exists(image.path() / ".app.update" / "previous" / "ZanthoreCamera"));

  // Started for its window, where no console may be seen, it says so in a window of its own until
  // the operator closes it, and serves nothing meanwhile.
  const std::string shows_its_window = R"(
    "$1" >"$2" 2>&1 & program=$!
    for _ in $(seq 1 300); do
      if xwininfo -root -tree | grep -q '"ZanthoreCamera cannot start"'; then
        echo "a window says it cannot start"; kill "$program"; exit 0
      fi
      kill -0 "$program" 2>/dev/null || { echo "the program ended without a window"; exit 1; }
      sleep 0.1
    done
    echo "no window said it within 30 s"; kill "$program"; exit 1)";
  const auto windowed = runChild(
      "/usr/bin/unshare",
      {"-rm", "--", "/bin/sh", "-c",
       "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"", "sh", shown,
       "/usr/bin/xvfb-run", "-a", "-s", "-screen 0 800x600x24 -nolisten tcp -noreset", "/bin/sh", "-c",
       shows_its_window, "sh", (image.path() / "app" / "ZanthoreCamera").string(),
       (home.path() / "windowed.txt").string()},
      home.path(), {}, std::chrono::seconds(90));
  EXPECT_EQ(windowed.exit_code, 0) << windowed.output << readFile(home.path() / "windowed.txt");
  EXPECT_NE(readFile(home.path() / "windowed.txt").find(" is a mix of two versions and does not start"),
            std::string::npos)
      << readFile(home.path() / "windowed.txt");
}

// The first start of an update's new version keeps it only once it has proved that it runs (its
// installation check) and its station works (it serves its page and lists its devices): a whole
// new version is kept and the log says the update is complete, not that an interrupted install was
// finished; one whose camera core turns out cut, or whose camera plug-in crashes when the devices
// are listed (its check at the install passed, say), is undone by that start, which then runs the
// previous version and lists the cameras. The images are taken where the install hands over to
// the new program.
TEST(UpdatedProgram, ANewVersionsFirstStartKeepsItOnlyOnceItRuns) {
  Signer signer;
  UpdateServer server;
  struct Case {
    std::string name;
    std::function<std::vector<Entry>(const std::string& core)> new_files;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"a whole new version", [](const std::string& core) {
         return std::vector<Entry>{{"libVrexCamera.so", core, Entry::Type::File, 0755}};
       }, true},
      {"a core library cut to 4 KiB", [](const std::string& core) {
         return std::vector<Entry>{{"libVrexCamera.so", core.substr(0, 4096), Entry::Type::File, 0755}};
       }, false},
      {"a camera plug-in that crashes when the devices are listed", [](const std::string&) {
         return std::vector<Entry>{
             {"plugins/KeloCamera/KeloCameraPlugin.so", readFile(CRASHING_PLUGIN), Entry::Type::File, 0755}};
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir image;
    TempDir home;
    const fs::path installation = root.path() / "app";
    HeadlessProgram::install(installation, signer);
    const auto before = program_files(installation);
    auto entries = c.new_files(readFile(installation / "libVrexCamera.so"));
    entries.push_back({"NOTE.txt", "new"});
    serve_release(server, signer, tarGz(entries));
    ASSERT_NO_FATAL_FAILURE(install_release(server, signer, installation, [&](const fs::path&) {
      copy_image(root.path(), image.path());
      return std::string();
    }));

    HeadlessProgram program(image.path() / "app" / "ZanthoreCamera", home.path());
    ASSERT_FALSE(program.address().empty()) << readFile(home.path() / "stderr.txt");
    const auto devices = program.post("list_devices");
    EXPECT_EQ(devices.status, 200) << devices.body;
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return !fs::exists(image.path() / ".app.update"); },
                                         std::chrono::seconds(30)))
        << "the update's previous files were still kept 30 s after the start";
    EXPECT_EQ(program.session().stop(), 0);

    EXPECT_EQ(fs::exists(image.path() / "app" / "NOTE.txt"), c.whole);
    if (!c.whole) {
      EXPECT_TRUE(program_files(image.path() / "app") == before) << "the previous version is not back";
    }
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(image.path())) beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"app"});
    std::string log;
    for (const auto& entry : fs::directory_iterator(image.path() / "app" / "logs")) log += readFile(entry.path());
    EXPECT_EQ(countOccurrences(log, "AppUpdate: the new version started, loads its libraries and plug-ins and lists "
                                    "its devices; the update is complete."),
              c.whole ? 1 : 0)
        << log;
    EXPECT_EQ(countOccurrences(
                  log, "AppUpdate: the new version did not start as it must, so the previous version was put back."),
              c.whole ? 0 : 1)
        << log;
    EXPECT_EQ(log.find("an interrupted install was finished"), std::string::npos) << log;
  }
}

// The installation check takes from the plug-in folder what the camera core takes, regular files
// only: a FIFO at a plug-in's name holds it up no more than the core, and it passes at once.
TEST(UpdatedProgram, TheInstallationCheckPassesBesideAFifoInThePluginFolder) {
  TempDir root;
  Signer signer;
  const fs::path installation = root.path() / "app";
  HeadlessProgram::install(installation, signer);
  fs::create_directories(installation / "plugins" / "Fifo");
  ASSERT_EQ(::mkfifo((installation / "plugins" / "Fifo" / "FifoPlugin.so").c_str(), 0644), 0);
  const auto bound = std::chrono::seconds(20);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(vrex::framework::checkInstalledProgram(installation / "ZanthoreCamera", bound), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, bound);
}

// The headless program is asked to install a signed note package directly (no prepare_for_update),
// and a camera to record as soon as the install's record appears beside the installation: from its
// claim on, the install holds the station, so that recording is refused with a code of its own (one
// that began all the same would have to end as a playable video). The install goes on and the
// program restarts into the new version.
TEST(UpdatedProgram, ARecordingAskedForDuringAnInstallIsRefused) {
  NoteReleaseStation station;
  const fs::path& installation = station.installation;
  const TempDir& home = station.home;
  UpdateServer& server = station.server;
  HeadlessProgram program(installation / "ZanthoreCamera", home.path());
  ASSERT_FALSE(program.address().empty()) << readFile(home.path() / "stderr.txt");
  ASSERT_TRUE(set_up_recording_camera(program));

  auto installing = std::async(std::launch::async, [&] {
    return program.post("download_and_install_update", {{"endpoint", server.url("/latest")}, {"authToken", "tok"}});
  });
  const fs::path record = station.root.path() / ".app.update" / "record";
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return fs::exists(record); }, std::chrono::seconds(60)))
      << "the install's record did not appear within 60 s";
  const auto started = start_recording(program);
  (void)vrex::testing::getWithin(installing, std::chrono::seconds(150), "the install's end");
  ASSERT_TRUE(program.answers_within(std::chrono::seconds(60))) << "the program did not answer within 60 s";
  // The install holds the station before its record is written: the recording cannot begin.
  EXPECT_EQ(error_code_of(started), "app_update.installing") << started.body;
  if (started.status != 200) {
    EXPECT_TRUE(fs::exists(installation / "NOTE.txt")) << "the update was not installed";
  } else {
    // Begun after all: stopped, where it still runs, what is left of it must play.
    program.post("stop_recording", kRecordingCamera);
    const auto probe = count_recorded_frames(installation, home.path());
    EXPECT_EQ(probe.exit_code, 0) << "the recording begun during the install is no video: " << probe.output;
  }
  EXPECT_EQ(program.session().stop(), 0);
}

namespace {

// A page's line to the headless program: its event stream, named after the page, as the page's
// shim opens it; closing it is the page's going (its tab closed).
class PageLine {
 public:
  PageLine(const std::string& address, const std::string& page) {
    const auto port = address_port(address);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!port || fd_ < 0) return;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(*port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return;
    const std::string base = address.substr(address.find('/', std::string("http://").size()));
    const std::string request = "GET " + base + std::string(vrex::framework::kEventsPath) + "?page=" + page +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                "\r\nAccept: text/event-stream\r\n\r\n";
    sent_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~PageLine() { close(); }
  PageLine(const PageLine&) = delete;
  PageLine& operator=(const PageLine&) = delete;

  // Whether the stream brought its first message within bound.
  bool opened(std::chrono::milliseconds bound) { return hears("\ndata: ", bound); }

  // Whether the stream brought text, since it opened, within bound (or before it ended).
  bool hears(const std::string& text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (sent_ && heard_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd ready{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[1024];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      heard_.append(chunk, static_cast<std::size_t>(got));
    }
    return sent_;
  }

  const std::string& heard() const { return heard_; }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
  std::string heard_;
};

}  // namespace

// A page with its line to the headless program open prepares an update (the clean-up closes the
// station's cameras for good in this process, so a camera action says that an update holds the
// station), and no install replaces the program: the page goes before its install (its tab closed);
// or its install fails on a bad signature and the page goes afterwards; or the download fails once
// the page has gone. A second page stays open throughout and is told why the program restarts. The
// program restarts in place, on its address, and within 15 s of the page's going (or of the
// failure) a camera of the station connects and takes a frame, as in a fresh start; the restarted
// program's first page, which starts after the restart, hears why it restarted.
TEST(UpdatedProgram, AStationThatNoInstallReplacedHasItsCamerasBack) {
  enum class Ending { PageGoesBeforeItsInstall, InstallFailsThenPageGoes, DownloadFailsAfterPageWent };
  const struct {
    std::string name;
    Ending ending;
    std::string reason;
    std::string log;
  } cases[] = {
      {"the page goes before its install", Ending::PageGoesBeforeItsInstall, "update_not_installed",
       "AppUpdate: the page that prepared the update went before its install began, so the program restarts in "
       "place to give the station back."},
      {"a bad signature, and then the page goes", Ending::InstallFailsThenPageGoes, "update_failed",
       "AppUpdate: the page whose update failed went, so the program restarts in place to give the station back."},
      {"the download fails after the page went", Ending::DownloadFailsAfterPageWent, "update_failed",
       "AppUpdate: the update failed after its page went, so the program restarts in place to give the station "
       "back."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir home;
    Signer signer;
    Signer stranger;
    UpdateServer server;
    auto package_server = std::make_unique<UpdateServer>();
    const std::string package = tarGz({{"NOTE.txt", "a note"}});
    const auto rest_of_the_package = std::make_shared<std::atomic<bool>>(false);
    package_server->route("/pkg", Route::heldHalfway(package, rest_of_the_package));
    server.manifest("/latest", 200,
                    manifestJson("0.2.0", vrex::framework::currentUpdateTarget(), package_server->url("/pkg"),
                                 (c.ending == Ending::InstallFailsThenPageGoes ? stranger : signer).sign(package)));
    if (c.ending == Ending::InstallFailsThenPageGoes) *rest_of_the_package = true;
    const fs::path installation = root.path() / "app";
    HeadlessProgram::install(installation, signer);
    HeadlessProgram program(installation / "ZanthoreCamera", home.path());
    ASSERT_FALSE(program.address().empty()) << readFile(home.path() / "stderr.txt");
    const nlohmann::json camera{{"deviceId", "kelo_KC2401001"}};
    ASSERT_EQ(program.post("list_devices").status, 200);

    const std::string page(32, 'e');
    PageLine line(program.address(), page);
    PageLine other(program.address(), std::string(32, 'f'));
    ASSERT_TRUE(line.opened(std::chrono::seconds(10))) << "the page's event stream did not open within 10 s";
    ASSERT_TRUE(other.opened(std::chrono::seconds(10))) << "the other page's event stream did not open within 10 s";
    EXPECT_EQ(program.post("prepare_for_update", {{"page", page}}).body, "null");
    const auto stopped = program.post("connect_camera", camera);
    EXPECT_EQ(error_code_of(stopped), "app_update.station_held") << stopped.body;
    const nlohmann::json install{{"endpoint", server.url("/latest")}, {"authToken", "tok"}, {"page", page}};
    switch (c.ending) {
      case Ending::PageGoesBeforeItsInstall: line.close(); break;
      case Ending::InstallFailsThenPageGoes: {
        const auto failed = program.post("download_and_install_update", install);
        EXPECT_EQ(error_code_of(failed), "app_update.signature_refused") << failed.body;
        EXPECT_TRUE(other.hears(R"("event":"station-stopped")", std::chrono::seconds(10)))
            << "the other page was not told that the station stays stopped: " << other.heard();
        line.close();
        break;
      }
      case Ending::DownloadFailsAfterPageWent: {
        auto installing = std::async(std::launch::async, [&] { return program.post("download_and_install_update", install); });
        ASSERT_TRUE(vrex::testing::waitUntil([&] { return !package_server->requests().empty(); }, std::chrono::seconds(30)))
            << "the download did not begin within 30 s";
        line.close();
        ASSERT_TRUE(vrex::testing::waitUntil(
            [&] {
              std::string log;
              for (const auto& entry : fs::directory_iterator(installation / "logs")) log += readFile(entry.path());
              return log.find("Page: a page of the program went") != std::string::npos;
            },
            std::chrono::seconds(10)))
            << "the program did not see the page go within 10 s";
        package_server.reset();  // the held download ends unfinished
        const auto failed = vrex::testing::getWithin(installing, std::chrono::seconds(60), "the install's answer");
        EXPECT_EQ(error_code_of(failed), "app_update.download_failed") << failed.body;
        break;
      }
    }

    const auto bound = vrex::testing::roomFor(std::chrono::seconds(15));
    HeadlessProgram::Answer frame;
    const bool back = vrex::testing::waitUntil(
        [&] {
          // As the page does with a program that started: the cameras are listed before one connects.
          if (program.post("list_devices").status == 200 && program.post("connect_camera", camera).status == 200 &&
              program.post("set_resolution", {{"deviceId", "kelo_KC2401001"}, {"width", 640}, {"height", 480}})
                      .status == 200) {
            frame = program.post("capture_frame", camera);
            if (frame.status == 200) return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        bound);
    std::string log;
    for (const auto& entry : fs::directory_iterator(installation / "logs")) log += readFile(entry.path());
    ASSERT_TRUE(back) << "no camera connected and took a frame within " << bound.count() << " ms: " << frame.body
                      << "\n"
                      << log;
    EXPECT_EQ(nlohmann::json::parse(frame.body).value("width", 0), 640);
    EXPECT_EQ(countOccurrences(log, c.log), 1) << log;
    EXPECT_TRUE(other.hears(R"({"event":"program-restarting","payload":{"reason":")" + c.reason + R"("}})",
                            std::chrono::seconds(1)))
        << "the other page was not told why the program restarts: " << other.heard();
    // The restarted program's first page starts after the restart, and hears why; a later one does not.
    const auto notices = program.post("program_notices");
    EXPECT_EQ(notices.body, R"({"restartReason":")" + c.reason + R"(","stationStopped":false})");
    EXPECT_EQ(program.post("program_notices").body, R"({"restartReason":null,"stationStopped":false})");
    // The restarted program serves its page where it did (its console says so among the camera
    // SDK's lines).
    std::vector<std::string> addresses;
    for (std::string text; !(text = program.session().next_line(std::chrono::seconds(2))).empty();) {
      if (text.starts_with("http://")) addresses.push_back(text);
    }
    EXPECT_EQ(addresses, std::vector<std::string>{program.address()}) << "the restarted program is not on its address";
    EXPECT_EQ(program.session().stop(), 0);
  }
}

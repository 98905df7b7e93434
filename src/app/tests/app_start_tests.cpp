// Start-up and clean-up of the program: the clean-up's order and log lines with stand-in steps,
// the window-event hook, the second-launch callback, the launch options, the configuration and
// its thread, and the page compiled into the program.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_cleanup.h"
#include "app/app_context.h"
#include "app/app_start.h"
#include "app/app_state.h"
#include "common/error_code.h"
#include "camera/tests/fake_bridge/fake_bridge_control.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/ChildProcess.h"

using namespace zanthore;
namespace fw = vrex::framework;

namespace {

// Steps that record their calls in one journal; the first two may be told to fail.
struct StepJournal {
  std::vector<std::string> calls;
  std::string preview_failure;
  std::string mqtt_failure;

  CleanupSteps steps() {
    CleanupSteps steps;
    steps.stop_preview = [this](std::string_view reason) -> Result<void> {
      calls.push_back("preview:" + std::string(reason));
      if (!preview_failure.empty()) return fail(preview_failure);
      return {};
    };
    steps.stop_mqtt = [this](std::string_view reason) -> Result<void> {
      calls.push_back("mqtt:" + std::string(reason));
      if (!mqtt_failure.empty()) return fail(mqtt_failure);
      return {};
    };
    steps.drop_controlled_photo = [this] { calls.push_back("controlled_photo"); };
    steps.reset_capture_session = [this] { calls.push_back("capture_session"); };
    steps.shutdown_pipeline = [this] { calls.push_back("pipeline"); };
    steps.shutdown_camera_manager = [this] { calls.push_back("camera_manager"); };
    steps.release_cameras = [this](std::string_view reason) { calls.push_back("release:" + std::string(reason)); };
    return steps;
  }
};

std::vector<std::string> one_run(const std::string& reason) {
  return {"preview:" + reason, "mqtt:" + reason, "controlled_photo", "capture_session",
          "pipeline",          "camera_manager", "release:" + reason};
}

}  // namespace

TEST(ShutdownCleanup, RunsItsStepsInOrderAndAgainOnASecondRun) {
  StepJournal journal;
  const auto steps = journal.steps();
  shutdown_cleanup(steps, "window_close");
  shutdown_cleanup(steps, "window_close");
  auto expected = one_run("window_close");
  const auto second = one_run("window_close");
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(journal.calls, expected);
}

TEST(ShutdownCleanup, FailingStepsAreLoggedAndTheRestStillRuns) {
  StepJournal journal;
  journal.preview_failure = "poisoned lock: another task failed inside";
  journal.mqtt_failure =
      R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"workspace_mqtt.session"}})";
  testing::internal::CaptureStderr();
  shutdown_cleanup(journal.steps(), "prepare_for_update");
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(journal.calls, one_run("prepare_for_update"));
  EXPECT_NE(errors.find("[error] PreviewStream: failed to stop preview during prepare_for_update. "
                        "error='poisoned lock: another task failed inside'."),
            std::string::npos);
  EXPECT_NE(errors.find("[error] MqttService: failed to stop mqtt during prepare_for_update. error='" +
                        journal.mqtt_failure + "'."),
            std::string::npos);
}

TEST(ShutdownCleanup, StepsNotPluggedInYetAreSkipped) {
  StepJournal journal;
  auto steps = journal.steps();
  steps.stop_mqtt = nullptr;
  steps.shutdown_pipeline = nullptr;
  shutdown_cleanup(steps, "window_close");
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"preview:window_close", "controlled_photo", "capture_session",
                                                     "camera_manager", "release:window_close"}));
}

TEST(ShutdownCleanup, TheProgramsLastStepsCloseTheManagersCamerasThenReleaseTheBridgesAndLogTheOutcome) {
  FakeBridge bridge;
  auto state = std::make_shared<AppState>();
  state->camera_manager = CameraManager::create(bridge.library());
  ASSERT_TRUE(state->camera_manager->connect("cam"));
  const auto steps = program_cleanup_steps(bridge.library(), state);
  bridge.set("RELEASE_RC", "-1");
  testing::internal::CaptureStderr();
  shutdown_cleanup(steps, "window_close");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Camera cleanup failed during window_close. rc=-1."),
            std::string::npos);
  bridge.set("RELEASE_RC", "0");
  testing::internal::CaptureStdout();
  shutdown_cleanup(steps, "window_close");
  shutdown_cleanup(steps, "window_close");
  EXPECT_EQ(countOccurrences(testing::internal::GetCapturedStdout(), "Camera cleanup completed during window_close."),
            2);
  EXPECT_EQ(bridge.calls("vrex_release_all_cameras"), 3);
  EXPECT_EQ(bridge.calls("vrex_close_camera"), 1);
  EXPECT_TRUE(is_error_code(state->camera_manager->slot("cam").error(), "camera.manager_shutting_down"));
}

// A close (SIGTERM included) brings the close request and then the destruction: one clean-up.
TEST(WindowEventHook, TheWindowsCloseRunsTheCleanUpOnce) {
  StepJournal journal;
  fw::Builder builder;
  builder.onWindowEvent(window_event_hook(journal.steps()));
  fw::TestApp app(std::move(builder));
  for (const auto event :
       {fw::WindowEvent::Resized, fw::WindowEvent::Moved, fw::WindowEvent::Focused, fw::WindowEvent::ScaleFactorChanged,
        fw::WindowEvent::DragDrop, fw::WindowEvent::ThemeChanged, fw::WindowEvent::CloseRequested,
        fw::WindowEvent::Destroyed}) {
    app.host().sendWindowEvent("main", event);
  }
  app.host().runOnUiThread([] {});
  EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "release:window_close"), 1);
  EXPECT_EQ(journal.calls.size(), 7u);

  // A destruction that no close request preceded runs it as well.
  StepJournal destroyed_only;
  fw::Builder second;
  second.onWindowEvent(window_event_hook(destroyed_only.steps()));
  fw::TestApp other(std::move(second));
  other.host().sendWindowEvent("main", fw::WindowEvent::Destroyed);
  other.host().runOnUiThread([] {});
  EXPECT_EQ(std::count(destroyed_only.calls.begin(), destroyed_only.calls.end(), "release:window_close"), 1);
}

TEST(SetupHook, HandsTheApplicationsRuntimeToThePipelineBeforeAnyCommand) {
  auto state = std::make_shared<AppState>();
  ASSERT_FALSE(state->capture_pipeline->encode_services().has_value());
  fw::Builder builder;
  builder.manage(state).setup(setup_app);
  {
    fw::TestApp app(std::move(builder));
    const auto services = state->capture_pipeline->encode_services();
    ASSERT_TRUE(services.has_value());
    EXPECT_EQ(services->runtime, &app.app().runtime());
    EXPECT_EQ(services->bridge, &camera_bridge::process_bridge());
    EXPECT_NE(services->owner, nullptr) << "the runtime stays alive while the pipeline holds it";
    app.stop();
  }
  state->capture_pipeline->set_encode_services({});
  state->capture_pipeline->shutdown();
}

TEST(SecondInstance, RaisesTheMainWindowAndDoesNothingWithoutIt) {
  fw::TestApp app{fw::Builder{}};
  auto handle = app.app();
  app.host().runOnUiThread([&] { on_second_instance(handle); });
  const auto ops = app.host().windowOperations();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].op, fw::WindowOp::Unminimize);
  EXPECT_EQ(ops[1].op, fw::WindowOp::Show);
  EXPECT_EQ(ops[2].op, fw::WindowOp::SetFocus);
  EXPECT_EQ(ops[2].label, "main");

  app.host().removeWindow("main");
  app.host().runOnUiThread([&] { on_second_instance(handle); });
  EXPECT_EQ(app.host().windowOperations().size(), 3u);
}

TEST(LaunchOptions, AcceptsTheWindowAndHeadlessFormsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool headless;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {{"ZanthoreCamera"}, true, false, 0},
      {{"ZanthoreCamera", "--headless"}, true, true, 0},
      {{"ZanthoreCamera", "--headless", "--port", "8123"}, true, true, 8123},
      {{"ZanthoreCamera", "--port", "0", "--headless"}, true, true, 0},
      {{"ZanthoreCamera", "--port", "8123"}, false, false, 0},
      {{"ZanthoreCamera", "--headless", "--port"}, false, false, 0},
      {{"ZanthoreCamera", "--headless", "--port", "65536"}, false, false, 0},
      {{"ZanthoreCamera", "--headless", "--port", "-1"}, false, false, 0},
      {{"ZanthoreCamera", "--headless", "--port", "80x"}, false, false, 0},
      {{"ZanthoreCamera", "--verbose"}, false, false, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_launch_options(c.args);
    ASSERT_EQ(parsed.ok(), c.ok) << testing::PrintToString(c.args);
    if (!c.ok) {
      EXPECT_NE(parsed.error().find("usage: ZanthoreCamera"), std::string::npos);
      continue;
    }
    EXPECT_EQ(parsed->headless, c.headless);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(AppContext, HoldsTheProgramsIdentityWindowPermissionsAndUpdater) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.config.product_name, "ZanthoreCamera");
  EXPECT_EQ(context.config.version, "0.1.17");
  EXPECT_EQ(context.config.identifier, "com.ZanthoreCamera.console");
  ASSERT_EQ(context.config.windows.size(), 1u);
  EXPECT_EQ(context.config.windows[0].label, "main");
  EXPECT_EQ(context.config.windows[0].title, "ZanthoreCamera");
  EXPECT_EQ(context.config.windows[0].width, 1360);
  EXPECT_EQ(context.config.windows[0].height, 900);
  const auto& permissions = context.config.permissions;
  for (const char* granted : {fw::kPermissionApp, fw::kPermissionEvent, fw::kPermissionSetTitle}) {
    EXPECT_NE(std::find(permissions.begin(), permissions.end(), granted), permissions.end()) << granted;
  }
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/api/app/version/pc-camera/latest"));
  EXPECT_EQ(context.updater.windows_install_mode, "passive");
}

TEST(AppContext, UpdateKeyIsABase64MinisignPublicKeyFile) {
  const std::string& key = build_app_context().updater.pubkey;
  ASSERT_EQ(key.size(), 152u);
  ASSERT_EQ(sodium_init() >= 0, true);
  std::string file(key.size(), '\0');
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(), key.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(length);
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  std::string line = file.substr(newline + 1);
  ASSERT_TRUE(line.ends_with("\n"));
  line.pop_back();
  unsigned char raw[64];
  size_t raw_length = 0;
  ASSERT_EQ(sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &raw_length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // "Ed", the 8-byte key id, the 32-byte Ed25519 key.
  ASSERT_EQ(raw_length, 42u);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
  // The compiled key is the release key's public file kept beside the sources.
  EXPECT_EQ(file, readFile(RELEASE_PUBLIC_KEY));
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  const auto context = build_on_context_thread([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return build_app_context();
  });
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->config.version, "0.1.17");
  EXPECT_GE(stack, kContextThreadStackBytes);
}

TEST(ContextThread, AFailedBuildIsReportedAndNoThreadIsAFailureToo) {
  const auto failed = build_on_context_thread([]() -> AppContext { throw std::runtime_error("bad icon"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "generated context creation failed: bad icon");
  const auto no_thread = build_on_context_thread(build_app_context, std::size_t(1) << 62);
  ASSERT_FALSE(no_thread.ok());
  EXPECT_TRUE(no_thread.error().starts_with("unable to create thread with 8MiB stack: ")) << no_thread.error();
}

TEST(EmbeddedPage, HoldsEveryFileOfTheWebFolderAndServesItDecompressed) {
  const auto& table = embedded_web_assets();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(WEB_DIR)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = "/" + std::filesystem::relative(entry.path(), WEB_DIR).generic_string();
    if (path.starts_with("/tests/")) {
      // The page's tests stay out of the program.
      EXPECT_EQ(table.resolve(path)->path, "/index.html") << path;
      continue;
    }
    ++files;
    const auto served = table.resolve(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(served->body, readFile(entry.path())) << path;
  }
  // The deployment settings are made by the build and served beside the page.
  const auto config = table.resolve("/config.js");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->path, "/config.js");
  EXPECT_EQ(config->body, readFile(PAGE_CONFIG));
  EXPECT_NE(config->body.find("window.APP_CONFIG"), std::string::npos);
  EXPECT_EQ(table.size(), files + 1);
  EXPECT_EQ(table.resolve("/index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(table.resolve("/app.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(table.resolve("/styles.css")->content_type, "text/css; charset=utf-8");
  // A path that names no entry falls back to the page.
  for (const char* path : {"/", "", "/workspace", "/no/such/file.js", "/index"}) {
    const auto served = table.resolve(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->path, "/index.html") << path;
  }
}

TEST(EmbeddedPage, FallbackPrefersTheFolderIndexThenTheHtmlFile) {
  const std::string index = "<p>root</p>", folder = "<p>folder</p>", page = "<p>page</p>";
  static const unsigned char kEmpty[] = {0x06};  // not a Brotli stream
  std::vector<std::vector<std::uint8_t>> packed;
  for (const auto* text : {&index, &folder, &page}) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text->size()) + 16);
    size_t size = out.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text->size(),
                                      reinterpret_cast<const std::uint8_t*>(text->data()), &size, out.data()));
    out.resize(size);
    packed.push_back(std::move(out));
  }
  const fw::EmbeddedAsset entries[] = {
      {"/index.html", packed[0].data(), packed[0].size(), index.size()},
      {"/docs/index.html", packed[1].data(), packed[1].size(), folder.size()},
      {"/about.html", packed[2].data(), packed[2].size(), page.size()},
      {"/broken.svg", kEmpty, sizeof kEmpty, 100},
  };
  const fw::AssetTable table{entries};
  EXPECT_EQ(table.resolve("/docs")->body, folder);
  EXPECT_EQ(table.resolve("/docs/")->body, folder);
  EXPECT_EQ(table.resolve("/about")->body, page);
  EXPECT_EQ(table.resolve("/about")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(table.resolve("/missing")->body, index);
  EXPECT_FALSE(table.resolve("/broken.svg").has_value());
  EXPECT_EQ(fw::contentTypeFor("/assets/badge-cube.SVG"), "image/svg+xml");
  EXPECT_EQ(fw::contentTypeFor("/assets/login-bg.webp"), "image/webp");
  EXPECT_EQ(fw::contentTypeFor("/LICENSE"), "application/octet-stream");
}

TEST(Program, ExitCodesOfAMalformedCommandLineAndOfAWindowWithoutDisplay) {
  TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", runtime.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  const auto usage = runChild(ZANTHORE_CAMERA, {"--port", "80"}, runtime.path(), env);
  EXPECT_EQ(usage.exit_code, kExitUsage);
  EXPECT_NE(usage.output.find("--port needs --headless"), std::string::npos) << usage.output;
  const auto no_display = runChild(ZANTHORE_CAMERA, {}, runtime.path(), env);
  EXPECT_EQ(no_display.exit_code, kExitFatal);
  EXPECT_NE(no_display.output.find("error while running the application: no display"), std::string::npos)
      << no_display.output;
}

// A second program must never share the port: the first program's socket allows sharing, the
// program's own must not ask for it, so its bind fails and it ends with the fatal code.
TEST(Program, AHeadlessLaunchOnATakenPortEndsWithTheFatalCode) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  const int yes = 1;
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.path().string()},
                                                  {"XDG_DATA_HOME", (runtime.path() / "data").string()}};
  // Bounded: a program that shared the port would serve on it until stopped.
  const auto second = runChild("/usr/bin/timeout", {"60", ZANTHORE_CAMERA, "--headless", "--port", port}, runtime.path(), env);
  ::close(taken);
  EXPECT_EQ(second.exit_code, kExitFatal) << second.output;
  EXPECT_NE(second.output.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << second.output;
}

// Start-up and clean-up of the program: the clean-up's order and log lines with stand-in steps,
// the window-event hook, the second-launch callback, the launch options, the configuration and
// its thread, and the page compiled into the program.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_cleanup.h"
#include "app/app_context.h"
#include "app/page_config.h"
#include "app/app_start.h"
#include "app/app_state.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LineSession.h"
#include "vrex_testing/LoopbackListener.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/fake_bridge_control.h"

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
    std::optional<std::uint16_t> port;  // none: not given, the stored port is used
  };
  const std::vector<Case> cases = {
      {{"ZanthoreCamera"}, true, false, std::nullopt},
      {{"ZanthoreCamera", "--headless"}, true, true, std::nullopt},
      {{"ZanthoreCamera", "--headless", "--port", "8123"}, true, true, 8123},
      {{"ZanthoreCamera", "--port", "0", "--headless"}, true, true, 0},
      {{"ZanthoreCamera", "--port", "8123"}, false, false, std::nullopt},
      {{"ZanthoreCamera", "--headless", "--port"}, false, false, std::nullopt},
      {{"ZanthoreCamera", "--headless", "--port", "65536"}, false, false, std::nullopt},
      {{"ZanthoreCamera", "--headless", "--port", "-1"}, false, false, std::nullopt},
      {{"ZanthoreCamera", "--headless", "--port", "80x"}, false, false, std::nullopt},
      {{"ZanthoreCamera", "--verbose"}, false, false, std::nullopt},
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

namespace {

// Bytes this process has asked the kernel to read so far.
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace

// A single frame's answer is made on whichever worker thread the command lands on and freed on the
// host's thread. Once blocks are shared, the memory the first answer touched serves the answers
// made on other threads after it: no fresh pages, nothing more held.
TEST(LargeBlocks, MemoryOneThreadFreedServesTheNextThread) {
  share_large_blocks_among_threads();
  constexpr std::size_t kAnswerBytes = 24u << 20;  // a 1920x1080 colour frame's answer
  const auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  std::vector<long> faults_per_answer;
  for (int thread = 0; thread < 8; ++thread) {
    std::string answer;
    const long before = faults();
    std::thread([&] {
      answer.reserve(kAnswerBytes);
      answer.assign(kAnswerBytes - 1, '7');
    }).join();
    faults_per_answer.push_back(faults() - before);
    std::thread([done = std::move(answer)] {}).join();  // freed on another thread
  }
  EXPECT_GT(faults_per_answer.front(), 1000) << "the first answer touches fresh memory";
  for (std::size_t i = 1; i < faults_per_answer.size(); ++i) {
    EXPECT_LT(faults_per_answer[i], 200) << "answer " << i << " touched fresh memory again";
  }
}

namespace {

// This process's resident memory in KiB.
std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace

// What a job touched and freed stays in the shared heap while the pipeline works (48 MiB fit under
// the top the heap keeps), and goes back to the system once the pipeline is idle.
TEST(LargeBlocks, WhatTheJobsFreedIsGivenBackOnceThePipelineIsIdle) {
  using namespace std::chrono_literals;
  share_large_blocks_among_threads();
  constexpr std::size_t kBlock = 1u << 20;
  constexpr std::size_t kBlocks = 48;
  std::atomic<std::uint64_t> touched_kib{0};
  std::atomic<bool> done{false};
  TempDir dir;
  PipelineOptions options = PipelineOptions::in_program_folder(dir.path());
  options.encode_job = [&](CapturePipeline&, const std::string&) {
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.emplace_back(kBlock, static_cast<char>('a' + i % 26));
    touched_kib = resident_kib();
    blocks.clear();
    done = true;
  };
  auto pipeline = CapturePipeline::create(std::move(options));
  const auto give_back = give_back_memory_when_idle(pipeline);
  (void)::malloc_trim(0);  // the job's blocks come from fresh pages, whatever ran before here
  const std::uint64_t before_kib = resident_kib();
  ASSERT_TRUE(pipeline->enqueue_encode("unit-1").ok());
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done) << "the job did not run within 10 s";
  ASSERT_GT(touched_kib.load(), before_kib + 40 * 1024) << "the job touched its blocks";
  std::uint64_t after_kib = resident_kib();
  for (int i = 0; i < 500 && after_kib + 32 * 1024 > touched_kib; ++i) {
    std::this_thread::sleep_for(10ms);
    after_kib = resident_kib();
  }
  EXPECT_LT(after_kib + 32 * 1024, touched_kib.load())
      << "resident " << after_kib / 1024 << " MiB, " << touched_kib / 1024 << " MiB while the job ran";
  pipeline->shutdown();
}

// An idle program still works (it answers the page's polls), and what that work touches of the
// heap's free pages and frees again stays held (40 MiB fit under the top the heap keeps): while the
// pipeline stays idle, it is given back again within an interval.
TEST(LargeBlocks, WhatIsFreedWhileThePipelineStaysIdleIsGivenBackWithinAnInterval) {
  using namespace std::chrono_literals;
  share_large_blocks_among_threads();
  TempDir dir;
  auto pipeline = CapturePipeline::create(PipelineOptions::in_program_folder(dir.path()));
  ASSERT_TRUE(pipeline->idle());
  const auto give_back = give_back_memory_when_idle(pipeline, 200ms);
  (void)::malloc_trim(0);
  const std::uint64_t before_kib = resident_kib();
  std::uint64_t touched_kib = 0;
  {
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < 40; ++i) blocks.emplace_back(std::size_t{1} << 20, static_cast<char>('a' + i % 26));
    touched_kib = resident_kib();
  }
  ASSERT_GT(touched_kib, before_kib + 32 * 1024) << "the blocks were touched";
  std::uint64_t after_kib = resident_kib();
  for (int i = 0; i < 500 && after_kib > before_kib + 8 * 1024; ++i) {
    std::this_thread::sleep_for(10ms);
    after_kib = resident_kib();
  }
  EXPECT_LE(after_kib, before_kib + 8 * 1024)
      << "resident " << after_kib / 1024 << " MiB 5 s after the blocks were freed, " << before_kib / 1024
      << " MiB before they were touched";
  pipeline->shutdown();
}

// The stored port is read only from a small regular file of its own: a planted link, a FIFO, a
// huge file and garbage all read as no port, without following, waiting or reading it whole.
TEST(HeadlessPortFile, OnlyASmallRegularFileOfItsOwnIsRead) {
  TempDir dir;
  const auto outside = dir.path() / "outside";
  std::ofstream(outside) << "4321\n";
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"written by the program", [](const auto& file) { ASSERT_TRUE(store_headless_port(file, 41234)); }, 41234},
      {"a carriage return", [](const auto& file) { std::ofstream(file) << "41234\r\n"; }, 41234},
      {"a link to a file with a port", [&](const auto& file) { std::filesystem::create_symlink(outside, file); },
       std::nullopt},
      {"a FIFO without a writer", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt},
      {"a folder", [](const auto& file) { std::filesystem::create_directory(file); }, std::nullopt},
      {"300 MB after the digits",
       [](const auto& file) {
         std::ofstream(file) << "41234";
         std::filesystem::resize_file(file, 300'000'000);
       },
       std::nullopt},
      {"not a port", [](const auto& file) { std::ofstream(file) << "not a port\n"; }, std::nullopt},
      {"beyond the ports", [](const auto& file) { std::ofstream(file) << "70000\n"; }, std::nullopt},
      {"empty", [](const auto& file) { std::ofstream{file}; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / ("port-" + std::to_string(&c - cases.data()));
    c.make(file);
    const std::uint64_t read_before = bytes_read_by_process();
    auto reading = std::async(std::launch::async, [file] { return read_headless_port(file); });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the reader that waits for a writer go, so that the test ends.
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the read did not return within 5 s";
      continue;
    }
    EXPECT_EQ(reading.get(), c.port);
    // Reading /proc/self/io counts itself too: some hundred bytes.
    EXPECT_LE(bytes_read_by_process() - read_before, 4096u) << "read a few bytes at most";
  }
}

// The port file is written as a fresh file of this user's: a link planted at its temporary name
// or at its own name is replaced, never written through.
TEST(HeadlessPortFile, AStoreReplacesPlantedLinksAndWritesAPrivateFile) {
  TempDir dir;
  const auto outside = dir.path() / "outside";
  std::ofstream(outside) << "keep me\n";
  const auto file = dir.path() / "data" / "headless-port";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_symlink(outside, file.string() + ".tmp");
  std::filesystem::create_symlink(outside, file);

  ASSERT_TRUE(store_headless_port(file, 41234));
  EXPECT_EQ(readFile(outside), "keep me\n");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file.string() + ".tmp")));
  EXPECT_EQ(readFile(file), "41234\n");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(read_headless_port(file), 41234);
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
  // Every permission named grants a framework command, and every command the framework guards is
  // granted: the list the configuration names is the one the framework enforces.
  std::vector<std::string> enforced;
  for (const auto& command : fw::kFrameworkCommands) enforced.emplace_back(command.permission);
  std::vector<std::string> named = context.config.permissions;
  std::sort(enforced.begin(), enforced.end());
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, enforced);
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

// The window's icon is staged with the program, each file a square RGBA PNG of the size its name
// gives, and the window names every one of them.
TEST(AppContext, WindowIconFilesAreStagedBesideTheProgram) {
  const auto context = build_app_context();
  const auto& icons = context.config.windows.at(0).icons;
  ASSERT_EQ(icons.size(), kWindowIconFiles.size());
  const std::filesystem::path stage = std::filesystem::path(ZANTHORE_CAMERA).parent_path();
  for (std::size_t i = 0; i < icons.size(); ++i) {
    EXPECT_EQ(icons[i], kWindowIconFiles[i]);
    const std::string file = readFile(stage / icons[i]);
    ASSERT_GE(file.size(), 33u) << icons[i];
    EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << icons[i];
    EXPECT_EQ(file.substr(12, 4), "IHDR");
    const auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(file[at])) << 24) | (std::uint32_t(std::uint8_t(file[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(file[at + 2])) << 8) | std::uint32_t(std::uint8_t(file[at + 3]));
    };
    const std::string name = icons[i].stem().string();
    const auto size = static_cast<std::uint32_t>(std::stoul(name.substr(name.rfind('-') + 1)));
    EXPECT_EQ(be32(16), size) << icons[i];
    EXPECT_EQ(be32(20), size) << icons[i];
    EXPECT_EQ(int(file[24]), 8) << "bit depth of " << icons[i];
    EXPECT_EQ(int(file[25]), 6) << "RGBA colour type of " << icons[i];
  }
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
  EXPECT_EQ(table.resolve("/app-start.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(table.resolve("/styles.css")->content_type, "text/css; charset=utf-8");
  // A path that names no entry falls back to the page.
  for (const char* path : {"/", "", "/workspace", "/no/such/file.js", "/index"}) {
    const auto served = table.resolve(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->path, "/index.html") << path;
  }
}

// The build's settings stay as compiled; each environment variable that is set (empty or not)
// puts its value over its key, written as a script string that nothing in it can end early.
TEST(PageConfig, SetEnvironmentVariablesReplaceTheirSettingsAfterTheBuiltInOnes) {
  const std::string built_in = "window.APP_CONFIG = Object.freeze({ env: \"prod\" });\n";
  const auto lookup = [](std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
      const auto found = values.find(std::string(name));
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  };
  EXPECT_EQ(page_config_script(built_in, lookup({{"UNRELATED", "x"}})), built_in);
  EXPECT_EQ(page_config_script(built_in, lookup({{"ZANTHORE_UPDATE_BASE_URL_PROD", "http://127.0.0.1:48080"},
                                                 {"ZANTHORE_API_BASE_URL_PROD", "</script>\"\\\n"},
                                                 {"ZANTHORE_PAGE_ENV", ""}})),
            built_in +
                "// Set from the program's environment at start.\n"
                "window.APP_CONFIG = Object.freeze(Object.assign({}, window.APP_CONFIG, {\"env\": \"\", "
                "\"VITE_API_BASE_URL_PROD\": \"\\u003c/script>\\\"\\\\\\n\", "
                "\"VITE_UPDATE_BASE_URL_PROD\": \"http://127.0.0.1:48080\"}));\n");
}

TEST(PageConfig, AFileMadeAtRunTimeAnswersBeforeTheEmbeddedOne) {
  const auto& embedded = embedded_web_assets();
  const auto table = embedded.withFile("/config.js", "window.APP_CONFIG = {};");
  const auto made = table.resolve("/config.js");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->path, "/config.js");
  EXPECT_EQ(made->body, "window.APP_CONFIG = {};");
  EXPECT_EQ(made->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(table.resolve("/app-start.js")->body, embedded.resolve("/app-start.js")->body);
  EXPECT_EQ(embedded.resolve("/config.js")->body, readFile(PAGE_CONFIG)) << "the embedded table is not changed";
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
// program's own must not ask for it, so its bind fails and it ends with the fatal code. Held on
// [::1] alone, the port is taken as well: a page opened as localhost would reach that program.
TEST(Program, AHeadlessLaunchOnATakenPortEndsWithTheFatalCode) {
  const int on_ipv4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(on_ipv4, 0);
  const int yes = 1;
  ::setsockopt(on_ipv4, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(on_ipv4, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(on_ipv4, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(on_ipv4, 4), 0);
  ASSERT_EQ(::getsockname(on_ipv4, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::uint16_t ipv6_port = 0;
  const int on_ipv6 = vrex::testing::listenOnIpv6Loopback(4, ipv6_port);
  ASSERT_GE(on_ipv6, 0) << "no IPv6 loopback";

  for (const std::uint16_t taken : {ntohs(address.sin_port), ipv6_port}) {
    const std::string port = std::to_string(taken);
    SCOPED_TRACE(port);
    TempDir runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.path().string()},
                                                    {"XDG_DATA_HOME", (runtime.path() / "data").string()}};
    // Bounded: a program that shared the port would serve on it until stopped.
    const auto second = runChild("/usr/bin/timeout", {"60", ZANTHORE_CAMERA, "--headless", "--port", port}, runtime.path(), env);
    EXPECT_EQ(second.exit_code, kExitFatal) << second.output;
    EXPECT_NE(second.output.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << second.output;
  }
  ::close(on_ipv4);
  ::close(on_ipv6);
}

namespace {

// A headless program of the test's own: its runtime and data folders, and the address it prints.
struct HeadlessLaunch {
  explicit HeadlessLaunch(const std::map<std::string, std::string>& env, const std::filesystem::path& folder,
                          const std::vector<std::string>& args = {"--headless"})
      : session(ZANTHORE_CAMERA, folder / ("stderr-" + std::to_string(++launches) + ".txt"), env, args) {
    for (int line = 0; line < 4 && address.empty(); ++line) {
      const std::string text = session.next_line(std::chrono::seconds(60));
      if (text.starts_with("http://")) address = text;
    }
  }
  std::uint16_t port() const { return address_port(address).value_or(0); }

  static inline int launches = 0;
  LineSession session;
  std::string address;
};

std::map<std::string, std::string> private_folders(const TempDir& root) {
  std::filesystem::create_directories(root.path() / "run");
  std::filesystem::permissions(root.path() / "run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return {{"XDG_RUNTIME_DIR", (root.path() / "run").string()}, {"XDG_DATA_HOME", (root.path() / "data").string()}};
}

}  // namespace

TEST(Program, TheHeadlessHostKeepsItsPortFromOneLaunchToTheNextUnlessItIsTaken) {
  TempDir root;
  const auto env = private_folders(root);
  const auto stored = root.path() / "data" / kAppIdentifier / "headless-port";

  std::uint16_t first_port = 0;
  {
    HeadlessLaunch first(env, root.path());
    ASSERT_NE(first.port(), 0) << first.address;
    first_port = first.port();
    EXPECT_EQ(read_headless_port(stored), first_port) << "kept in the program's own data";
    EXPECT_EQ(first.session.stop(), 0);
  }
  {
    HeadlessLaunch again(env, root.path());
    EXPECT_EQ(again.port(), first_port) << again.address;
    EXPECT_EQ(again.session.stop(), 0);
  }
  // Another program holds it now: a new port, kept for the next launch.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(first_port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  {
    HeadlessLaunch moved(env, root.path());
    EXPECT_NE(moved.port(), 0) << moved.address;
    EXPECT_NE(moved.port(), first_port);
    EXPECT_EQ(read_headless_port(stored), moved.port());
    EXPECT_EQ(moved.session.stop(), 0);
  }
  ::close(holder);
  // Held by another program on [::1] alone, it is taken as well.
  {
    std::uint16_t stored_port = read_headless_port(stored).value_or(0);
    const int ipv6_holder = vrex::testing::listenOnIpv6Loopback(4, stored_port);
    ASSERT_GE(ipv6_holder, 0) << "[::1]:" << stored_port;
    HeadlessLaunch moved(env, root.path());
    EXPECT_NE(moved.port(), 0) << moved.address;
    EXPECT_NE(moved.port(), stored_port);
    EXPECT_EQ(read_headless_port(stored), moved.port());
    EXPECT_EQ(moved.session.stop(), 0);
    ::close(ipv6_holder);
  }
  // --port decides alone and leaves the stored port as it was.
  const auto kept = read_headless_port(stored);
  {
    HeadlessLaunch chosen(env, root.path(), {"--headless", "--port", "0"});
    EXPECT_NE(chosen.port(), 0) << chosen.address;
    EXPECT_EQ(read_headless_port(stored), kept);
    EXPECT_EQ(chosen.session.stop(), 0);
  }
  // A stored port that is no port is replaced by a fresh one.
  std::ofstream(stored) << "not a port\n";
  {
    HeadlessLaunch fresh(env, root.path());
    EXPECT_NE(fresh.port(), 0) << fresh.address;
    EXPECT_EQ(read_headless_port(stored), fresh.port());
    EXPECT_EQ(fresh.session.stop(), 0);
  }
}

namespace {

// A peer on loopback that takes every connection and then says nothing, as a stalled server or a
// broker that never answers the TLS handshake: the caller waits for its answer.
class SilentPeer {
 public:
  SilentPeer() {
    listener_ = vrex::testing::listenOnLoopback(16, port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        held_.push_back(client);
      }
    });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    for (const int fd : held_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

// Sends one command to a headless program and leaves its answer unread.
int post_command(const std::string& address, const std::string& command, const std::string& body) {
  const auto port = address_port(address).value_or(0);
  const std::string path = address.substr(address.find('/', std::string("http://").size()));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return fd;
  const std::string request = "POST " + path + "__vrex/ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  [[maybe_unused]] const auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

}  // namespace

// SIGTERM while an update check and an upload wait for a stalled service and a workspace entry
// waits for a broker that never answers the TLS handshake: the waits are cancelled and the program
// ends within one shutdown deadline of its run time (5 s), where each stalled call could hold it
// for a minute and the run time's two pools each took 5 s in turn.
TEST(Program, SigtermEndsStalledHttpAndTlsWaitsWithinOneDeadline) {
  TempDir root;
  SilentPeer service;
  SilentPeer broker;
  HeadlessLaunch program(private_folders(root), root.path(), {"--headless", "--port", "0"});
  ASSERT_FALSE(program.address.empty());
  const std::string server = "http://127.0.0.1:" + std::to_string(service.port());
  const std::string update = R"({"endpoint":")" + server + R"(/api/app/version/pc-camera/latest","authToken":"t"})";
  const std::string upload =
      R"({"request":{"serverHost":")" + server +
      R"(","authToken":"t","projectId":"p","locationId":"l","samplingDeviceId":"d","samplingDeviceName":"n",)"
      R"("captureTimestamp":"2024-01-05T01:30:15.042Z","files":[{"projectorId":1,"localFilePath":"a.mp4","remoteFileName":"r/a.mp4"}]}})";
  const std::string enter = R"({"request":{"businessUsername":"biz","projectId":"p","brokerUri":"mqtts://127.0.0.1:)" +
                            std::to_string(broker.port()) +
                            R"(","mqttUsername":"u","mqttPassword":"s","clientId":"c","deviceId":"d"}})";
  std::vector<int> calls = {post_command(program.address, "check_app_update", update),
                            post_command(program.address, "upload_capture_files", upload),
                            post_command(program.address, "enter_workspace_mqtt", enter)};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((service.connections() < 2 || broker.connections() < 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(service.connections(), 2u) << "the update check and the upload did not reach the stalled service in 30 s";
  ASSERT_EQ(broker.connections(), 1u) << "the workspace entry did not reach the silent broker in 30 s";
  // The TLS client has sent its hello and waits for the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(program.session.stop(SIGTERM), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, vrex::testing::roomFor(std::chrono::seconds(5))) << "the program took "
                                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                           << " ms to end after SIGTERM";
  for (const int fd : calls) ::close(fd);
}

namespace {

// The body of a headless program's answer to one command; empty when none came within 10 s.
std::string command_answer(const std::string& address, const std::string& command, const std::string& body) {
  const int fd = post_command(address, command, body);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string response;
  std::string answer;
  while (true) {
    if (const auto head = response.find("\r\n\r\n"); head != std::string::npos) {
      const auto length = response.find("Content-Length: ");
      const std::size_t size = length < head ? std::stoul(response.substr(length + 16)) : 0;
      if (response.size() >= head + 4 + size) {
        answer = response.substr(head + 4, size);
        break;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    response.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

// A program of the test's own in root, whose log folder is beside it.
std::filesystem::path program_of_its_own(const TempDir& root) {
  const auto program = root.path() / "ZanthoreCamera";
  std::error_code linked;
  std::filesystem::create_hard_link(ZANTHORE_CAMERA, program, linked);
  if (linked) std::filesystem::copy_file(ZANTHORE_CAMERA, program);
  return program;
}

}  // namespace

// Under a descriptor limit of 1,024, more idle connections than the limit (opened by any local
// process, without the token) neither fill the program's descriptor table nor keep the page's
// commands waiting: the host keeps its connections below the limit, closing the oldest idle one
// first, and answers at once throughout.
TEST(Program, MoreIdleConnectionsThanItsDescriptorLimitLeaveTheHeadlessProgramServing) {
  constexpr std::size_t kIdle = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kIdle + 200 && own.rlim_max > own.rlim_cur) {
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  if (own.rlim_cur < kIdle + 200) GTEST_SKIP() << "this process may not open " << kIdle + 200 << " descriptors";
  TempDir root;
  LineSession limited("/usr/bin/prlimit", root.path() / "stderr.txt", private_folders(root),
                      {"--nofile=1024:1024", ZANTHORE_CAMERA, "--headless", "--port", "0"});
  std::string address;
  for (int line = 0; line < 4 && address.empty(); ++line) {
    const std::string text = limited.next_line(std::chrono::seconds(60));
    if (text.starts_with("http://")) address = text;
  }
  ASSERT_FALSE(address.empty()) << "the program under a limit of 1,024 descriptors printed no address";
  const auto port = address_port(address).value_or(0);

  std::vector<int> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    [[maybe_unused]] const int started = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    idle.push_back(fd);
  }
  const auto opened = std::chrono::steady_clock::now();
  const auto closed_by_program = [](int fd) {
    char byte = 0;
    const auto got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  // Beyond its bound the program closed the oldest idle connections first, long before their
  // request window (5 s) ends, and kept the newest.
  const std::vector<int> oldest(idle.begin(), idle.begin() + 300);
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return std::all_of(oldest.begin(), oldest.end(), closed_by_program); },
                                       vrex::testing::roomFor(std::chrono::seconds(2))))
      << "the oldest idle connections were not closed for the newer ones";
  if (std::chrono::steady_clock::now() - opened < std::chrono::seconds(4)) {
    EXPECT_FALSE(closed_by_program(idle.back())) << "the newest idle connection was closed before its window ended";
  }
  // Asked throughout the request window (5 s) in which none of them is closed for its idleness.
  const auto bound = vrex::testing::roomFor(std::chrono::seconds(1));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(command_answer(address, "last_list_devices_trace", "{}"), "\"source=sdk_direct\"");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, bound);
    std::this_thread::sleep_until(asked + std::chrono::milliseconds(500));
  }
  for (const int fd : idle) ::close(fd);
  EXPECT_EQ(limited.stop(SIGTERM), 0);
}

// A FIFO nobody reads at the log file's path costs the entries their file half and nothing else:
// the program starts, answers the page's commands (which log on the window's thread) and ends on
// SIGTERM, where that thread was held in the log file's open for good.
TEST(Program, AFifoAtTheLogFilesPathHoldsNothingUp) {
  TempDir root;
  const auto program = program_of_its_own(root);
  // The log is named after the second of its first entry: a FIFO for each second it may begin in.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::filesystem::path> fifos;
  for (int second = -2; second <= 120; ++second) {
    fifos.push_back(log_file_path_in(root.path(), now + std::chrono::seconds(second)));
    std::filesystem::create_directories(fifos.back().parent_path());
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
  }

  LineSession session(program, root.path() / "stderr.txt", private_folders(root), {"--headless", "--port", "0"});
  std::string address;
  for (int line = 0; line < 4 && address.empty(); ++line) {
    const std::string text = session.next_line(std::chrono::seconds(30));
    if (text.starts_with("http://")) address = text;
  }
  ASSERT_FALSE(address.empty()) << "the program gave no address within 30 s";
  EXPECT_EQ(command_answer(address, "frontend_log", R"({"request":{"level":"warn","message":"from the page"}})"),
            "null");
  EXPECT_EQ(command_answer(address, "leave_workspace_mqtt", "{}"), "null");
  EXPECT_EQ(command_answer(address, "frontend_log", R"({"request":{"level":"info","message":"still here"}})"), "null");

  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(session.stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, vrex::testing::roomFor(std::chrono::seconds(10)));
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fifos.front().parent_path())) {
    EXPECT_TRUE(entry.is_fifo()) << entry.path() << " took the place of a FIFO";
    ++entries;
  }
  EXPECT_EQ(entries, fifos.size());
}

// A second launch while one runs tells where the running one is, whether or not it wanted a window.
TEST(Program, ASecondLaunchSaysTheProgramRunsAndWhereItServes) {
  TempDir root;
  auto env = private_folders(root);
  HeadlessLaunch running(env, root.path());
  ASSERT_FALSE(running.address.empty());
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--headless"}, std::vector<std::string>{}}) {
    const auto second = runChild("/usr/bin/timeout", [&] {
      std::vector<std::string> all{"60", ZANTHORE_CAMERA};
      all.insert(all.end(), args.begin(), args.end());
      return all;
    }(), root.path(), env);
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("ZanthoreCamera is already running"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find(running.address), std::string::npos) << second.output;
  }
  EXPECT_EQ(running.session.stop(), 0);
}

// Without XDG_RUNTIME_DIR, a folder that another user made first in the shared temporary folder
// switches nothing off: a second launch is handed to the first, which runs on. Where even the
// user's own folder is not private, the program runs unguarded and its log says so.
TEST(Program, WithoutARuntimeFolderAnotherUsersFolderDoesNotLetTwoProgramsRun) {
  TempDir root;
  const auto program = program_of_its_own(root);
  const auto shared = root.path() / "shared-tmp";
  const auto theirs = shared / ("vrex-runtime-" + std::to_string(::geteuid()));
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // Another user's folder where it can be made; else one that every user may enter.
  if (::geteuid() != 0 || ::chown(theirs.c_str(), 65534, 65534) != 0) {
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  }
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", ""},
                                                  {"TMPDIR", shared.string()},
                                                  {"HOME", (root.path() / "home").string()},
                                                  {"XDG_CACHE_HOME", ""},
                                                  {"XDG_DATA_HOME", (root.path() / "data").string()},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""}};
  const auto address_of = [](LineSession& session) {
    for (int line = 0; line < 4; ++line) {
      const std::string text = session.next_line(std::chrono::seconds(60));
      if (text.starts_with("http://")) return text;
    }
    return std::string();
  };
  {
    LineSession first(program, root.path() / "stderr-first.txt", env, {"--headless", "--port", "0"});
    const std::string address = address_of(first);
    ASSERT_FALSE(address.empty()) << "the first program gave no address within 60 s: "
                                  << readFile(root.path() / "stderr-first.txt");
    const auto second = runChild("/usr/bin/timeout", {"60", program.string(), "--headless"}, root.path(), env);
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("ZanthoreCamera is already running"), std::string::npos) << second.output;
    EXPECT_EQ(command_answer(address, "frontend_log", R"({"request":{"level":"info","message":"still here"}})"), "null")
        << "the first program no longer answers";
    EXPECT_EQ(first.stop(), 0);
  }
  const auto own = root.path() / "home" / ".cache" / "vrex-runtime";
  struct stat info {};
  ASSERT_EQ(::stat(own.c_str(), &info), 0) << own << " was not made";
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  {
    LineSession unguarded(program, root.path() / "stderr-unguarded.txt", env, {"--headless", "--port", "0"});
    ASSERT_FALSE(address_of(unguarded).empty()) << "the unguarded program gave no address within 60 s";
    EXPECT_EQ(unguarded.stop(), 0);
  }
  EXPECT_NE(readFile(root.path() / "stderr-unguarded.txt").find("single instance unavailable"), std::string::npos);
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(root.path() / "logs")) log += readFile(entry.path());
  EXPECT_NE(log.find("single instance unavailable: " + own.string() + " is not private to this user"),
            std::string::npos)
      << log;
}

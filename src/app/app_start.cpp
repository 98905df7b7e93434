#include "app/app_start.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_state.h"
#include "app/app_update.h"
#include "app/program_commands.h"
#include "common/app_log.h"
#include "ipc/command_table.h"
#include "shell/sdk_staging.h"
#include "shell/shell_commands.h"
#include "vrex_framework/GuiHost.h"
#include "vrex_framework/Process.h"
#include "vrex_framework/Updater.h"
#include "vrex_framework/WebHost.h"

namespace zanthore {

namespace fw = vrex::framework;

namespace {

constexpr const char* kUsage = "usage: ZanthoreCamera [--headless [--port N]]";
// A port, its line end and room for a carriage return: more than that is no port file of ours.
constexpr std::size_t kPortFileReadBytes = 8;
// Blocks up to this size come from the shared heap (the allocator's largest such bound); larger
// ones are mapped and given back when freed.
constexpr int kLargestHeapBlock = 32 << 20;
// Free memory at the top of the heap that is kept rather than given back: a frame's answer and
// copy, with room to spare.
constexpr int kKeptFreeHeap = 64 << 20;

// The program's own data: <data home>/<identifier>.
std::filesystem::path program_data_dir(const std::string& identifier) {
  std::filesystem::path home;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    home = data;
  } else if (const char* user = std::getenv("HOME"); user != nullptr && user[0] != '\0') {
    home = std::filesystem::path(user) / ".local" / "share";
  } else {
    home = std::filesystem::temp_directory_path();
  }
  return home / identifier;
}

// The page's local storage and cache.
std::filesystem::path website_data_dir(const std::string& identifier) {
  return program_data_dir(identifier) / "webview";
}

// The web host's port from one launch to the next, so the page keeps its origin and with it its
// local storage: <data home>/<identifier>/headless-port.
std::filesystem::path headless_port_file(const std::string& identifier) {
  return program_data_dir(identifier) / "headless-port";
}

}  // namespace

// By default each thread takes its blocks from an arena of its own, which keeps what it freed: each
// of the first single frames landed on another worker thread, touched some 24 MiB of fresh memory
// there (half a second of page faults) and left it held, about 190 MiB in all.
void share_large_blocks_among_threads() {
  (void)::mallopt(M_ARENA_MAX, 1);
  (void)::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  (void)::mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
}

namespace {

// Every free page of the heap, the kept top included: the next capture's first frame touches
// fresh memory, as the first frame after start does, and the frames after it reuse that.
void give_back_free_heap() { (void)::malloc_trim(0); }

}  // namespace

IdleMemoryGiveBack::IdleMemoryGiveBack(std::weak_ptr<CapturePipeline> pipeline, std::chrono::milliseconds interval)
    : thread_([this, pipeline = std::move(pipeline), interval] { run(pipeline, interval); }) {}

IdleMemoryGiveBack::~IdleMemoryGiveBack() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void IdleMemoryGiveBack::run(std::weak_ptr<CapturePipeline> pipeline, std::chrono::milliseconds interval) {
  pthread_setname_np(pthread_self(), "idle-give-back");
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, interval, [this] { return stopping_; })) {
    const auto held = pipeline.lock();
    if (held && held->idle()) give_back_free_heap();
  }
}

std::unique_ptr<IdleMemoryGiveBack> give_back_memory_when_idle(const std::shared_ptr<CapturePipeline>& pipeline,
                                                               std::chrono::milliseconds interval) {
  pipeline->set_idle_hook(give_back_free_heap);
  return std::make_unique<IdleMemoryGiveBack>(pipeline, interval);
}

std::optional<std::uint16_t> read_headless_port(const std::filesystem::path& file) {
  // Whatever stands there is read only when it is a regular file of its own: a link is not
  // followed, a FIFO does not hold the launch, and a huge file costs a few bytes.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  char bytes[kPortFileReadBytes];
  ssize_t got = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    do {
      got = ::read(fd, bytes, sizeof bytes);
    } while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::string_view text(bytes, static_cast<std::size_t>(got));
  // The first line, which must end within the bytes read unless the file ends there.
  if (const auto end = text.find('\n'); end != std::string_view::npos) {
    text = text.substr(0, end);
  } else if (static_cast<std::size_t>(got) == sizeof bytes) {
    return std::nullopt;
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(std::string(text));
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool store_headless_port(const std::filesystem::path& file, std::uint16_t port) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  // As the pipeline store writes its files: a fresh temporary file of this user's only, whatever
  // stood at its name (a leftover, a planted link) removed and never followed, then renamed over
  // the port file, which replaces a link there rather than writing through it.
  const std::filesystem::path temporary = file.string() + ".tmp";
  (void)::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = std::to_string(port) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<std::uint16_t> address_port(const std::string& url) {
  static constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  const auto end = url.find('/', kPrefix.size());
  const std::string digits = url.substr(kPrefix.size(), end == std::string::npos ? std::string::npos : end - kPrefix.size());
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(digits);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& arguments) {
  LaunchOptions options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--port" && i + 1 < arguments.size()) {
      const std::string& text = arguments[++i];
      unsigned long value = 0;
      std::size_t used = 0;
      try {
        value = std::stoul(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != text.size() || text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || value > 65535) {
        return fail(fmt::format("invalid port '{}': expected a number from 0 to 65535\n{}", text, kUsage));
      }
      options.port = static_cast<std::uint16_t>(value);
    } else {
      return fail(fmt::format("unexpected argument '{}'\n{}", argument, kUsage));
    }
  }
  if (options.port && !options.headless) return fail(fmt::format("--port needs --headless\n{}", kUsage));
  return options;
}

void setup_app(fw::AppHandle& app) {
  // Before any command runs: the encode thread waits for its videos on the application's runtime.
  // The handle keeps that runtime alive until run_program takes the services back.
  app.state<AppState>()->capture_pipeline->set_encode_services(
      {std::make_shared<fw::AppHandle>(app), &app.runtime(), &camera_bridge::process_bridge()});
  const StagingInputs inputs = process_staging_inputs(app.resourceDir());
  stage_sdk_dirs(inputs);
  select_sdk_working_dir(inputs);
  if (const auto file = log_file_path()) {
    log_line(LogLevel::Info, fmt::format("App logger initialized. file='{}'", file->string()));
  } else {
    log_line(LogLevel::Warn, "App logger initialized without file path.");
  }
}

WindowEventHook window_event_hook(CleanupSteps steps) {
  // A window's close request is followed by its destruction (a SIGTERM brings both): one clean-up
  // serves the two, and its log tells of one close.
  auto cleaned = std::make_shared<std::atomic<bool>>(false);
  return [steps = std::move(steps), cleaned](fw::Window&, fw::WindowEvent event) {
    if (event != fw::WindowEvent::CloseRequested && event != fw::WindowEvent::Destroyed) return;
    if (cleaned->exchange(true)) return;
    shutdown_cleanup(steps, "window_close");
  };
}

void on_second_instance(fw::AppHandle& app) {
  const auto window = app.window("main");
  if (!window) return;
  window->unminimize();
  window->show();
  window->setFocus();
  log_line(LogLevel::Info, "Second launch: the main window was brought to the front.");
}

int run_program(const std::vector<std::string>& arguments) {
  // Started by an update to check its installation: that, and nothing else.
  if (const auto check = fw::takeInstallationCheck()) return app_update::answer_installation_check(*check);
  share_large_blocks_among_threads();
  // Before any thread runs: taking them removes their variables from the environment.
  const auto handover = fw::takeRestartHandover();
  const auto restart_reason = fw::takeRestartReason();
  // Before anything of the installation is loaded.
  if (std::string said; !app_update::repair_cut_off_install_at_start(handover, &said)) {
    // A program started for its window was started where no console may be seen: its window
    // says it, the console and the log as well.
    if (std::ranges::find(arguments, "--headless") == arguments.end())
      fw::GuiHost::showMessage("ZanthoreCamera cannot start", said);
    return kExitInstallationIncomplete;
  }
  // An update's new version, on trial since the repair above, is kept once the program serves its
  // page and lists its devices (setup below); any other end of this start leaves it to the next.
  struct EndTrial {
    ~EndTrial() { app_update::end_station_trial(); }
  } end_trial;
  auto options = parse_launch_options(arguments);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return kExitUsage;
  }
  app_update::keep_restart_reason(restart_reason);
  {
    std::error_code error;
    anchor_launch_relative_paths(std::filesystem::current_path(error));
  }

  fw::Builder builder;
  // Before the application goes: a claim of an update that waits for its install holds a handle of
  // it, and an orderly end needs no restart to give the station back.
  struct EndWaitingInstall {
    ~EndWaitingInstall() { app_update::end_waiting_install(); }
  } end_waiting_install;
  builder.singleInstance(
      [](fw::AppHandle& app, const std::vector<std::string>&, const std::string&) { on_second_instance(app); });
  builder.onHandedOver([](const std::string& running_address) {
    if (running_address.empty()) {
      std::printf("ZanthoreCamera is already running; its window was brought to the front.\n");
    } else {
      std::printf("ZanthoreCamera is already running and serving its page on this machine only. Open it in a "
                  "browser here:\n%s\n",
                  running_address.c_str());
    }
    std::fflush(stdout);
  });
  builder.onWarning([](const std::string& text) { log_line(LogLevel::Warn, text); });
  // The updater and process facilities are the framework's; the updater is managed once the
  // configuration, which carries its settings, is built.

  auto state = std::make_shared<AppState>();
  const auto idle_give_back = give_back_memory_when_idle(state->capture_pipeline);
  builder.manage(state);

  auto& bridge = camera_bridge::process_bridge();
  CleanupSteps cleanup = program_cleanup_steps(bridge, state);
  CommandTable commands;
  ShellServices services;
  services.shutdown_cleanup = [cleanup](std::string_view reason) { shutdown_cleanup(cleanup, reason); };
  const InstallHold hold = [state] { return app_update::activity_holding_install(*state); };
  services.may_stop_for_update = [hold, state](fw::AppHandle& app, const std::string& page) {
    return app_update::reserve_install(app, hold, state->update_hold, app_update::kReservedInstallBound, page);
  };
  add_program_commands(commands, services, state);
  add_update_commands(commands, hold, state->update_hold);

  builder.setup([](fw::AppHandle& app) {
    setup_app(app);
    app_update::prove_station_at_start(app);
  })
      .onWindowEvent([closed = window_event_hook(cleanup)](fw::Window& window, fw::WindowEvent event) {
        // The program ends: an update's claim that waits is let go without a restart, which would
        // bring the program back.
        if (event == fw::WindowEvent::CloseRequested || event == fw::WindowEvent::Destroyed)
          app_update::end_waiting_install();
        closed(window, event);
      })
      .onPageGone([](fw::AppHandle&, const std::string& page) {
        log_line(LogLevel::Info, "Page: a page of the program went (its tab closed or loaded again, or the window's "
                                 "page loaded again).");
        app_update::release_claim_of_page(page);
      })
      .invokeHandler(commands.handler());

  auto context = build_on_context_thread(build_app_context);
  if (!context) {
    std::fprintf(stderr, "ZanthoreCamera: %s\n", context.error().c_str());
    return kExitFatal;
  }
  builder.manage(std::make_shared<fw::UpdaterPlugin>(context->updater));

  try {
    if (options->headless) {
      // --port decides alone; otherwise the port of the last launch, or a new one when it is taken.
      fw::WebHost::Options web;
      const auto port_file = headless_port_file(context->config.identifier);
      if (options->port) {
        web.port = *options->port;
      } else if (const auto stored = read_headless_port(port_file)) {
        web.port = *stored;
        web.any_port_when_taken = true;
      }
      // A restart keeps the address, so the page open in the browser finds the program again.
      if (handover && !web.resume(*handover)) std::fprintf(stderr, "ZanthoreCamera: the previous start's address is not kept\n");
      web.on_listening = [port_file, remember = !options->port.has_value()](const std::string& url) {
        const auto port = address_port(url);
        if (remember && port && read_headless_port(port_file) != port && !store_headless_port(port_file, *port)) {
          std::fprintf(stderr, "ZanthoreCamera: cannot keep the port in %s for the next launch\n",
                       port_file.string().c_str());
        }
        std::printf("ZanthoreCamera is serving its page on this machine only. Open it in a browser here:\n%s\n",
                    url.c_str());
        std::fflush(stdout);
      };
      fw::WebHost host(std::move(web));
      const int code = builder.run(std::move(context->config), host);
      state->capture_pipeline->set_encode_services({});
      return code;
    }
    fw::GuiHost host(fw::GuiHost::Options{website_data_dir(context->config.identifier)});
    const int code = builder.run(std::move(context->config), host);
    state->capture_pipeline->set_encode_services({});
    return code;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ZanthoreCamera: error while running the application: %s\n", error.what());
    return kExitFatal;
  }
}

}  // namespace zanthore

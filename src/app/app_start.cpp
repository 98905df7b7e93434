#include "app/app_start.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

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

std::optional<std::uint16_t> read_headless_port(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool store_headless_port(const std::filesystem::path& file, std::uint16_t port) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  const std::filesystem::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temporary, file, error);
  return !error;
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
  // Before any thread runs: taking it removes its variable from the environment.
  const auto handover = fw::takeRestartHandover();
  auto options = parse_launch_options(arguments);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return kExitUsage;
  }
  {
    std::error_code error;
    anchor_launch_relative_paths(std::filesystem::current_path(error));
  }

  fw::Builder builder;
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
  // The updater and process facilities are the framework's; the updater is managed once the
  // configuration, which carries its settings, is built.

  auto state = std::make_shared<AppState>();
  builder.manage(state);

  auto& bridge = camera_bridge::process_bridge();
  CleanupSteps cleanup = program_cleanup_steps(bridge, state);
  CommandTable commands;
  ShellServices services;
  services.shutdown_cleanup = [cleanup](std::string_view reason) { shutdown_cleanup(cleanup, reason); };
  add_program_commands(commands, services, state);
  add_update_commands(commands);

  builder.setup(setup_app)
      .onWindowEvent(window_event_hook(cleanup))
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

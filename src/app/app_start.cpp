#include "app/app_start.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_log.h"
#include "app/app_state.h"
#include "app/app_update.h"
#include "app/program_commands.h"
#include "shell/command_dispatcher.h"
#include "shell/sdk_staging.h"
#include "shell/shell_commands.h"
#include "vrex_framework/GuiHost.h"
#include "vrex_framework/Updater.h"
#include "vrex_framework/WebHost.h"

namespace zanthore {

namespace fw = vrex::framework;

namespace {

constexpr const char* kUsage = "usage: ZanthoreCamera [--headless [--port N]]";

// The page's local storage and cache: <data home>/<identifier>/webview.
std::filesystem::path website_data_dir(const std::string& identifier) {
  std::filesystem::path home;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    home = data;
  } else if (const char* user = std::getenv("HOME"); user != nullptr && user[0] != '\0') {
    home = std::filesystem::path(user) / ".local" / "share";
  } else {
    home = std::filesystem::temp_directory_path();
  }
  return home / identifier / "webview";
}

}  // namespace

Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& arguments) {
  LaunchOptions options;
  bool port_given = false;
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
      port_given = true;
    } else {
      return fail(fmt::format("unexpected argument '{}'\n{}", argument, kUsage));
    }
  }
  if (port_given && !options.headless) return fail(fmt::format("--port needs --headless\n{}", kUsage));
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
    log_line("info", kBackendSource, fmt::format("App logger initialized. file='{}'", file->string()));
  } else {
    log_line("warn", kBackendSource, "App logger initialized without file path.");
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
  log_line("info", kBackendSource, "Second launch: the main window was brought to the front.");
}

int run_program(const std::vector<std::string>& arguments) {
  auto options = parse_launch_options(arguments);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return kExitUsage;
  }

  fw::Builder builder;
  builder.singleInstance(
      [](fw::AppHandle& app, const std::vector<std::string>&, const std::string&) { on_second_instance(app); });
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
      fw::WebHost::Options web;
      web.port = options->port;
      web.on_listening = [](const std::string& url) {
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

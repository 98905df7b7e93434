#pragma once
// Start-up of the program: the launch options, the hooks the framework calls and the whole
// start-up sequence. Exit codes: 0 after a normal close and for a second launch (handed to the
// running instance, whose address it prints, or whose window it brings to the front); 2 for a
// malformed command line; 101 when the configuration cannot be built or the application cannot
// run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_cleanup.h"
#include "common/result.h"
#include "vrex_framework/App.h"

namespace zanthore {

inline constexpr int kExitFatal = 101;
inline constexpr int kExitUsage = 2;

struct LaunchOptions {
  bool headless = false;               // --headless: serve the page to a browser on 127.0.0.1
  std::optional<std::uint16_t> port;  // --port N (with --headless); 0 picks a free port
};

// "ZanthoreCamera [--headless [--port N]]"; anything else is refused with a usage text.
Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& arguments);

// The headless host's stored port: the first line of the file, a number from 1 to 65535; none for
// a missing or malformed file.
std::optional<std::uint16_t> read_headless_port(const std::filesystem::path& file);
// Replaces the stored port (a temporary file renamed into place); false when it cannot be written.
bool store_headless_port(const std::filesystem::path& file, std::uint16_t port);
// The port of the web host's address "http://127.0.0.1:<port>/<token>/".
std::optional<std::uint16_t> address_port(const std::string& url);

// The setup hook: stages the SDK folders, selects the working folder and logs the log file.
void setup_app(vrex::framework::AppHandle& app);
// The window-event hook: the window's close (its close request, or its destruction when no request
// came first) runs the clean-up with "window_close", once.
using WindowEventHook = std::function<void(vrex::framework::Window&, vrex::framework::WindowEvent)>;
WindowEventHook window_event_hook(CleanupSteps steps);
// A later launch of the program: brings the window "main" back to the front.
void on_second_instance(vrex::framework::AppHandle& app);

// The whole program: returns the process's exit code.
int run_program(const std::vector<std::string>& arguments);

}  // namespace zanthore

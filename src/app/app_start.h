#pragma once
// Start-up of the program: the launch options, the hooks the framework calls and the whole
// start-up sequence. Exit codes: 0 after a normal close and for a second launch (handed to the
// running instance, whose address it prints, or whose window it brings to the front); 2 for a
// malformed command line; 4 when the installation is a mix of two versions that an interrupted
// update left and that could not be made whole; 101 when the configuration cannot be built or the
// application cannot run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_cleanup.h"
#include "common/result.h"
#include "vrex_framework/App.h"

namespace zanthore {

class CapturePipeline;

inline constexpr int kExitFatal = 101;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInstallationIncomplete = 4;

struct LaunchOptions {
  bool headless = false;               // --headless: serve the page to a browser on 127.0.0.1
  std::optional<std::uint16_t> port;  // --port N (with --headless); 0 picks a free port
};

// "ZanthoreCamera [--headless [--port N]]"; anything else is refused with a usage text.
Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& arguments);

// The headless host's stored port: the first line of the file, a number from 1 to 65535; none for
// a missing or malformed file, and for anything but a regular file (a link, a FIFO, a folder). At
// most a few bytes are read, without waiting.
std::optional<std::uint16_t> read_headless_port(const std::filesystem::path& file);
// Replaces the stored port with a file only this user can read (a fresh temporary file renamed into
// place; links are never followed); false when it cannot be written.
bool store_headless_port(const std::filesystem::path& file, std::uint16_t port);
// Large blocks (the answer text of a single frame: 18 MiB for a 1920x1080 colour frame, and the
// frame's own bytes) come from one heap that every thread shares and that keeps their memory, so
// the memory one frame touched serves the next whichever thread takes it. Called before any thread
// starts.
void share_large_blocks_among_threads();
// The shared heap keeps what the captures and the pipeline's jobs freed for as long as they run;
// once the pipeline goes idle, all of it is given back to the system, and again every interval
// while it stays idle, so an idle program holds only what is in use: its own work while idle (the
// answers to a page's polls) touches the heap's free pages again, which would stay held for good.
inline constexpr std::chrono::milliseconds kIdleGiveBackInterval{20000};

// The repeated give-back: a thread of its own that wakes every interval and gives the free heap
// back when the pipeline is idle; destroying the keeper ends and joins it. It holds the pipeline
// weakly, so it may outlive it.
class IdleMemoryGiveBack {
 public:
  IdleMemoryGiveBack(std::weak_ptr<CapturePipeline> pipeline, std::chrono::milliseconds interval);
  ~IdleMemoryGiveBack();
  IdleMemoryGiveBack(const IdleMemoryGiveBack&) = delete;
  IdleMemoryGiveBack& operator=(const IdleMemoryGiveBack&) = delete;

 private:
  void run(std::weak_ptr<CapturePipeline> pipeline, std::chrono::milliseconds interval);

  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

std::unique_ptr<IdleMemoryGiveBack> give_back_memory_when_idle(
    const std::shared_ptr<CapturePipeline>& pipeline, std::chrono::milliseconds interval = kIdleGiveBackInterval);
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

#pragma once
// The commands that belong to the shell itself: the SDK version, the bridge's last error, the
// device-list trace, diagnostics, the page's log, opening a web link in the user's browser and
// preparing for an update. Each enters the command table with its body.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "camera/camera_bridge.h"
#include "common/result.h"
#include "ipc/command_table.h"
#include "shell/sdk_staging.h"

namespace zanthore {

struct ShellServices {
  camera_bridge::BridgeLibrary* bridge = nullptr;  // the running program's binding when null
  // The shutdown clean-up, run by prepare_for_update with its reason; absent: nothing to clean.
  std::function<void(std::string_view reason)> shutdown_cleanup;
  // Asked by prepare_for_update first, with the id of the page that asks (its argument page, empty
  // when it names none): false when the install that follows would be refused, and then nothing is
  // stopped. Absent: the clean-up always runs.
  std::function<bool(vrex::framework::AppHandle& app, const std::string& page)> may_stop_for_update;
  // The program that opens a link, started without a shell: an absolute path, or empty for the
  // system's xdg-open (never one found through PATH, which the launch folder may lead to).
  std::string url_opener;
  // How long a command waits for the opener; a slower one is answered app.open_url_failed and
  // reaped later, so the UI thread never waits longer.
  std::chrono::milliseconds url_opener_timeout{10000};
  // The inputs of the diagnostics' folder search; the running process's when unset.
  std::function<StagingInputs(vrex::framework::AppHandle& app)> staging_inputs;
};

void add_shell_commands(CommandTable& table, ShellServices services);

// Where the system's own programs live; the only folders the link opener is taken from.
inline const std::vector<std::filesystem::path> kSystemProgramDirs = {"/usr/local/bin", "/usr/bin", "/bin"};

// The first executable xdg-open in the folders, or none.
std::optional<std::filesystem::path> system_url_opener(const std::vector<std::filesystem::path>& dirs = kSystemProgramDirs);

// Opens an http or https link (the scheme in any letter case) with the opener, an absolute path,
// as one argument and without a shell, and waits for it up to the timeout. Refused: other schemes
// (app.unsupported_url_scheme), control characters or white space inside the link
// (app.invalid_url). An opener that cannot be started gives the system's plain text; one that
// exits non-zero or does not finish in time gives app.open_url_failed {url}.
Result<void> open_external_url(std::string_view url, const std::string& opener,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The last step of the shutdown clean-up: asks the bridge to close every camera it still holds
// and logs the outcome with the reason.
void release_bridge_cameras(camera_bridge::BridgeLibrary& bridge, std::string_view reason);

}  // namespace zanthore

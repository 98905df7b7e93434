#pragma once
// The commands that belong to the shell itself: the SDK version, the bridge's last error, the
// device-list trace, diagnostics, the page's log, opening a web link in the user's browser and
// preparing for an update. Each enters the command table with its body.

#include <functional>
#include <string>
#include <string_view>

#include "camera/camera_bridge.h"
#include "common/result.h"
#include "shell/command_dispatcher.h"
#include "shell/sdk_staging.h"

namespace zanthore {

struct ShellServices {
  camera_bridge::BridgeLibrary* bridge = nullptr;  // the running program's binding when null
  // The shutdown clean-up, run by prepare_for_update with its reason; absent: nothing to clean.
  std::function<void(std::string_view reason)> shutdown_cleanup;
  // The program that opens a link, looked up on PATH and started without a shell.
  std::string url_opener = "xdg-open";
  // The inputs of the diagnostics' folder search; the running process's when unset.
  std::function<StagingInputs(vrex::framework::AppHandle& app)> staging_inputs;
};

void add_shell_commands(CommandTable& table, ShellServices services);

// Opens an http or https link with the opener, as one argument and without a shell, and waits
// for it. Refused: other schemes (app.unsupported_url_scheme), control characters or white space
// inside the link (app.invalid_url). An opener that cannot be started gives the system's plain
// text; one that exits non-zero gives app.open_url_failed {url}.
Result<void> open_external_url(std::string_view url, const std::string& opener);

// The last step of the shutdown clean-up: asks the bridge to close every camera it still holds
// and logs the outcome with the reason.
void release_bridge_cameras(camera_bridge::BridgeLibrary& bridge, std::string_view reason);

}  // namespace zanthore

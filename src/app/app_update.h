#pragma once
// The application update: check_app_update asks the update service whether a newer release
// exists; download_and_install_update checks again, downloads the package with progress events
// to the page, has it verified and installed, and the program restarts into it. Each call builds
// its own updater from the application's, with the endpoint the page passes as its only endpoint
// and the login token as the Authorization header. The commands keep no state and take no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ipc/command_table.h"
#include "ipc/ipc_record.h"
#include "vrex_framework/App.h"
#include "vrex_framework/Updater.h"

namespace zanthore {

inline constexpr std::string_view kUpdateProgressEvent = "update-download-progress";
inline constexpr std::string_view kUpdateFinishedEvent = "update-download-finished";
// The failure of an install whose re-check finds no release.
inline constexpr std::string_view kNoUpdateAvailableText = "没有可用的更新";

// Result of check_app_update when a release was found.
struct UpdateInfo {
  std::string version;
  std::string body;
  std::string current_version;
  bool force_update = false;
};

// Payload of "update-download-progress": bytes received so far and the package's
// Content-Length (0 when the answer has none).
struct UpdateDownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

template <std::same_as<UpdateInfo> R>
struct Schema<R> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr std::array fields{
      field<&R::version>("version"),
      field<&R::body>("body"),
      field<&R::current_version>("currentVersion"),
      field<&R::force_update>("forceUpdate"),
  };
};

template <std::same_as<UpdateDownloadProgress> R>
struct Schema<R> {
  static constexpr std::string_view name = "UpdateDownloadProgress";
  static constexpr std::array fields{
      field<&R::downloaded>("downloaded"),
      field<&R::total>("total"),
  };
};

// The force rule: the manifest's top-level "force_updata" is the boolean true, or else its
// "force_update" is; any other value counts as false.
bool force_update_of(std::string_view raw_manifest);

namespace app_update {

// The folders of the installation, relative to it, where the program keeps its own data: the
// capture cache, the pipeline's store and the logs, as their owners place them, the recordings
// made without a path and the camera SDK's debug logs of the working folder. No update package may
// hold anything there (the updater adds its own update-keys folder).
std::vector<std::filesystem::path> program_data_folders();

// Run first at start, before anything of the installation is loaded: an install into the folder
// of program that a crash, a power cut or a kill cut off is finished when all of its files were in
// place and undone otherwise, and what it left beside the installation goes; what happened is
// logged. True when the undo put the previous program back in place of the running one, which must
// then restart into it.
bool repair_cut_off_install(const std::filesystem::path& program);
// The same for the program that runs, at its start: restarts into the program put back, handing
// over what the previous image handed to this one.
void repair_cut_off_install_at_start(const std::optional<std::string>& handover);

// The application's updater with endpoint as its only endpoint and a token that is not blank as
// the Authorization header, unchanged. Fails with the envelope of app_update.invalid_endpoint,
// configure_endpoint_failed, configure_auth_failed or initializer_failed {detail}.
Result<vrex::framework::Updater> build_updater(const vrex::framework::AppHandle& app, std::string_view endpoint,
                                               const std::optional<std::string>& token);

}  // namespace app_update

// None when the running version is current. A failed check gives app_update.check_failed
// {detail: the updater's text}.
Result<std::optional<UpdateInfo>> check_app_update(const vrex::framework::AppHandle& app, std::string_view endpoint,
                                                   const std::optional<std::string>& auth_token);

// Returns only when the install returned without ending the process. Fails with
// app_update.install_busy while another install runs (before any request), with
// app_update.check_failed, the text "没有可用的更新", or with app_update.signature_refused,
// package_refused, install_failed, install_incomplete, restart_failed or download_failed
// {detail: the updater's text}.
Result<void> download_and_install_update(const vrex::framework::AppHandle& app, std::string_view endpoint,
                                         const std::optional<std::string>& auth_token);

// check_app_update and download_and_install_update, both asynchronous, with the arguments
// endpoint (text) and authToken (optional text).
void add_update_commands(CommandTable& table);

}  // namespace zanthore

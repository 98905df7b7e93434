#pragma once
// The application update: check_app_update asks the update service whether a newer release
// exists; download_and_install_update checks again, downloads the package with progress events
// to the page, has it verified and installed, and the program restarts into it. Each call builds
// its own updater from the application's, with the endpoint the page passes as its only endpoint
// and the login token as the Authorization header. The one state they keep is that of the station
// an update's clean-up stopped: the install's claim that prepare_for_update takes for the install
// that follows it and the hold it puts on the station, and what becomes of the station when no
// install replaces the program (the program restarts in place to give it back, unless the page of
// a failed install keeps it stopped).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/update_hold.h"
#include "ipc/command_table.h"
#include "ipc/ipc_record.h"
#include "vrex_framework/App.h"
#include "vrex_framework/Updater.h"

namespace zanthore {

struct AppState;

inline constexpr std::string_view kUpdateProgressEvent = "update-download-progress";
inline constexpr std::string_view kUpdateFinishedEvent = "update-download-finished";
// Told to every page just before the program restarts in place by itself, with {reason}, and kept
// for the restarted program's first page (the command program_notices): kRestartForStationReason,
// an update prepared for was not installed; kRestartForFailedInstallReason, an update failed after
// its clean-up had stopped the station. Either way the restart gives the station back.
inline constexpr std::string_view kProgramRestartingEvent = "program-restarting";
inline constexpr std::string_view kRestartForStationReason = "update_not_installed";
inline constexpr std::string_view kRestartForFailedInstallReason = "update_failed";
// Told to every page when the station stays stopped after an update's clean-up, with {reason}:
// kRestartForFailedInstallReason, its install failed (and its page is asked for a restart), or
// "restart_failed", the restart that was to give the station back failed. Only a restart brings
// the station back.
inline constexpr std::string_view kStationStoppedEvent = "station-stopped";
// What update_install_held answers while an update holds the station.
inline constexpr std::string_view kStationHeldByUpdateText = "an update holds the station";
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

// What keeps an install from beginning now: a text saying what runs (a capture, a recording), or
// empty when nothing does.
using InstallHold = std::function<std::string()>;

namespace app_update {

// The running program's hold: its capture session or controlled photo session while one runs,
// and the recordings of its cameras.
std::string activity_holding_install(AppState& state);

// How long the claim that prepare_for_update took waits for its install (the page asks for the
// install as soon as the clean-up has answered), and how long a failed install's station stays
// stopped for its page's answer to the restart it is offered.
inline constexpr std::chrono::milliseconds kReservedInstallBound{60000};
// From a claim let go without its install, or a failed install's page gone, to the restart that
// gives the station back: time for a tab that was loaded again to have its page from this program
// first.
inline constexpr std::chrono::milliseconds kStationRestartDelay{2500};

// Whether prepare_for_update may stop the program for the install that follows: not when that
// install would be refused, because another install holds the installation (another page's
// claim among them) or hold names what runs (the reason is logged). When it may, the installation
// is claimed for that install, which takes the claim over, so that no other install can come
// between, and the station is held (station), and marked stopped for the clean-up that follows.
// page names the page that asked (PageShim.h), empty for a client that names none; asked again by
// the same page, the claim it holds is renewed. A claim that no install takes within bound (its page
// never asked) is let go; so is one whose page goes first (release_claim_of_page). The clean-up
// closes the station's cameras for good in this process, so a claim let go without its install
// gives the station back by a restart in place (the updater's restartInPlace, on the UI thread)
// restart_delay later: every page is told kProgramRestartingEvent shortly before, and the claim and
// the station's hold stay until then. So does an install that fails in the stopped station, once
// its page has gone or has not kept the station stopped (keep_station_stopped) within bound. Refused
// (and logged so) while such a restart is under way.
bool reserve_install(const vrex::framework::AppHandle& app, const InstallHold& hold,
                     std::shared_ptr<UpdateHold> station = nullptr,
                     std::chrono::milliseconds bound = kReservedInstallBound, const std::string& page = {},
                     std::chrono::milliseconds restart_delay = kStationRestartDelay);

// The page went (its tab closed or loaded again, the window's page loaded again or its web process
// ended): the claim it took with prepare_for_update, while no install has taken it over yet, is let
// go, and the program restarts in place to give the station back; so it does when the page's install
// failed in the stopped station, at once or when it fails. Nothing else is let go: another page's
// claim, or one an install holds.
void release_claim_of_page(const std::string& page);

// The page whose install failed in the stopped station keeps it stopped (its operator answered 稍后
// to the restart offered): the program does not restart by itself, unless that page goes. False for
// any other page, or when there is no such install.
bool keep_station_stopped(const std::string& page);

// At the program's orderly end (its window closes, or it ends): a claim that waits for its install
// or its restart, and a failed install's stopped station, are let go without one; a restart under
// way is waited for.
void end_waiting_install();

// At start: why the previous image restarted in place (vrex::framework::takeRestartReason), kept
// until a page has heard it (take_restart_reason); a reason that is not one of the program's own is
// dropped.
void keep_restart_reason(const std::optional<std::string>& reason);
std::optional<std::string> take_restart_reason();

// The program started as an installation check (by the updater, or by the start below): proves
// that the installation runs (the camera bridge loads with the SDK core and their libraries and
// answers its version, each plug-in library beside the core loads, and the devices are listed
// through every plug-in) and answers on fd. The process's exit code.
int answer_installation_check(int fd);

// The folders of the installation, relative to it, where the program keeps its own data: the
// capture cache, the pipeline's store and the logs, as their owners place them, the recordings
// made without a path and the camera SDK's debug logs of the working folder. No update package may
// hold anything there (the updater adds its own update-keys folder).
std::vector<std::filesystem::path> program_data_folders();

// What a start does once the repair below has run.
enum class AfterRepair {
  Run,                   // the installation is whole and the running program is its program
  RestartIntoInstalled,  // the installation is whole, but its program is another file now
  Stop,                  // an install was cut off there and the installation could not be made whole, or
                         // cannot be told whole
};

// Run first at start, before anything of the installation is loaded: an install into the folder
// of program that a crash, a power cut or a kill cut off is finished when all of its files were in
// place and undone otherwise; an update's new program is kept only once this start has proved it
// (its installation check); and what it left beside the installation goes (what cannot go is
// logged and left for a later start). What happened is logged. incomplete, when given, receives
// why the installation could not be made whole. With trial given, a new program that passed its
// check stays on trial there (its previous files kept) until its station is seen to work.
AfterRepair repair_cut_off_install(const std::filesystem::path& program, std::string* incomplete = nullptr,
                                   std::optional<vrex::framework::InstallTrial>* trial = nullptr);
// What the console and the operator's window say of a start that does not run the installation
// in installation, why being repair_cut_off_install's incomplete: a mix of two versions where an
// entry could not be put back, else one that cannot be told whole (a record that cannot be read).
std::string refused_start_text(const std::filesystem::path& installation, const std::string& why);
// The same for the program that runs, at its start: restarts into the program put back, handing
// over what the previous image handed to this one. False when the program must not run: the
// installation is incomplete, which the console and the log then say, with where its files are;
// said, when given, receives the console's text for the operator's window. An update's new program
// stays on trial until prove_station_at_start has seen its station work.
bool repair_cut_off_install_at_start(const std::optional<std::string>& handover, std::string* said = nullptr);
// Once the program serves its page (its setup hook): lists the devices through every plug-in in
// this process, on the blocking pool, and then keeps the new version of the trial that this start
// holds, if any. A process that dies on the way leaves the trial for the next start to undo.
void prove_station_at_start(const vrex::framework::AppHandle& app);
// At the program's orderly end: a trial not yet decided is left for the next start to prove again.
void end_station_trial();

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

// Returns only when the install returned without ending the process. Takes over the claim that
// prepare_for_update took for page (the page that asks, empty for a client that names none), or else
// claims the installation itself. Holds station from its claim until it returns (or the process
// becomes the new program). Failed in a station that an update's clean-up stopped, it leaves the
// station stopped for page to keep so (every page is told kStationStoppedEvent), or gives it back
// by a restart in place when page went or never keeps it (reserve_install). Fails with app_update.install_busy while another install runs or
// another page's claim waits, and app_update.capture_running while hold names what runs (both
// before any request, and the latter again before anything of the installation moves and before
// the restart), with app_update.check_failed, the text "没有可用的更新", or with
// app_update.signature_refused, package_refused, install_failed, install_incomplete,
// restart_failed or download_failed {detail: the updater's text}.
Result<void> download_and_install_update(const vrex::framework::AppHandle& app, std::string_view endpoint,
                                         const std::optional<std::string>& auth_token, const InstallHold& hold = {},
                                         std::shared_ptr<UpdateHold> station = nullptr, const std::string& page = {});

// check_app_update and download_and_install_update, both asynchronous, with the arguments
// endpoint (text) and authToken (optional text), and for the install the page's id page (optional
// text), the install refused while hold names what runs and holding station; and
// update_install_held, which answers what keeps an install from beginning now (hold's text, or
// kStationHeldByUpdateText while an install, or the restart after one was let go, holds station;
// null when nothing does), for a page that waits to install; restart_later {page}, the answer 稍后
// of the page whose install failed (keep_station_stopped); and program_notices, what a page says at
// its start: {restartReason: why this program restarted in place, to the first page that asks, else
// null; stationStopped: an update's clean-up stopped station and nothing restarts the program}.
void add_update_commands(CommandTable& table, InstallHold hold = {}, std::shared_ptr<UpdateHold> station = nullptr);

}  // namespace zanthore

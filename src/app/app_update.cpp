#include "app/app_update.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "camera/camera_bridge.h"
#include "capture_pipeline/capture_pipeline.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/json_writer.h"
#include "common/program_paths.h"
#include "common/text_util.h"
#include "shell/sdk_staging.h"
#include "vrex_framework/Process.h"
#include "vrex_platform/LibraryNames.h"
#include "vrex_platform/Loader.h"

namespace zanthore {

using vrex::framework::AppHandle;
using vrex::framework::Updater;

namespace {

constexpr const char* kNull = "null";

std::string update_error(std::string_view code, const std::string& detail) {
  return AppError(std::string(code)).with_param("detail", detail).to_envelope();
}

// The page shows a coded failure in the operator's language; the updater's own text stays in the
// log and in the envelope's detail.
std::string check_error(const std::string& text) { return update_error(codes::kAppUpdateCheckFailed, text); }

// Each kind of failure that the updater tells apart, by how its text begins, is a code of its own,
// so that the page says what happened and what helps; any other failure is one of the download.
std::string install_error(const std::string& text) {
  namespace fw = vrex::framework;
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {fw::kSignatureRefusedText, codes::kAppUpdateSignatureRefused},
      {fw::kPackageRefusedText, codes::kAppUpdatePackageRefused},
      {fw::kInstallFailedText, codes::kAppUpdateInstallFailed},
      {fw::kInstallIncompleteText, codes::kAppUpdateInstallIncomplete},
      {fw::kRestartFailedText, codes::kAppUpdateRestartFailed},
      {fw::kInstallBusyText, codes::kAppUpdateInstallBusy},
      {fw::kInstallHeldText, codes::kAppUpdateCaptureRunning},
  };
  for (const auto& [start, code] : kKinds) {
    if (text.starts_with(start)) return update_error(code, text);
  }
  return update_error(codes::kAppUpdateDownloadFailed, text);
}

// The camera SDK's debug log (camera_YYYYMMDD.log), which it writes into the working folder, the
// installation.
constexpr const char* kSdkDebugLogs = "camera_*.log";

// Whether the running image is the file at program: after an undo put the previous program back,
// it is not.
bool runs_the_installed_program(const std::filesystem::path& program) {
  struct stat running {};
  struct stat installed {};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(program.c_str(), &installed) != 0) return true;
  return running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
}

// Whether a repair's failure leaves the installation a mix of two versions (an entry that could not
// be put back), rather than one that cannot be told whole.
bool is_mixed_installation(const std::string& failure) {
  return failure.starts_with(vrex::framework::kInstallIncompleteText);
}

// Said once the new version's start has proved it, and its previous files are gone.
constexpr const char* kUpdateCompleteLine =
    "AppUpdate: the new version started, loads its libraries and plug-ins and lists its devices; the update is "
    "complete.";

// How long a start waits for its installation check, as the updater does.
constexpr std::chrono::milliseconds kInstallationCheckTimeout =
    vrex::framework::UpdaterLimits{}.installation_check_timeout;

// The claim of one install with the hold it puts on the station, from the claim until the claim
// ends: the install's failure, the end of a reservation that no install took, or the restart that
// gives the station back.
class StationClaim {
 public:
  StationClaim(vrex::framework::InstallClaim claim, std::shared_ptr<UpdateHold> station)
      : claim_(std::move(claim)), station_(std::move(station)) {
    if (station_) station_->take();
  }
  StationClaim(StationClaim&& other) noexcept = default;
  StationClaim& operator=(StationClaim&& other) noexcept = delete;
  StationClaim(const StationClaim&) = delete;
  StationClaim& operator=(const StationClaim&) = delete;
  ~StationClaim() {
    if (station_) station_->release();
  }

  // The claim itself goes to the updater, which keeps it until its install ends; the hold stays
  // with this record.
  vrex::framework::InstallClaim hand_over() { return std::move(claim_); }

 private:
  vrex::framework::InstallClaim claim_;
  std::shared_ptr<UpdateHold> station_;
};

using UpdaterOfApp = std::shared_ptr<const vrex::framework::UpdaterPlugin>;
using Clock = std::chrono::steady_clock;

// What prepare_for_update set for what follows it: how long its claim waits for its install (and a
// failed install for its page's answer), and how long a restart that gives the station back waits.
struct GiveBackBounds {
  std::chrono::milliseconds bound = app_update::kReservedInstallBound;
  std::chrono::milliseconds restart_delay = app_update::kStationRestartDelay;
};

// The station that an update's clean-up stopped, from that clean-up until the program restarts:
// the claim that prepare_for_update took for the install that follows it (with the updater of the
// application it was taken for and the page that asked) until that install takes it, its bound runs
// out or its page goes; the install that runs in the stopped station; an install that failed there,
// until its page answers or goes, or its bound runs out; and the restart in place that gives the
// station back. One thread watches the bounds, so that the station comes back in time whether or
// not the program is asked anything more.
//
// The clean-up closed the station's cameras for good in this process, so a claim let go without its
// install, or a failed install whose page went or never answered, gives the station back by a
// restart in place, as in a fresh start. The page whose install failed may keep the station stopped
// instead (its operator answered 稍后), for as long as it stays. Until the restart a claim and the
// hold are held, so that nothing begins meanwhile; the restart waits a moment first, so that a tab
// loaded again has its page from this program before it goes, every page is told why just before,
// and it runs on the UI thread, as the page's own restart does.
//
// Threads: the update commands (reserve, renew, take, the install's begin and end, the page's
// answer), the UI thread (let_go_of, the restart), the program's end (end) and the keeper. Its one
// lock guards the records, and is never held while a claim ends (which releases the station), the
// pages are told, the program restarts or a line is logged.
class ReservedInstalls {
 public:
  ~ReservedInstalls() {
    if (keeper_.joinable()) {
      keeper_.request_stop();
      keeper_.join();
    }
  }

  void reserve(UpdaterOfApp updater, const AppHandle& app, StationClaim claim, std::shared_ptr<UpdateHold> station,
               GiveBackBounds bounds, std::string page) {
    std::optional<Reserved> replaced;
    {
      std::lock_guard lock(mutex_);
      if (reserved_) replaced.emplace(std::move(*reserved_));
      reserved_.reset();
      // The new claim's install decides now what becomes of the station.
      failed_.reset();
      reserved_.emplace(Reserved{std::move(updater), app, std::move(claim), std::move(station),
                                 Clock::now() + bounds.bound, bounds, std::move(page)});
      changed();
    }
    changed_.notify_all();
  }

  // Moves the bound of the claim of updater on, when page took it: another page's claim stays
  // that page's, to end when it goes.
  bool renew(const UpdaterOfApp& updater, std::chrono::milliseconds bound, const std::string& page) {
    {
      std::lock_guard lock(mutex_);
      if (!reserved_ || reserved_->updater != updater || reserved_->page != page) return false;
      reserved_->deadline = Clock::now() + bound;
      changed();
    }
    changed_.notify_all();
    return true;
  }

  // The page went. The claim it took is let go while it still waits (one an install took over is
  // the install's, and another page's stays); an install of its that runs gives the station back
  // should it fail; an install of its that failed gives it back now.
  void let_go_of(const std::string& page) {
    if (page.empty()) return;
    const char* said = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (reserved_ && reserved_->page == page) {
        begin_letting_go_of_reserved();
        said = "AppUpdate: the page that prepared the update went before its install began, so the program "
               "restarts in place to give the station back.";
      } else if (installing_ && installing_->page == page) {
        installing_->page_gone = true;
      } else if (failed_ && failed_->page == page && !failed_->giving_back) {
        failed_->giving_back = true;
        failed_->due = Clock::now();
        said = "AppUpdate: the page whose update failed went, so the program restarts in place to give the "
               "station back.";
      }
      changed();
    }
    changed_.notify_all();
    if (said != nullptr) log_line(LogLevel::Info, said);
  }

  // The claim of updater that page took, for its install, which runs from here in the station
  // that the claim's clean-up stopped.
  std::optional<StationClaim> take(const UpdaterOfApp& updater, const std::string& page) {
    std::optional<StationClaim> claim;
    {
      std::lock_guard lock(mutex_);
      if (!reserved_ || reserved_->updater != updater || reserved_->page != page) return std::nullopt;
      claim.emplace(std::move(reserved_->claim));
      installing_.emplace(Installing{page, false, std::move(reserved_->station), reserved_->bounds});
      reserved_.reset();
      changed();
    }
    changed_.notify_all();
    return claim;
  }

  // An install that claimed the installation itself runs in a station that an update's clean-up
  // stopped: what becomes of the station is its to decide now.
  void install_began(const std::string& page, std::shared_ptr<UpdateHold> station) {
    {
      std::lock_guard lock(mutex_);
      failed_.reset();
      installing_.emplace(Installing{page, false, std::move(station), GiveBackBounds{}});
      changed();
    }
    changed_.notify_all();
  }

  // The install that runs in the stopped station returned (it failed, or a test's hook stood for
  // the restart). A failed one leaves the station stopped for its page to answer (every page is
  // told), or gives it back at once when its page went meanwhile. A claim that another page took
  // since decides instead.
  void install_ended(const UpdaterOfApp& updater, const AppHandle& app, bool failed) {
    std::optional<Installing> ended;
    {
      std::lock_guard lock(mutex_);
      if (!installing_) return;
      ended.emplace(std::move(*installing_));
      installing_.reset();
      if (!failed || !updater || reserved_) return;
      const auto now = Clock::now();
      failed_.emplace(Failed{updater, app, ended->station, ended->page,
                             ended->page_gone ? now : now + ended->bounds.bound, ended->bounds.restart_delay,
                             ended->page_gone});
      start_keeper();
      changed();
    }
    changed_.notify_all();
    if (ended->page_gone) {
      log_line(LogLevel::Info,
               "AppUpdate: the update failed after its page went, so the program restarts in place to give the "
               "station back.");
      return;
    }
    log_line(LogLevel::Warn,
             fmt::format("AppUpdate: the update failed after its clean-up had stopped the station; unless its page "
                         "keeps the station stopped within {} s, the program restarts in place to give it back.",
                         std::chrono::ceil<std::chrono::seconds>(ended->bounds.bound).count()));
    tell_pages(app, kStationStoppedEvent, Json{{"reason", std::string(kRestartForFailedInstallReason)}});
  }

  // The page whose install failed keeps the station stopped (its operator answered 稍后): the
  // program does not restart by itself then, until the page goes. False for any other page.
  bool keep_stopped_for(const std::string& page) {
    {
      std::lock_guard lock(mutex_);
      if (!failed_ || failed_->page != page || failed_->giving_back) return false;
      failed_->due.reset();
      changed();
    }
    changed_.notify_all();
    log_line(LogLevel::Info,
             "AppUpdate: the page whose update failed keeps the station stopped until the program is restarted.");
    return true;
  }

  // Whether a restart that gives the station back is under way.
  bool giving_back() {
    std::lock_guard lock(mutex_);
    return letting_go_.has_value() || posted_restart_ || (failed_ && failed_->giving_back);
  }

  // The program ends in order: a claim that waits, a failed install's wait and a restart that
  // waits are let go without one; a restart under way is waited for.
  void end() {
    std::optional<Reserved> waiting;
    std::optional<LettingGo> going;
    {
      std::unique_lock lock(mutex_);
      if (reserved_) waiting.emplace(std::move(*reserved_));
      reserved_.reset();
      if (letting_go_) going.emplace(std::move(*letting_go_));
      letting_go_.reset();
      installing_.reset();
      failed_.reset();
      // A restart posted to the UI thread and not begun yet does not happen.
      ++epoch_;
      posted_restart_ = false;
      changed();
      changed_.wait(lock, [&] { return !restarting_; });
    }
    changed_.notify_all();
  }

 private:
  struct Reserved {
    UpdaterOfApp updater;
    AppHandle app;  // the application whose pages are told of the restart
    StationClaim claim;
    std::shared_ptr<UpdateHold> station;
    Clock::time_point deadline;
    GiveBackBounds bounds;
    std::string page;  // the id of the page that asked; empty for a client that names none
  };

  // An install in a stopped station, from its claim to its end.
  struct Installing {
    std::string page;
    bool page_gone = false;
    std::shared_ptr<UpdateHold> station;
    GiveBackBounds bounds;
  };

  // An install that failed in a stopped station. due: when the station is given back (none while
  // its page keeps it stopped); giving_back: it is given back as soon as a claim can be held.
  struct Failed {
    UpdaterOfApp updater;
    AppHandle app;
    std::shared_ptr<UpdateHold> station;
    std::string page;
    std::optional<Clock::time_point> due;
    std::chrono::milliseconds restart_delay;
    bool giving_back = false;
  };

  // A station given back by a restart in place, its claim and hold held until then.
  struct LettingGo {
    UpdaterOfApp updater;
    AppHandle app;
    std::optional<StationClaim> claim;
    std::string_view reason;
    Clock::time_point tell_at;
    Clock::time_point restart_at;
    bool told = false;
  };

  // How soon a failed install's station is tried again when its restart cannot hold a claim yet
  // (another install holds the installation for a moment).
  static constexpr std::chrono::milliseconds kClaimRetry{1000};

  // Under the lock: the keeper looks again.
  void changed() {
    ++changes_;
    start_keeper();
  }

  // Under the lock.
  void start_keeper() {
    if (!keeper_.joinable()) keeper_ = std::jthread([this](std::stop_token stop) { keep(stop); });
  }

  // Under the lock, with the claim and the updater for the restart.
  void begin_letting_go(UpdaterOfApp updater, const AppHandle& app, StationClaim claim, std::string_view reason,
                        std::chrono::milliseconds delay) {
    const auto now = Clock::now();
    // The pages are told shortly before the restart, when a tab loaded again hears it too.
    letting_go_.emplace(
        LettingGo{std::move(updater), app, std::move(claim), reason, now + delay - delay / 5, now + delay});
  }

  // Under the lock, with a claim waiting.
  void begin_letting_go_of_reserved() {
    Reserved reserved = std::move(*reserved_);
    reserved_.reset();
    begin_letting_go(std::move(reserved.updater), reserved.app, std::move(reserved.claim), kRestartForStationReason,
                     reserved.bounds.restart_delay);
  }

  // Under the lock, with a failed install whose station is due back: tried again shortly while no
  // claim can be held for its restart.
  void begin_letting_go_of_failed() {
    auto claim = failed_->updater->claimInstall();
    if (!claim) {
      failed_->due = Clock::now() + kClaimRetry;
      return;
    }
    Failed failed = std::move(*failed_);
    failed_.reset();
    begin_letting_go(std::move(failed.updater), failed.app, StationClaim(std::move(claim).value(), failed.station),
                     kRestartForFailedInstallReason, failed.restart_delay);
  }

  void keep(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      if (letting_go_) {
        const auto due = letting_go_->told ? letting_go_->restart_at : letting_go_->tell_at;
        if (now < due) {
          wait_for_change(lock, stop, due);
          continue;
        }
        const AppHandle app = letting_go_->app;
        if (!letting_go_->told) {
          letting_go_->told = true;
          const std::string reason(letting_go_->reason);
          lock.unlock();
          tell_pages(app, kProgramRestartingEvent, Json{{"reason", reason}});
          lock.lock();
          continue;
        }
        auto going = std::make_shared<LettingGo>(std::move(*letting_go_));
        letting_go_.reset();
        posted_restart_ = true;
        const std::uint64_t epoch = epoch_;
        lock.unlock();
        app.post([this, going, epoch] { restart_on_ui_thread(*going, epoch); });
        lock.lock();
        continue;
      }
      if (reserved_ && now >= reserved_->deadline) {
        begin_letting_go_of_reserved();
        lock.unlock();
        log_line(LogLevel::Warn,
                 "AppUpdate: no install followed prepare_for_update in time, so the program restarts in place to "
                 "give the station back.");
        lock.lock();
        continue;
      }
      if (failed_ && failed_->due && now >= *failed_->due) {
        const bool unanswered = !failed_->giving_back;
        failed_->giving_back = true;
        begin_letting_go_of_failed();
        if (unanswered) {
          lock.unlock();
          log_line(LogLevel::Warn,
                   "AppUpdate: the page whose update failed did not answer in time, so the program restarts in place "
                   "to give the station back.");
          lock.lock();
        }
        continue;
      }
      std::optional<Clock::time_point> next;
      if (reserved_) next = reserved_->deadline;
      if (failed_ && failed_->due && (!next || *failed_->due < *next)) next = failed_->due;
      wait_for_change(lock, stop, next);
    }
  }

  // Under the lock: until a record changes, stop is asked or the time (when given) comes.
  void wait_for_change(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                       std::optional<Clock::time_point> until) {
    const std::uint64_t seen = changes_;
    const auto changed = [&] { return changes_ != seen; };
    if (until) {
      changed_.wait_until(lock, stop, *until, changed);
    } else {
      changed_.wait(lock, stop, changed);
    }
  }

  // The restart the keeper posted, on the UI thread; none when the program has ended in order since
  // it was posted (epoch). Where the restart fails (or a test's hook stood for it), its claim and
  // hold end, and after a failure every page is told that the station stays stopped.
  void restart_on_ui_thread(LettingGo& going, std::uint64_t epoch) {
    bool current = false;
    {
      std::lock_guard lock(mutex_);
      current = epoch == epoch_;
      restarting_ = current;
    }
    const std::string failure = current ? restart_in_place(*going.updater, going.reason) : std::string();
    going.claim.reset();
    if (!current) return;
    {
      std::lock_guard lock(mutex_);
      restarting_ = false;
      posted_restart_ = false;
      changed();
    }
    changed_.notify_all();
    if (!failure.empty()) tell_pages(going.app, kStationStoppedEvent, Json{{"reason", "restart_failed"}});
  }

  static std::string restart_in_place(const vrex::framework::UpdaterPlugin& updater, std::string_view reason) {
    log_line(LogLevel::Info, "AppUpdate: the update did not take place; the program restarts in place.");
    // The restarted program tells its first page why, however late that page starts.
    vrex::framework::setRestartReason(std::string(reason));
    const std::string failure = updater.restartInPlace();
    vrex::framework::setRestartReason({});
    if (!failure.empty()) {
      log_line(LogLevel::Error,
               fmt::format("AppUpdate: the program could not restart in place, so its cameras stay stopped until it "
                           "is started again. error='{}'.",
                           failure));
    }
    return failure;
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Reserved> reserved_;      // guarded by mutex_
  std::optional<Installing> installing_;  // guarded by mutex_
  std::optional<Failed> failed_;          // guarded by mutex_
  std::optional<LettingGo> letting_go_;   // guarded by mutex_
  bool posted_restart_ = false;           // guarded by mutex_: a restart posted to the UI thread
  bool restarting_ = false;               // guarded by mutex_
  std::uint64_t epoch_ = 0;               // guarded by mutex_: counts the program's orderly ends
  std::uint64_t changes_ = 0;             // guarded by mutex_: counts what the keeper looks again for
  std::jthread keeper_;                   // last: it stops and is joined before the rest goes
};

ReservedInstalls& reserved_installs() {
  static ReservedInstalls reserved;
  return reserved;
}

// The application's updater; none when it has none.
std::shared_ptr<const vrex::framework::UpdaterPlugin> updater_of(const AppHandle& app) {
  try {
    return app.state<vrex::framework::UpdaterPlugin>();
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// Why this program restarted in place, until a page has heard it.
std::mutex g_restart_reason_mutex;
std::optional<std::string> g_restart_reason;  // guarded by g_restart_reason_mutex

// The trial of an update's new program that this start holds, until its station has been seen
// to work or the program ends.
std::mutex g_trial_mutex;
std::optional<vrex::framework::InstallTrial> g_trial;  // guarded by g_trial_mutex

// Failing to reach the page never fails the download.
void emit_quietly(const AppHandle& app, std::string_view event, const std::string& payload) {
  try {
    app.emit(std::string(event), payload);
  } catch (...) {
  }
}

// Whether the installation of the running program runs (answer_installation_check); empty when it
// does, else why not.
std::string prove_installation() {
  namespace platform = vrex::platform;
  stage_sdk_dirs(process_staging_inputs(std::nullopt));
  camera_bridge::BridgeLibrary bridge(camera_bridge::bridge_search_dirs);
  if (auto version = camera_bridge::get_version(bridge); !version)
    return "the camera bridge does not load: " + version.error();
  // The core, which the bridge brought in, loads its plug-ins from the folder beside it.
  auto core = bridge.symbol("vrex_camera_get_version");
  if (!core) return "the camera SDK core does not answer: " + core.error();
  const std::filesystem::path plugins =
      std::filesystem::path(platform::moduleDirectoryOf(core.value())) / platform::kPluginsFolder;
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(plugins, error)) {
    if (entry.is_directory(error)) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    // The plug-in folder's own rule: only a regular file (a link to one counts) is a library, so
    // that a FIFO at its name holds nothing up.
    const auto library = folder / platform::pluginFileName(folder.filename().string());
    if (!std::filesystem::is_regular_file(library, error)) continue;
    void* module = platform::openLibrary(library.string());
    if (module == nullptr) return "the plug-in " + library.string() + " does not load: " + platform::lastLoaderError();
    platform::closeLibrary(module);
  }
  // Loaded is not yet working: every plug-in is asked for its cameras, as the page's first listing
  // asks.
  if (auto listed = camera_bridge::list_devices_json(bridge); !listed)
    return "the devices cannot be listed: " + listed.error();
  return {};
}

}  // namespace

bool force_update_of(std::string_view raw_manifest) {
  const Json manifest = Json::parse(raw_manifest, nullptr, false);
  if (!manifest.is_object()) return false;
  for (const char* key : {"force_updata", "force_update"}) {
    const auto it = manifest.find(key);
    if (it != manifest.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

namespace app_update {

std::vector<std::filesystem::path> program_data_folders() {
  // Asked of the owners with an empty program folder, so that their paths come out relative.
  const auto pipeline = PipelineOptions::in_program_folder({});
  const auto log_folder = log_file_path_in({}, std::chrono::system_clock::now()).parent_path();
  return {pipeline.capture_cache, pipeline.data_root, log_folder, kRecordingsFolderName, kSdkDebugLogs};
}

std::string activity_holding_install(AppState& state) {
  // A state that cannot be read may hide a capture: it holds the install as one would.
  {
    auto session = state.capture_session->state.lock();
    if (!session) return "the capture session cannot be read";
    if (const auto owner = (*session)->owner; owner != CaptureSessionOwner::Idle) {
      return fmt::format("a capture runs (owner '{}')", capture_session_owner_text(owner));
    }
  }
  {
    auto photo = state.controlled_photo_session->lock();
    if (!photo) return "the controlled photo session cannot be read";
    if ((*photo)->has_value()) return "a controlled photo session runs";
  }
  const auto recording = state.camera_manager->recording_devices();
  if (!recording.empty()) return fmt::format("a recording runs on {}", fmt::join(recording, ", "));
  return {};
}

bool reserve_install(const AppHandle& app, const InstallHold& hold, std::shared_ptr<UpdateHold> station,
                     std::chrono::milliseconds bound, const std::string& page, std::chrono::milliseconds restart_delay) {
  const auto refuse = [](const std::string& reason) {
    log_line(
        LogLevel::Warn,
        fmt::format("AppUpdate: nothing is stopped for an update that cannot be installed now. reason='{}'.", reason));
    return false;
  };
  const auto updater = updater_of(app);
  // Held already: nothing has begun since, and the install that follows finds the claim for longer.
  if (reserved_installs().renew(updater, bound, page)) return true;
  // The restart that gives the station back holds the installation until it comes.
  if (reserved_installs().giving_back()) return refuse("the program restarts in place to give the station back");
  auto claim = updater ? updater->claimInstall()
                       : vrex::framework::Outcome<vrex::framework::InstallClaim>::failure(
                             "the updater is not registered with the application");
  if (!claim) return refuse(claim.error());
  // The station is held before the look for what runs: whatever began before it is seen.
  StationClaim held_station(std::move(claim).value(), station);
  if (const auto held = hold ? hold() : std::string(); !held.empty()) return refuse(held);
  reserved_installs().reserve(updater, app, std::move(held_station), station, GiveBackBounds{bound, restart_delay},
                              page);
  // The clean-up that follows stops the station for good in this process.
  if (station) station->mark_stopped();
  return true;
}

void release_claim_of_page(const std::string& page) { reserved_installs().let_go_of(page); }

bool keep_station_stopped(const std::string& page) { return reserved_installs().keep_stopped_for(page); }

void end_waiting_install() { reserved_installs().end(); }

void keep_restart_reason(const std::optional<std::string>& reason) {
  if (!reason || (*reason != kRestartForStationReason && *reason != kRestartForFailedInstallReason)) return;
  log_line(LogLevel::Info, fmt::format("AppUpdate: the program restarted in place. reason='{}'.", *reason));
  std::lock_guard lock(g_restart_reason_mutex);
  g_restart_reason = reason;
}

std::optional<std::string> take_restart_reason() {
  std::lock_guard lock(g_restart_reason_mutex);
  return std::exchange(g_restart_reason, std::nullopt);
}

int answer_installation_check(int fd) {
  const std::string failure = prove_installation();
  vrex::framework::answerInstallationCheck(fd, failure);
  return failure.empty() ? 0 : 1;
}

AfterRepair repair_cut_off_install(const std::filesystem::path& program, std::string* incomplete,
                                   std::optional<vrex::framework::InstallTrial>* trial) {
  using vrex::framework::InstallRepair;
  // The proof runs in a program of its own (the installation check), so that a library that
  // brings a process down brings down only that one, and this start undoes the update by itself.
  std::string disproved;
  const auto prove = [&] {
    return disproved = vrex::framework::checkInstalledProgram(program, kInstallationCheckTimeout);
  };
  vrex::framework::RepairAtStart start;
  start.keep_on_trial = trial != nullptr;
  const auto repaired =
      vrex::framework::repairInterruptedInstall(program.parent_path(), program_data_folders(), prove, &start);
  for (const auto& left : start.left_behind) {
    log_line(LogLevel::Warn,
             fmt::format("AppUpdate: what an earlier install left beside the installation cannot be removed and stays "
                         "until a later start. error='{}'.",
                         left));
  }
  // After an undo, the running image may be the version that was taken out again.
  const auto whole = [&] {
    return runs_the_installed_program(program) ? AfterRepair::Run : AfterRepair::RestartIntoInstalled;
  };
  if (!repaired) {
    // What an install left stays un-repaired beside the installation, which may be a mix of two
    // versions: it is not run. It is one only where an entry could not be put back; otherwise (a
    // record that cannot be read, say) nobody can tell.
    log_line(LogLevel::Error,
             is_mixed_installation(repaired.error())
                 ? fmt::format("AppUpdate: an interrupted install could not be repaired, so the installation is "
                               "incomplete and the program does not start. error='{}'.",
                               repaired.error())
                 : fmt::format("AppUpdate: an interrupted install could not be seen to, so whether the installation "
                               "is one whole version cannot be told and the program does not start. error='{}'.",
                               repaired.error()));
    if (incomplete != nullptr) *incomplete = repaired.error();
    return AfterRepair::Stop;
  }
  switch (repaired.value()) {
    case InstallRepair::Nothing: return AfterRepair::Run;
    case InstallRepair::Busy:
      log_line(LogLevel::Info, "AppUpdate: another process is installing an update; its work is left alone.");
      return AfterRepair::Run;
    case InstallRepair::Cleared:
      // Work without a record: an install cut off before it changed anything, the end of one
      // whose new version was kept, or an older version's. What could not go is said above.
      if (start.left_behind.empty()) {
        log_line(LogLevel::Info,
                 "AppUpdate: what an earlier install left beside the installation, none of which the installation "
                 "needs, was removed.");
      }
      return AfterRepair::Run;
    case InstallRepair::Completed:
      log_line(LogLevel::Info, kUpdateCompleteLine);
      return AfterRepair::Run;
    case InstallRepair::Trial:
      log_line(LogLevel::Info,
               "AppUpdate: the new version loads its libraries and plug-ins; its previous files stay until its "
               "station works.");
      *trial = std::move(start.trial);
      return AfterRepair::Run;
    case InstallRepair::Finished:
      log_line(LogLevel::Info, "AppUpdate: an interrupted install was finished; the installation is the new version.");
      return AfterRepair::Run;
    case InstallRepair::Undone:
      log_line(LogLevel::Warn, "AppUpdate: an interrupted install was undone; the installation is the previous version again.");
      return whole();
    case InstallRepair::Rejected:
      log_line(LogLevel::Warn,
               fmt::format("AppUpdate: the new version did not start as it must, so the previous version was put "
                           "back. reason='{}'.",
                           disproved.empty() ? "it ended while it proved itself" : disproved));
      return whole();
  }
  return AfterRepair::Run;
}

std::string refused_start_text(const std::filesystem::path& installation, const std::string& why) {
  if (is_mixed_installation(why)) {
    return fmt::format(
        "ZanthoreCamera: the installation in {} is a mix of two versions and does not start: an update was cut off "
        "and could neither be finished nor undone. Start the program again once its disk can be written, or "
        "install it anew. ({})",
        installation.string(), why);
  }
  return fmt::format(
      "ZanthoreCamera: the installation in {} does not start: an update was cut off there and this start cannot see "
      "to it, so whether its files are one whole version cannot be told. Start the program again once the cause in "
      "parentheses is mended, or install it anew. ({})",
      installation.string(), why);
}

bool repair_cut_off_install_at_start(const std::optional<std::string>& handover, std::string* said) {
  const auto program = vrex::framework::launchedExecutable();
  if (!program) return true;
  // The log file is placed beside the program's file as it is now: an undo may move the running
  // image's file away.
  (void)log_file_path();
  std::string incomplete;
  std::optional<vrex::framework::InstallTrial> trial;
  const AfterRepair after = repair_cut_off_install(*program, &incomplete, &trial);
  if (trial) {
    std::lock_guard lock(g_trial_mutex);
    g_trial = std::move(trial);
  }
  if (after == AfterRepair::Stop) {
    // The console too: where the operator looks, and all there is when the log cannot be written.
    const std::string text = refused_start_text(program->parent_path(), incomplete);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (said != nullptr) *said = text;
    return false;
  }
  if (after == AfterRepair::Run) return true;
  // What the previous image handed to this one goes on to the program put back.
  if (handover) vrex::framework::setRestartHandover(*handover);
  log_line(LogLevel::Info, "AppUpdate: restarting into the installation's program.");
  const std::string failure = vrex::framework::restartProcess();
  log_line(LogLevel::Error, fmt::format("AppUpdate: the installation's program could not be started. error='{}'.", failure));
  return true;
}

void prove_station_at_start(const AppHandle& app) {
  {
    std::lock_guard lock(g_trial_mutex);
    if (!g_trial) return;
  }
  // The listing may take the plug-ins' discovery time: not on the page's thread.
  (void)app.runtime().spawnBlocking([] {
    const auto listed = camera_bridge::list_devices_json(camera_bridge::process_bridge());
    std::lock_guard lock(g_trial_mutex);
    if (!g_trial) return;
    if (!listed) {
      // Not a verdict here: the next start's check lists the devices again, and undoes the update
      // when they still cannot be listed.
      log_line(LogLevel::Warn,
               fmt::format("AppUpdate: the new version cannot list its devices; the next start proves it again. "
                           "error='{}'.",
                           listed.error()));
      (void)g_trial->suspend();
    } else if (auto completed = g_trial->complete(); completed) {
      log_line(LogLevel::Info, kUpdateCompleteLine);
    } else {
      log_line(LogLevel::Warn, fmt::format("AppUpdate: the update's previous files cannot be removed. error='{}'.",
                                           completed.error()));
    }
    g_trial.reset();
  });
}

void end_station_trial() {
  std::lock_guard lock(g_trial_mutex);
  if (!g_trial) return;
  if (auto suspended = g_trial->suspend(); !suspended) {
    log_line(LogLevel::Warn,
             fmt::format("AppUpdate: the new version's trial cannot be left to the next start. error='{}'.",
                         suspended.error()));
  }
  g_trial.reset();
}

Result<Updater> build_updater(const AppHandle& app, std::string_view endpoint,
                              const std::optional<std::string>& token) {
  const std::string url(endpoint);
  if (auto parsed = vrex::framework::checkUrl(url); !parsed)
    return fail(update_error(codes::kAppUpdateInvalidEndpoint, parsed.error()));
  auto builder = vrex::framework::updaterBuilder(app);
  if (!builder) return fail(update_error(codes::kAppUpdateInitializerFailed, builder.error()));
  if (auto set = builder.value().endpoints({url}); !set)
    return fail(update_error(codes::kAppUpdateConfigureEndpointFailed, set.error()));
  if (token && !trim_unicode(*token).empty()) {
    if (auto set = builder.value().header("Authorization", *token); !set) {
      return fail(update_error(codes::kAppUpdateConfigureAuthFailed, set.error()));
    }
  }
  auto updater = builder.value().build();
  if (!updater) return fail(update_error(codes::kAppUpdateInitializerFailed, updater.error()));
  return std::move(updater).value();
}

}  // namespace app_update

Result<std::optional<UpdateInfo>> check_app_update(const AppHandle& app, std::string_view endpoint,
                                                   const std::optional<std::string>& auth_token) {
  auto updater = app_update::build_updater(app, endpoint, auth_token);
  if (!updater) return fail(std::move(updater).error());
  auto found = updater.value().check();
  if (!found) {
    log_line(LogLevel::Error, fmt::format("AppUpdate: check failed. error='{}'.", found.error()));
    return fail(check_error(found.error()));
  }
  if (!found.value()) {
    log_line(LogLevel::Info, "AppUpdate: already up to date.");
    return std::optional<UpdateInfo>();
  }
  const auto& update = *found.value();
  UpdateInfo info{update.version, update.notes.value_or(""), update.current_version, force_update_of(update.raw_json)};
  log_line(LogLevel::Info, fmt::format("AppUpdate: update available. current='{}', remote='{}', force={}.",
                                       info.current_version, info.version, info.force_update));
  return std::optional<UpdateInfo>(std::move(info));
}

namespace {

// download_and_install_update's install; stopped_station tells whether it held the installation in
// a station that an update's clean-up stopped, whose fate its end decides.
Result<void> install_update(const AppHandle& app, std::string_view endpoint, const std::optional<std::string>& auth_token,
                            const InstallHold& hold, std::shared_ptr<UpdateHold> station, const std::string& page,
                            bool& stopped_station) {
  // The claim that prepare_for_update took for this install's page is this install's, and with it
  // the station's hold: it ends with this install, however soon that fails (a bad endpoint, say).
  auto reserved = reserved_installs().take(updater_of(app), page);
  stopped_station = reserved.has_value();
  auto updater = app_update::build_updater(app, endpoint, auth_token);
  if (!updater) return fail(std::move(updater).error());
  // One install at a time: a second, from another page, is refused before it asks anything.
  if (!reserved) {
    auto claim = updater.value().claimInstall();
    if (!claim) {
      log_line(LogLevel::Error, fmt::format("AppUpdate: download/install failed. error='{}'.", claim.error()));
      return fail(install_error(claim.error()));
    }
    if (station && station->stopped()) {
      reserved_installs().install_began(page, station);
      stopped_station = true;
    }
    // From the claim on nothing begins that the restart would cut off; what runs already is seen
    // below.
    reserved.emplace(std::move(claim).value(), std::move(station));
  }
  // Nothing replaces the program under a capture or a recording, whichever client asked.
  if (const auto held = hold ? hold() : std::string(); !held.empty()) {
    const std::string text = std::string(vrex::framework::kInstallHeldText) + ": " + held;
    log_line(LogLevel::Error, fmt::format("AppUpdate: download/install failed. error='{}'.", text));
    return fail(install_error(text));
  }
  auto found = updater.value().check();
  if (!found) {
    log_line(LogLevel::Error, fmt::format("AppUpdate: re-check before install failed. error='{}'.", found.error()));
    return fail(check_error(found.error()));
  }
  if (!found.value()) return fail(std::string(kNoUpdateAvailableText));
  const auto& update = *found.value();
  log_line(LogLevel::Info, fmt::format("AppUpdate: downloading and installing. version='{}'.", update.version));

  UpdateDownloadProgress progress;
  vrex::framework::DownloadCallbacks callbacks;
  callbacks.on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> content_length) {
    progress.downloaded += chunk;
    progress.total = content_length.value_or(0);
    emit_quietly(app, kUpdateProgressEvent, to_json(progress));
  };
  callbacks.on_finished = [&] { emit_quietly(app, kUpdateFinishedEvent, kNull); };
  callbacks.may_install = hold;
  if (auto installed = updater.value().downloadAndInstall(update, callbacks, reserved->hand_over()); !installed) {
    log_line(LogLevel::Error, fmt::format("AppUpdate: download/install failed. error='{}'.", installed.error()));
    return fail(install_error(installed.error()));
  }
  return {};
}

}  // namespace

Result<void> download_and_install_update(const AppHandle& app, std::string_view endpoint,
                                         const std::optional<std::string>& auth_token, const InstallHold& hold,
                                         std::shared_ptr<UpdateHold> station, const std::string& page) {
  bool stopped_station = false;
  auto installed = install_update(app, endpoint, auth_token, hold, std::move(station), page, stopped_station);
  // Its claim and hold are let go by now: a failed install gives the station back, or leaves it
  // stopped for its page.
  if (stopped_station) reserved_installs().install_ended(updater_of(app), app, !installed);
  return installed;
}

void add_update_commands(CommandTable& table, InstallHold hold, std::shared_ptr<UpdateHold> station) {
  table.add("check_app_update", CommandForm::Async, [](CommandCall& call) -> Result<std::string> {
    auto args = call.args<std::string, std::optional<std::string>>("endpoint", "authToken");
    if (!args) return fail(std::move(args).error());
    const auto& [endpoint, token] = *args;
    // The check waits on the update server: on the blocking pool, as the download does.
    auto found = call.run_blocking(
        [app = call.app(), endpoint = endpoint, token = token] { return check_app_update(app, endpoint, token); });
    if (!found) return fail(std::move(found).error());
    return found.value() ? to_json(*found.value()) : std::string(kNull);
  });

  table.add("download_and_install_update", CommandForm::Async,
            [hold, station](CommandCall& call) -> Result<std::string> {
              auto args = call.args<std::string, std::optional<std::string>, std::optional<std::string>>(
                  "endpoint", "authToken", "page");
              if (!args) return fail(std::move(args).error());
              const auto& [endpoint, token, page] = *args;
              // The download may take minutes: it runs on the blocking pool, so other commands keep their
              // workers.
              auto installed = call.run_blocking(
                  [app = call.app(), endpoint = endpoint, token = token, page = page.value_or(""), hold, station] {
                    return download_and_install_update(app, endpoint, token, hold, station, page);
                  });
              if (!installed) return fail(std::move(installed).error());
              return std::string(kNull);
            });

  // What the install would be refused for now, as its refusal's detail says it; null when nothing
  // holds it. A page that waits to install a mandatory update asks this, not the install.
  table.add("update_install_held", CommandForm::Async,
            [hold = std::move(hold), station](CommandCall& call) -> Result<std::string> {
    // An install (or a restart for one) holds the station: another would be refused as busy.
    if (station && station->held()) return json_string(kStationHeldByUpdateText);
    // The cameras' recording states are read through the bridge: on the blocking pool.
    auto held = call.run_blocking([hold]() -> Result<std::string> { return hold ? hold() : std::string(); });
    if (!held) return fail(std::move(held).error());
    return held.value().empty() ? std::string(kNull) : json_string(held.value());
  });

  // The page whose install failed keeps the station stopped for now (its operator answered 稍后 to
  // the restart it was offered), rather than let the program restart by itself.
  table.add("restart_later", CommandForm::Sync, [](CommandCall& call) -> Result<std::string> {
    auto args = call.args<std::optional<std::string>>("page");
    if (!args) return fail(std::move(args).error());
    const auto& [page] = *args;
    (void)app_update::keep_station_stopped(page.value_or(""));
    return std::string(kNull);
  });

  // What a page says at its start: why this program restarted in place (to the first page that
  // asks), and whether a failed update left the station stopped with no restart coming.
  table.add("program_notices", CommandForm::Sync, [station = std::move(station)](CommandCall&) -> Result<std::string> {
    const auto reason = app_update::take_restart_reason();
    const bool stopped = station && station->stopped() && !station->held() && !reserved_installs().giving_back();
    Json notices{{"restartReason", nullptr}, {"stationStopped", stopped}};
    if (reason) notices["restartReason"] = *reason;
    return notices.dump();
  });
}

}  // namespace zanthore

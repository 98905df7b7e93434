#include "app/app_update.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "capture_pipeline/capture_pipeline.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/program_paths.h"
#include "common/text_util.h"
#include "vrex_framework/Process.h"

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

// Failing to reach the page never fails the download.
void emit_quietly(const AppHandle& app, std::string_view event, const std::string& payload) {
  try {
    app.emit(std::string(event), payload);
  } catch (...) {
  }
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

bool repair_cut_off_install(const std::filesystem::path& program) {
  using vrex::framework::InstallRepair;
  const auto repaired = vrex::framework::repairInterruptedInstall(program.parent_path(), program_data_folders());
  if (!repaired) {
    log_line(LogLevel::Error, fmt::format("AppUpdate: an interrupted install could not be repaired. error='{}'.", repaired.error()));
    return false;
  }
  switch (repaired.value()) {
    case InstallRepair::Nothing: return false;
    case InstallRepair::Busy:
      log_line(LogLevel::Info, "AppUpdate: another process is installing an update; its work is left alone.");
      return false;
    case InstallRepair::Cleared:
      log_line(LogLevel::Info, "AppUpdate: an install cut off before it changed anything was cleared away.");
      return false;
    case InstallRepair::Finished:
      log_line(LogLevel::Info, "AppUpdate: an interrupted install was finished; the installation is the new version.");
      return false;
    case InstallRepair::Undone:
      log_line(LogLevel::Warn, "AppUpdate: an interrupted install was undone; the installation is the previous version again.");
      return !runs_the_installed_program(program);
  }
  return false;
}

void repair_cut_off_install_at_start(const std::optional<std::string>& handover) {
  const auto program = vrex::framework::launchedExecutable();
  if (!program) return;
  // The log file is placed beside the program's file as it is now: an undo may move the running
  // image's file away.
  (void)log_file_path();
  if (!repair_cut_off_install(*program)) return;
  // What the previous image handed to this one goes on to the program put back.
  if (handover) vrex::framework::setRestartHandover(*handover);
  log_line(LogLevel::Info, "AppUpdate: restarting into the installation's program.");
  const std::string failure = vrex::framework::restartProcess();
  log_line(LogLevel::Error, fmt::format("AppUpdate: the installation's program could not be started. error='{}'.", failure));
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

Result<void> download_and_install_update(const AppHandle& app, std::string_view endpoint,
                                         const std::optional<std::string>& auth_token) {
  auto updater = app_update::build_updater(app, endpoint, auth_token);
  if (!updater) return fail(std::move(updater).error());
  // One install at a time: a second, from another page, is refused before it asks anything.
  auto claim = updater.value().claimInstall();
  if (!claim) {
    log_line(LogLevel::Error, fmt::format("AppUpdate: download/install failed. error='{}'.", claim.error()));
    return fail(install_error(claim.error()));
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
  if (auto installed = updater.value().downloadAndInstall(update, callbacks, std::move(claim).value()); !installed) {
    log_line(LogLevel::Error, fmt::format("AppUpdate: download/install failed. error='{}'.", installed.error()));
    return fail(install_error(installed.error()));
  }
  return {};
}

void add_update_commands(CommandTable& table) {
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

  table.add("download_and_install_update", CommandForm::Async, [](CommandCall& call) -> Result<std::string> {
    auto args = call.args<std::string, std::optional<std::string>>("endpoint", "authToken");
    if (!args) return fail(std::move(args).error());
    const auto& [endpoint, token] = *args;
    // The download may take minutes: it runs on the blocking pool, so other commands keep their
    // workers.
    auto installed = call.run_blocking([app = call.app(), endpoint = endpoint, token = token] {
      return download_and_install_update(app, endpoint, token);
    });
    if (!installed) return fail(std::move(installed).error());
    return std::string(kNull);
  });
}

}  // namespace zanthore

#include "app/app_update.h"

#include <fmt/format.h>

#include "capture_pipeline/capture_pipeline.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"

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

std::string install_error(const std::string& text) {
  std::string_view code = codes::kAppUpdateDownloadFailed;
  if (text.starts_with(vrex::framework::kSignatureRefusedText)) code = codes::kAppUpdateSignatureRefused;
  if (text.starts_with(vrex::framework::kRestartFailedText)) code = codes::kAppUpdateRestartFailed;
  return update_error(code, text);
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
  return {pipeline.capture_cache, pipeline.data_root, log_folder};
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
  if (auto installed = updater.value().downloadAndInstall(update, callbacks); !installed) {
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

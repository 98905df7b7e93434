/*
 * Puts the shell's own commands into the table and holds the two jobs behind them that do real
 * work: starting a link opener as a child process and asking the bridge to release its cameras.
 * The handlers that need services hold their own copy, but the bridge is only a pointer in it and
 * must outlive the table. A handler returns JSON text on success and an error string through fail.
 * For a link, control passes from the command through the choice of opener to open_external_url,
 * which checks, spawns and polls on the calling thread.
 */
#include "shell/shell_commands.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "camera/camera_devices.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/json_writer.h"
#include "common/text_util.h"
#include "ipc/log_records.h"
#include "shell/diagnostics.h"

extern char** environ;

namespace zanthore {

namespace {

constexpr const char* kNull = "null";

// Goes by code point rather than by byte, so U+00A0 or U+2003 inside a link is caught like a plain
// blank. A lone byte 0x85 lands in the 0x7f to 0x9f range and counts as a control.
bool has_control_or_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // A byte that starts no valid UTF-8 sequence is judged as itself.
    const auto decoded = decode_utf8_at(text, at);
    const char32_t point = decoded ? decoded->code_point : static_cast<unsigned char>(text[at]);
    // Malformed text moves on by one byte, so the loop still reaches the end.
    at += decoded ? decoded->length : 1;
    if (point < 0x20 || (point >= 0x7f && point <= 0x9f) || is_unicode_whitespace(point)) return true;
  }
  return false;
}

// For ENOENT the caller reads "No such file or directory (os error 2)"; this is plain text, not an
// error envelope.
std::string os_error_text(int code) { return param_text(std::error_code(code, std::system_category())); }

// Resolved when a command runs, not when it is registered.
camera_bridge::BridgeLibrary& bridge_of(const ShellServices& services) {
  return services.bridge != nullptr ? *services.bridge : camera_bridge::process_bridge();
}

}  // namespace

std::optional<std::filesystem::path> system_url_opener(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    const auto candidate = dir / "xdg-open";
    // A missing folder fails this check just as a missing file does, and the search moves on to
    // the next one.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Result<void> open_external_url(std::string_view url, const std::string& opener, std::chrono::milliseconds timeout) {
  // The opener and the error parameters both get this trimmed copy, so blanks around a link are
  // accepted and dropped.
  const std::string trimmed(trim_unicode(url));
  // Schemes are case-insensitive; the link goes on as it was written.
  const std::string scheme = ascii_lowercase(std::string_view(trimmed).substr(0, 8));
  if (!scheme.starts_with("http://") && !scheme.starts_with("https://")) {
    return fail(AppError(codes::kAppUnsupportedUrlScheme).to_envelope());
  }
  // Runs after the trim, so what it finds lies inside the link.
  if (has_control_or_space(trimmed)) return fail(AppError(codes::kAppInvalidUrl).to_envelope());
  // posix_spawn does not search PATH, but it would take a bare name relative to the current
  // folder; such a name is answered as not found instead.
  if (opener.empty() || opener.front() != '/') return fail(os_error_text(ENOENT));

  // argv only points into these strings, so the vector must neither change nor go away before the
  // spawn. The list has to end with a null pointer.
  std::vector<std::string> arguments = {opener, trimmed};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The opener's chatter goes to standard error, never into a host's answers on standard output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  if (started != 0) return fail(os_error_text(started));

  // A steady clock keeps the limit right when the wall clock is set.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Gives 0 while the child runs and its pid once it has ended, which also reaps it. The check
    // comes before the deadline test, so an opener that has finished counts even when the time is
    // up.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return fail(os_error_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still running: the caller gets its answer now, the child is reaped when it ends.
      std::thread([pid] {
        // The pid is copied into the thread because this function returns long before a slow child
        // ends.
        int ignored = 0;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      log_line(LogLevel::Warn, fmt::format("The link opener {} did not finish within {} ms.", opener, timeout.count()));
      return fail(AppError(codes::kAppOpenUrlFailed).with_param("url", trimmed).to_envelope());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child killed by a signal has no exit status, so WIFEXITED has to be asked first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(AppError(codes::kAppOpenUrlFailed).with_param("url", trimmed).to_envelope());
  }
  return {};
}

// Returns nothing: a failed release is logged and the shutdown goes on. An error means the call
// gave no code, while a non-zero code is the bridge's own answer.
void release_bridge_cameras(camera_bridge::BridgeLibrary& bridge, std::string_view reason) {
  auto code = camera_bridge::release_all_cameras(bridge);
  if (!code) {
    log_line(LogLevel::Error, fmt::format("Camera cleanup failed during {}. error='{}'.", reason, code.error()));
  } else if (code.value() != 0) {
    log_line(LogLevel::Error, fmt::format("Camera cleanup failed during {}. rc={}.", reason, code.value()));
  } else {
    log_line(LogLevel::Info, fmt::format("Camera cleanup completed during {}.", reason));
  }
}

void add_shell_commands(CommandTable& table, ShellServices services) {
  table.add("sdk_version", CommandForm::Sync, [services](CommandCall&) -> Result<std::string> {
    auto version = camera_bridge::get_version(bridge_of(services));
    if (!version) return fail(std::move(version).error());
    return json_string(version.value());
  });

  table.add("get_last_error", CommandForm::Sync, [services](CommandCall&) -> Result<std::string> {
    return json_string(camera_bridge::get_last_error(bridge_of(services)));
  });

  table.add("last_list_devices_trace", CommandForm::Sync,
            [](CommandCall&) -> Result<std::string> { return json_string(camera_commands::last_list_devices_trace()); });

  table.add("diagnostics", CommandForm::Sync, [services](CommandCall& call) -> Result<std::string> {
    const StagingInputs inputs = services.staging_inputs ? services.staging_inputs(call.app())
                                                         : process_staging_inputs(call.app().resourceDir());
    return to_json(collect_diagnostics(inputs, bridge_of(services)));
  });

  table.add("frontend_log", CommandForm::Sync, [](CommandCall& call) -> Result<std::string> {
    auto args = call.args<FrontendLogRequest>("request");
    if (!args) return fail(std::move(args).error());
    // args gives a tuple even for a single argument, hence the binding with one name.
    const auto& [request] = *args;
    frontend_log(request.level, request.source, request.message);
    return std::string(kNull);
  });

  table.add("open_external_url", CommandForm::Sync, [services](CommandCall& call) -> Result<std::string> {
    auto args = call.args<std::string>("url");
    if (!args) return fail(std::move(args).error());
    const auto& [url] = *args;
    std::string opener = services.url_opener;
    if (opener.empty()) {
      const auto found = system_url_opener();
      // The same text as for an opener path that does not exist, so the page sees one kind of
      // answer for both.
      if (!found) return fail(os_error_text(ENOENT));
      opener = found->string();
    }
    auto opened = open_external_url(url, opener, services.url_opener_timeout);
    if (!opened) return fail(std::move(opened).error());
    return std::string(kNull);
  });

  table.add("prepare_for_update", CommandForm::Sync, [services](CommandCall& call) -> Result<std::string> {
    // The page names itself, so that the install's claim ends as soon as the page goes.
    auto args = call.args<std::optional<std::string>>("page");
    if (!args) return fail(std::move(args).error());
    const auto& [page] = *args;
    // Nothing is stopped for an install that the program would refuse.
    if (services.may_stop_for_update && !services.may_stop_for_update(call.app(), page.value_or(""))) {
      // A refusal answers null just as a finished clean-up does, so the page cannot tell the two
      // apart from the answer.
      return std::string(kNull);
    }
    // Called in line, so the answer goes out only after the clean-up function has returned.
    if (services.shutdown_cleanup) services.shutdown_cleanup("prepare_for_update");
    return std::string(kNull);
  });
}

}  // namespace zanthore

#include "capture_workflow/capture_session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore {

namespace {

// The longest a cancellable sleep goes without looking at the flag.
constexpr std::chrono::milliseconds kSleepSlice{50};
// How often a wait for the end of an activity looks whether the session is idle.
constexpr std::chrono::milliseconds kIdlePoll{20};

}  // namespace

std::string_view capture_session_owner_text(CaptureSessionOwner owner) {
  switch (owner) {
    case CaptureSessionOwner::Idle: return "Idle";
    case CaptureSessionOwner::Manual: return "Manual";
    case CaptureSessionOwner::AutoExposure: return "AutoExposure";
    case CaptureSessionOwner::ControlledPhoto: return "ControlledPhoto";
  }
  return "";
}

std::shared_ptr<CaptureSession> CaptureSession::create(std::shared_ptr<const UpdateHold> update_hold) {
  return std::shared_ptr<CaptureSession>(new CaptureSession(std::move(update_hold)));
}

Result<CaptureSessionGuard> CaptureSession::begin(CaptureSessionOwner owner) {
  auto guard = state.lock();
  if (!guard) return fail(std::move(guard).error());
  // Under the state's lock: an install that takes its hold and then reads the state sees every
  // activity that began before, and none begins after.
  if (update_hold_) {
    if (auto refused = update_hold_->refuse_if_held(); !refused) return fail(std::move(refused).error());
  }
  auto& current = **guard;
  if (current.owner != CaptureSessionOwner::Idle) {
    return fail(AppError(codes::kCaptureSessionBusy)
                    .with_param("owner", capture_session_owner_text(current.owner))
                    .to_envelope());
  }
  current = CaptureSessionState{.owner = owner};
  return CaptureSessionGuard(shared_from_this(), owner);
}

Result<bool> CaptureSession::is_cancel_requested() {
  auto guard = state.lock();
  if (!guard) return fail(std::move(guard).error());
  return (*guard)->cancel_requested;
}

Result<CaptureStop> CaptureSession::stop_requested() {
  auto guard = state.lock();
  if (!guard) return fail(std::move(guard).error());
  if ((*guard)->cancel_requested) return CaptureStop::Cancel;
  if ((*guard)->workspace_closing) return CaptureStop::WorkspaceClosing;
  return CaptureStop::None;
}

Result<CaptureSessionOwner> CaptureSession::request_cancel() {
  // The operator's cancel is a capture's: auto exposure does not look at it.
  return raise_stop(&CaptureSessionState::cancel_requested, false);
}

Result<CaptureSessionOwner> CaptureSession::request_workspace_close() {
  // Leaving the workspace ends whatever holds the session, auto exposure too.
  return raise_stop(&CaptureSessionState::workspace_closing, true);
}

Result<CaptureSessionOwner> CaptureSession::raise_stop(bool CaptureSessionState::*flag, bool auto_exposure_too) {
  auto guard = state.lock();
  if (!guard) return fail(std::move(guard).error());
  auto& current = **guard;
  // An idle session has nobody to end.
  if (current.owner == CaptureSessionOwner::Manual || current.owner == CaptureSessionOwner::ControlledPhoto ||
      (auto_exposure_too && current.owner == CaptureSessionOwner::AutoExposure)) {
    current.*flag = true;
  }
  return current.owner;
}

void CaptureSession::force_reset() {
  auto guard = state.lock();
  if (!guard) return;
  **guard = CaptureSessionState{};
}

CaptureSessionGuard& CaptureSessionGuard::operator=(CaptureSessionGuard&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    owner_ = other.owner_;
  }
  return *this;
}

void CaptureSessionGuard::release() {
  if (!session_) return;
  if (auto guard = session_->state.lock()) {
    auto& current = **guard;
    // After a forced reset another activity may hold the session: it is not ours to end.
    if (current.owner == owner_) current = CaptureSessionState{};
  }
  session_.reset();
}

namespace capture_workflow {

Result<void> check_cancelled(CaptureSession& session) {
  auto requested = session.stop_requested();
  if (!requested) return fail(std::move(requested).error());
  switch (*requested) {
    case CaptureStop::None: return {};
    case CaptureStop::Cancel: return fail(AppError(codes::kCaptureCancelled).to_envelope());
    // Not a cancel: the run ends as on a failed publication, and what it finished stays.
    case CaptureStop::WorkspaceClosing: return fail(AppError(codes::kMqttSessionInactive).to_envelope());
  }
  return {};
}

Result<void> sleep_cancellable(CaptureSession& session, std::uint64_t duration_ms, std::string_view label) {
  log_line(LogLevel::Info, fmt::format("CaptureWorkflow: waiting for {}. durationMs={}.", label, duration_ms));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    if (auto checked = check_cancelled(session); !checked) return checked;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSleepSlice));
  }
  return check_cancelled(session);
}

bool wait_until_idle(CaptureSession& session, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    {
      auto current = session.state.lock();
      if (!current || (*current)->owner == CaptureSessionOwner::Idle) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kIdlePoll);
  }
}

}  // namespace capture_workflow

}  // namespace zanthore

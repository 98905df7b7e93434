#pragma once
// The capture session: the one application-wide token of the activity that drives the projectors
// and cameras (a manual capture, the auto exposure run or a remote photo session), with the cancel
// flag that the local cancel sets and the leave's flag, which every long step polls. An activity takes it with begin()
// and gives it back when its guard goes, however it ends.
//
// Threads: the workflows' task workers, the UI thread (cancel, forced reset) and the MQTT worker
// (remote photo sessions). The lock "capture_session.state" is held only for a few field reads
// and writes, never across a sleep, a wait, a camera call or a publication, and no other lock is
// taken while it is held (the whole order: the lock table in app/app_state.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/named_lock.h"
#include "common/result.h"
#include "common/update_hold.h"

namespace zanthore {

enum class CaptureSessionOwner : std::uint8_t { Idle, Manual, AutoExposure, ControlledPhoto };

// "Idle", "Manual", "AutoExposure", "ControlledPhoto": the owner of capture.session_busy.
std::string_view capture_session_owner_text(CaptureSessionOwner owner);

// Why the activity that holds the session is asked to end. A cancel discards what it captured; the
// workspace closing ends it as the loss of its workspace session would, so that what it finished
// stays in the pipeline. A cancel outranks the closing.
enum class CaptureStop : std::uint8_t { None, Cancel, WorkspaceClosing };

struct CaptureSessionState {
  CaptureSessionOwner owner = CaptureSessionOwner::Idle;
  // Both false whenever an owner takes the session or it goes idle.
  bool cancel_requested = false;
  bool workspace_closing = false;
};

class CaptureSessionGuard;

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  // With the install's hold, which no activity begins under.
  static std::shared_ptr<CaptureSession> create(std::shared_ptr<const UpdateHold> update_hold = nullptr);

  // The session for `owner`; app_update.installing while an install holds the station, else
  // capture.session_busy {owner: the holder}.
  Result<CaptureSessionGuard> begin(CaptureSessionOwner owner);
  // The operator's cancel alone.
  Result<bool> is_cancel_requested();
  // What the activity is asked to end for, if anything.
  Result<CaptureStop> stop_requested();
  // The local cancel: raises the flag only while Manual or ControlledPhoto holds the session.
  // Returns the owner found.
  Result<CaptureSessionOwner> request_cancel();
  // Leaving the workspace: asks whoever holds the session (auto exposure too) to end as
  // CaptureStop::WorkspaceClosing. Returns the owner found.
  Result<CaptureSessionOwner> request_workspace_close();
  // The clean-up's and the workspace exit's reset: idle and no cancel, whoever holds it; a
  // poisoned state is left alone.
  void force_reset();

  NamedMutex<CaptureSessionState> state{"capture_session.state"};

 private:
  explicit CaptureSession(std::shared_ptr<const UpdateHold> update_hold) : update_hold_(std::move(update_hold)) {}
  Result<CaptureSessionOwner> raise_stop(bool CaptureSessionState::*flag, bool auto_exposure_too);

  const std::shared_ptr<const UpdateHold> update_hold_;
};

// Holds the session for one activity; releasing it (the destructor) returns the session to idle
// unless another owner has it by then. Move-only.
class CaptureSessionGuard {
 public:
  CaptureSessionGuard(CaptureSessionGuard&& other) noexcept = default;
  CaptureSessionGuard& operator=(CaptureSessionGuard&& other) noexcept;
  CaptureSessionGuard(const CaptureSessionGuard&) = delete;
  CaptureSessionGuard& operator=(const CaptureSessionGuard&) = delete;
  ~CaptureSessionGuard() { release(); }

  CaptureSessionOwner owner() const { return owner_; }
  // Gives the guard up without touching the session: its holder has already handed the session
  // on (a remote photo session keeps it after its start message has been answered).
  void abandon() { session_.reset(); }

 private:
  friend class CaptureSession;
  CaptureSessionGuard(std::shared_ptr<CaptureSession> session, CaptureSessionOwner owner)
      : session_(std::move(session)), owner_(owner) {}
  void release();

  std::shared_ptr<CaptureSession> session_;
  CaptureSessionOwner owner_;
};

namespace capture_workflow {

// capture.cancelled once the cancel flag is set, mqtt.session_inactive once the workspace is
// closing; the state lock's poison passes through.
Result<void> check_cancelled(CaptureSession& session);

// Sleeps `duration_ms`, checking for a cancel before every slice of at most 50 ms and once more at
// the end. Logs "CaptureWorkflow: waiting for {label}. durationMs={}." first.
Result<void> sleep_cancellable(CaptureSession& session, std::uint64_t duration_ms, std::string_view label);

// Waits up to `bound`, looking every 20 ms, for the session to be idle; true when it is, and at once
// on a poisoned state.
bool wait_until_idle(CaptureSession& session, std::chrono::milliseconds bound);

}  // namespace capture_workflow

}  // namespace zanthore

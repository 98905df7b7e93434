#pragma once
// The hold an install of an update puts on the station: from the install's claim until the program
// restarts into the new version, or the install fails, nothing may begin that the restart would
// cut off (a recording, a capture, a controlled photo session, auto exposure). The paths that begin
// such work look at it under the lock under which their work becomes visible (the capture session's
// state, the camera's slot), and the install takes it before it looks for work that runs; so
// whatever began before the hold is seen by that look, and nothing begins after it.
//
// The update's clean-up (prepare_for_update) stops the station for good in this process: from then
// on it is stopped, and only a restart brings its cameras back. A camera action refused meanwhile
// says that an update holds the station.
//
// Threads: any. Only the holder of the install's claim takes and releases it.

#include <atomic>

#include "common/result.h"

namespace zanthore {

class UpdateHold {
 public:
  void take() { held_.store(true); }
  void release() { held_.store(false); }
  bool held() const { return held_.load(); }
  // app_update.installing while held.
  Result<void> refuse_if_held() const;

  void mark_stopped() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }
  // app_update.station_held once stopped.
  Result<void> refuse_if_stopped() const;

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace zanthore

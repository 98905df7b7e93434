// Shared pieces of the camera tests: the stand-in bridge and a lease held by hand on a slot.
#pragma once

#include <chrono>
#include <thread>

#include "app/app_log.h"
#include "camera/camera_manager.h"
#include "camera/tests/fake_bridge/fake_bridge_control.h"

namespace zanthore {

// Polls until `done` holds or ten seconds pass.
template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A copy of the slot's fields, taken under its lock.
inline CameraSlotFields fields_copy(CameraSlot& slot) {
  auto guard = slot.fields.lock();
  return **guard;
}

// Marks the slot leased by `owner`, as an acquisition does.
inline void hold_test_lease(CameraSlot& slot, CameraLeaseOwner owner) {
  auto fields = slot.fields.lock();
  (*fields)->lease_owner = owner;
  (*fields)->lifecycle = std::string(lease_owner_text(owner));
}

// Releases the slot's lease and wakes its waiters, as the last copy of a lease does.
inline void release_test_lease(CameraSlot& slot) {
  {
    auto fields = slot.fields.lock();
    (*fields)->lease_owner.reset();
    (*fields)->lifecycle = (*fields)->connected ? "connected_idle" : "closed";
  }
  slot.lease_released.notify_all();
}

}  // namespace zanthore

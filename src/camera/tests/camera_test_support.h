// Shared pieces of the camera tests: the stand-in bridge and a lease held by hand on a slot.
#pragma once

#include "camera/camera_manager.h"
#include "common/app_log.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/fake_bridge_control.h"

namespace zanthore {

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

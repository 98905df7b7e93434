#pragma once
// Camera leases: one task's exclusive use of one camera. While a slot has a lease owner, the
// command-side operations refuse with camera.busy, and closing every camera waits for the release.

#include <string_view>

namespace zanthore {

// Who holds a camera lease; no lease is the absence of an owner.
enum class CameraLeaseOwner { preview, manual_capture, auto_exposure, controlled_photo };

// The owner's name: the slot's lifecycle while leased, busyOwner and camera.busy's owner.
std::string_view lease_owner_text(CameraLeaseOwner owner);

}  // namespace zanthore

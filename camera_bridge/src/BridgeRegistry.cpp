/*
 * Opens and closes cameras by handle and gives callers locked access to an open one. An identifier
 * is pending while its camera is created, listed with a handle while it is open, and pending again
 * while a single close shuts it down. Camera calls go through lockCameraContext, which finds the
 * context under the registry lock and then waits for the context's own lock. Closing takes the
 * entries out of the maps first and runs the slow camera steps afterwards.
 */
#include "BridgeRegistry.h"

#include <map>
#include <set>
#include <stdexcept>

#include "BridgeText.h"
#include "LastError.h"
#include "vrex_camera/CameraFactory.h"

namespace vrex::bridge {

namespace {

// An open camera has an entry in both maps, one under its handle and one under the identifier
// given at open, and both are added under one hold of the mutex. Counting starts at 1, so 0 is not
// a handle.
struct Registry {
    std::mutex mutex;
    std::map<std::int32_t, std::shared_ptr<CameraContext>> contexts_by_handle;
    std::map<std::string, std::int32_t> handles_by_device_id;
    std::set<std::string> pending_device_ids;
    std::int32_t next_handle = 1;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Takes the registry mutex itself, so the caller must not hold it: std::mutex is not recursive. An
// identifier that is no longer listed is ignored.
void forgetPending(const std::string& device_id) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.pending_device_ids.erase(device_id);
}

// Lets the close sequence go on after a step throws, and keeps a second exception, such as a
// failed string allocation for forgetPending's argument, from leaving a catch block.
template <typename Call>
void ignoringFailure(Call&& call) noexcept {
    try {
        call();
    } catch (...) {
    }
}

}  // namespace

LockedCameraContext lockCameraContext(std::int32_t handle) {
    std::shared_ptr<CameraContext> context;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        const auto found = reg.contexts_by_handle.find(handle);
        if (found == reg.contexts_by_handle.end()) throw std::runtime_error("Invalid camera handle");
        context = found->second;
    }
    LockedCameraContext guard{context, std::unique_lock<std::mutex>(context->mutex), nullptr};
    // Tested only once the lock is held: a close may have run while this call waited, leaving the
    // adapter null. The throw unlocks the context through guard.
    if (context->closing) throw std::runtime_error("Camera handle is closing");
    guard.adapter = context->adapter;
    return guard;
}

void closeCameraContext(const std::shared_ptr<CameraContext>& context) noexcept {
    if (!context) return;
    std::lock_guard<std::mutex> lock(context->mutex);
    context->closing = true;
    if (const auto& adapter = context->adapter) {
        ignoringFailure([&] { adapter->stopRecording(); });
        ignoringFailure([&] { adapter->stopPreview(); });
        ignoringFailure([&] { adapter->stopCapture(); });
        ignoringFailure([&] { adapter->disconnect(); });
    }
    context->adapter.reset();
}

void recordCameraError(const std::shared_ptr<CameraAdapter>& adapter, const std::string& fallback) {
    if (!adapter) {
        recordBridgeError(fallback);
        return;
    }
    // The exports call this while still holding the context lock, so another call on the handle
    // cannot replace the error before it is read.
    const CameraError error = adapter->getLastError();
    setBridgeLastError(formatCameraErrorText(error, fallback), kCameraErrorKind, static_cast<std::int32_t>(error.code),
                       error.source, error.native_code);
}

std::int32_t openCamera(const char* device_id, std::int32_t* out_handle) {
    if (device_id == nullptr || out_handle == nullptr) {
        recordBridgeError("device_id or out_handle is null");
        return -1;
    }
    Registry& reg = registry();
    bool marked_pending = false;
    try {
        const std::string id(device_id);
        {
            std::lock_guard<std::mutex> lock(reg.mutex);
            // The test and the insertion share one hold of the lock, so of two threads opening the
            // same identifier one goes on and the other gets -4.
            if (reg.handles_by_device_id.count(id) != 0 || reg.pending_device_ids.count(id) != 0) {
                setBridgeLastError("Camera device is already open", kDeviceBusyKind, 0, kBridgeSource, 0);
                return -4;
            }
            reg.pending_device_ids.insert(id);
            marked_pending = true;
        }

        // Outside the registry lock: creating a camera may load a plug-in, which takes long.
        auto adapter = CameraFactory::getInstance().createCamera(id);
        if (!adapter) {
            forgetPending(id);
            recordBridgeError("Failed to create camera");
            return -2;
        }
        auto context = std::make_shared<CameraContext>();
        context->adapter = adapter;
        context->info = adapter->getInfo();
        context->requested_device_id = id;

        // Swapping the pending mark for the map entries under one lock leaves no moment at which
        // the identifier looks free. The first successful open returns 1 and the next 2; a failed
        // creation uses up no number.
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.pending_device_ids.erase(id);
        const std::int32_t handle = reg.next_handle;
        reg.contexts_by_handle.emplace(handle, context);
        reg.handles_by_device_id.emplace(id, handle);
        ++reg.next_handle;
        *out_handle = handle;
        return 0;
    } catch (const std::exception& error) {
        // Only an identifier this call marked is ours to release.
        if (marked_pending) ignoringFailure([&] { forgetPending(device_id); });
        recordException(error);
    } catch (...) {
        if (marked_pending) ignoringFailure([&] { forgetPending(device_id); });
        recordUnknownException();
    }
    return -3;
}

std::int32_t closeCamera(std::int32_t handle) {
    Registry& reg = registry();
    std::shared_ptr<CameraContext> context;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        const auto found = reg.contexts_by_handle.find(handle);
        if (found == reg.contexts_by_handle.end()) {
            setBridgeLastError("Invalid camera handle", kInvalidHandleKind, 0, kBridgeSource, 0);
            return -1;
        }
        context = found->second;
        reg.handles_by_device_id.erase(context->requested_device_id);
        // The identifier stays reserved while the camera shuts down, so an open in that time gets
        // -4 instead of reaching a device still in use.
        reg.pending_device_ids.insert(context->requested_device_id);
        reg.contexts_by_handle.erase(found);
    }
    closeCameraContext(context);
    forgetPending(context->requested_device_id);
    return 0;
}

std::int32_t closeCameraByDeviceId(const char* device_id) {
    if (device_id == nullptr) {
        recordBridgeError("device_id is null");
        return -1;
    }
    Registry& reg = registry();
    std::shared_ptr<CameraContext> context;
    {
        const std::string id(device_id);
        std::lock_guard<std::mutex> lock(reg.mutex);
        const auto by_id = reg.handles_by_device_id.find(id);
        if (by_id == reg.handles_by_device_id.end()) return 0;
        const auto found = reg.contexts_by_handle.find(by_id->second);
        if (found != reg.contexts_by_handle.end()) {
            context = found->second;
            reg.pending_device_ids.insert(context->requested_device_id);
            reg.contexts_by_handle.erase(found);
        }
        reg.handles_by_device_id.erase(by_id);
    }
    if (context) {
        closeCameraContext(context);
        forgetPending(context->requested_device_id);
    }
    return 0;
}

std::int32_t releaseAllCameras() {
    Registry& reg = registry();
    std::vector<std::shared_ptr<CameraContext>> contexts;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        for (const auto& [handle, context] : reg.contexts_by_handle) contexts.push_back(context);
        // The counter is left alone, so a handle from before the release stays invalid when
        // cameras are opened again.
        reg.contexts_by_handle.clear();
        reg.handles_by_device_id.clear();
        reg.pending_device_ids.clear();
    }
    for (const auto& context : contexts) closeCameraContext(context);
    return 0;
}

}  // namespace vrex::bridge

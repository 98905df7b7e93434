// The MV_CC_ operations over the simulator. Each takes the simulator lock, checks the handle, counts
// the call, applies injected faults and then acts on the camera's nodes and stream.
#include "vrex_mvs/MvsApi.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Simulator.h"

using vrex::mvs::Camera;
using vrex::mvs::Clock;
using vrex::mvs::Simulator;

namespace {

// Both packet-size bounds are inclusive: 576 and 9000 pass, 575 and 9001 give MVS_E_PARAMETER.
constexpr int kMinPacketSize = 576;
constexpr int kMaxPacketSize = 9000;
constexpr std::uint32_t kMaxBufferCount = 64;

// The error codes lie above INT_MAX, so the cast makes them negative: MVS_E_PARAMETER (0x80000004)
// comes out as -2147483644, while MVS_OK stays 0. MV_CC_GetOptimalPacketSize depends on this,
// because its callers tell a size from an error by the sign.
int result(std::uint32_t code) { return static_cast<int>(code); }

// Formats a value for the write log. Seven significant digits hide the noise of widening a float
// to double: 0.1f is logged as 0.1, not as 0.1000000015.
std::string number(double value) {
    std::ostringstream out;
    out.precision(7);
    out << value;
    return out.str();
}

// Fills only the part that matches the camera's transport and leaves the others zeroed, so a
// reader must pick the part by transport_type. A transport outside the three cases leaves both
// pointers null, and the record then carries just its type and sim_key.
void fillDeviceInfo(const Camera& camera, MV_CC_DEVICE_INFO& info) {
    std::memset(&info, 0, sizeof info);
    info.transport_type = camera.spec.transport;
    char* serial = nullptr;
    char* model = nullptr;
    switch (camera.spec.transport) {
        case MVS_TRANSPORT_GIGE:
            serial = info.gige.serial, model = info.gige.model;
            info.gige.ip_address = 0xA9FE0000u + static_cast<std::uint32_t>(camera.spec.name.size());
            break;
        case MVS_TRANSPORT_USB:
            serial = info.usb3.serial, model = info.usb3.model;
            break;
        case MVS_TRANSPORT_CAMERALINK:
            serial = info.camera_link.serial, model = info.camera_link.model;
            break;
        default:
            break;
    }
    // snprintf cuts a longer text to 63 characters and still terminates it.
    if (serial != nullptr) std::snprintf(serial, MVS_TEXT_SIZE, "%s", camera.spec.serial.c_str());
    if (model != nullptr) std::snprintf(model, MVS_TEXT_SIZE, "%s", camera.spec.model.c_str());
    // MV_CC_CreateHandle finds the camera by this field, whatever the transport, so it is filled
    // outside the switch.
    std::snprintf(info.sim_key, MVS_TEXT_SIZE, "%s", camera.spec.name.c_str());
}

// The frame rate the camera runs at may change with this write: start the lag of ResultingFrameRate.
void noteRateChange(Camera& camera) { camera.resulting_lag_left = camera.spec.resulting_fps_lag_reads; }

// Stores a new width or height, or leaves the node untouched and returns the reason. A grabbing
// camera refuses before the value is even looked at, so the frame size cannot change in
// mid-stream.
std::uint32_t writeInt(Camera& camera, vrex::mvs::IntNode& node, std::int64_t value) {
    if (camera.grabbing) return MVS_E_ACCESS_DENIED;
    // Steps count from the minimum, not from zero: with min 10 and increment 8, 26 passes (16 % 8
    // is 0) and 24 fails (14 % 8 is 6). The increment must not be zero.
    if (value < node.min || value > node.max || (value - node.min) % node.increment != 0) return MVS_E_PARAMETER;
    node.value = value;
    return MVS_OK;
}

// Unlike writeInt, this moves a value that is off the step to the nearest step instead of refusing
// it. It knows nothing of grabbing or auto modes; the caller checks those it needs.
std::uint32_t writeFloat(vrex::mvs::FloatNode& node, float value) {
    // The finite test is needed for NaN, which compares false with both limits and would otherwise
    // be stored.
    if (!std::isfinite(value) || value < node.min || value > node.max) return MVS_E_PARAMETER;
    if (node.increment > 0) {
        const float steps = std::round((value - node.min) / node.increment);
        // With min 0 and increment 0.5, a request of 1.3 is 2.6 steps, rounds to 3 and becomes
        // 1.5. If max is 1.3, which is not on a step, the rounded value would pass the limit, so
        // it is brought back to 1.3.
        value = std::min(node.max, node.min + steps * node.increment);
    }
    node.value = value;
    return MVS_OK;
}

// Matches case-sensitively and returns UINT32_MAX for unknown text, because 0 is already taken by
// "Off".
std::uint32_t autoModeFromText(const char* text) {
    if (std::strcmp(text, "Off") == 0) return 0;
    if (std::strcmp(text, "Once") == 0) return 1;
    if (std::strcmp(text, "Continuous") == 0) return 2;
    return UINT32_MAX;
}

// Applies a numeric enum write. The pixel format is locked while grabbing and must be one the
// camera's scenario lists; the two auto modes can change at any time and take 0 to 2.
std::uint32_t writeEnum(Camera& camera, const std::string& node, std::uint32_t value) {
    if (node == "PixelFormat") {
        if (camera.grabbing) return MVS_E_ACCESS_DENIED;
        for (auto supported : camera.spec.pixel_formats) {
            if (supported == value) {
                camera.pixel_format = value;
                return MVS_OK;
            }
        }
        return MVS_E_NOT_SUPPORTED;
    }
    if (node == "ExposureAuto" || node == "GainAuto") {
        if (value > 2) return MVS_E_PARAMETER;
        (node == "ExposureAuto" ? camera.exposure_auto : camera.gain_auto) = value;
        return MVS_OK;
    }
    return MVS_E_NOT_SUPPORTED;
}

// Must accept the same names as writeEnum. The setters ask it first, so that a write to an unknown
// node is refused before it reaches the write log.
bool isEnumNode(const std::string& node) { return node == "PixelFormat" || node == "ExposureAuto" || node == "GainAuto"; }

}  // namespace

extern "C" {

int MV_CC_EnumDevices(uint32_t transport_mask, MvsDeviceList* list) {
    auto& sim = Simulator::instance();
    // Methods whose names end in Locked are called with this mutex held. It is a plain std::mutex,
    // so locking it again further down on the same thread would not work.
    std::lock_guard<std::mutex> lock(sim.mutex);
    // No camera is involved here, so null is passed in its place. An injected fault comes back as
    // a nonzero code and wins over the argument check below.
    if (const auto injected = sim.enterCallLocked(nullptr, "MV_CC_EnumDevices", nullptr)) return result(injected);
    if (list == nullptr) return result(MVS_E_PARAMETER);
    // The records stay valid until this thread enumerates again.
    thread_local std::vector<MV_CC_DEVICE_INFO> records;
    records.clear();
    for (const auto& camera : sim.cameras_) {
        if (!camera->present || (camera->spec.transport & transport_mask) == 0) continue;
        // Stops at the capacity of the caller's devices array; further cameras are left out
        // without an error.
        if (records.size() == MVS_MAX_DEVICES) break;
        records.emplace_back();
        fillDeviceInfo(*camera, records.back());
    }
    list->count = static_cast<uint32_t>(records.size());
    // The pointers are taken only once the vector is complete, since growing it could move the
    // records and leave earlier pointers dangling.
    for (std::size_t i = 0; i < records.size(); ++i) list->devices[i] = &records[i];
    return MVS_OK;
}

// Makes a closed handle for the camera named in the record. Nothing is reserved yet, so several
// handles can name one camera; ownership is settled in MV_CC_OpenDevice.
int MV_CC_CreateHandle(void** handle, const MV_CC_DEVICE_INFO* info) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    if (handle == nullptr || info == nullptr) return result(MVS_E_PARAMETER);
    // The record is the caller's copy and may lack a terminator, so the read is bounded by the
    // field size.
    std::string key(info->sim_key, strnlen(info->sim_key, MVS_TEXT_SIZE));
    Camera* camera = sim.findCameraLocked(key);
    // Runs before the null test below, so a call for an unknown camera is still counted and can
    // still meet an injected fault.
    if (const auto injected = sim.enterCallLocked(camera, "MV_CC_CreateHandle", nullptr)) return result(injected);
    if (camera == nullptr) return result(MVS_E_NO_DEVICE);
    // A handle is a number used as a key into handles_, not the address of an object, and must
    // never be dereferenced. The entry keeps the camera's name rather than a pointer to it.
    const std::uintptr_t id = sim.next_handle_;
    sim.next_handle_ += 16;
    sim.handles_[id].camera = key;
    *handle = reinterpret_cast<void*>(id);
    return MVS_OK;
}

// Also serves a handle that was not closed first: it stops the stream and frees the camera before
// the entry goes. Unlike MV_CC_CloseDevice, it adds no "#close" to the write log.
int MV_CC_DestroyHandle(void* handle) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_DestroyHandle", nullptr, false);
    if (access.code != MVS_OK) return result(access.code);
    // The camera is touched only if this handle still owns it; otherwise the reset could stop a
    // stream that belongs to another handle.
    if (access.handle->open && sim.aliveLocked(*access.handle) && access.camera->owner_handle == reinterpret_cast<std::uintptr_t>(handle)) {
        access.camera->grabbing = false;
        access.camera->owner_handle = 0;
    }
    sim.handles_.erase(reinterpret_cast<std::uintptr_t>(handle));
    // Wakes waiting threads so that they can notice the handle is gone.
    sim.frame_ready_.notify_all();
    return MVS_OK;
}

// Makes the handle the camera's single owner. The checks run in a fixed order: a handle that is
// already open gives MVS_E_CALL_ORDER even if the access mode is bad too, and a missing camera is
// reported before a busy one.
int MV_CC_OpenDevice(void* handle, uint32_t access_mode, uint16_t /*switchover_key*/) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_OpenDevice", nullptr, false);
    if (access.code != MVS_OK) return result(access.code);
    if (access.handle->open) return result(MVS_E_CALL_ORDER);
    if (access_mode != MVS_ACCESS_EXCLUSIVE) return result(MVS_E_PARAMETER);
    Camera* camera = access.camera;
    if (camera == nullptr || !camera->present) return result(MVS_E_NO_DEVICE);
    if (camera->owner_handle != 0) {
        auto owner = sim.handles_.find(camera->owner_handle);
        // A recorded owner blocks the open only while its handle exists and is alive. A leftover
        // owner, such as a handle whose camera was unplugged, is simply replaced below.
        if (owner != sim.handles_.end() && sim.aliveLocked(owner->second)) return result(MVS_E_ACCESS_DENIED);
    }
    access.handle->open = true;
    // Ties the handle to the camera's present generation, which lets a later check tell this
    // opening from the camera's state after a change of generation.
    access.handle->generation = camera->generation;
    camera->owner_handle = reinterpret_cast<std::uintptr_t>(handle);
    camera->write_log.push_back("#open");
    return MVS_OK;
}

int MV_CC_CloseDevice(void* handle) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_CloseDevice", nullptr, false);
    if (access.code != MVS_OK) return result(access.code);
    if (!access.handle->open) return result(MVS_E_CALL_ORDER);
    // When the handle is no longer alive, only its own flag is cleared. The camera may have a new
    // owner by then, whose stream must go on.
    if (sim.aliveLocked(*access.handle)) {
        access.camera->grabbing = false;
        access.camera->owner_handle = 0;
        access.camera->write_log.push_back("#close");
    }
    access.handle->open = false;
    sim.frame_ready_.notify_all();
    return MVS_OK;
}

// Goes past accessLocked on purpose of its result: it answers 1 or 0, never an error code, so a
// null or unknown handle gives 0. It counts the call itself and consumes no injected fault.
int MV_CC_IsDeviceConnected(void* handle) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    ++sim.global_calls_["MV_CC_IsDeviceConnected"];
    auto it = sim.handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it != sim.handles_.end() && sim.aliveLocked(it->second) ? 1 : 0;
}

// Accepts strategies 0 to 3; the value is checked but not kept.
int MV_CC_SetGrabStrategy(void* handle, int strategy) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_SetGrabStrategy", nullptr, true);
    if (access.code != MVS_OK) return result(access.code);
    return strategy >= 0 && strategy <= 3 ? MVS_OK : result(MVS_E_PARAMETER);
}

int MV_CC_GetOptimalPacketSize(void* handle) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_GetOptimalPacketSize", nullptr, true);
    if (access.code != MVS_OK) return result(access.code);
    if (access.camera->spec.transport != MVS_TRANSPORT_GIGE) return result(MVS_E_NOT_SUPPORTED);
    // Shares the return value with the error codes, which are negative after the cast in result.
    return access.camera->spec.optimal_packet_size;
}

int MV_GIGE_SetGevSCPSPacketSize(void* handle, uint32_t packet_size) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_GIGE_SetGevSCPSPacketSize", nullptr, true);
    if (access.code != MVS_OK) return result(access.code);
    std::uint32_t code = MVS_OK;
    if (access.camera->spec.transport != MVS_TRANSPORT_GIGE) code = MVS_E_NOT_SUPPORTED;
    else if (packet_size < kMinPacketSize || packet_size > kMaxPacketSize) code = MVS_E_PARAMETER;
    // Refused writes are logged too, together with their code, so the log shows what a caller
    // tried and not just what took effect. The size itself is not stored on the camera.
    Simulator::logWrite(*access.camera, "GevSCPSPacketSize", std::to_string(packet_size), code);
    return result(code);
}

int MV_CC_SetImageNodeNum(void* handle, uint32_t buffer_count) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_SetImageNodeNum", nullptr, true);
    if (access.code != MVS_OK) return result(access.code);
    // The accepted range is 1 to 64 buffers, both included. This setting leaves no entry in the
    // write log.
    if (buffer_count < 1 || buffer_count > kMaxBufferCount) return result(MVS_E_PARAMETER);
    access.camera->buffer_count = buffer_count;
    return MVS_OK;
}

int MV_CC_StartGrabbing(void* handle) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_StartGrabbing", nullptr, true);
    if (access.code != MVS_OK) return result(access.code);
    Camera& camera = *access.camera;
    if (camera.grabbing) return result(MVS_E_CALL_ORDER);
    camera.grabbing = true;
    // The first frame falls due one full period after the start, not at once: at an effective 50
    // frames per second that is 20 ms. The effective rate must be above zero, as it is the
    // divisor.
    camera.next_frame_due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(1.0 / camera.effectiveFrameRate()));
    camera.write_log.push_back("#start");
    return MVS_OK;
}

int MV_CC_StopGrabbing(void* handle) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_StopGrabbing", nullptr, true);
    if (access.code != MVS_OK) return result(access.code);
    if (!access.camera->grabbing) return result(MVS_E_CALL_ORDER);
    access.camera->grabbing = false;
    access.camera->write_log.push_back("#stop");
    // Lets a thread waiting for a frame wake up and see that the stream has stopped.
    sim.frame_ready_.notify_all();
    return MVS_OK;
}

// Takes no lock here, because holding the simulator lock across a wait of up to timeout_ms would
// stall every other operation.
int MV_CC_GetImageBuffer(void* handle, MvsFrameOut* frame, uint32_t timeout_ms) {
    return Simulator::instance().getImageBuffer(handle, frame, timeout_ms);
}

int MV_CC_FreeImageBuffer(void* handle, MvsFrameOut* frame) { return Simulator::instance().freeImageBuffer(handle, frame); }

// Converts a tightly packed image to BGR8, the only target it knows. The handle serves the access
// check alone; the image comes wholly from param, and target_length is set only on success.
int MV_CC_ConvertPixelType(void* handle, MvsConvertParam* param) {
    auto& sim = Simulator::instance();
    {
        // The lock covers just the handle check. The pixel loop works on the caller's buffers and
        // needs no simulator state, so a large image does not hold up other calls.
        std::lock_guard<std::mutex> lock(sim.mutex);
        auto access = sim.accessLocked(handle, "MV_CC_ConvertPixelType", nullptr, false);
        if (access.code != MVS_OK) return result(access.code);
    }
    if (param == nullptr || param->source_data == nullptr || param->target_buffer == nullptr) return result(MVS_E_PARAMETER);
    if (param->target_pixel_type != MVS_PIXEL_BGR8) return result(MVS_E_NOT_SUPPORTED);
    const int bytes = vrex::mvs::bytesPerPixel(param->source_pixel_type);
    if (bytes == 0) return result(MVS_E_NOT_SUPPORTED);
    const std::uint64_t width = param->width, height = param->height;
    if (width == 0 || height == 0) return result(MVS_E_PARAMETER);
    // Rows have no padding on either side: a 4 x 2 Bayer image needs 8 source bytes and 24 target
    // bytes.
    if (param->source_length < width * height * static_cast<std::uint64_t>(bytes)) return result(MVS_E_PARAMETER);
    if (param->target_buffer_size < width * height * 3) return result(MVS_E_BUFFER_SMALL);

    const unsigned char* src = param->source_data;
    unsigned char* dst = param->target_buffer;
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint64_t i = y * width + x;
            unsigned char b, g, r;
            switch (param->source_pixel_type) {
                case MVS_PIXEL_BAYER_RG8: {
                    // Nearest neighbour over the 2x2 cell R G / G B.
                    const std::uint64_t cx = x & ~1ull, cy = y & ~1ull;
                    // The pixel (3, 2) lies in the cell starting at (2, 2), so red is read at (2,
                    // 2), green at (3, 2) and blue at (3, 3). With an odd width of 5, column 4 has
                    // no right neighbour, and the limit keeps x1 at 4 instead of reading into the
                    // next row.
                    const std::uint64_t x1 = std::min(cx + 1, width - 1), y1 = std::min(cy + 1, height - 1);
                    r = src[cy * width + cx];
                    g = src[cy * width + x1];
                    b = src[y1 * width + x1];
                    break;
                }
                case MVS_PIXEL_RGB8:
                // The four-byte formats differ only in the stride given by bytes; their alpha is
                // dropped.
                case MVS_PIXEL_RGBA8:
                    r = src[i * bytes], g = src[i * bytes + 1], b = src[i * bytes + 2];
                    break;
                case MVS_PIXEL_BGR8:
                case MVS_PIXEL_BGRA8:
                    b = src[i * bytes], g = src[i * bytes + 1], r = src[i * bytes + 2];
                    break;
                default:
                    // Reached by formats such as Mono8, whose one byte per pixel becomes all three
                    // channels.
                    b = g = r = src[i];
                    break;
            }
            dst[i * 3] = b, dst[i * 3 + 1] = g, dst[i * 3 + 2] = r;
        }
    }
    param->target_length = static_cast<uint32_t>(width * height * 3);
    return MVS_OK;
}

int MV_CC_GetIntValue(void* handle, const char* node, MvsIntValue* value) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_GetIntValue", node, true);
    if (access.code != MVS_OK) return result(access.code);
    // Checked after accessLocked, so a bad handle or an injected fault is reported ahead of a null
    // argument. It must still come before the std::string below, which cannot be built from null.
    if (node == nullptr || value == nullptr) return result(MVS_E_PARAMETER);
    const std::string name = node;
    if (name != "Width" && name != "Height") return result(MVS_E_NOT_SUPPORTED);
    const auto& n = name == "Width" ? access.camera->width : access.camera->height;
    *value = MvsIntValue{n.value, n.min, n.max, n.increment};
    return MVS_OK;
}

int MV_CC_SetIntValue(void* handle, const char* node, int64_t value) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_SetIntValue", node, true);
    if (access.code != MVS_OK) return result(access.code);
    if (node == nullptr) return result(MVS_E_PARAMETER);
    const std::string name = node;
    if (name != "Width" && name != "Height") return result(MVS_E_NOT_SUPPORTED);
    Camera& camera = *access.camera;
    const auto code = writeInt(camera, name == "Width" ? camera.width : camera.height, value);
    // The log holds the requested value whether or not writeInt took it. Unknown nodes returned
    // earlier and leave no entry.
    Simulator::logWrite(camera, name, std::to_string(value), code);
    return result(code);
}

// Reads a float node with its limits. Reading ResultingFrameRate is not free of effects: each read
// can use up one step of the lag that noteRateChange started.
int MV_CC_GetFloatValue(void* handle, const char* node, MvsFloatValue* value) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_GetFloatValue", node, true);
    if (access.code != MVS_OK) return result(access.code);
    if (node == nullptr || value == nullptr) return result(MVS_E_PARAMETER);
    Camera& camera = *access.camera;
    const std::string name = node;
    const vrex::mvs::FloatNode* n = nullptr;
    if (name == "ExposureTime") n = &camera.exposure_us;
    else if (name == "Gain") n = &camera.gain_db;
    else if (name == "AcquisitionFrameRate") n = &camera.frame_rate;
    // MvsFloatValue lists max before min, the reverse of MvsIntValue, so the order of the
    // initialisers matters.
    if (n != nullptr) {
        *value = MvsFloatValue{n->value, n->max, n->min};
        return MVS_OK;
    }
    if (name == "ResultingFrameRate") {
        // Reports the rate the camera runs at, some reads late after a change when so configured.
        const auto effective = static_cast<float>(camera.effectiveFrameRate());
        // With a lag of 2 and a change from 30 to 20, the first read takes the counter to 1 and
        // the second to 0, both still reporting 30; the third reports 20. Reads made while the two
        // rates agree leave the counter alone.
        if (effective != camera.resulting_fps_reported) {
            if (camera.resulting_lag_left > 0) --camera.resulting_lag_left;
            else camera.resulting_fps_reported = effective;
        }
        *value = MvsFloatValue{camera.resulting_fps_reported, camera.frame_rate.max, 0.0f};
        return MVS_OK;
    }
    return result(MVS_E_NOT_SUPPORTED);
}

// Writes a float node and logs the attempt, refused or not. Grabbing is no obstacle, unlike for
// the width, height and pixel format.
int MV_CC_SetFloatValue(void* handle, const char* node, float value) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_SetFloatValue", node, true);
    if (access.code != MVS_OK) return result(access.code);
    if (node == nullptr) return result(MVS_E_PARAMETER);
    Camera& camera = *access.camera;
    const std::string name = node;
    std::uint32_t code;
    if (name == "ExposureTime") {
        // Exposure is locked in every auto mode other than 0, so "Once" blocks it as well until
        // the mode is set back to "Off". Gain follows the same rule with its own mode.
        code = camera.exposure_auto != 0 ? MVS_E_ACCESS_DENIED : writeFloat(camera.exposure_us, value);
    } else if (name == "Gain") {
        code = camera.gain_auto != 0 ? MVS_E_ACCESS_DENIED : writeFloat(camera.gain_db, value);
    } else if (name == "AcquisitionFrameRate") {
        code = writeFloat(camera.frame_rate, value);
    } else if (name == "ResultingFrameRate") {
        // This node is read-only, but it exists, so the refusal is MVS_E_ACCESS_DENIED and is
        // logged, unlike a write to an unknown node.
        code = MVS_E_ACCESS_DENIED;
    } else {
        return result(MVS_E_NOT_SUPPORTED);
    }
    // Exposure counts as a possible change of frame rate, gain does not. A refused write must not
    // restart the lag, as nothing has changed.
    if (code == MVS_OK && name != "Gain") noteRateChange(camera);
    // Logs the value as requested, not as stored: a 1.3 that writeFloat rounded to 1.5 appears as
    // 1.3.
    Simulator::logWrite(camera, name, number(value), code);
    return result(code);
}

int MV_CC_GetEnumValue(void* handle, const char* node, MvsEnumValue* value) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_GetEnumValue", node, true);
    if (access.code != MVS_OK) return result(access.code);
    if (node == nullptr || value == nullptr) return result(MVS_E_PARAMETER);
    Camera& camera = *access.camera;
    const std::string name = node;
    // Clears the record before the node name is examined, so the caller's old contents are lost
    // even when the node turns out to be unsupported. The loop below also needs supported_count to
    // start at 0.
    std::memset(value, 0, sizeof *value);
    if (name == "PixelFormat") {
        value->current = camera.pixel_format;
        for (auto f : camera.spec.pixel_formats) value->supported[value->supported_count++] = f;
    } else if (name == "ExposureAuto" || name == "GainAuto") {
        value->current = name == "ExposureAuto" ? camera.exposure_auto : camera.gain_auto;
        value->supported_count = 3;
        value->supported[0] = 0, value->supported[1] = 1, value->supported[2] = 2;
    } else {
        return result(MVS_E_NOT_SUPPORTED);
    }
    return MVS_OK;
}

int MV_CC_SetEnumValue(void* handle, const char* node, uint32_t value) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_SetEnumValue", node, true);
    if (access.code != MVS_OK) return result(access.code);
    if (node == nullptr) return result(MVS_E_PARAMETER);
    if (!isEnumNode(node)) return result(MVS_E_NOT_SUPPORTED);
    const auto code = writeEnum(*access.camera, node, value);
    // Pixel formats are logged by name and auto modes by number, whereas
    // MV_CC_SetEnumValueByString logs the caller's own text.
    Simulator::logWrite(*access.camera, node,
                        std::string(node) == "PixelFormat" ? vrex::mvs::pixelFormatName(value) : std::to_string(value), code);
    return result(code);
}

int MV_CC_SetEnumValueByString(void* handle, const char* node, const char* value) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_SetEnumValueByString", node, true);
    if (access.code != MVS_OK) return result(access.code);
    if (node == nullptr || value == nullptr) return result(MVS_E_PARAMETER);
    if (!isEnumNode(node)) return result(MVS_E_NOT_SUPPORTED);
    const std::uint32_t numeric =
        std::string(node) == "PixelFormat" ? vrex::mvs::pixelFormatFromName(value) : autoModeFromText(value);
    // Zero means an unknown name for PixelFormat but "Off" for the auto modes, hence the extra
    // test of the node. An unknown mode text gives MVS_E_NOT_SUPPORTED here, while an out-of-range
    // number such as 7 through MV_CC_SetEnumValue gives MVS_E_PARAMETER.
    const auto code = numeric == 0 && std::string(node) == "PixelFormat" ? MVS_E_NOT_SUPPORTED
                      : numeric == UINT32_MAX                            ? MVS_E_NOT_SUPPORTED
                                                                         : writeEnum(*access.camera, node, numeric);
    Simulator::logWrite(*access.camera, node, value, code);
    return result(code);
}

int MV_CC_SetBoolValue(void* handle, const char* node, int value) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_SetBoolValue", node, true);
    if (access.code != MVS_OK) return result(access.code);
    if (node == nullptr) return result(MVS_E_PARAMETER);
    if (std::string(node) != "AcquisitionFrameRateEnable") return result(MVS_E_NOT_SUPPORTED);
    access.camera->frame_rate_enable = value != 0;
    // Restarts the lag on each accepted write, even if the switch already had this value.
    noteRateChange(*access.camera);
    Simulator::logWrite(*access.camera, node, value != 0 ? "1" : "0", MVS_OK);
    return MVS_OK;
}

int MV_CC_GetStringValue(void* handle, const char* node, MvsStringValue* value) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto access = sim.accessLocked(handle, "MV_CC_GetStringValue", node, true);
    if (access.code != MVS_OK) return result(access.code);
    if (node == nullptr || value == nullptr) return result(MVS_E_PARAMETER);
    const std::string name = node;
    std::string text;
    // Reports reported_serial, a separate field from the serial that enumeration shows, so the two
    // can differ. When the serial is not readable, the request falls through to
    // MVS_E_NOT_SUPPORTED, just like an unknown node.
    if (name == "DeviceSerialNumber" && access.camera->spec.serial_readable) text = access.camera->spec.reported_serial;
    else if (name == "DeviceModelName") text = access.camera->spec.model;
    else return result(MVS_E_NOT_SUPPORTED);
    std::memset(value, 0, sizeof *value);
    std::snprintf(value->current, sizeof value->current, "%s", text.c_str());
    // The longest text that fits, 255 characters, as one byte is kept for the terminator.
    value->max_length = static_cast<int64_t>(sizeof value->current) - 1;
    return MVS_OK;
}

int MV_CC_InvalidateNodes(void* handle) {
    auto& sim = Simulator::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    // Node values are read straight from the camera, so there is no cache to drop here; the call
    // only reports the outcome of the access check.
    return result(sim.accessLocked(handle, "MV_CC_InvalidateNodes", nullptr, true).code);
}

}  // extern "C"

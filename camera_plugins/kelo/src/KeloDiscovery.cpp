/*
 * Turns the SDK's device list into camera descriptors and later into devices. discoverCameras
 * stores each raw record under the device_id that describeCamera builds, and createCamera looks
 * that id up and hands a copy of the record to a new KeloCameraDevice. An id therefore works only
 * if the last successful discovery contained it, and a discovery has to come before the first
 * creation.
 */
#include "KeloDiscovery.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "KeloCameraDevice.h"

namespace vrex::kelo {
namespace {

constexpr const char* kIdPrefix = "kelo_";
constexpr const char* kNamePrefix = "Kelo Camera ";
constexpr int kEnumerationAttempts = 5;
constexpr auto kEnumerationRetryDelay = std::chrono::milliseconds(200);

std::mutex cache_mutex;
std::map<std::string, MV_CC_DEVICE_INFO> device_info_cache;

// A field filled to its last byte has no terminating zero, so the length is bounded by the array
// size.
std::string text(const char (&field)[MVS_TEXT_SIZE]) { return std::string(field, strnlen(field, MVS_TEXT_SIZE)); }

}  // namespace

CameraInfo describeCamera(const MV_CC_DEVICE_INFO& info, std::size_t position) {
    std::string serial;
    std::string bus_type;
    switch (info.transport_type) {
        case MVS_TRANSPORT_GIGE:
            serial = text(info.gige.serial);
            bus_type = "gige";
            break;
        case MVS_TRANSPORT_USB:
            serial = text(info.usb3.serial);
            bus_type = "usb";
            break;
        case MVS_TRANSPORT_CAMERALINK:
            serial = text(info.camera_link.serial);
            break;
        default:
            break;
    }
    // A camera without a serial is named after its list position, for example kelo_0, so its id
    // can change when the list does.
    if (serial.empty()) serial = std::to_string(position);

    CameraInfo camera;
    camera.device_id = kIdPrefix + serial;
    camera.device_name = kNamePrefix + serial;
    camera.manufacturer = "Kelo";
    camera.bus_type = bus_type;
    return camera;
}

std::vector<CameraInfo> discoverCameras() {
    std::vector<CameraInfo> cameras;
    MvsDeviceList list{};
    bool found = false;
    for (int attempt = 1; attempt <= kEnumerationAttempts && !found; ++attempt) {
        std::memset(&list, 0, sizeof list);
        found = MV_CC_EnumDevices(MVS_TRANSPORT_GIGE | MVS_TRANSPORT_USB, &list) == MVS_OK && list.count >= 1;
        // The pause follows every fruitless attempt, the last included, so finding no camera takes
        // at least one second.
        if (!found) std::this_thread::sleep_for(kEnumerationRetryDelay);
    }
    if (!found) return cameras;

    // The new records are gathered apart and take the cache's place in one step: a creation on
    // another thread meanwhile finds the ids of the last discovery, never a half-filled cache.
    std::map<std::string, MV_CC_DEVICE_INFO> found_records;
    // The reported count is capped at the capacity of the device array, which the loop would
    // otherwise overrun.
    const std::uint32_t count = std::min<std::uint32_t>(list.count, MVS_MAX_DEVICES);
    for (std::uint32_t i = 0; i < count; ++i) {
        const MV_CC_DEVICE_INFO* info = list.devices[i];
        if (info == nullptr) continue;
        cameras.push_back(describeCamera(*info, i));
        found_records[cameras.back().device_id] = *info;  // a later record with the same id wins
    }
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        // After the swap the old records sit in found_records and are freed once the lock is
        // released.
        device_info_cache.swap(found_records);
    }
    return cameras;
}

CameraInterface* createCamera(const char* device_id) {
    if (device_id == nullptr) return nullptr;
    MV_CC_DEVICE_INFO info{};
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        auto it = device_info_cache.find(device_id);
        if (it == device_info_cache.end()) return nullptr;
        // Copied because a discovery on another thread may replace the cache as soon as the lock
        // is gone.
        info = it->second;
    }
    try {
        return new KeloCameraDevice(device_id, &info);
    } catch (const std::exception&) {
        // Keeps the exception from crossing the plug-in boundary; callers see null, as for an
        // unknown id.
        return nullptr;
    }
}

}  // namespace vrex::kelo

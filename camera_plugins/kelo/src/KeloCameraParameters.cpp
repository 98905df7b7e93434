// KeloCameraDevice: exposure, gain, frame rate and resolution, the parameter cache, and reading it
// from the camera after the first connection or writing it back after every later one.
//
// Every public operation here clears the error record first, so a failure reports its own cause
// (or none) rather than whatever an earlier operation left behind.
#include <algorithm>
#include <cmath>
#include <thread>

#include <spdlog/spdlog.h>

#include "KeloCameraDevice.h"

namespace vrex::kelo {
namespace {

constexpr double kMicrosecondsToMilliseconds = 0.001;
constexpr float kMillisecondsToMicroseconds = 1000.0f;
constexpr double kExactTolerance = 1e-6;
constexpr double kFpsTolerance = 0.001;
// Ten passes with a pause after each but the last give at most nine sleeps of 20 ms, so a frame
// rate change waits up to 180 ms for the camera, plus the time of the SDK calls.
constexpr int kFpsSettlePasses = 10;
constexpr auto kFpsSettleSleep = std::chrono::milliseconds(20);
constexpr std::uint32_t kAutoOff = 0;
constexpr std::uint32_t kAutoContinuous = 2;

// Refuses zero, negative, infinite and NaN readings, so a node that reads without error but holds
// no usable rate counts as a failed read.
bool positiveFinite(double value) { return std::isfinite(value) && value > 0; }

// Float nodes hold single precision, so a value read back differs from the double that was
// written by that rounding alone (a few parts in ten million), which is no change by the camera.
constexpr double kSinglePrecisionTolerance = 1e-6;
// The tolerance grows with the expected value and has a floor of 1e-6. An expected 50 allows a
// difference of 0.00005, while an expected 0.5 would allow only 0.0000005 and gets the floor
// instead.
bool differsBeyondRounding(double actual, double expected) {
    return std::abs(actual - expected) > std::max(kExactTolerance, std::abs(expected) * kSinglePrecisionTolerance);
}

}  // namespace

// Leaves value untouched on failure, so a caller can keep what it had before. A null handle counts
// as a failed read, which covers a camera released before the caller took device_mutex_.
bool KeloCameraDevice::readIntValueLocked(const char* node, int& value) {
    if (device_handle_ == nullptr) return false;
    MvsIntValue read{};
    if (MV_CC_GetIntValue(device_handle_, node, &read) != MVS_OK) return false;
    value = static_cast<int>(read.current);
    return true;
}

bool KeloCameraDevice::readFloatLocked(const char* node, double& value) {
    if (device_handle_ == nullptr) return false;
    MvsFloatValue read{};
    if (MV_CC_GetFloatValue(device_handle_, node, &read) != MVS_OK) return false;
    value = read.current;
    return true;
}

// Prefers the rate the camera says it achieves and falls back to the configured one when the first
// node cannot be read or gives no positive finite number. fps is written only on success.
bool KeloCameraDevice::readEffectiveFpsLocked(double& fps) {
    double value = 0;
    if ((readFloatLocked("ResultingFrameRate", value) && positiveFinite(value)) ||
        (readFloatLocked("AcquisitionFrameRate", value) && positiveFinite(value))) {
        fps = value;
        return true;
    }
    return false;
}

// Polls until the camera's reported rate reflects a new setting. Runs with device_mutex_ held
// throughout, sleeps included, so other operations on the device wait meanwhile. False means that
// no reading was accepted and the last pass could not read a rate; fps is then unchanged.
bool KeloCameraDevice::refreshEffectiveFpsLocked(double previous, double target, double& fps) {
    for (int pass = 1; pass <= kFpsSettlePasses; ++pass) {
        // Without dropping the SDK's cached node values, each pass could read the same old rate
        // again. A failure here is only logged, since the read may still succeed.
        if (const int rc = MV_CC_InvalidateNodes(device_handle_); rc != MVS_OK) {
            spdlog::warn("{}:Failed to invalidate FPS nodes, error: {}", info_.device_id, rc);
        }
        double value = 0;
        if (readEffectiveFpsLocked(value)) {
            cached_fps_ = value;
            // A reading is final once it has moved away from the previous rate, matches the
            // target, or comes on the last pass. With previous 30 and target 60, a reading of 30
            // is polled again, while 50 is accepted at once as the rate the camera settled on. If
            // it still reads 30 on the tenth pass, 30 is the answer.
            if (std::abs(value - previous) > kFpsTolerance || std::abs(value - target) <= kFpsTolerance ||
                pass == kFpsSettlePasses) {
                fps = value;
                return true;
            }
        }
        if (pass < kFpsSettlePasses) std::this_thread::sleep_for(kFpsSettleSleep);
    }
    return false;
}

// ----- getters ---------------------------------------------------------------------------------

bool KeloCameraDevice::getFPS(double& fps) {
    clearLastError();
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    // The achieved rate can change without a write to its own node, for instance after an exposure
    // change, so the cached node value is dropped before reading.
    MV_CC_InvalidateNodes(device_handle_);
    double value = 0;
    if (!readEffectiveFpsLocked(value)) return false;
    cached_fps_ = fps = value;
    return true;
}

bool KeloCameraDevice::getExposure(double& exposure_ms) {
    clearLastError();
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    double microseconds = 0;
    if (!readFloatLocked("ExposureTime", microseconds)) return false;
    cached_exposure_ms_ = exposure_ms = microseconds * kMicrosecondsToMilliseconds;
    return true;
}

bool KeloCameraDevice::getGain(double& gain) {
    clearLastError();
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    double value = 0;
    if (!readFloatLocked("Gain", value)) return false;
    cached_gain_ = gain = value;
    return true;
}

bool KeloCameraDevice::getResolution(int& width, int& height) {
    clearLastError();
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    int w = 0, h = 0;
    // Both sides are read before either output or the cache changes, so a failed height never
    // leaves a new width paired with an old height.
    if (!readIntValueLocked("Width", w) || !readIntValueLocked("Height", h)) return false;
    cached_width_ = width = w;
    cached_height_ = height = h;
    return true;
}

// ----- setters ---------------------------------------------------------------------------------

bool KeloCameraDevice::setExposure(double exposure_ms) {
    clearLastError();  // a refused argument must not leave an older failure on record
    // Written as a negated comparison so that NaN is refused too; zero passes and is left to the
    // camera to accept or reject.
    if (!(exposure_ms >= 0)) return false;
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    // A continuous automatic mode would go on steering the exposure and override the value written
    // below. The flag is cleared only after the camera accepts, so a failed switch is tried again
    // by the next call.
    if (auto_exposure_on_) {
        if (MV_CC_SetEnumValue(device_handle_, "ExposureAuto", kAutoOff) != MVS_OK) {
            spdlog::error("{}:Failed to disable auto exposure", info_.device_id);
            return false;
        }
        auto_exposure_on_ = false;
    }
    // The node counts in microseconds: a request of 4 ms is written as 4000.
    const float microseconds = static_cast<float>(exposure_ms) * kMillisecondsToMicroseconds;
    if (MV_CC_SetFloatValue(device_handle_, "ExposureTime", microseconds) != MVS_OK) {
        spdlog::error("{}:setExposure: {}ms failed", info_.device_id, exposure_ms);
        return false;
    }
    spdlog::info("{}:setExposure: {}ms success", info_.device_id, exposure_ms);
    if (const int rc = MV_CC_InvalidateNodes(device_handle_); rc != MVS_OK) {
        spdlog::warn("{}:Failed to invalidate nodes after exposure change, error: {}", info_.device_id, rc);
    }
    double read_us = 0;
    if (!readFloatLocked("ExposureTime", read_us)) {
        spdlog::error("{}:Failed to get exposure time", info_.device_id);
        // The write was accepted but cannot be confirmed, so the requested value is cached for a
        // later restore even though the call reports failure.
        cached_exposure_ms_ = exposure_ms;
        return false;
    }
    cached_exposure_ms_ = read_us * kMicrosecondsToMilliseconds;
    // A camera that adjusts the exposure to a value it supports causes a warning, not a failure.
    // The cache holds the actual exposure, so a reconnect restores that one. setGain is stricter
    // and returns false on a difference.
    if (differsBeyondRounding(cached_exposure_ms_, exposure_ms)) {
        spdlog::warn("{}:Failed to set exposure time, expected: {}ms, actual: {}ms", info_.device_id, exposure_ms,
                     cached_exposure_ms_);
    }
    return true;
}

bool KeloCameraDevice::setGain(double gain) {
    clearLastError();
    if (!(gain >= 0)) return false;
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    if (auto_gain_on_) {
        if (MV_CC_SetEnumValue(device_handle_, "GainAuto", kAutoOff) != MVS_OK) {
            spdlog::error("{}:Failed to disable auto gain", info_.device_id);
            return false;
        }
        auto_gain_on_ = false;
    }
    // Kept as a float so that the readback is compared with what was really sent, not with the
    // caller's double.
    const float requested = static_cast<float>(gain);
    if (MV_CC_SetFloatValue(device_handle_, "Gain", requested) != MVS_OK) {
        spdlog::error("{}:Failed to set gain", info_.device_id);
        return false;
    }
    double read = 0;
    if (!readFloatLocked("Gain", read)) {
        spdlog::error("{}:Failed to get gain", info_.device_id);
        return false;
    }
    // Cached before the comparison, so even when the call fails for a deviating gain, the cache
    // matches the camera and a restore writes the value it really had.
    cached_gain_ = read;
    // The node holds single precision: 48.1 comes back as 48.099998, which is what was asked for.
    if (std::abs(read - static_cast<double>(requested)) > kExactTolerance) {
        spdlog::warn("{}:Failed to set gain, expected: {}, actual: {}", info_.device_id, gain, read);
        return false;
    }
    return true;
}

bool KeloCameraDevice::enableAutoExposure(bool enable) {
    clearLastError();
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    auto_exposure_on_ = enable;
    if (MV_CC_SetEnumValue(device_handle_, "ExposureAuto", enable ? kAutoContinuous : kAutoOff) != MVS_OK) {
        spdlog::error("{}:Failed to set auto exposure", info_.device_id);
        return false;
    }
    double microseconds = 0;
    // Switching the automatic mode off leaves the exposure wherever the camera had steered it.
    // Reading it now gives restoreParametersToCamera a manual value to write. A failed read keeps
    // the older cached exposure and does not fail the call.
    if (!enable && readFloatLocked("ExposureTime", microseconds)) {
        cached_exposure_ms_ = microseconds * kMicrosecondsToMilliseconds;
    }
    return true;
}

bool KeloCameraDevice::enableAutoGain(bool enable) {
    clearLastError();
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    auto_gain_on_ = enable;
    if (MV_CC_SetEnumValue(device_handle_, "GainAuto", enable ? kAutoContinuous : kAutoOff) != MVS_OK) {
        spdlog::error("{}:Failed to set auto gain", info_.device_id);
        return false;
    }
    double gain = 0;
    // As with exposure, the gain the automatic mode ended on becomes the manual gain to restore.
    if (!enable && readFloatLocked("Gain", gain)) cached_gain_ = gain;
    return true;
}

// Success means the camera accepted the setting, not that it reaches the requested rate: clamping
// and a lower effective rate are only logged. cached_fps_ ends up as the effective rate, or as the
// target when none could be read.
bool KeloCameraDevice::setFPS(double fps) {
    clearLastError();
    if (!(fps > 0)) return false;
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    // Taken before the write, because refreshEffectiveFpsLocked overwrites cached_fps_ and
    // recognises a settled rate by its distance from this one.
    const double previous = cached_fps_;
    if (MV_CC_SetBoolValue(device_handle_, "AcquisitionFrameRateEnable", 1) != MVS_OK) {
        spdlog::error("{}:Failed to enable FPS control", info_.device_id);
        return false;
    }
    MvsFloatValue range{};
    if (MV_CC_GetFloatValue(device_handle_, "AcquisitionFrameRate", &range) != MVS_OK) {
        spdlog::error("{}:Failed to read FPS range", info_.device_id);
        return false;
    }
    const double minimum = range.min, maximum = range.max;
    double target = fps;
    // std::clamp requires minimum not above maximum, so a range that is not finite, positive and
    // ordered is ignored and the request goes to the camera unchanged. With a range of 1 to 50, a
    // request of 120 becomes 50.
    if (std::isfinite(fps) && std::isfinite(minimum) && std::isfinite(maximum) && minimum > 0 && minimum <= maximum) {
        target = std::clamp(fps, minimum, maximum);
    }
    if (std::abs(target - fps) > kExactTolerance) {
        spdlog::info("{}:Clamped requested FPS from {} to {} within camera range [{}, {}]", info_.device_id, fps, target,
                     range.min, range.max);
    }
    if (MV_CC_SetFloatValue(device_handle_, "AcquisitionFrameRate", static_cast<float>(target)) != MVS_OK) {
        spdlog::error("{}:Failed to set FPS", info_.device_id);
        return false;
    }
    double effective = 0;
    if (refreshEffectiveFpsLocked(previous, target, effective)) {
        if (differsBeyondRounding(effective, target)) {
            spdlog::warn("{}:Effective FPS differs from configured FPS, requested: {}, target: {}, effective: {}",
                         info_.device_id, fps, target, effective);
            return true;
        }
    } else {
        // A failed poll may have left a stale reading in the cache, so the accepted target
        // replaces it.
        cached_fps_ = target;
    }
    spdlog::info("{}:setFPS: {} fps success", info_.device_id, cached_fps_);
    return true;
}

// Call only with grabbing stopped. On failure grabbing_ stays false, as setResolution left it, and
// the status becomes Error.
bool KeloCameraDevice::restartGrabbingAfterResizeLocked() {
    if (MV_CC_StartGrabbing(device_handle_) == MVS_OK) {
        grabbing_ = true;
        status_ = CameraStatus::Capturing;
        return true;
    }
    status_ = CameraStatus::Error;
    return false;
}

bool KeloCameraDevice::setResolution(int width, int height) {
    clearLastError();
    if (width <= 0 || height <= 0) return false;
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    const bool was_grabbing = grabbing_;
    // Image size nodes are locked on such cameras while they stream, so grabbing stops for the
    // change and resumes on both the success and the failure path.
    if (was_grabbing) {
        MV_CC_StopGrabbing(device_handle_);
        grabbing_ = false;
    }
    const int width_rc = MV_CC_SetIntValue(device_handle_, "Width", width);
    const int height_rc = MV_CC_SetIntValue(device_handle_, "Height", height);
    if (width_rc != MVS_OK || height_rc != MVS_OK) {
        spdlog::error("{}:Failed to set resolution", info_.device_id);
        // The result is ignored because the call fails either way; a stream that cannot resume
        // still shows in the status.
        if (was_grabbing) restartGrabbingAfterResizeLocked();
        return false;
    }
    // A side that cannot be read back stays at -1, which restoreParametersToCamera recognises and
    // then skips the resolution instead of writing a guess.
    cached_width_ = -1;
    cached_height_ = -1;
    int value = 0;
    if (readIntValueLocked("Width", value)) cached_width_ = value;
    if (readIntValueLocked("Height", value)) cached_height_ = value;
    if (!was_grabbing) return true;
    return restartGrabbingAfterResizeLocked();
}

// ----- after a connection ----------------------------------------------------------------------

bool KeloCameraDevice::syncParametersFromCamera() {
    // Each value is read on its own: one that fails keeps its previous cache entry and the rest
    // still follow. Only a missing handle makes the result false.
    std::lock_guard<std::mutex> device(device_mutex_);
    if (device_handle_ == nullptr) return false;
    MV_CC_InvalidateNodes(device_handle_);
    const auto& id = info_.device_id;
    double value = 0;
    if (readEffectiveFpsLocked(value)) {
        cached_fps_ = value;
        spdlog::info("{}:Synced effective FPS from camera: {}", id, value);
    }
    if (readFloatLocked("ExposureTime", value)) {
        cached_exposure_ms_ = value * kMicrosecondsToMilliseconds;
        spdlog::info("{}:Synced Exposure from camera: {}", id, cached_exposure_ms_);
    }
    if (readFloatLocked("Gain", value)) {
        cached_gain_ = value;
        spdlog::info("{}:Synced Gain from camera: {}", id, value);
    }
    MvsEnumValue mode{};
    if (MV_CC_GetEnumValue(device_handle_, "ExposureAuto", &mode) == MVS_OK) {
        // Every mode other than off counts as automatic, and a later restore writes it back as
        // continuous.
        auto_exposure_on_ = mode.current != kAutoOff;
        spdlog::info("{}:Synced AutoExposure from camera: {}", id, auto_exposure_on_);
    }
    if (MV_CC_GetEnumValue(device_handle_, "GainAuto", &mode) == MVS_OK) {
        auto_gain_on_ = mode.current != kAutoOff;
        spdlog::info("{}:Synced AutoGain from camera: {}", id, auto_gain_on_);
    }
    int size = 0;
    if (readIntValueLocked("Width", size)) {
        cached_width_ = size;
        spdlog::info("{}:Synced Width from camera: {}", id, size);
    }
    if (readIntValueLocked("Height", size)) {
        cached_height_ = size;
        spdlog::info("{}:Synced Height from camera: {}", id, size);
    }
    return true;
}

// Writes the cached values back through the public setters and carries on after a failed step, so
// one refused setting does not cost the others. True only if every attempted step succeeded.
bool KeloCameraDevice::restoreParametersToCamera() {
    int width, height;
    double fps, exposure_ms, gain;
    bool auto_exposure, auto_gain;
    {
        // The cache is copied and the lock released first, because the setters take the
        // non-recursive device_mutex_ themselves. The copy also shields later steps from the cache
        // updates that earlier setters make.
        std::lock_guard<std::mutex> device(device_mutex_);
        if (device_handle_ == nullptr) return false;
        width = cached_width_, height = cached_height_;
        fps = cached_fps_, exposure_ms = cached_exposure_ms_, gain = cached_gain_;
        auto_exposure = auto_exposure_on_, auto_gain = auto_gain_on_;
    }
    const auto& id = info_.device_id;
    spdlog::info("{}:Restoring parameters to camera", id);
    bool restored = true;
    auto step = [&](bool ok, const char* warning) {
        if (!ok) {
            // The format string arrives as a parameter, so fmt cannot check it at compile time and
            // needs it marked as a runtime string.
            spdlog::warn(fmt::runtime(warning), id);
            restored = false;
        }
    };
    // Size comes before frame rate, since setFPS clamps to the range the camera reports at that
    // moment, and that range can depend on the image size.
    if (width >= 1 && height >= 1) step(setResolution(width, height), "{}:Failed to restore resolution");
    if (fps > 0) step(setFPS(fps), "{}:Failed to restore FPS");
    // Either the automatic mode or the manual value is restored, never both, because setExposure
    // switches the automatic mode off.
    if (auto_exposure) {
        step(enableAutoExposure(true), "{}:Failed to restore auto exposure");
    } else if (exposure_ms > 0) {
        step(setExposure(exposure_ms), "{}:Failed to restore exposure");
    }
    if (auto_gain) {
        step(enableAutoGain(true), "{}:Failed to restore auto gain");
    } else if (gain > 0) {
        step(setGain(gain), "{}:Failed to restore gain");
    }
    return restored;
}

}  // namespace vrex::kelo

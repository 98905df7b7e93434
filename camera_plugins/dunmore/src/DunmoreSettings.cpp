// DunmoreDevice: frame rate, exposure, gain, resolution and the automatic modes. Nothing is cached:
// every getter asks the camera and every setter writes to it at once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "DunmoreDevice.h"

namespace vrex::dunmore {
namespace {

constexpr double kUnitsPerSecond = 10'000'000.0;  // REFERENCE_TIME per second
constexpr double kMaxFps = 120.0;
constexpr LONG kFlagAuto = 1;
constexpr LONG kFlagManual = 2;

// Rounds to the nearest integer (halves away from zero), clamps to the range and snaps to the
// step grid that starts at the minimum.
std::int64_t snapToRange(double value, LONG min, LONG max, LONG step) {
    if (step <= 0) step = 1;
    const double clamped = std::clamp(std::round(value), static_cast<double>(min), static_cast<double>(max));
    const double steps = std::round((clamped - min) / step);
    const double snapped = static_cast<double>(min) + steps * step;
    return static_cast<std::int64_t>(std::clamp(snapped, static_cast<double>(min), static_cast<double>(max)));
}

struct MediaTypeHolder {
    AM_MEDIA_TYPE* type = nullptr;
    ~MediaTypeHolder() { deleteMediaType(type); }
};

}  // namespace

// Whether the device is connected with its graph and the interface a settings operation needs.
// mutex_ is held by the caller. Every settings operation clears the error record first, so a
// refused setting never leaves an older failure behind as if it were its own.
bool DunmoreDevice::settingsReady(const void* interface_pointer) {
    return isConnected() && graph_built_ && interface_pointer != nullptr;
}

// The frame rate of a video-info type; logs why there is none. `where` names the type's origin.
bool DunmoreDevice::fpsFromMediaType(const AM_MEDIA_TYPE& type, const char* where, double& fps) {
    const VIDEOINFOHEADER* info = videoInfo(type);
    if (info == nullptr) {
        spdlog::warn("{}:getFPS: Invalid media type format from {}", id(), where);
        return false;
    }
    if (info->AvgTimePerFrame <= 0) {
        spdlog::warn("{}:getFPS: AvgTimePerFrame is 0 or invalid in {}", id(), where);
        return false;
    }
    fps = kUnitsPerSecond / static_cast<double>(info->AvgTimePerFrame);
    spdlog::info("{}:getFPS: Retrieved from {}: {} fps", id(), where, fps);
    return true;
}

bool DunmoreDevice::getFPS(double& fps) {
    clearLastError();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!isConnected() || !graph_built_) {
        spdlog::warn("{}:getFPS: Camera not connected or graph not built", id());
        return false;
    }
    if (stream_config_ != nullptr) {
        MediaTypeHolder holder;
        const HRESULT hr = stream_config_->GetFormat(&holder.type);
        if (FAILED(hr) || holder.type == nullptr) {
            spdlog::warn("{}:getFPS: Failed to get format from stream config: HRESULT={}", id(), hresultDetail(hr));
        } else if (fpsFromMediaType(*holder.type, "stream config", fps)) {
            return true;
        }
    } else {
        spdlog::warn("{}:getFPS: stream_config_ is null, trying alternative method", id());
    }
    if (sample_grabber_ != nullptr) {
        AM_MEDIA_TYPE type{};
        const HRESULT hr = sample_grabber_->GetConnectedMediaType(&type);
        if (FAILED(hr)) {
            spdlog::warn("{}:getFPS: Failed to get connected media type from sample grabber: HRESULT={}", id(),
                         hresultDetail(hr));
        } else {
            const bool found = fpsFromMediaType(type, "sample grabber", fps);
            freeMediaType(type);
            if (found) return true;
        }
    } else {
        spdlog::warn("{}:getFPS: sample_grabber_ is null", id());
    }
    spdlog::warn("{}:getFPS: Failed to retrieve FPS from both stream config and sample grabber", id());
    return false;
}

bool DunmoreDevice::setFPS(double fps) {
    clearLastError();
    if (!(fps > 0.0 && fps <= kMaxFps)) {
        recordError(CameraErrorCode::OperationFailed, fmt::format("Frame rate {} fps is outside (0, {}]", fps, kMaxFps));
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!settingsReady(stream_config_)) return false;
    MediaTypeHolder holder;
    if (FAILED(stream_config_->GetFormat(&holder.type)) || holder.type == nullptr) return false;
    VIDEOINFOHEADER* info = videoInfo(*holder.type);
    if (info == nullptr) return false;
    info->AvgTimePerFrame = static_cast<REFERENCE_TIME>(kUnitsPerSecond / fps);
    const HRESULT hr = setFormatOfRunningStream(holder.type);
    if (FAILED(hr)) {
        spdlog::warn("{}:Failed to set FPS: {}", id(), hr);
        // The camera takes only the frame intervals of its formats: a rate it cannot run at is
        // refused here, not stored as if it were in force. A stream that could not run again has
        // said why already.
        if (getLastError().code == CameraErrorCode::None) {
            recordError(CameraErrorCode::OperationFailed,
                        fmt::format("The camera refused the frame rate {} fps: {}", fps, hresultDetail(hr)), hr);
        }
        return false;
    }
    return true;
}

// A running graph takes no new format (VFW_E_WRONG_STATE): a frame rate the camera runs at would be
// refused only because a frame had been taken. The stream is stopped for the change and run again
// at once, whether the camera took the format or not: a frame rate keeps the frames'
// geometry, so the frame cache, its counters and the connected geometry stay as they are, and a
// caller waiting in captureFrame gets the first sample of the stream run again. A stream that does
// not run again leaves capture stopped (the next captureFrame starts it anew) and records why.
// mutex_ is held by the caller.
HRESULT DunmoreDevice::setFormatOfRunningStream(AM_MEDIA_TYPE* type) {
    const HRESULT hr = stream_config_->SetFormat(type);
    if (hr != VFW_E_WRONG_STATE || !capturing_ || media_control_ == nullptr) return hr;
    spdlog::info("{}:Stopping the stream for a new frame rate", id());
    media_control_->Stop();
    const HRESULT set = stream_config_->SetFormat(type);
    const HRESULT run = media_control_->Run();
    if (FAILED(run)) {
        spdlog::error("{}:Failed to start media control: HRESULT={}", id(), hresultDetail(run));
        recordCallError("IMediaControl::Run failed: ", run);
        capturing_ = false;
        status_ = CameraStatus::Connected;
        return run;
    }
    return set;
}

bool DunmoreDevice::getResolution(int& width, int& height) {
    clearLastError();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!settingsReady(stream_config_)) return false;
    MediaTypeHolder holder;
    if (FAILED(stream_config_->GetFormat(&holder.type)) || holder.type == nullptr) return false;
    const VIDEOINFOHEADER* info = videoInfo(*holder.type);
    if (info == nullptr) return false;
    width = info->bmiHeader.biWidth;
    height = static_cast<int>(std::abs(static_cast<std::int64_t>(info->bmiHeader.biHeight)));
    return true;
}

bool DunmoreDevice::setResolution(int width, int height) {
    clearLastError();
    if (width <= 0 || height <= 0) return false;
    const std::uint64_t image_bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3u;
    if (image_bytes > std::numeric_limits<DWORD>::max()) return false;  // biSizeImage cannot hold it
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!settingsReady(stream_config_)) return false;
    MediaTypeHolder holder;
    if (FAILED(stream_config_->GetFormat(&holder.type)) || holder.type == nullptr) return false;
    VIDEOINFOHEADER* info = videoInfo(*holder.type);
    if (info == nullptr) return false;
    info->bmiHeader.biWidth = width;
    info->bmiHeader.biHeight = height;  // positive: bottom-up
    info->bmiHeader.biSizeImage = static_cast<DWORD>(image_bytes);
    const HRESULT hr = stream_config_->SetFormat(holder.type);
    if (FAILED(hr)) {
        spdlog::warn("{}:Failed to set resolution: {}", id(), hr);
        return false;
    }
    // The grabber's connection now carries the new geometry (and row order): the next start of
    // capture must read it again instead of storing frames with the old one.
    std::lock_guard<std::mutex> frame_lock(frame_mutex_);
    media_info_ = ConnectedMediaInfo{};
    return true;
}

bool DunmoreDevice::getExposure(double& exposure_ms) {
    clearLastError();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!settingsReady(camera_control_)) return false;
    LONG value = 0;
    LONG flags = 0;
    if (FAILED(camera_control_->Get(CameraControl_Exposure, &value, &flags))) return false;
    exposure_ms = std::pow(2.0, value) * 1000.0;
    return true;
}

bool DunmoreDevice::setExposure(double exposure_ms) {
    clearLastError();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!settingsReady(camera_control_)) return false;
    if (!(exposure_ms > 0.0) || !std::isfinite(exposure_ms)) return false;
    LONG min = 0, max = 0, step = 0, default_value = 0, caps = 0;
    if (FAILED(camera_control_->GetRange(CameraControl_Exposure, &min, &max, &step, &default_value, &caps))) {
        return false;
    }
    // Values the camera cannot take are refused, as the industrial camera refuses them: a clamped
    // exposure would also move the frame rate that follows from it, unasked.
    const double exponent = std::round(std::log2(exposure_ms / 1000.0));
    if (exponent < min || exponent > max) {
        recordError(CameraErrorCode::OperationFailed,
                    fmt::format("Exposure {} ms is outside the camera's range [{}, {}] ms", exposure_ms,
                                std::ldexp(1000.0, min), std::ldexp(1000.0, max)));
        return false;
    }
    return setExposureRaw(static_cast<int>(snapToRange(exponent, min, max, step)), kFlagManual);
}

bool DunmoreDevice::setExposureRaw(int value, LONG flags) {
    if (camera_control_ == nullptr) return false;
    LONG min = 0, max = 0, step = 0, default_value = 0, caps = 0;
    if (FAILED(camera_control_->GetRange(CameraControl_Exposure, &min, &max, &step, &default_value, &caps))) {
        return false;
    }
    const auto written = static_cast<LONG>(snapToRange(value, min, max, step));
    const HRESULT hr = camera_control_->Set(CameraControl_Exposure, written, flags);
    if (FAILED(hr)) {
        spdlog::warn("{}:Failed to set exposure raw {}: {}", id(), written, hr);
        return false;
    }
    return true;
}

bool DunmoreDevice::enableAutoExposure(bool enable) {
    clearLastError();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!isConnected() || !graph_built_) return true;
    if (camera_control_ == nullptr) return false;
    LONG min = 0, max = 0, step = 0, default_value = 0, caps = 0;
    if (FAILED(camera_control_->GetRange(CameraControl_Exposure, &min, &max, &step, &default_value, &caps))) {
        return false;
    }
    if (enable) {
        if ((caps & CameraControl_Flags_Auto) == 0) {
            spdlog::warn("{}:Auto exposure is not supported", id());
            return false;
        }
        const HRESULT hr = camera_control_->Set(CameraControl_Exposure, default_value, kFlagAuto);
        if (FAILED(hr)) {
            spdlog::warn("{}:Failed to enable auto exposure: {}", id(), hr);
            return false;
        }
        return true;
    }
    LONG value = default_value;
    LONG flags = 0;
    LONG current = 0;
    if (SUCCEEDED(camera_control_->Get(CameraControl_Exposure, &current, &flags))) value = current;
    return setExposureRaw(value, kFlagManual);
}

bool DunmoreDevice::getGain(double& gain) {
    clearLastError();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!settingsReady(video_proc_amp_)) return false;
    LONG value = 0;
    LONG flags = 0;
    if (FAILED(video_proc_amp_->Get(VideoProcAmp_Gain, &value, &flags))) return false;
    gain = static_cast<double>(value) / 100.0;
    return true;
}

bool DunmoreDevice::setGain(double gain) {
    clearLastError();
    if (gain < 0.0 || std::isnan(gain)) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!settingsReady(video_proc_amp_)) return false;
    LONG min = 0, max = 0, step = 0, default_value = 0, caps = 0;
    if (FAILED(video_proc_amp_->GetRange(VideoProcAmp_Gain, &min, &max, &step, &default_value, &caps))) return false;
    const double scaled = std::trunc(gain * 100.0);
    if (scaled < min || scaled > max) {
        recordError(CameraErrorCode::OperationFailed, fmt::format("Gain {} is outside the camera's range [{}, {}]", gain,
                                                                  min / 100.0, max / 100.0));
        return false;
    }
    const auto value = static_cast<LONG>(scaled);
    const LONG flag = (auto_gain_ && (caps & VideoProcAmp_Flags_Auto) != 0) ? kFlagAuto : kFlagManual;
    const HRESULT hr = video_proc_amp_->Set(VideoProcAmp_Gain, value, flag);
    if (FAILED(hr)) {
        spdlog::warn("{}:Failed to set gain: {}", id(), hr);
        return false;
    }
    return true;
}

bool DunmoreDevice::enableAutoGain(bool enable) {
    clearLastError();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto_gain_ = enable;
    double gain = 0.0;
    if (isConnected() && graph_built_ && getGain(gain)) return setGain(gain);
    return true;
}

}  // namespace vrex::dunmore

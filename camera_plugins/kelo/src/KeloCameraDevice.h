// One industrial camera behind CameraInterface, driven through the MVS SDK: opening by serial,
// stream settings, grabbing and frame copies, detection of a lost camera with one reconnection
// attempt per operation, and parameters cached so that a reconnected camera gets them back.
//
// A camera that stays away is tried again with growing pauses (up to one a second), so a stream
// thread that keeps asking for frames does not hammer the SDK or the log meanwhile.
//
// Any thread may call; the SDK core's frame-stream thread and its callers use one device at once.
// Locks: connection_mutex_ (connecting, disconnecting, destruction) before device_mutex_ (the handle,
// the status, the cached parameters and every SDK call on the handle); neither is recursive. A
// connect that the parameter restore of a connect on the same thread would start fails at once
// instead of waiting for itself. Operations ending in Locked need device_mutex_ held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vrex_camera/CameraInterface.h"
#include "vrex_mvs/MvsApi.h"

namespace vrex::kelo {

// Log lines that a camera which stays away would repeat at the stream thread's retry pace: the
// first is written, repeats within the window are counted and summarised by the next one written.
class RepeatedLogLimiter {
public:
    explicit RepeatedLogLimiter(std::chrono::steady_clock::duration window) : window_(window) {}

    // Whether to write the line now; suppressed is how many were held back since the last one.
    bool admit(const std::string& key, int& suppressed);
    void reset();

private:
    struct Entry {
        std::chrono::steady_clock::time_point last_written;
        int suppressed = 0;
    };
    std::chrono::steady_clock::duration window_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

class KeloCameraDevice : public CameraInterface {
public:
    KeloCameraDevice(const std::string& device_id, const MV_CC_DEVICE_INFO* device_info);
    ~KeloCameraDevice() override;

    KeloCameraDevice(const KeloCameraDevice&) = delete;
    KeloCameraDevice& operator=(const KeloCameraDevice&) = delete;

    bool connect() override;
    bool disconnect() override;
    bool isConnected() const override;
    CameraStatus getStatus() const override;
    CameraInfo getInfo() const override;
    bool startCapture() override;
    bool stopCapture() override;
    bool captureFrame(ImageData& frame) override;
    bool captureFrameAsync(FrameCallback callback) override;
    bool getFPS(double& fps) override;
    bool getExposure(double& exposure_ms) override;
    bool getGain(double& gain) override;
    bool getResolution(int& width, int& height) override;
    bool setResolution(int width, int height) override;
    bool setFPS(double fps) override;
    bool setExposure(double exposure_ms) override;
    bool setGain(double gain) override;
    bool enableAutoExposure(bool enable) override;
    bool enableAutoGain(bool enable) override;

    static bool isConnectionLossError(int code);
    static std::string parseSerial(const std::string& device_id);

private:
    bool ensureConnected();
    bool openDeviceBySerial(const std::string& serial);
    void setupPixelFormat();
    void configureStreamLocked();
    void configureBufferCountLocked();
    bool copyMvsFrameToImageLocked(const MvsFrameOut& frame, ImageData& out);
    bool isConnectedLocked() const;
    void markConnectionLostLocked(const std::string& message, int code);
    void releaseDeviceHandleLocked();
    void captureLoop();
    void joinCaptureThread();

    bool syncParametersFromCamera();
    bool restoreParametersToCamera();
    bool readEffectiveFpsLocked(double& fps);
    bool refreshEffectiveFpsLocked(double previous, double target, double& fps);
    bool readIntValueLocked(const char* node, int& value);
    bool readFloatLocked(const char* node, double& value);
    bool restartGrabbingAfterResizeLocked();

    // Logs a line of the reconnect path unless the same line was written moments ago.
    template <typename... Args>
    void logRepeated(int level, const char* format, Args&&... args);

    void* device_handle_ = nullptr;
    std::mutex connection_mutex_;
    mutable std::mutex device_mutex_;
    std::string serial_;
    MV_CC_DEVICE_INFO device_info_{};
    bool has_device_info_ = false;
    std::atomic<bool> grabbing_{false};
    std::atomic<bool> stop_requested_{false};
    std::thread capture_thread_;
    FrameCallback frame_callback_;
    std::vector<std::uint8_t> convert_buffer_;

    std::int32_t cached_width_ = 640;
    std::int32_t cached_height_ = 480;
    double cached_fps_ = 30.0;
    double cached_exposure_ms_ = 10.0;
    double cached_gain_ = 1.0;
    bool auto_exposure_on_ = true;
    bool auto_gain_on_ = true;
    bool first_connect_ = true;

    // Automatic reconnection after a failed attempt: none before next_reconnect_; the pause doubles
    // from kFirstReconnectPause up to kMaxReconnectPause and a successful connection clears it.
    // Guarded by device_mutex_.
    std::chrono::steady_clock::time_point next_reconnect_{};
    std::chrono::milliseconds reconnect_pause_{0};

    std::atomic<std::thread::id> connecting_thread_{};
    RepeatedLogLimiter repeated_logs_{std::chrono::seconds(5)};
};

}  // namespace vrex::kelo

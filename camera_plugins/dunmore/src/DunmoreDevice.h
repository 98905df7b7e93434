// One DirectShow video-input device behind CameraInterface: it finds its camera by enumeration
// index when it connects, builds source -> sample grabber (24-bit RGB) -> null renderer, keeps the
// newest sample in a frame cache, and forwards settings to the capture pin's stream configuration
// and the source's proc-amp and camera-control interfaces.
//
// Threads: callers (the core's API threads and its frame-stream thread); DirectShow's streaming
// thread, which calls onSampleCB for every sample and takes only frame_mutex_; and the delivery
// thread of captureFrameAsync. Lock order: mutex_ before frame_mutex_; info_mutex_ is a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DunmoreSupport.h"
#include "vrex_camera/CameraInterface.h"

namespace vrex::dunmore {

// Geometry of the type connected to the sample grabber.
struct ConnectedMediaInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;  // always positive
    std::int32_t channels = 0;
    bool bottom_up = false;
    bool valid = false;
};

class DunmoreDevice final : public CameraInterface {
public:
    explicit DunmoreDevice(const std::string& device_id);
    ~DunmoreDevice() override;

    DunmoreDevice(const DunmoreDevice&) = delete;
    DunmoreDevice& operator=(const DunmoreDevice&) = delete;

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

    // Called by the grabber callback on DirectShow's streaming thread.
    HRESULT onSampleCB(IMediaSample* sample);
    HRESULT onBufferCB(const std::uint8_t* buffer, std::int32_t length);

private:
    bool createFilterGraph();
    bool bindDeviceByIndex();
    bool buildGraph();
    void releaseGraphInterfaces();
    void tearDownDownstream(IBaseFilter* filter);
    void tearDownLocked();
    HRESULT installCallback();

    bool cacheConnectedMediaType();
    bool waitForFrame(std::unique_lock<std::mutex>& frame_lock, std::chrono::steady_clock::time_point deadline);
    // Shared by the device and its delivery thread: a device destroyed from its own delivery
    // callback marks it, and the thread then leaves without touching the freed device.
    struct DeliveryControl {
        std::atomic<bool> device_destroyed{false};
    };
    void deliverFrame(const std::shared_ptr<DeliveryControl>& control);
    bool storeSampleLocked(const std::uint8_t* data, std::int64_t length, const char* allocation_log);
    void wakeFrameWaiters();

    bool settingsReady(const void* interface_pointer);
    bool setExposureRaw(int value, LONG flags);
    HRESULT setFormatOfRunningStream(AM_MEDIA_TYPE* type);
    bool fpsFromMediaType(const AM_MEDIA_TYPE& type, const char* where, double& fps);

    const std::string& id() const { return device_id_; }
    void setDeviceName(const std::string& name);
    void recordError(CameraErrorCode code, std::string message, HRESULT native = 0);
    void recordCallError(const char* prefix, HRESULT hr);

    const std::string device_id_;

    mutable std::recursive_mutex mutex_;
    bool com_ready_ = false;
    bool com_owned_ = false;
    IGraphBuilder* graph_builder_ = nullptr;
    ICaptureGraphBuilder2* capture_builder_ = nullptr;
    IBaseFilter* source_filter_ = nullptr;
    ISampleGrabber* sample_grabber_ = nullptr;
    IMediaControl* media_control_ = nullptr;
    IMediaEventEx* media_event_ = nullptr;
    IAMStreamConfig* stream_config_ = nullptr;
    IAMVideoProcAmp* video_proc_amp_ = nullptr;
    IAMCameraControl* camera_control_ = nullptr;
    std::string friendly_name_;
    std::int32_t device_index_ = 0;
    std::atomic<bool> capturing_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> graph_built_{false};
    std::thread capture_thread_;
    std::shared_ptr<DeliveryControl> delivery_control_;
    FrameCallback frame_callback_;

    std::mutex frame_mutex_;
    std::condition_variable frame_cv_;
    ImageData latest_frame_;
    bool has_frame_ = false;
    std::uint64_t frame_seq_ = 0;
    std::uint64_t async_seq_ = 0;
    std::uint64_t capture_seq_ = 0;
    std::int64_t last_timestamp_us_ = 0;
    ConnectedMediaInfo media_info_;
    bool auto_gain_ = false;

    // The description's device_name changes at connect while getInfo copies it from any thread.
    mutable std::mutex info_mutex_;
};

}  // namespace vrex::dunmore

// The per-camera object the SDK core hands out. It wraps one device made by a plug-in and adds a
// last-error record, one frame-stream thread that feeds the latest-frame preview (and the
// recording), and the rule that direct captures and capture stops are refused while that stream
// serves a consumer.
//
// Callers: any thread, one call at a time per adapter (the bridge holds a per-camera lock).
// Besides the caller, the adapter's own frame-stream thread reads the device and writes the last
// error, so the device must accept calls from two threads at once.
//
// Locks: error_mutex_ is a leaf, taken last and never held across a call. No operation holds two
// of stream_mutex_, latest_frame_mutex_ and preview_callback_mutex_ at once. stream_mutex_ is held
// across the device's startCapture and stopCapture of a stream start or end; no other lock is
// held across a device call or a callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "vrex_camera/CameraInterface.h"

namespace vrex {

class CameraAdapter {
public:
    // Creates the adapter's threads. Tests replace it to stand for a platform that cannot create
    // one; the default simply starts a std::thread.
    using ThreadLauncher = std::function<std::thread(std::function<void()>)>;

    explicit CameraAdapter(std::shared_ptr<CameraInterface> camera);
    ~CameraAdapter();

    CameraAdapter(const CameraAdapter&) = delete;
    CameraAdapter& operator=(const CameraAdapter&) = delete;
    CameraAdapter(CameraAdapter&&) = delete;
    CameraAdapter& operator=(CameraAdapter&&) = delete;

    // Device operations: false with the last error set, or true with it cleared.
    bool connect();
    bool disconnect();
    bool startCapture();
    bool stopCapture();
    bool captureFrame(ImageData& frame);
    bool getFPS(double& fps);
    bool getExposure(double& exposure_ms);
    bool getGain(double& gain);
    bool getResolution(int& width, int& height);
    bool setResolution(int width, int height);
    bool setFPS(double fps);
    bool setExposure(double exposure_ms);
    bool setGain(double gain);
    bool enableAutoExposure(bool enable);
    bool enableAutoGain(bool enable);

    // Queries; none touches the last error.
    bool isConnected() const;
    CameraStatus getStatus() const;
    CameraInfo getInfo() const;
    CameraError getLastError() const;

    // Preview: the frame stream keeps a packed copy of the last frame and calls the (optional)
    // callback on the stream thread with each frame as the device delivered it. The callback may
    // stop the preview (the stream then ends after it returns) but must not call disconnect nor
    // drop the last reference to the adapter: those wait for the stream thread.
    bool startPreview(FrameCallback callback);
    bool stopPreview();
    bool isPreviewing() const;
    bool getLatestFrame(ImageData& frame) const;

    RecordingStatus getRecordingStatus() const;

    // Set it while no thread of the adapter runs.
    void setThreadLauncher(ThreadLauncher launcher);

private:
    template <typename Operation>
    bool forward(bool log_null_device, Operation&& operation);
    bool refuseWhileStreaming(const char* message, bool log);

    void setLastError(CameraErrorCode code, const std::string& message, const std::string& source = "CameraAdapter",
                      long long native_code = 0) const;
    void clearLastError() const;
    void syncLastErrorFromCamera() const;

    bool hasActiveFrameConsumers() const;
    bool onStreamThread() const;
    bool ensureFrameStreamRunning();
    void frameStreamThreadFunc();
    bool leaveFrameStream();
    void publishFrame(ImageData& frame);
    bool storeLatestFrame(const ImageData& frame);
    void callPreviewCallback(const ImageData& frame);
    void stopFrameStream();
    void stopFrameStreamIfIdle();

    std::shared_ptr<CameraInterface> camera_;

    mutable std::mutex error_mutex_;
    mutable CameraError last_error_;

    // Guards starting and ending the stream: stream_running_ changes under it, and the stream
    // thread decides to leave (and stops the device's capture) under it.
    std::mutex stream_mutex_;
    std::condition_variable stream_finished_;
    std::thread stream_thread_;
    std::atomic<std::thread::id> stream_thread_id_{};
    std::atomic<bool> stream_running_{false};
    std::atomic<bool> stream_stop_requested_{false};

    mutable std::mutex latest_frame_mutex_;
    ImageData latest_frame_;  // always packed and owned

    std::atomic<bool> previewing_{false};
    std::mutex preview_callback_mutex_;
    FrameCallback preview_callback_;
    std::condition_variable preview_callback_done_;
    bool preview_callback_in_flight_ = false;

    std::atomic<RecordingStatus> recording_status_{RecordingStatus::Idle};

    ThreadLauncher launch_thread_;
};

}  // namespace vrex

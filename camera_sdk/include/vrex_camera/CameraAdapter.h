// The per-camera object the SDK core hands out. It wraps one device made by a plug-in and adds a
// last-error record, one frame-stream thread that feeds the latest-frame preview and the
// recording, a recording thread that writes queued frames to a VideoEncoder, and the rule that
// direct captures and capture stops are refused while that stream serves a consumer.
//
// Callers: any thread, one call at a time per adapter (the bridge holds a per-camera lock).
// Besides the caller, the frame-stream thread reads the device and writes the last error (so the
// device must accept calls from two threads at once), and the recording thread drives the encoder.
//
// Locks: error_mutex_ is a leaf, taken last and never held across a call. No operation holds two
// of stream_mutex_, latest_frame_mutex_, preview_callback_mutex_, queue_mutex_ and
// recording_info_mutex_ at once. stream_mutex_ is held across the device's startCapture and
// stopCapture of a stream start or end; recording_info_mutex_ across the encoder's getInfo and
// getBackendName. No other lock is held across a device call, an encoder write or a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "vrex_camera/CameraInterface.h"
#include "vrex_camera/VideoEncoder.h"

namespace vrex {

class CameraAdapter {
public:
    // Creates the adapter's threads. Tests replace it to stand for a platform that cannot create
    // one; the default simply starts a std::thread.
    using ThreadLauncher = std::function<std::thread(std::function<void()>)>;
    // Makes the encoder of a recording; null for a type it does not know. Tests replace it with
    // scripted encoders; the default makes FFmpegVideoEncoder and SequenceFrameEncoder.
    using EncoderFactory = std::function<std::unique_ptr<VideoEncoder>(VideoEncoderType)>;
    using RecordingCallback = std::function<void(RecordingStatus, const RecordingInfo&)>;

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
    // The same frame copied once, under the frame lock, straight into a caller's buffer of
    // `capacity` bytes as packed rows. False, with the error getLatestFrame records, when no frame
    // is there yet. Otherwise true, `shape` describes the frame (no buffer of its own), and
    // `copied` tells whether it fitted: a null or short buffer is left untouched.
    bool getLatestFrame(void* buffer, std::uint64_t capacity, ImageData& shape, bool& copied) const;

    // Recording: frames of the stream go through a queue of at most kMaxQueuedFrames to the
    // encoder on a thread of its own; when the encoder falls behind the stream waits, so the
    // adapter drops no frame. The callback hears Recording once a start succeeded (caller's
    // thread) and Error when the encoder refuses a frame (recording thread).
    static constexpr std::size_t kMaxQueuedFrames = 256;
    bool startRecording(const VideoRecordingParams& params);
    bool stopRecording();
    RecordingInfo getRecordingInfo() const;
    RecordingStatus getRecordingStatus() const;
    void setRecordingCallback(RecordingCallback callback);
    bool isRecordingSupported() const;
    std::vector<VideoEncoderType> getSupportedEncoders() const;
    bool isHardwareEncodingSupported() const;

    // Set these while no thread of the adapter runs.
    void setThreadLauncher(ThreadLauncher launcher);
    void setEncoderFactory(EncoderFactory factory);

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
    void pauseAfterFailedRead(std::chrono::steady_clock::time_point until);
    bool leaveFrameStream();
    void publishFrame(ImageData& frame);
    bool storeLatestFrame(const ImageData& frame);
    void callPreviewCallback(const ImageData& frame);
    void stopFrameStream();
    void stopFrameStreamIfIdle();

    void resolveFrameSize(VideoRecordingParams& request);
    void resolveFrameRate(VideoRecordingParams& request);
    void abandonStartedRecording();
    void onRecordingFrame(ImageData&& frame);
    void recordingThreadFunc();
    bool writeQueuedFrame(ImageData& frame, bool& first_frame);
    void failRecording(const std::string& message);
    void finalizeEncoder();
    void takeEncoderInfo();
    void notifyRecordingCallback(RecordingStatus status, const RecordingInfo& info);
    void requestRecordingStop(bool stopping);
    void cleanupRecording();

    std::shared_ptr<CameraInterface> camera_;

    mutable std::mutex error_mutex_;
    mutable CameraError last_error_;

    // Guards starting and ending the stream: stream_running_ changes under it, and the stream
    // thread decides to leave (and stops the device's capture) under it.
    std::mutex stream_mutex_;
    std::condition_variable stream_finished_;
    std::condition_variable stream_wake_;  // ends a pause after failed reads when the stream is stopped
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

    // Replaced or destroyed only by the caller while no recording thread runs (under
    // recording_info_mutex_, so getRecordingInfo may look at it); the recording thread uses it
    // without a lock.
    std::unique_ptr<VideoEncoder> encoder_;
    bool hardware_encoding_requested_ = false;  // set before the recording thread starts
    std::atomic<RecordingStatus> recording_status_{RecordingStatus::Idle};
    std::thread recording_thread_;
    std::atomic<bool> recording_stop_requested_{false};
    // One condition for both directions: the recording thread waits for a frame or a stop, the
    // stream thread for room in the queue, a stop or the end of the Recording status.
    std::mutex queue_mutex_;
    std::condition_variable queue_condition_;
    std::deque<ImageData> frame_queue_;
    // Set under queue_mutex_ once the start has told the callback and cleared the last error: the
    // recording thread writes no frame before it, so a failure on the first frames is never
    // followed by the start's Recording notice nor has its error cleared by it.
    bool recording_announced_ = false;
    mutable std::mutex recording_info_mutex_;
    RecordingInfo recording_info_;
    // Why the recording ended in Error (a refused frame, a file that could not be completed);
    // empty while it goes well. Kept in recording_info_ over the encoder's own figures, and
    // reported by the stop.
    std::string recording_failure_;
    std::mutex recording_callback_mutex_;  // the callback is copied under it and called outside
    RecordingCallback recording_callback_;

    ThreadLauncher launch_thread_;
    EncoderFactory make_encoder_;
};

}  // namespace vrex

#include "vrex_camera/CameraAdapter.h"

#include <chrono>
#include <cstring>
#include <exception>

#include "vrex_camera/Logger.h"

namespace vrex {
namespace {

constexpr const char* kNullDevice = "Camera interface is null";
constexpr const char* kNotConnected = "Camera is not connected";
constexpr auto kFailedReadPause = std::chrono::milliseconds(5);

// A frame the stream may publish: a buffer, positive sizes, and rows at least as long as
// width * channels, so copying a row never reads past it.
bool isPublishable(const ImageData& frame) {
    if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 || frame.channels <= 0 || frame.stride <= 0) {
        return false;
    }
    return static_cast<std::int64_t>(frame.stride) >=
           static_cast<std::int64_t>(frame.width) * static_cast<std::int64_t>(frame.channels);
}

// Copies width * channels bytes of every row; the destination is packed and of the same size.
void copyRowsPacked(const ImageData& source, ImageData& packed) {
    const auto row_bytes = static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.channels);
    for (std::int32_t row = 0; row < source.height; ++row) {
        std::memcpy(packed.data + static_cast<std::size_t>(row) * row_bytes,
                    source.data + static_cast<std::size_t>(row) * static_cast<std::size_t>(source.stride), row_bytes);
    }
}

bool sameShape(const ImageData& a, const ImageData& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

CameraAdapter::CameraAdapter(std::shared_ptr<CameraInterface> camera)
    : camera_(std::move(camera)), launch_thread_(startThread) {}

CameraAdapter::~CameraAdapter() {
    stopPreview();
    stopFrameStream();
}

void CameraAdapter::setThreadLauncher(ThreadLauncher launcher) {
    launch_thread_ = launcher ? std::move(launcher) : ThreadLauncher(startThread);
}

// ---------------------------------------------------------------------------------------------
// Device operations

template <typename Operation>
bool CameraAdapter::forward(bool log_null_device, Operation&& operation) {
    if (!camera_) {
        if (log_null_device) Logger::instance().error(kNullDevice);
        setLastError(CameraErrorCode::Internal, kNullDevice);
        return false;
    }
    if (!operation(*camera_)) {
        syncLastErrorFromCamera();
        return false;
    }
    clearLastError();
    return true;
}

// While a consumer is active the stream thread owns the device's capture; a direct read or a stop
// would compete with it or cut it off.
bool CameraAdapter::refuseWhileStreaming(const char* message, bool log) {
    if (log) Logger::instance().warn(message);
    setLastError(CameraErrorCode::InvalidState, message);
    return false;
}

bool CameraAdapter::connect() {
    return forward(true, [](CameraInterface& camera) { return camera.connect(); });
}

bool CameraAdapter::disconnect() {
    if (camera_) {
        // No adapter thread may still use the device once it is closed.
        stopPreview();
        stopFrameStream();
    }
    return forward(false, [](CameraInterface& camera) { return camera.disconnect(); });
}

bool CameraAdapter::startCapture() {
    return forward(true, [](CameraInterface& camera) { return camera.startCapture(); });
}

bool CameraAdapter::stopCapture() {
    if (hasActiveFrameConsumers()) {
        return refuseWhileStreaming("stopCapture is disallowed while preview or recording is in progress", false);
    }
    return forward(false, [](CameraInterface& camera) { return camera.stopCapture(); });
}

bool CameraAdapter::captureFrame(ImageData& frame) {
    if (hasActiveFrameConsumers()) {
        return refuseWhileStreaming("captureFrame is disallowed while preview or recording is in progress", true);
    }
    return forward(true, [&frame](CameraInterface& camera) { return camera.captureFrame(frame); });
}

bool CameraAdapter::getFPS(double& fps) {
    return forward(false, [&fps](CameraInterface& camera) { return camera.getFPS(fps); });
}

bool CameraAdapter::getExposure(double& exposure_ms) {
    return forward(false, [&exposure_ms](CameraInterface& camera) { return camera.getExposure(exposure_ms); });
}

bool CameraAdapter::getGain(double& gain) {
    return forward(false, [&gain](CameraInterface& camera) { return camera.getGain(gain); });
}

bool CameraAdapter::getResolution(int& width, int& height) {
    return forward(false, [&](CameraInterface& camera) { return camera.getResolution(width, height); });
}

bool CameraAdapter::setResolution(int width, int height) {
    return forward(true, [=](CameraInterface& camera) { return camera.setResolution(width, height); });
}

bool CameraAdapter::setFPS(double fps) {
    return forward(true, [fps](CameraInterface& camera) { return camera.setFPS(fps); });
}

bool CameraAdapter::setExposure(double exposure_ms) {
    return forward(true, [exposure_ms](CameraInterface& camera) { return camera.setExposure(exposure_ms); });
}

bool CameraAdapter::setGain(double gain) {
    return forward(true, [gain](CameraInterface& camera) { return camera.setGain(gain); });
}

bool CameraAdapter::enableAutoExposure(bool enable) {
    return forward(true, [enable](CameraInterface& camera) { return camera.enableAutoExposure(enable); });
}

bool CameraAdapter::enableAutoGain(bool enable) {
    return forward(true, [enable](CameraInterface& camera) { return camera.enableAutoGain(enable); });
}

// ---------------------------------------------------------------------------------------------
// Queries and the last error

bool CameraAdapter::isConnected() const { return camera_ && camera_->isConnected(); }

CameraStatus CameraAdapter::getStatus() const { return camera_ ? camera_->getStatus() : CameraStatus::Error; }

CameraInfo CameraAdapter::getInfo() const { return camera_ ? camera_->getInfo() : CameraInfo{}; }

CameraError CameraAdapter::getLastError() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return last_error_;
}

RecordingStatus CameraAdapter::getRecordingStatus() const { return recording_status_; }

void CameraAdapter::setLastError(CameraErrorCode code, const std::string& message, const std::string& source,
                                 long long native_code) const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    last_error_ = CameraError{code, message, source, native_code};
}

void CameraAdapter::clearLastError() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    last_error_ = CameraError{};
}

void CameraAdapter::syncLastErrorFromCamera() const {
    if (!camera_) {
        setLastError(CameraErrorCode::Internal, kNullDevice);
        return;
    }
    CameraError error = camera_->getLastError();
    if (error.code == CameraErrorCode::None) {
        error.code = CameraErrorCode::Internal;
        error.message = "Camera operation failed without error details";
        error.source = "CameraAdapter";
    }
    std::lock_guard<std::mutex> lock(error_mutex_);
    last_error_ = std::move(error);
}

// ---------------------------------------------------------------------------------------------
// Preview

bool CameraAdapter::startPreview(FrameCallback callback) {
    if (!camera_) {
        setLastError(CameraErrorCode::Internal, kNullDevice);
        return false;
    }
    if (!camera_->isConnected()) {
        setLastError(CameraErrorCode::NotConnected, kNotConnected);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(preview_callback_mutex_);
        preview_callback_ = std::move(callback);
    }
    previewing_ = true;

    auto abandon = [this] {
        previewing_ = false;
        std::lock_guard<std::mutex> lock(preview_callback_mutex_);
        preview_callback_ = nullptr;
    };
    bool started = false;
    try {
        started = ensureFrameStreamRunning();
    } catch (...) {
        // A stream that could not start leaves no preview behind that would refuse direct captures.
        abandon();
        throw;
    }
    if (!started) {
        abandon();
        return false;
    }
    clearLastError();
    return true;
}

bool CameraAdapter::stopPreview() {
    previewing_ = false;
    {
        std::unique_lock<std::mutex> lock(preview_callback_mutex_);
        preview_callback_ = nullptr;
        // A callback that stops the preview would otherwise wait for itself.
        if (!onStreamThread()) {
            preview_callback_done_.wait(lock, [this] { return !preview_callback_in_flight_; });
        }
    }
    stopFrameStreamIfIdle();
    clearLastError();
    return true;
}

bool CameraAdapter::isPreviewing() const { return previewing_; }

bool CameraAdapter::getLatestFrame(ImageData& frame) const {
    std::lock_guard<std::mutex> lock(latest_frame_mutex_);
    if (latest_frame_.data == nullptr || latest_frame_.width <= 0 || latest_frame_.height <= 0 ||
        latest_frame_.channels <= 0 || latest_frame_.stride <= 0) {
        setLastError(CameraErrorCode::Timeout, "latest preview frame is not available yet");
        return false;
    }
    try {
        frame.allocate(latest_frame_.width, latest_frame_.height, latest_frame_.channels);
    } catch (const std::exception&) {
        setLastError(CameraErrorCode::OutOfMemory, "failed to allocate latest preview frame copy");
        return false;
    }
    frame.timestamp = latest_frame_.timestamp;
    copyRowsPacked(latest_frame_, frame);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Frame stream

bool CameraAdapter::hasActiveFrameConsumers() const {
    const RecordingStatus recording = recording_status_;
    return previewing_ || recording == RecordingStatus::Recording || recording == RecordingStatus::Stopping;
}

bool CameraAdapter::onStreamThread() const { return stream_thread_id_.load() == std::this_thread::get_id(); }

bool CameraAdapter::ensureFrameStreamRunning() {
    std::unique_lock<std::mutex> lock(stream_mutex_);
    if (stream_running_) {
        if (!stream_stop_requested_) return true;
        if (onStreamThread()) {
            // Asked from a callback after a stop request: the thread is still inside its loop.
            stream_stop_requested_ = false;
            return true;
        }
        stream_finished_.wait(lock, [this] { return !stream_running_; });
    }
    if (stream_thread_.joinable()) stream_thread_.join();  // it has left its loop by itself

    if (!camera_) {
        setLastError(CameraErrorCode::Internal, kNullDevice);
        return false;
    }
    if (!camera_->startCapture()) {
        syncLastErrorFromCamera();
        return false;
    }
    stream_stop_requested_ = false;
    stream_running_ = true;
    try {
        stream_thread_ = launch_thread_([this] { frameStreamThreadFunc(); });
    } catch (...) {
        // Otherwise a later start would believe the stream runs, with the device left capturing.
        stream_running_ = false;
        camera_->stopCapture();
        throw;
    }
    return true;
}

void CameraAdapter::frameStreamThreadFunc() {
    stream_thread_id_ = std::this_thread::get_id();
    Logger::instance().info("Frame stream thread started");
    while (!leaveFrameStream()) {
        ImageData frame;
        if (camera_->captureFrame(frame)) {
            publishFrame(frame);
        } else {
            syncLastErrorFromCamera();
            std::this_thread::sleep_for(kFailedReadPause);
        }
    }
    Logger::instance().info("Frame stream thread stopped");
    stream_thread_id_ = std::thread::id{};
}

// Decided under stream_mutex_: a consumer that arrives while the thread is on its way out either
// keeps it going (it is seen here) or finds stream_running_ clear and starts a new stream. The
// device's capture is stopped under the same lock so it never cuts off a stream started after it.
bool CameraAdapter::leaveFrameStream() {
    if (!stream_stop_requested_ && hasActiveFrameConsumers()) return false;
    {
        std::lock_guard<std::mutex> lock(stream_mutex_);
        if (!stream_stop_requested_ && hasActiveFrameConsumers()) return false;
        camera_->stopCapture();
        stream_running_ = false;
    }
    stream_finished_.notify_all();
    return true;
}

void CameraAdapter::publishFrame(ImageData& frame) {
    if (!isPublishable(frame)) return;
    if (previewing_) {
        if (!storeLatestFrame(frame)) return;
        if (previewing_) callPreviewCallback(frame);
    }
}

bool CameraAdapter::storeLatestFrame(const ImageData& frame) {
    std::lock_guard<std::mutex> lock(latest_frame_mutex_);
    // A failed allocation leaves the new sizes with no buffer, so a null buffer also re-allocates.
    if (latest_frame_.data == nullptr || !sameShape(latest_frame_, frame)) {
        try {
            latest_frame_.allocate(frame.width, frame.height, frame.channels);
        } catch (const std::exception& e) {
            Logger::instance().error("Failed to allocate latest preview frame: {}", e.what());
            return false;
        }
    }
    latest_frame_.stride = latest_frame_.width * latest_frame_.channels;
    latest_frame_.timestamp = frame.timestamp;
    copyRowsPacked(frame, latest_frame_);
    return true;
}

void CameraAdapter::callPreviewCallback(const ImageData& frame) {
    FrameCallback callback;
    {
        std::lock_guard<std::mutex> lock(preview_callback_mutex_);
        callback = preview_callback_;
        if (!callback) return;
        preview_callback_in_flight_ = true;
    }
    try {
        callback(frame);
    } catch (const std::exception& e) {
        Logger::instance().error("Preview callback exception: {}", e.what());
    } catch (...) {
        Logger::instance().error("Preview callback threw an unknown exception");
    }
    {
        std::lock_guard<std::mutex> lock(preview_callback_mutex_);
        preview_callback_in_flight_ = false;
    }
    preview_callback_done_.notify_all();
}

void CameraAdapter::stopFrameStream() {
    {
        std::lock_guard<std::mutex> lock(stream_mutex_);
        if (!stream_running_ && !stream_thread_.joinable()) return;
        stream_stop_requested_ = true;
    }
    // From a callback on the stream thread itself: the thread leaves its loop after the callback,
    // and the next start or stop from another thread joins it.
    if (onStreamThread()) return;
    if (stream_thread_.joinable()) stream_thread_.join();
    std::lock_guard<std::mutex> lock(stream_mutex_);
    stream_running_ = false;
}

void CameraAdapter::stopFrameStreamIfIdle() {
    if (!hasActiveFrameConsumers()) stopFrameStream();
}

}  // namespace vrex

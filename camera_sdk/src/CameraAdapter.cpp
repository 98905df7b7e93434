#include "vrex_camera/CameraAdapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "ExceptionText.h"
#include "vrex_camera/FFmpegVideoEncoder.h"
#include "vrex_camera/Logger.h"
#include "vrex_camera/SequenceFrameEncoder.h"

namespace vrex {
namespace {

constexpr const char* kNullDevice = "Camera interface is null";
constexpr const char* kNotConnected = "Camera is not connected";
constexpr const char* kAlreadyRecording = "Recording already in progress";
// After a failed read the stream waits before the next one: 5 ms, doubled with every further
// failure up to a second, as the devices pace their reconnects, so a camera that went away is not
// asked two hundred times a second.
constexpr auto kFailedReadPause = std::chrono::milliseconds(5);
constexpr auto kMaxFailedReadPause = std::chrono::milliseconds(1000);
constexpr int kDefaultRecordingWidth = 640;
constexpr int kDefaultRecordingHeight = 480;
constexpr double kDefaultRecordingFps = 30.0;
constexpr int kLatestFrameRetries = 20;
constexpr auto kLatestFrameRetryPause = std::chrono::milliseconds(10);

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

std::unique_ptr<VideoEncoder> makeEncoder(VideoEncoderType type) {
    switch (type) {
        case VideoEncoderType::FFmpeg:
            return std::make_unique<FFmpegVideoEncoder>();
        case VideoEncoderType::ImageSequence:
            return std::make_unique<SequenceFrameEncoder>();
    }
    return nullptr;
}

}  // namespace

CameraAdapter::CameraAdapter(std::shared_ptr<CameraInterface> camera)
    : camera_(std::move(camera)), launch_thread_(startThread), make_encoder_(makeEncoder) {}

CameraAdapter::~CameraAdapter() {
    stopPreview();
    stopRecording();
    stopFrameStream();
    if (recording_thread_.joinable()) recording_thread_.join();
}

void CameraAdapter::setThreadLauncher(ThreadLauncher launcher) {
    launch_thread_ = launcher ? std::move(launcher) : ThreadLauncher(startThread);
}

void CameraAdapter::setEncoderFactory(EncoderFactory factory) {
    make_encoder_ = factory ? std::move(factory) : EncoderFactory(makeEncoder);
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
        stopRecording();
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
        frame.reuseOrAllocate(latest_frame_.width, latest_frame_.height, latest_frame_.channels);
    } catch (const std::exception&) {
        setLastError(CameraErrorCode::OutOfMemory, "failed to allocate latest preview frame copy");
        return false;
    }
    frame.timestamp = latest_frame_.timestamp;
    copyRowsPacked(latest_frame_, frame);
    return true;
}

bool CameraAdapter::getLatestFrame(void* buffer, std::uint64_t capacity, ImageData& shape, bool& copied) const {
    copied = false;
    std::lock_guard<std::mutex> lock(latest_frame_mutex_);
    if (latest_frame_.data == nullptr || latest_frame_.width <= 0 || latest_frame_.height <= 0 ||
        latest_frame_.channels <= 0 || latest_frame_.stride <= 0) {
        setLastError(CameraErrorCode::Timeout, "latest preview frame is not available yet");
        return false;
    }
    shape = ImageData{};
    shape.width = latest_frame_.width;
    shape.height = latest_frame_.height;
    shape.channels = latest_frame_.channels;
    shape.stride = latest_frame_.stride;  // packed
    shape.timestamp = latest_frame_.timestamp;
    const std::uint64_t bytes = latest_frame_.byteSize();
    if (buffer == nullptr || bytes > capacity) return true;
    std::memcpy(buffer, latest_frame_.data, static_cast<std::size_t>(bytes));
    copied = true;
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
    // One frame record for the whole stream: the device refills its buffer in place while the size
    // stays, so a frame costs no allocation (a frame handed to the recording takes its buffer along).
    ImageData frame;
    std::chrono::milliseconds pause = kFailedReadPause;
    while (!leaveFrameStream()) {
        const auto attempt = std::chrono::steady_clock::now();
        // Nothing may leave a thread body: a throwing device counts as a failed read.
        try {
            if (camera_->captureFrame(frame)) {
                publishFrame(frame);
                pause = kFailedReadPause;
                continue;
            }
            syncLastErrorFromCamera();
        } catch (...) {
            setLastError(CameraErrorCode::Internal, exceptionText(std::current_exception()));
        }
        // Counted from the read's start: a read that waited its time-out already took its pause.
        pauseAfterFailedRead(attempt + pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(kMaxFailedReadPause));
    }
    Logger::instance().info("Frame stream thread stopped");
    stream_thread_id_ = std::thread::id{};
}

void CameraAdapter::pauseAfterFailedRead(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(stream_mutex_);
    stream_wake_.wait_until(lock, until, [this] { return stream_stop_requested_ || !hasActiveFrameConsumers(); });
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
    if (recording_status_ == RecordingStatus::Recording) onRecordingFrame(std::move(frame));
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
    stream_wake_.notify_all();  // a stream pausing after failed reads leaves at once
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

// ---------------------------------------------------------------------------------------------
// Recording

bool CameraAdapter::isRecordingSupported() const { return true; }

std::vector<VideoEncoderType> CameraAdapter::getSupportedEncoders() const {
    return {VideoEncoderType::FFmpeg, VideoEncoderType::ImageSequence};
}

bool CameraAdapter::isHardwareEncodingSupported() const { return FFmpegVideoEncoder::isHardwareEncodingSupported(); }

RecordingStatus CameraAdapter::getRecordingStatus() const { return recording_status_; }

void CameraAdapter::setRecordingCallback(RecordingCallback callback) {
    std::lock_guard<std::mutex> lock(recording_callback_mutex_);
    recording_callback_ = std::move(callback);
}

RecordingInfo CameraAdapter::getRecordingInfo() const {
    std::lock_guard<std::mutex> lock(recording_info_mutex_);
    // A failed recording shows its Error, not the encoder's figures after it closed the file.
    if (!encoder_ || !recording_failure_.empty()) return recording_info_;
    RecordingInfo info = encoder_->getInfo();
    info.encoding_backend = encoder_->getBackendName();
    return info;
}

bool CameraAdapter::startRecording(const VideoRecordingParams& params) {
    if (!camera_) {
        Logger::instance().error(kNullDevice);
        setLastError(CameraErrorCode::Internal, kNullDevice);
        return false;
    }
    if (recording_status_ == RecordingStatus::Recording) {
        Logger::instance().warn(kAlreadyRecording);
        setLastError(CameraErrorCode::InvalidState, kAlreadyRecording);
        return false;
    }
    if (!camera_->isConnected()) {
        Logger::instance().error(kNotConnected);
        setLastError(CameraErrorCode::NotConnected, kNotConnected);
        return false;
    }
    // A recording that ended in Error still holds its finished thread and its encoder; finish it
    // as a stop would before a new recording takes their place.
    if (recording_status_ == RecordingStatus::Error) stopRecording();

    auto encoder = make_encoder_(params.encoder_type);
    if (!encoder) {
        Logger::instance().error("Unsupported encoder type");
        setLastError(CameraErrorCode::Unsupported, "Unsupported encoder type");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(recording_info_mutex_);
        encoder_ = std::move(encoder);
    }

    VideoRecordingParams request = params;
    if (request.encoder_type == VideoEncoderType::FFmpeg && request.use_hardware_encoding) {
        if (!FFmpegVideoEncoder::isHardwareEncodingSupported()) {
            Logger::instance().warn("System does not support Hardware Encoding - fall back to CPU");
            request.use_hardware_encoding = false;
            std::lock_guard<std::mutex> lock(recording_info_mutex_);
            recording_info_.error_message = "Unsupported hardware encoding: NVIDIA NVENC (CUDA)";
        } else {
            Logger::instance().info("Hardware encoding supported, using hardware encoding");
        }
    }
    hardware_encoding_requested_ = request.use_hardware_encoding;
    resolveFrameSize(request);
    resolveFrameRate(request);

    if (!encoder_->initialize(request)) {
        Logger::instance().error("Failed to initialize video encoder");
        // The encoder's own explanation (an unwritable path, an unsuitable size) reaches the caller.
        std::string message = encoder_->getInfo().error_message;
        if (message.empty()) message = "Failed to initialize video encoder";
        {
            std::lock_guard<std::mutex> lock(recording_info_mutex_);
            encoder_.reset();
        }
        setLastError(CameraErrorCode::OperationFailed, message, "VideoEncoder");
        return false;
    }

    recording_status_ = RecordingStatus::Recording;
    {
        std::lock_guard<std::mutex> lock(recording_info_mutex_);
        recording_failure_.clear();
        recording_info_.status = RecordingStatus::Recording;
        recording_info_.file_path = request.file_path;
        recording_info_.error_message.clear();
        recording_info_.encoding_backend = encoder_->getBackendName();
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        frame_queue_.clear();  // frames a running preview queued since the status changed
        recording_announced_ = false;
    }
    recording_stop_requested_ = false;
    try {
        recording_thread_ = launch_thread_([this] { recordingThreadFunc(); });
    } catch (...) {
        cleanupRecording();
        std::lock_guard<std::mutex> lock(recording_info_mutex_);
        recording_info_.status = RecordingStatus::Idle;  // nothing records
        throw;
    }

    bool streaming = false;
    try {
        streaming = ensureFrameStreamRunning();
    } catch (...) {
        abandonStartedRecording();
        throw;
    }
    if (!streaming) {
        Logger::instance().error("Failed to start frame stream for recording");
        abandonStartedRecording();
        return false;
    }

    RecordingInfo started;
    {
        std::lock_guard<std::mutex> lock(recording_info_mutex_);
        started = recording_info_;
    }
    notifyRecordingCallback(RecordingStatus::Recording, started);
    clearLastError();
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        recording_announced_ = true;
    }
    queue_condition_.notify_all();
    Logger::instance().info("Video recording started: " + request.file_path);
    return true;
}

// A width or height of 0 takes the camera's resolution, else the size of a frame, else 640x480.
void CameraAdapter::resolveFrameSize(VideoRecordingParams& request) {
    if (request.width != 0 && request.height != 0) return;
    int width = 0;
    int height = 0;
    if (!getResolution(width, height) || width <= 0 || height <= 0) {
        width = 0;
        height = 0;
        ImageData frame;
        bool got_frame = getLatestFrame(frame);
        for (int retry = 0; !got_frame && retry < kLatestFrameRetries && hasActiveFrameConsumers(); ++retry) {
            std::this_thread::sleep_for(kLatestFrameRetryPause);
            got_frame = getLatestFrame(frame);
        }
        // Without a consumer nobody streams, so one frame straight from the device.
        if (!got_frame && !hasActiveFrameConsumers()) got_frame = camera_->captureFrame(frame);
        if (got_frame) {
            width = frame.width;
            height = frame.height;
        }
    }
    if (width <= 0 || height <= 0) {
        Logger::instance().warn("Failed to get camera resolution, using default 640x480");
        width = kDefaultRecordingWidth;
        height = kDefaultRecordingHeight;
    }
    request.width = width;
    request.height = height;
}

void CameraAdapter::resolveFrameRate(VideoRecordingParams& request) {
    if (request.fps != 0.0) return;
    double fps = 0.0;
    if (getFPS(fps)) {
        request.fps = fps;
        Logger::instance().info("Using camera FPS: {} for recording", fps);
    } else {
        request.fps = kDefaultRecordingFps;
        Logger::instance().warn("Failed to get camera FPS, using default 30.0 fps");
    }
}

// Undoes a start whose recording thread already runs: it finishes (finalising the encoder) and
// the adapter is left as cleanupRecording leaves it.
void CameraAdapter::abandonStartedRecording() {
    requestRecordingStop(false);
    if (recording_thread_.joinable()) recording_thread_.join();
    cleanupRecording();
}

// The flags change under queue_mutex_: a thread that has just found them clear is then waiting on
// queue_condition_ (or has not yet looked) and cannot miss the notification.
void CameraAdapter::requestRecordingStop(bool stopping) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (stopping) recording_status_ = RecordingStatus::Stopping;
        recording_stop_requested_ = true;
    }
    queue_condition_.notify_all();
}

void CameraAdapter::onRecordingFrame(ImageData&& frame) {
    if (recording_status_ != RecordingStatus::Recording) return;
    {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        // A full queue makes the stream wait instead of losing the frame.
        queue_condition_.wait(lock, [this] {
            return frame_queue_.size() < kMaxQueuedFrames || recording_stop_requested_ ||
                   recording_status_ != RecordingStatus::Recording;
        });
        if (recording_stop_requested_ || recording_status_ != RecordingStatus::Recording) return;
        frame_queue_.push_back(std::move(frame));
    }
    queue_condition_.notify_one();
}

void CameraAdapter::recordingThreadFunc() {
    Logger::instance().info("Recording thread started");
    bool first_frame = true;
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
        queue_condition_.wait(lock, [this] {
            return (recording_announced_ && !frame_queue_.empty()) || recording_stop_requested_;
        });
        if (frame_queue_.empty()) break;  // a stop, and every queued frame is written
        ImageData frame = std::move(frame_queue_.front());
        frame_queue_.pop_front();
        lock.unlock();
        queue_condition_.notify_one();
        bool written = false;
        // Nothing may leave a thread body: a throwing encoder counts as a refused frame.
        try {
            written = writeQueuedFrame(frame, first_frame);
        } catch (...) {
            const std::string text = exceptionText(std::current_exception());
            setLastError(CameraErrorCode::Internal, text, "VideoEncoder");
            failRecording(text);
        }
        if (!written) break;
        lock.lock();
    }
    if (lock.owns_lock()) lock.unlock();
    finalizeEncoder();
    Logger::instance().info("Recording thread stopped");
}

// A file that could not be completed (a full disk, a failed close) leaves the recording in Error
// with the encoder's message, so the caller does not take the file for a good one.
void CameraAdapter::finalizeEncoder() {
    if (!encoder_ || !encoder_->isInitialized()) return;
    bool finalized = false;
    std::string failure;
    try {
        finalized = encoder_->finalize();
    } catch (...) {
        failure = exceptionText(std::current_exception());
        setLastError(CameraErrorCode::Internal, failure, "VideoEncoder");
    }
    if (finalized) return takeEncoderInfo();
    {
        std::lock_guard<std::mutex> lock(recording_info_mutex_);
        if (failure.empty()) failure = encoder_->getInfo().error_message;
        if (failure.empty()) failure = "Failed to finalize video file";
        // A frame refused before keeps its own reason: it is why the file is incomplete.
        if (recording_failure_.empty()) recording_failure_ = failure;
    }
    takeEncoderInfo();
    Logger::instance().error("Failed to finalize video encoder: {}", failure);
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (recording_status_ == RecordingStatus::Recording) recording_status_ = RecordingStatus::Error;
    }
    queue_condition_.notify_all();
}

// The recording ends in Error: the stream queues no more frames and the callback hears it.
void CameraAdapter::failRecording(const std::string& message) {
    RecordingInfo failed;
    {
        std::lock_guard<std::mutex> lock(recording_info_mutex_);
        recording_failure_ = message;
        recording_info_.status = RecordingStatus::Error;
        recording_info_.error_message = message;
        failed = recording_info_;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        recording_status_ = RecordingStatus::Error;
    }
    queue_condition_.notify_all();  // a stream waiting for room stops waiting
    notifyRecordingCallback(RecordingStatus::Error, failed);
}

// False when the encoder refused the frame; the recording is then in Error.
bool CameraAdapter::writeQueuedFrame(ImageData& frame, bool& first_frame) {
    if (!encoder_ || !encoder_->isInitialized()) return true;  // nothing to write to: dropped
    if (!encoder_->writeFrame(frame)) {
        Logger::instance().error("Failed to write frame to video encoder");
        // The encoder's own reason (a header that could not be written, a full disk) says more.
        std::string reason = encoder_->getInfo().error_message;
        failRecording(reason.empty() ? "Failed to write frame" : reason);
        return false;
    }
    takeEncoderInfo();
    if (first_frame) {
        first_frame = false;
        // The FFmpeg encoder settles on hardware or software only with its first frame.
        const auto* ffmpeg = dynamic_cast<const FFmpegVideoEncoder*>(encoder_.get());
        if (hardware_encoding_requested_ && ffmpeg != nullptr && !ffmpeg->isHardwareEncodingActuallyUsed()) {
            Logger::instance().warn("Hardware encoding requested but NVENC was NOT used - CPU fallback triggered");
        }
    }
    return true;
}

void CameraAdapter::takeEncoderInfo() {
    std::lock_guard<std::mutex> lock(recording_info_mutex_);
    recording_info_ = encoder_->getInfo();
    recording_info_.encoding_backend = encoder_->getBackendName();
    if (!recording_failure_.empty()) {
        recording_info_.status = RecordingStatus::Error;
        recording_info_.error_message = recording_failure_;
    }
}

void CameraAdapter::notifyRecordingCallback(RecordingStatus status, const RecordingInfo& info) {
    RecordingCallback callback;
    {
        std::lock_guard<std::mutex> lock(recording_callback_mutex_);
        callback = recording_callback_;
    }
    if (!callback) return;
    try {
        callback(status, info);
    } catch (const std::exception& e) {
        Logger::instance().error("Recording callback exception: {}", e.what());
    } catch (...) {
        // On the recording thread anything escaping would end the process.
        Logger::instance().error("Recording callback threw an unknown exception");
    }
}

bool CameraAdapter::stopRecording() {
    if (recording_status_ == RecordingStatus::Idle) return true;
    requestRecordingStop(true);
    if (!previewing_) stopFrameStream();
    if (recording_thread_.joinable()) recording_thread_.join();  // it drains the queue and finalises
    if (encoder_ && encoder_->isInitialized()) takeEncoderInfo();
    cleanupRecording();
    stopFrameStreamIfIdle();

    RecordingInfo info;
    {
        std::lock_guard<std::mutex> lock(recording_info_mutex_);
        info = recording_info_;
    }
    Logger::instance().info(
        "Video recording stopped: frames={}, duration_ms={}, effective_fps={:.3f}, dropped_frames={}, backend={}",
        info.frame_count, info.duration_ms, info.current_fps, info.dropped_frames, info.encoding_backend);
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(recording_info_mutex_);
        failure = std::exchange(recording_failure_, std::string());
    }
    if (!failure.empty()) {
        // The file is incomplete; a stop that said otherwise would hand on a broken video.
        setLastError(CameraErrorCode::OperationFailed, failure, "VideoEncoder");
        return false;
    }
    return true;
}

// recording_info_ stays: after a stop it holds the final figures until the next start.
void CameraAdapter::cleanupRecording() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        recording_status_ = RecordingStatus::Idle;  // first, so the stream queues nothing more
        frame_queue_.clear();
    }
    std::unique_ptr<VideoEncoder> finished;
    {
        std::lock_guard<std::mutex> lock(recording_info_mutex_);
        finished = std::move(encoder_);
    }
}

}  // namespace vrex

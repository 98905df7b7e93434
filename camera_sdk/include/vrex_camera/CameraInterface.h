// The vocabulary every camera module shares: frames, descriptors, error records, recording
// requests and statistics, and the abstract camera that plug-ins implement.
//
// The SDK core, both plug-ins and the bridge are built from this one header and exchange these
// objects by value across library boundaries, so everything a plug-in needs (the error helpers,
// ImageData::allocate) is inline here: plug-ins use the header without linking the core.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace vrex {

enum class CameraErrorCode : std::uint16_t {
    None = 0,
    // 1 is reserved and set by no operation.
    NotConnected = 2,
    InvalidState = 3,
    DeviceOpenFailed = 4,
    OperationFailed = 5,
    Timeout = 6,
    OutOfMemory = 7,
    Unsupported = 8,
    Internal = 9,
};

enum class CameraStatus : std::uint8_t {
    Disconnected = 0,
    Connected = 1,
    Capturing = 2,
    Error = 3,
};

enum class RecordingStatus : std::int32_t {
    Idle = 0,
    Recording = 1,
    // 2 is reserved and set by no operation.
    Stopping = 3,
    Error = 4,
};

enum class VideoEncoderType : std::int32_t { FFmpeg = 0, ImageSequence = 1 };
enum class VideoCodec : std::int32_t { H264 = 0, H265 = 1 };
enum class VideoContainer : std::int32_t { MP4 = 0, AVI = 1, MKV = 2 };

// One frame. Move-only; an owned buffer is freed by the record, a borrowed one (owns_data false)
// never is. Rows made by allocate() are packed: stride == width * channels.
struct ImageData {
    std::uint8_t* data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;  // 1 grey, 3 BGR, 4 BGRA
    std::int32_t stride = 0;
    bool owns_data = false;
    std::int64_t timestamp = 0;  // steady clock, microseconds; 0 when none was taken

    ImageData() = default;
    ~ImageData() { cleanup(); }

    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    ImageData(ImageData&& other) noexcept
        : data(other.data),
          width(other.width),
          height(other.height),
          channels(other.channels),
          stride(other.stride),
          owns_data(other.owns_data),
          timestamp(other.timestamp) {
        other.data = nullptr;
        other.owns_data = false;
        other.timestamp = 0;
    }

    ImageData& operator=(ImageData&& other) noexcept {
        if (this == &other) return *this;
        cleanup();
        data = other.data;
        width = other.width;
        height = other.height;
        channels = other.channels;
        stride = other.stride;
        owns_data = other.owns_data;
        timestamp = other.timestamp;
        other.data = nullptr;
        other.owns_data = false;
        other.timestamp = 0;
        return *this;
    }

    // Bytes the buffer holds, computed in 64 bits.
    std::uint64_t byteSize() const {
        if (height <= 0 || stride <= 0) return 0;
        return static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(stride);
    }

    // Gives the record a new owned, packed, uninitialised buffer. Bad sizes throw and leave the
    // record unchanged; a failed allocation throws std::bad_alloc after the old buffer is gone.
    void allocate(int new_width, int new_height, int new_channels) {
        if (new_width <= 0 || new_height <= 0 || new_channels <= 0) {
            throw std::invalid_argument("ImageData dimensions must be positive");
        }
        if (static_cast<unsigned>(new_width) >
            static_cast<unsigned>(std::numeric_limits<std::int32_t>::max()) / static_cast<unsigned>(new_channels)) {
            throw std::overflow_error("ImageData row size overflow");
        }
        const std::int32_t new_stride = new_width * new_channels;
        if (static_cast<std::uint64_t>(new_height) >
            std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(new_stride)) {
            throw std::overflow_error("ImageData buffer size overflow");
        }
        cleanup();
        width = new_width;
        height = new_height;
        channels = new_channels;
        stride = new_stride;
        const std::uint64_t bytes = static_cast<std::uint64_t>(new_height) * static_cast<std::uint64_t>(new_stride);
        if (bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
        data = new std::uint8_t[static_cast<std::size_t>(bytes)];
        owns_data = true;
    }

    // allocate(), except that an owned packed buffer of that very size is kept: a frame filled again
    // and again (the frame stream's) then costs no allocation and no fresh pages.
    void reuseOrAllocate(int new_width, int new_height, int new_channels) {
        if (owns_data && data != nullptr && width == new_width && height == new_height && channels == new_channels &&
            stride == new_width * new_channels) {
            return;
        }
        allocate(new_width, new_height, new_channels);
    }

private:
    void cleanup() {
        if (owns_data && data != nullptr) delete[] data;
        data = nullptr;
        owns_data = false;
    }
};

struct CameraInfo {
    std::string device_id;
    std::string device_name;
    std::string manufacturer;
    std::string plugin_id;  // set by the core to the plug-in's folder name
    std::string bus_type;   // "usb", "gige", ...
    std::string device_path;
};

struct CameraError {
    CameraErrorCode code = CameraErrorCode::None;
    std::string message;
    std::string source;
    std::int64_t native_code = 0;
};

struct RecordingInfo {
    RecordingStatus status = RecordingStatus::Idle;
    std::string file_path;
    std::uint64_t frame_count = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t file_size_bytes = 0;
    double current_fps = 0.0;
    std::uint32_t dropped_frames = 0;
    std::string error_message;
    std::string encoding_backend;
    double avg_frame_interval_ms = 0.0;
    double min_frame_interval_ms = 0.0;
    double max_frame_interval_ms = 0.0;
    double frame_interval_stddev_ms = 0.0;
};

struct VideoRecordingParams {
    std::string file_path;
    VideoEncoderType encoder_type = VideoEncoderType::FFmpeg;
    VideoCodec codec = VideoCodec::H264;
    VideoContainer container = VideoContainer::MP4;
    std::int32_t bitrate_kbps = 0;  // 0: quality-driven
    double fps = 0.0;               // 0: take the camera's rate
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 4;
    bool use_hardware_encoding = false;
    std::uint8_t reserved_flag = 1;  // carried along, read by nobody
    std::map<std::string, std::string> encoder_options;
};

using FrameCallback = std::function<void(const ImageData&)>;

// The abstract camera. Objects come from a plug-in's CreateCamera and go back through its
// DestroyCamera. The core reads the last error from callers' threads while its frame-stream
// thread may be recording one, so the error record and the status are guarded here.
class CameraInterface {
public:
    virtual ~CameraInterface() = default;

    virtual bool connect() = 0;
    virtual bool disconnect() = 0;
    virtual bool isConnected() const = 0;
    virtual CameraStatus getStatus() const = 0;
    virtual CameraInfo getInfo() const = 0;
    virtual bool startCapture() = 0;
    virtual bool stopCapture() = 0;
    virtual bool captureFrame(ImageData& frame) = 0;
    virtual bool captureFrameAsync(FrameCallback callback) = 0;
    virtual bool getFPS(double& fps) = 0;
    virtual bool getExposure(double& exposure_ms) = 0;
    virtual bool getGain(double& gain) = 0;
    virtual bool getResolution(int& width, int& height) = 0;
    virtual bool setResolution(int width, int height) = 0;
    virtual bool setFPS(double fps) = 0;
    virtual bool setExposure(double exposure_ms) = 0;
    virtual bool setGain(double gain) = 0;
    virtual bool enableAutoExposure(bool enable) = 0;
    virtual bool enableAutoGain(bool enable) = 0;

    virtual CameraError getLastError() const {
        std::lock_guard<std::mutex> lock(last_error_mutex_);
        return last_error_;
    }

protected:
    void setLastError(CameraErrorCode code, std::string message, std::string source, long long native_code) const {
        std::lock_guard<std::mutex> lock(last_error_mutex_);
        last_error_.code = code;
        last_error_.message = std::move(message);
        last_error_.source = std::move(source);
        last_error_.native_code = native_code;
    }

    void clearLastError() const {
        std::lock_guard<std::mutex> lock(last_error_mutex_);
        last_error_ = CameraError{};
    }

    std::atomic<CameraStatus> status_{CameraStatus::Disconnected};
    CameraInfo info_;
    mutable CameraError last_error_;

private:
    mutable std::mutex last_error_mutex_;
};

}  // namespace vrex

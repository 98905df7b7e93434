// KeloCameraDevice: connection, grabbing, frame copies and loss detection. The parameter operations
// and their cache live in KeloCameraParameters.cpp.
#include "KeloCameraDevice.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include <spdlog/spdlog.h>

namespace vrex::kelo {
namespace {

constexpr const char* kSource = "MVS";
constexpr const char* kDevicePrefix = "Kelo Camera ";
// Longest wait for one frame. captureFrame holds device_mutex_ during this wait, so other
// operations on the camera can be held up for as long.
constexpr std::uint32_t kFrameTimeoutMs = 1000;
constexpr std::int64_t kLargeFramePixels = 4000000;
constexpr std::uint32_t kSmallFrameBuffers = 8;
constexpr std::uint32_t kLargeFrameBuffers = 16;
constexpr auto kFirstReconnectPause = std::chrono::milliseconds(100);
constexpr auto kMaxReconnectPause = std::chrono::milliseconds(1000);

// SDK codes keep their unsigned 32-bit value as native codes (0x80000007 reads as such).
std::int64_t nativeCode(int code) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(code)); }

// Counts from the arbitrary start of the steady clock: good for intervals between frames, not
// convertible to a time of day.
std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Channels of a pixel type that is copied as it comes; 0 for one the SDK has to convert.
int copiedChannels(std::uint32_t pixel_type) {
    switch (pixel_type) {
        case MVS_PIXEL_MONO8:
            return 1;
        case MVS_PIXEL_RGB8:
        case MVS_PIXEL_BGR8:
            return 3;
        case MVS_PIXEL_RGBA8:
        case MVS_PIXEL_BGRA8:
            return 4;
        default:
            return 0;
    }
}

// Frames leave the device as blue, green, red (and alpha); cameras that send red first are swapped.
void swapRedAndBlue(std::uint8_t* data, std::uint64_t bytes, int channels) {
    // The bound i + 2 < bytes skips an incomplete last pixel: with 7 bytes and 3 channels, the
    // pixels at 0 and 3 are swapped and byte 6 is left alone. A fourth channel is stepped over.
    // channels must not be 0, or the loop would not advance.
    for (std::uint64_t i = 0; i + 2 < bytes; i += static_cast<std::uint64_t>(channels)) std::swap(data[i], data[i + 2]);
}

}  // namespace

// Lets one line per key through in each window and counts the rest. With five calls inside a
// window the first is written and four are counted; the first call after the window is written
// with suppressed = 4, and the count starts again.
bool RepeatedLogLimiter::admit(const std::string& key, int& suppressed) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    auto it = entries_.find(key);
    suppressed = 0;
    if (it == entries_.end()) {
        entries_[key] = Entry{now, 0};
        return true;
    }
    // Measured from the last written line, not the last attempt, so a message that repeats without
    // pause still appears once per window.
    if (now - it->second.last_written < window_) {
        ++it->second.suppressed;
        return false;
    }
    suppressed = it->second.suppressed;
    it->second = Entry{now, 0};
    return true;
}

// Pending counts are dropped along with the times, so the next line of any key is written at once
// and mentions no earlier repeats.
void RepeatedLogLimiter::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

// The format string itself is the key, so lines that differ only in their arguments share one
// window. The text is built only after the line has been admitted, which keeps suppressed calls
// cheap.
template <typename... Args>
void KeloCameraDevice::logRepeated(int level, const char* format, Args&&... args) {
    int suppressed = 0;
    if (!repeated_logs_.admit(format, suppressed)) return;
    std::string message = fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
    if (suppressed > 0) message += fmt::format(" ({} similar lines suppressed)", suppressed);
    // The finished text goes in as an argument, because braces inside it would otherwise be read
    // as placeholders.
    spdlog::log(static_cast<spdlog::level::level_enum>(level), "{}", message);
}

// Copies the device info, so the caller's structure need not outlive the constructor. Without it
// the object can be created, but openDeviceBySerial refuses each attempt. No camera is opened
// here; that happens in connect or in the first operation that needs it.
KeloCameraDevice::KeloCameraDevice(const std::string& device_id, const MV_CC_DEVICE_INFO* device_info)
    : serial_(parseSerial(device_id)) {
    info_.device_id = device_id;
    info_.device_name = kDevicePrefix + device_id;
    info_.manufacturer = "Kelo";
    status_ = CameraStatus::Disconnected;
    if (device_info != nullptr) {
        device_info_ = *device_info;
        has_device_info_ = true;
    }
}

// An exception leaving a destructor would end the program, so it is logged instead. disconnect
// also joins the capture thread, which must not be joinable any more when its member is destroyed.
KeloCameraDevice::~KeloCameraDevice() {
    try {
        disconnect();
    } catch (const std::exception& e) {
        spdlog::error("{}:Failed to close camera: {}", info_.device_id, e.what());
    }
}

// Cuts at the first underscore only: "kelo_A_1" gives "A_1". An id without an underscore, or with
// nothing after it, is taken whole, so "A1" stays "A1" and "kelo_" stays "kelo_".
std::string KeloCameraDevice::parseSerial(const std::string& device_id) {
    const auto underscore = device_id.find('_');
    if (underscore != std::string::npos && underscore + 1 < device_id.size()) return device_id.substr(underscore + 1);
    return device_id;
}

// The codes have the top bit set and are negative as int, so they are compared as unsigned values.
// Callers also ask MV_CC_IsDeviceConnected, so a loss reported under another code is still
// noticed.
bool KeloCameraDevice::isConnectionLossError(int code) {
    switch (static_cast<std::uint32_t>(code)) {
        case 0x80000000u:
        case 0x80000003u:
        case 0x80000008u:
        case 0x80000107u:
        case 0x80000204u:
        case 0x80000205u:
        case 0x80000206u:
            return true;
        default:
            return false;
    }
}

// ----- connection ------------------------------------------------------------------------------

bool KeloCameraDevice::connect() {
    clearLastError();
    // The parameter restore below calls public operations, which reconnect a camera lost meanwhile;
    // that nested attempt would wait for the connection lock this thread already holds.
    if (connecting_thread_.load() == std::this_thread::get_id()) {
        spdlog::warn("{}:Camera lost again while connecting, the next operation reconnects", info_.device_id);
        setLastError(CameraErrorCode::NotConnected, "MVS camera lost while connecting", kSource, 0);
        return false;
    }
    // Lock order is connection_mutex_ first, then device_mutex_, as in disconnect. Taking them the
    // other way round could deadlock the two.
    std::lock_guard<std::mutex> connection(connection_mutex_);
    connecting_thread_ = std::this_thread::get_id();
    // Clears the owner on each way out, exceptions included. It is declared after the lock and so
    // destroyed before it: the id is gone before another thread can get the lock and write its
    // own.
    struct ConnectingScope {
        std::atomic<std::thread::id>& owner;
        ~ConnectingScope() { owner = std::thread::id(); }
    } scope{connecting_thread_};

    {
        std::lock_guard<std::mutex> device(device_mutex_);
        // A thread that waited for the lock while another one connected finds the work done and
        // returns without opening the camera twice.
        if (isConnectedLocked()) return true;
        // The handle of a lost camera has to go first: the camera is opened for exclusive access,
        // and openDeviceBySerial would overwrite the pointer.
        if (device_handle_ != nullptr) releaseDeviceHandleLocked();
        if (!openDeviceBySerial(serial_)) {
            logRepeated(spdlog::level::err, "{}:openDeviceBySerial failed for serial: {}", info_.device_id, serial_);
            status_ = CameraStatus::Error;
            return false;
        }
        setupPixelFormat();
        configureStreamLocked();
        status_ = CameraStatus::Connected;
        // Success ends the waiting period and puts the pause back to zero, so the next loss starts
        // again with the shortest pause.
        next_reconnect_ = {};
        reconnect_pause_ = std::chrono::milliseconds(0);
    }
    // After a working connection, the first message about a new loss should appear at once and not
    // fall into an old window.
    repeated_logs_.reset();

    // Runs without device_mutex_, which is not recursive and which the operations used for
    // restoring lock themselves. The first connection reads the camera's values; later ones write
    // the known values back, since a camera that was away may have lost its settings.
    if (first_connect_) {
        syncParametersFromCamera();
        first_connect_ = false;
    } else {
        spdlog::error("{}:Reconnection, restoring parameters to camera", info_.device_id);
        restoreParametersToCamera();
    }
    return true;
}

// The caller holds device_mutex_. device_handle_ is set only once the camera is open and its
// serial accepted; each failing branch destroys the local handle it created, so the member never
// points to a half-opened device.
bool KeloCameraDevice::openDeviceBySerial(const std::string& serial) {
    if (!has_device_info_) {
        spdlog::error("{}:Missing MVS device info for serial: {}", info_.device_id, serial);
        setLastError(CameraErrorCode::DeviceOpenFailed, "Missing cached MVS device info for serial: " + serial, kSource, 0);
        return false;
    }
    void* handle = nullptr;
    int rc = MV_CC_CreateHandle(&handle, &device_info_);
    if (rc != MVS_OK) {
        setLastError(CameraErrorCode::OperationFailed, "MV_CC_CreateHandle failed", kSource, nativeCode(rc));
    } else if ((rc = MV_CC_OpenDevice(handle, MVS_ACCESS_EXCLUSIVE, 0)) != MVS_OK) {
        // Nothing was opened, so the handle is destroyed without MV_CC_CloseDevice.
        MV_CC_DestroyHandle(handle);
        setLastError(CameraErrorCode::OperationFailed, "MV_CC_OpenDevice failed", kSource, nativeCode(rc));
    } else {
        MvsStringValue value{};
        rc = MV_CC_GetStringValue(handle, "DeviceSerialNumber", &value);
        // strnlen keeps the read inside the array even if the serial fills it without a
        // terminator.
        const std::string reported =
            rc == MVS_OK ? std::string(value.current, strnlen(value.current, sizeof value.current)) : std::string();
        // A camera whose serial cannot be read is accepted; only one that reports a different
        // serial is rejected. The cached device info may point to another camera than the one
        // asked for, and this is where that shows.
        if (reported.empty() || reported == serial) {
            device_handle_ = handle;
            return true;
        }
        MV_CC_CloseDevice(handle);
        MV_CC_DestroyHandle(handle);
        setLastError(CameraErrorCode::DeviceOpenFailed, "MVS serial mismatch. Expected " + serial + ", got " + reported,
                     kSource, 0);
    }
    logRepeated(spdlog::level::err, "{}:No device found with serial: {}", info_.device_id, serial);
    return false;
}

// BGR8 is tried first because it already has the byte order in which images are delivered. With
// the second choice each frame needs its red and blue swapped. If the camera takes neither, it
// keeps its format, and copyMvsFrameToImageLocked goes by the pixel type of each frame.
void KeloCameraDevice::setupPixelFormat() {
    if (MV_CC_SetEnumValueByString(device_handle_, "PixelFormat", "BGR8") != MVS_OK) {
        MV_CC_SetEnumValueByString(device_handle_, "PixelFormat", "RGB8Packed");
    }
}

// Tuning only: a step that fails is logged and the connection still counts as made.
void KeloCameraDevice::configureStreamLocked() {
    if (MV_CC_SetGrabStrategy(device_handle_, 0) != MVS_OK) {
        spdlog::warn("{}:Failed to set MVS grab strategy", info_.device_id);
    }
    const int packet_size = MV_CC_GetOptimalPacketSize(device_handle_);
    // The return value is either a size or an error code, so anything below 1 is not a usable
    // packet size.
    if (packet_size < 1) {
        spdlog::warn("{}:Failed to query optimal packet size, error: {}", info_.device_id, packet_size);
        return;
    }
    const int rc = MV_GIGE_SetGevSCPSPacketSize(device_handle_, static_cast<std::uint32_t>(packet_size));
    if (rc == MVS_OK) {
        spdlog::info("{}:GevSCPSPacketSize set to {} bytes", info_.device_id, packet_size);
    } else {
        spdlog::warn("{}:Failed to set GevSCPSPacketSize to {}, error: {}", info_.device_id, packet_size, rc);
    }
}

// Runs before each start of grabbing, so a changed image size is picked up. 1920 x 1080 is 2073600
// pixels and gets 8 buffers; 2448 x 2048 is 5013504 and gets 16, as does exactly 4000000. If
// either size cannot be read, both count as 0 and the small number is used. The product is formed
// in 64 bits so that it cannot overflow int.
void KeloCameraDevice::configureBufferCountLocked() {
    int width = 0, height = 0;
    if (!readIntValueLocked("Width", width) || !readIntValueLocked("Height", height)) width = height = 0;
    const std::uint32_t count =
        static_cast<std::int64_t>(width) * height < kLargeFramePixels ? kSmallFrameBuffers : kLargeFrameBuffers;
    if (MV_CC_SetImageNodeNum(device_handle_, count) != MVS_OK) {
        spdlog::warn("{}:Failed to set MVS image node count to {}", info_.device_id, count);
    }
}

// Entry check for operations that need the camera. device_mutex_ is released before connect, which
// takes it again after connection_mutex_; holding it here would block this thread on its own lock.
bool KeloCameraDevice::ensureConnected() {
    {
        std::lock_guard<std::mutex> device(device_mutex_);
        if (isConnectedLocked()) return true;
        // Too soon after a failed attempt: the record of that attempt stands.
        if (std::chrono::steady_clock::now() < next_reconnect_) return false;
    }
    logRepeated(spdlog::level::warn, "{}:Not connected, attempting to reconnect...", info_.device_id);
    if (connect()) return true;
    std::lock_guard<std::mutex> device(device_mutex_);
    // The pause doubles with each failure within its limits: from 0 it becomes 100 ms, then 200,
    // 400, 800 and then stays at 1000. The lower limit matters on the first failure, where
    // doubling 0 would give no pause at all.
    reconnect_pause_ = std::clamp(reconnect_pause_ * 2, std::chrono::milliseconds(kFirstReconnectPause),
                                  std::chrono::milliseconds(kMaxReconnectPause));
    next_reconnect_ = std::chrono::steady_clock::now() + reconnect_pause_;
    return false;
}

// The caller must hold device_mutex_, as for the other methods ending in Locked. The handle is
// tested first, so the SDK is not asked about a null one.
bool KeloCameraDevice::isConnectedLocked() const {
    return device_handle_ != nullptr && status_ != CameraStatus::Disconnected &&
           MV_CC_IsDeviceConnected(device_handle_) != 0;
}

bool KeloCameraDevice::isConnected() const {
    std::lock_guard<std::mutex> device(device_mutex_);
    return isConnectedLocked();
}

CameraStatus KeloCameraDevice::getStatus() const {
    std::lock_guard<std::mutex> device(device_mutex_);
    return status_;
}

CameraInfo KeloCameraDevice::getInfo() const { return info_; }

// Gives up the handle as soon as a loss is seen, so that the next ensureConnected opens the camera
// anew. The error is kept for the caller; a code of 0 means that no SDK call reported the loss.
void KeloCameraDevice::markConnectionLostLocked(const std::string& message, int code) {
    spdlog::error("{}:{}", info_.device_id, message);
    releaseDeviceHandleLocked();
    setLastError(CameraErrorCode::NotConnected, message, kSource, nativeCode(code));
}

// Undoes the setup in reverse: stop grabbing, close, destroy. Calling it again is harmless, since
// a null handle only leads to the flags being reset.
void KeloCameraDevice::releaseDeviceHandleLocked() {
    if (device_handle_ != nullptr) {
        if (grabbing_) MV_CC_StopGrabbing(device_handle_);
        MV_CC_CloseDevice(device_handle_);
        MV_CC_DestroyHandle(device_handle_);
        device_handle_ = nullptr;
    }
    grabbing_ = false;
    status_ = CameraStatus::Disconnected;
}

bool KeloCameraDevice::disconnect() {
    // The flag is set and the thread joined before any lock is taken: the capture loop needs
    // device_mutex_, and connection_mutex_ too when it reconnects, so waiting for it with either
    // held could deadlock.
    stop_requested_ = true;
    joinCaptureThread();
    std::lock_guard<std::mutex> connection(connection_mutex_);
    std::unique_lock<std::mutex> device(device_mutex_);
    if (device_handle_ != nullptr) {
        // stopCapture locks device_mutex_ itself. connection_mutex_ stays held meanwhile, so no
        // other thread can reconnect in this gap.
        device.unlock();
        stopCapture();
        device.lock();
        // stopCapture may already have closed the camera after an error; the release copes with
        // the handle being null by then.
        releaseDeviceHandleLocked();
    } else {
        status_ = CameraStatus::Disconnected;
    }
    return true;
}

// ----- grabbing and frames ---------------------------------------------------------------------

bool KeloCameraDevice::startCapture() {
    if (!ensureConnected()) return false;
    std::lock_guard<std::mutex> device(device_mutex_);
    if (grabbing_) return true;
    if (device_handle_ != nullptr) configureBufferCountLocked();
    const int rc = MV_CC_StartGrabbing(device_handle_);
    if (rc == MVS_OK) {
        // The stop flag still stands from the last stop and would end a new captureLoop before its
        // first frame.
        stop_requested_ = false;
        grabbing_ = true;
        status_ = CameraStatus::Capturing;
        clearLastError();
        return true;
    }
    // A lost camera is closed so that the next operation reconnects; after any other failure the
    // connection is kept and only the error recorded.
    if (isConnectionLossError(rc) || MV_CC_IsDeviceConnected(device_handle_) == 0) {
        markConnectionLostLocked("MV_CC_StartGrabbing failed because MVS camera disconnected", rc);
    } else {
        setLastError(CameraErrorCode::OperationFailed, "MV_CC_StartGrabbing failed", kSource, nativeCode(rc));
    }
    return false;
}

void KeloCameraDevice::joinCaptureThread() {
    // A frame callback runs on the capture thread and may stop the capture, but a thread cannot
    // join itself. In that case the loop ends by the stop flag once the callback returns.
    if (capture_thread_.joinable() && capture_thread_.get_id() != std::this_thread::get_id()) capture_thread_.join();
}

bool KeloCameraDevice::stopCapture() {
    // The thread is joined before device_mutex_ is taken, because the loop may need that lock to
    // finish its current frame.
    stop_requested_ = true;
    joinCaptureThread();
    std::lock_guard<std::mutex> device(device_mutex_);
    if (device_handle_ != nullptr && grabbing_) {
        const int rc = MV_CC_StopGrabbing(device_handle_);
        if (rc != MVS_OK) {
            spdlog::error("{}:MV_CC_StopGrabbing failed, error: {}", info_.device_id, rc);
            const bool lost = isConnectionLossError(rc) || MV_CC_IsDeviceConnected(device_handle_) == 0;
            // Cleared first, so that the release does not call MV_CC_StopGrabbing a second time
            // after it has just failed.
            grabbing_ = false;
            releaseDeviceHandleLocked();
            setLastError(lost ? CameraErrorCode::NotConnected : CameraErrorCode::OperationFailed,
                         "MV_CC_StopGrabbing failed; MVS camera instance was closed", kSource, nativeCode(rc));
            return false;
        }
    }
    grabbing_ = false;
    // Without a handle the status set when the camera was lost is left standing.
    if (device_handle_ != nullptr) status_ = CameraStatus::Connected;
    return true;
}

// Works in two modes. If the camera is already grabbing, it takes the next frame and leaves the
// stream running; otherwise it starts grabbing for this one frame and stops again. captureLoop
// uses the first mode, a single shot the second.
bool KeloCameraDevice::captureFrame(ImageData& out) {
    if (!ensureConnected()) {
        logRepeated(spdlog::level::err, "{}:Camera is not connected", info_.device_id);
        setLastError(CameraErrorCode::NotConnected, "MVS camera is not connected", kSource, 0);
        return false;
    }
    const bool was_grabbing = grabbing_;
    if (!was_grabbing && !startCapture()) {
        spdlog::error("{}:Failed to start capture", info_.device_id);
        return false;
    }

    bool result = false;
    {
        std::lock_guard<std::mutex> device(device_mutex_);
        // Checked again under the lock, because the camera may have gone, or another thread may
        // have closed it, since ensureConnected returned.
        if (device_handle_ == nullptr || status_ == CameraStatus::Disconnected ||
            MV_CC_IsDeviceConnected(device_handle_) == 0) {
            markConnectionLostLocked("MVS camera disconnected before frame capture", 0);
        } else {
            MvsFrameOut frame{};
            const int rc = MV_CC_GetImageBuffer(device_handle_, &frame, kFrameTimeoutMs);
            if (rc == MVS_OK) {
                result = copyMvsFrameToImageLocked(frame, out);
                // The buffer belongs to the SDK and goes back whether or not the copy succeeded;
                // otherwise it would be missing for later frames. Its memory must not be used
                // after this.
                MV_CC_FreeImageBuffer(device_handle_, &frame);
            } else if (isConnectionLossError(rc) || MV_CC_IsDeviceConnected(device_handle_) == 0) {
                markConnectionLostLocked("MV_CC_GetImageBuffer failed because MVS camera disconnected", rc);
            } else {
                spdlog::error("{}:Failed to get one frame, error: {}", info_.device_id, rc);
                // A frame that merely did not arrive in time is reported as a timeout, so the
                // caller can tell it from a real failure. The connection is kept in both cases.
                setLastError(static_cast<std::uint32_t>(rc) == MVS_E_NO_DATA ? CameraErrorCode::Timeout
                                                                            : CameraErrorCode::OperationFailed,
                             "MV_CC_GetImageBuffer failed", kSource, nativeCode(rc));
            }
        }
    }
    if (was_grabbing) return result;

    if (stopCapture()) {
        spdlog::debug("{}:Single-frame capture returned camera to connected state", info_.device_id);
        return result;
    }
    spdlog::error("{}:Failed to stop capture after single frame", info_.device_id);
    // Reported as a failure even if out already holds a frame, because the failed stop has closed
    // the camera.
    return false;
}

// Fills out by one of two routes: 8-bit mono and colour types are copied directly, anything else
// is converted to BGR by the SDK. The caller holds device_mutex_, which also guards
// convert_buffer_, and returns the SDK's buffer afterwards.
bool KeloCameraDevice::copyMvsFrameToImageLocked(const MvsFrameOut& frame, ImageData& out) {
    const MvsFrameInfo& info = frame.info;
    if (frame.buffer == nullptr || info.width == 0 || info.height == 0 || info.frame_length == 0) {
        setLastError(CameraErrorCode::OperationFailed, "MVS returned an invalid frame buffer", kSource, 0);
        return false;
    }
    const auto width = static_cast<int>(std::min<std::uint32_t>(info.width, std::numeric_limits<int>::max()));
    const auto height = static_cast<int>(std::min<std::uint32_t>(info.height, std::numeric_limits<int>::max()));

    if (const int channels = copiedChannels(info.pixel_type); channels != 0) {
        try {
            out.reuseOrAllocate(width, height, channels);
        } catch (const std::exception& e) {
            spdlog::error("{}:Failed to allocate frame: {}", info_.device_id, e.what());
            setLastError(CameraErrorCode::OutOfMemory, e.what(), kSource, 0);
            return false;
        }
        // A short frame fills what it has; the rest of the image is black rather than stale memory.
        const std::uint64_t total = out.byteSize();
        // The smaller size wins, so neither buffer is overrun. If the image needs 24 bytes and the
        // frame brings 20, the last 4 become zero; of a frame with 30, only 24 are used.
        const std::uint64_t copied = std::min<std::uint64_t>(total, info.frame_length);
        std::memcpy(out.data, frame.buffer, copied);
        if (copied < total) std::memset(out.data + copied, 0, total - copied);
        if (info.pixel_type == MVS_PIXEL_RGB8 || info.pixel_type == MVS_PIXEL_RGBA8) {
            swapRedAndBlue(out.data, total, channels);
        }
        out.timestamp = steadyMicros();
        clearLastError();
        return true;
    }

    // Computed in 64 bits because the SDK takes the size as a 32-bit number. 40000 x 40000 x 3 is
    // 4800000000, above 4294967295, so such a frame fails here instead of being converted with a
    // truncated size.
    const std::uint64_t converted_size = static_cast<std::uint64_t>(info.width) * info.height * 3;
    bool converted = false;
    if (converted_size <= std::numeric_limits<std::uint32_t>::max()) {
        try {
            // The buffer is a member and keeps its memory, so a stream of equal frames allocates
            // only once.
            convert_buffer_.resize(converted_size);
            MvsConvertParam param{info.width,    info.height,    info.pixel_type,
                                  frame.buffer,  info.frame_length, MVS_PIXEL_BGR8,
                                  convert_buffer_.data(), static_cast<std::uint32_t>(convert_buffer_.size()), 0};
            converted = MV_CC_ConvertPixelType(device_handle_, &param) == MVS_OK;
        } catch (const std::bad_alloc&) {
            converted = false;
        }
    }
    if (!converted) {
        spdlog::error("{}:Failed to convert pixel type", info_.device_id);
        setLastError(CameraErrorCode::OperationFailed, "MV_CC_ConvertPixelType failed", kSource, 0);
        return false;
    }
    try {
        // Reached only after a successful conversion, so a frame that cannot be converted leaves
        // out as it was.
        out.reuseOrAllocate(width, height, 3);
    } catch (const std::exception& e) {
        spdlog::error("{}:Failed to allocate converted frame: {}", info_.device_id, e.what());
        setLastError(CameraErrorCode::OutOfMemory, e.what(), kSource, 0);
        return false;
    }
    std::memcpy(out.data, convert_buffer_.data(), out.byteSize());
    out.timestamp = steadyMicros();
    return true;
}

bool KeloCameraDevice::captureFrameAsync(FrameCallback callback) {
    // An empty callback is refused before anything is touched, so a capture already running goes
    // on.
    if (!callback) return false;
    // Ends an earlier run first: assigning to a std::thread that is still joinable terminates the
    // program, and the old loop could still be calling the callback that is replaced below.
    stopCapture();
    if (!startCapture()) return false;
    // Stored before the thread starts, so the loop finds it from its first frame on.
    frame_callback_ = std::move(callback);
    capture_thread_ = std::thread([this] { captureLoop(); });
    return true;
}

// A failed frame does not end the loop: the next pass calls captureFrame again, which also
// reconnects a lost camera. The stop flag is looked at only between passes, so whoever joins may
// have to wait for a frame timeout and a running callback.
void KeloCameraDevice::captureLoop() {
    while (!stop_requested_) {
        ImageData frame;
        if (captureFrame(frame) && frame_callback_) frame_callback_(frame);
        // Keeps the loop from spinning while captureFrame fails at once, as it does during a
        // reconnect pause, and gives other threads a chance at device_mutex_.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace vrex::kelo

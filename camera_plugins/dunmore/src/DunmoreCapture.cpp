// DunmoreDevice: running the graph, the frame cache fed by the streaming thread, captureFrame and
// asynchronous delivery.
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include <spdlog/spdlog.h>

#include "DunmoreDevice.h"

namespace vrex::dunmore {
namespace {

// Upper bound on one captureFrame wait for a sample; past it the call fails with a Timeout error
// instead of blocking its caller further.
constexpr auto kFrameWait = std::chrono::seconds(1);
constexpr auto kWarmUpStep = std::chrono::milliseconds(100);
constexpr int kWarmUpSteps = 20;

std::int64_t steadyMicroseconds() {
    // Whole microseconds, the unit that onSampleCB stores; the division drops the remainder, so
    // 1,234,567 ns becomes 1234.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000;
}

}  // namespace

// stop_requested_ is set without frame_mutex_, so a waiter could have tested it just before the
// change and not yet be asleep. Taking and dropping the mutex here waits until such a thread is
// really blocked, so the notification cannot slip past it. Callers set the flag first and must not
// hold frame_mutex_.
void DunmoreDevice::wakeFrameWaiters() {
    { std::lock_guard<std::mutex> frame_lock(frame_mutex_); }
    frame_cv_.notify_all();
}

// Reads the negotiated geometry once per connection: a valid entry is reused until
// releaseGraphInterfaces clears it. frame_mutex_ is held just for the cache accesses, not across
// the grabber call. Each failure records its own error, which startCapture keeps.
bool DunmoreDevice::cacheConnectedMediaType() {
    {
        std::lock_guard<std::mutex> frame_lock(frame_mutex_);
        if (media_info_.valid) return true;
    }
    if (sample_grabber_ == nullptr) {
        recordError(CameraErrorCode::OperationFailed, "ISampleGrabber is not available");
        return false;
    }
    AM_MEDIA_TYPE type{};
    const HRESULT hr = sample_grabber_->GetConnectedMediaType(&type);
    if (FAILED(hr)) {
        recordCallError("ISampleGrabber::GetConnectedMediaType failed: ", hr);
        return false;
    }
    ConnectedMediaInfo info;
    if (const VIDEOINFOHEADER* header = videoInfo(type); header != nullptr) {
        const LONG height = header->bmiHeader.biHeight;
        info.width = header->bmiHeader.biWidth;
        // A height of INT32_MIN has no positive counterpart; it is as unusable as zero.
        info.height = height == std::numeric_limits<LONG>::min() ? 0 : (height < 0 ? -height : height);
        // buildGraph restricts the grabber to RGB24, hence three bytes per pixel.
        info.channels = 3;
        // In a DIB header the sign of the height gives the row order: 480 means 480 rows stored
        // bottom row first, -480 means 480 rows stored top row first.
        info.bottom_up = height > 0;
        info.valid = info.width > 0 && info.height > 0;
    }
    // The format block inside the media type belongs to the caller. It is freed after the header
    // fields have been copied, and before the validity check so that both outcomes release it.
    freeMediaType(type);
    if (!info.valid) {
        recordError(CameraErrorCode::OperationFailed, "DirectShow connected media type is invalid");
        return false;
    }
    std::lock_guard<std::mutex> frame_lock(frame_mutex_);
    media_info_ = info;
    return true;
}

bool DunmoreDevice::startCapture() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!isConnected() || !graph_built_) {
        spdlog::error("{}:startCapture: Camera not connected or graph not built", id());
        recordError(CameraErrorCode::NotConnected, "DirectShow camera is not connected or graph is not built");
        return false;
    }
    if (capturing_) return true;
    if (media_control_ == nullptr) {
        spdlog::error("{}:startCapture: Media control interface not available", id());
        recordError(CameraErrorCode::OperationFailed, "IMediaControl is not available");
        return false;
    }
    clearLastError();
    if (!cacheConnectedMediaType()) {
        spdlog::error("{}:startCapture: Failed to cache connected media info", id());
        // The generic message is a fallback; a more precise error from cacheConnectedMediaType
        // must not be overwritten.
        if (getLastError().code == CameraErrorCode::None) {
            recordError(CameraErrorCode::OperationFailed, "Failed to cache DirectShow media info");
        }
        return false;
    }
    if (sample_grabber_ != nullptr) {
        sample_grabber_->SetCallback(nullptr, 0);
        installCallback();
    }
    {
        std::lock_guard<std::mutex> frame_lock(frame_mutex_);
        // Forgets the frame of an earlier run, so that neither the warm-up loop below nor a
        // waiting consumer takes it for a new one. The sequence counters keep running across a
        // stop and restart.
        has_frame_ = false;
    }
    const HRESULT hr = media_control_->Run();
    // Run may return S_FALSE while the graph is still changing state; FAILED lets that pass as
    // success.
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to start media control: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("IMediaControl::Run failed: ", hr);
        return false;
    }
    // Gives the camera up to 20 x 100 ms = 2 s to produce its first sample, leaving at the first
    // check that finds one. Running out of steps is not an error: capture counts as started and
    // consumers do their own waiting. The frame lock lasts for one check at a time, so the
    // streaming thread can store in between.
    for (int step = 0; step < kWarmUpSteps; ++step) {
        std::this_thread::sleep_for(kWarmUpStep);
        std::lock_guard<std::mutex> frame_lock(frame_mutex_);
        if (has_frame_) break;
    }
    // Cleared before captureFrameAsync launches its thread; a flag left over from the preceding
    // stopCapture would make deliverFrame return at once.
    stop_requested_ = false;
    capturing_ = true;
    status_ = CameraStatus::Capturing;
    clearLastError();
    return true;
}

bool DunmoreDevice::stopCapture() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!isConnected()) return true;
    // Stopping can wait for the streaming thread, which needs frame_mutex_ to finish a sample.
    // Holding mutex_ here is fine for that thread, but frame_mutex_ must not be held.
    if (media_control_ != nullptr) media_control_->Stop();
    stop_requested_ = true;
    wakeFrameWaiters();
    // The flag and the wake-up come first, or the join would wait on a thread asleep in
    // deliverFrame. When the delivery callback itself calls this, the join is skipped because a
    // thread cannot join itself; the loop then ends at its next check of the flag.
    if (capture_thread_.joinable() && capture_thread_.get_id() != std::this_thread::get_id()) capture_thread_.join();
    capturing_ = false;
    status_ = CameraStatus::Connected;
    return true;
}

// Copies one sample into the cache as top-down rows; the caller holds frame_mutex_ and has checked
// media_info_.valid. The buffer is reallocated when the geometry differs from the cached frame and
// reused otherwise. allocation_log is a format string taking the device id and the error text.
bool DunmoreDevice::storeSampleLocked(const std::uint8_t* data, std::int64_t length, const char* allocation_log) {
    const ConnectedMediaInfo& info = media_info_;
    if (latest_frame_.data == nullptr || latest_frame_.width != info.width || latest_frame_.height != info.height ||
        latest_frame_.channels != info.channels) {
        try {
            latest_frame_.allocate(info.width, info.height, info.channels);
        } catch (const std::exception& e) {
            spdlog::error(fmt::runtime(allocation_log), id(), e.what());
            return false;
        }
    }
    const std::int64_t row = static_cast<std::int64_t>(info.width) * info.channels;
    latest_frame_.stride = static_cast<std::int32_t>(row);
    const std::int64_t image = row * info.height;
    // Limits the copy to the smaller of sample and cache. At 640x480 a row is 1920 bytes and the
    // image 921,600, so a longer sample is cut there and a shorter one is not read past its end.
    const std::int64_t usable = std::min(length, image);
    if (info.bottom_up) {
        // Source row 0 lands in the last cache row, row 1 in the one above, and so on. Only
        // complete rows are copied: with 3000 usable bytes and 1920-byte rows, row 0 fits and row
        // 1, ending at 3840, does not.
        for (std::int64_t i = 0; (i + 1) * row <= usable && i < info.height; ++i) {
            std::memcpy(latest_frame_.data + (info.height - 1 - i) * row, data + i * row, static_cast<std::size_t>(row));
        }
    } else {
        std::memcpy(latest_frame_.data, data, static_cast<std::size_t>(usable));
    }
    return true;
}

HRESULT DunmoreDevice::onSampleCB(IMediaSample* sample) {
    if (sample == nullptr) return E_POINTER;
    BYTE* data = nullptr;
    const HRESULT hr = sample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    const LONG length = sample->GetActualDataLength();
    if (length <= 0 || data == nullptr) return E_INVALIDARG;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME end = 0;
    // Sample times are in 100 ns units, so 333,333 becomes 33,333 us. Samples without a time get
    // the steady clock instead, which has a different origin from stream time.
    const std::int64_t timestamp = SUCCEEDED(sample->GetTime(&start, &end)) ? start / 10 : steadyMicroseconds();

    std::lock_guard<std::mutex> frame_lock(frame_mutex_);
    if (!media_info_.valid) return E_FAIL;
    // A repeated time is merely logged; the sample is still stored and counted as new. Zero is
    // exempt from the check.
    if (timestamp != 0 && timestamp == last_timestamp_us_) {
        spdlog::warn("{}:Dunmore duplicate frame timestamp detected: {} us", id(), timestamp);
    }
    if (!storeSampleLocked(data, length, "{}:Failed to allocate sample frame cache: {}")) return E_FAIL;
    latest_frame_.timestamp = timestamp;
    last_timestamp_us_ = timestamp;
    has_frame_ = true;
    // Consumers detect a new frame by comparing this counter with their own position, not by
    // timestamp. Everyone is notified because captureFrame and the delivery thread wait on the
    // same condition.
    ++frame_seq_;
    frame_cv_.notify_all();
    return S_OK;
}

HRESULT DunmoreDevice::onBufferCB(const std::uint8_t* buffer, std::int32_t length) {
    if (buffer == nullptr || length <= 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> frame_lock(frame_mutex_);
    if (!media_info_.valid) return E_FAIL;
    if (!storeSampleLocked(buffer, length, "{}:Failed to allocate buffer frame cache: {}")) return E_FAIL;
    has_frame_ = true;
    return S_OK;
}

// Returns true for a stop request as well as for a new frame, so the caller has to test which one
// it was. has_frame_ is needed beside the counters: after a restart they may still differ because
// of a frame from the previous run.
bool DunmoreDevice::waitForFrame(std::unique_lock<std::mutex>& frame_lock,
                                 std::chrono::steady_clock::time_point deadline) {
    return frame_cv_.wait_until(frame_lock, deadline,
                                [&] { return stop_requested_.load() || (has_frame_ && capture_seq_ < frame_seq_); });
}

// Returns the newest frame not yet handed out by this method, starting capture if necessary.
// Frames in between are skipped: if the last one taken was 5 and the counter is at 8, the caller
// gets 8 and the next call waits for 9. mutex_ is released before the wait so that stopCapture can
// get in and end it.
bool DunmoreDevice::captureFrame(ImageData& frame) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!isConnected() || !graph_built_) {
            recordError(CameraErrorCode::NotConnected, "DirectShow camera is not connected or graph is not built");
            return false;
        }
        if (!capturing_ && !startCapture()) return false;
    }
    std::unique_lock<std::mutex> frame_lock(frame_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kFrameWait;
    if (waitForFrame(frame_lock, deadline) && !stop_requested_ && has_frame_) {
        try {
            frame.reuseOrAllocate(latest_frame_.width, latest_frame_.height, latest_frame_.channels);
        } catch (const std::exception& e) {
            spdlog::error("{}:Failed to allocate captured frame: {}", id(), e.what());
            recordError(CameraErrorCode::OutOfMemory, e.what());
            return false;
        }
        frame.stride = latest_frame_.stride;
        std::memcpy(frame.data, latest_frame_.data, static_cast<std::size_t>(latest_frame_.byteSize()));
        frame.timestamp = latest_frame_.timestamp;
        capture_seq_ = frame_seq_;
        clearLastError();
        return true;
    }
    recordError(CameraErrorCode::Timeout, "Timed out waiting for DirectShow frame");
    return false;
}

// Replaces any running delivery: stopCapture ends the old thread, startCapture clears the stop
// flag, and only then are the new callback and thread put in place. The callback is called
// repeatedly, once per delivered frame, until a stop.
bool DunmoreDevice::captureFrameAsync(FrameCallback callback) {
    if (!callback) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!isConnected() || !graph_built_) return false;
    stopCapture();
    if (!startCapture()) return false;
    frame_callback_ = std::move(callback);
    if (capture_thread_.joinable()) capture_thread_.join();  // only a thread that has already ended
    // Each thread gets its own control block and shares ownership of it, so the mark stays
    // readable after the device is destroyed.
    delivery_control_ = std::make_shared<DeliveryControl>();
    capture_thread_ = std::thread([this, control = delivery_control_] { deliverFrame(control); });
    return true;
}

// Delivery loop. It hands over the newest frame beyond async_seq_, so a slow callback skips frames
// instead of queuing them. async_seq_ is separate from capture_seq_, which lets captureFrame and
// this thread both receive the same frame.
void DunmoreDevice::deliverFrame(const std::shared_ptr<DeliveryControl>& control) {
    const std::string device_id = id();  // for log lines after the device may be gone
    std::unique_lock<std::mutex> frame_lock(frame_mutex_);
    for (;;) {
        frame_cv_.wait(frame_lock, [&] { return stop_requested_.load() || (has_frame_ && async_seq_ < frame_seq_); });
        if (stop_requested_) return;
        ImageData frame;
        try {
            frame.allocate(latest_frame_.width, latest_frame_.height, latest_frame_.channels);
        } catch (const std::exception& e) {
            spdlog::error("{}:Failed to allocate async frame: {}", id(), e.what());
            // Marks the frame as consumed; otherwise the wait would return immediately for the
            // same frame and the loop would spin on the failing allocation.
            async_seq_ = frame_seq_;
            continue;
        }
        frame.stride = latest_frame_.stride;
        std::memcpy(frame.data, latest_frame_.data, static_cast<std::size_t>(latest_frame_.byteSize()));
        frame.timestamp = latest_frame_.timestamp;
        async_seq_ = frame_seq_;
        // A local copy keeps the callable alive while it runs, even if the callback destroys the
        // device and its frame_callback_ with it.
        FrameCallback callback = frame_callback_;
        // The callback runs on a private copy of the frame with the mutex free, so the streaming
        // thread can keep storing and the callback may call back into the device.
        frame_lock.unlock();
        try {
            callback(frame);
        } catch (const std::exception& e) {
            spdlog::error("{}:Async frame callback failed: {}", device_id, e.what());
        } catch (...) {
            spdlog::error("{}:Async frame callback failed with an unknown exception", device_id);
        }
        // Must come before relocking, since frame_mutex_ is a member of the device that may be
        // gone. frame_lock is unlocked here, so its destructor does not touch the mutex either.
        if (control->device_destroyed) return;
        frame_lock.lock();
    }
}

}  // namespace vrex::dunmore

/*
 * Implements a software camera whose failures are scripted per operation and whose frames carry
 * values a test can recompute. An operation with a FakeOp first passes through enter(), which
 * counts and logs the call, then either plays a scripted outcome or lets the normal body run.
 * Settings, scripts and counters are shared under mutex_; enter() locks it itself, so it must not
 * be called with the lock held. Unscripted results end in succeed() or failWith(), which keep the
 * last error in step with the return value.
 */
#include "FakeCamera.h"

#include <cstring>
#include <stdexcept>
#include <thread>

namespace vrex::testing {
namespace {

constexpr const char* kSource = "FakeCamera";

std::size_t index(FakeOp op) { return static_cast<std::size_t>(op); }

std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The list has to follow the order of FakeOp, since the enum value is the index. Extra names fail
// to compile, while a short list would leave null pointers at the end.
const char* fakeOpName(FakeOp op) {
    static constexpr const char* names[kFakeOpCount] = {
        "connect", "disconnect", "startCapture", "stopCapture", "captureFrame", "getFPS", "getExposure", "getGain",
        "getResolution", "setResolution", "setFPS", "setExposure", "setGain", "enableAutoExposure", "enableAutoGain"};
    return names[index(op)];
}

FakeOutcome FakeOutcome::fail(CameraErrorCode code, std::string message, std::int64_t native_code) {
    FakeOutcome outcome;
    outcome.error = CameraError{code, std::move(message), kSource, native_code};
    return outcome;
}

FakeOutcome FakeOutcome::failWithoutDetails(std::int64_t native_code) {
    FakeOutcome outcome;
    outcome.error.native_code = native_code;
    return outcome;
}

FakeOutcome FakeOutcome::of(Kind kind) {
    FakeOutcome outcome;
    outcome.kind = kind;
    return outcome;
}

FakeCamera::FakeCamera(std::string device_id, FakeFrameFormat format) : format_(format) {
    info_.device_id = device_id;
    info_.device_name = "Fake camera " + device_id;
    info_.manufacturer = "Vrex tests";
    info_.bus_type = "sw";
}

// ---------------------------------------------------------------------------------------------
// Configuration and observation

void FakeCamera::setFormat(const FakeFrameFormat& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
}

FakeFrameFormat FakeCamera::format() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

void FakeCamera::setFrameInterval(std::chrono::microseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_interval_ = interval;
}

// A step of 0 makes captureFrame stamp frames from the steady clock. Otherwise frame n gets
// first_us + n * step_us: with 1000 and 500, frame 3 is stamped 2500.
void FakeCamera::setTimestamps(std::int64_t first_us, std::int64_t step_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_timestamp_us_ = first_us;
    timestamp_step_us_ = step_us;
}

void FakeCamera::setStopCaptureDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_capture_delay_ = delay;
}

// Queued outcomes play in order, one per call, and before an outcome set by scriptAlways.
void FakeCamera::script(FakeOp op, FakeOutcome outcome, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < times; ++i) scripts_[index(op)].once.push_back(outcome);
}

void FakeCamera::scriptAlways(FakeOp op, FakeOutcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[index(op)].always = true;
    scripts_[index(op)].always_outcome = std::move(outcome);
}

void FakeCamera::clearScript(FakeOp op) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[index(op)] = Script{};
}

int FakeCamera::calls(FakeOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[index(op)];
}

std::vector<FakeOp> FakeCamera::callLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return call_log_;
}

std::uint64_t FakeCamera::framesDelivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_delivered_;
}

// The count is a total since construction, so waiting for five more frames means passing
// framesDelivered() + 5. The lock is released during the wait, which lets captureFrame deliver.
bool FakeCamera::waitForFrames(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return frame_delivered_.wait_for(lock, timeout, [&] { return frames_delivered_ >= count; });
}

bool FakeCamera::capturing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capturing_;
}

std::uint8_t FakeCamera::pixel(const FakeFrameFormat& format, std::uint64_t counter, int x, int y, int channel) {
    if (format.pattern == FakePattern::CounterBars) {
        // Each bar shows one bit of the counter. If there were 8 bits and a width of 64, columns 0
        // to 7 would show bit 0 and 8 to 15 bit 1; counter 5 would light bars 0 and 2.
        const int bit = x * kCounterBits / format.width;
        return ((counter >> bit) & 1U) != 0 ? kBarBright : kBarDark;
    }
    // The sum wraps modulo 256: counter 10 at x 3, y 1, channel 1 gives 310 + 21 + 13 + 101 = 445,
    // stored as 189.
    return static_cast<std::uint8_t>(counter * 31 + static_cast<std::uint64_t>(x) * 7 +
                                     static_cast<std::uint64_t>(y) * 13 + static_cast<std::uint64_t>(channel) * 101);
}

std::uint64_t FakeCamera::decodeCounterBars(const std::uint8_t* grey_row, int width) {
    std::uint64_t counter = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        // Samples the middle of each bar, where blur from a neighbour is weakest; with 8 bits and
        // a width of 64 that is column 4 for bit 0 and 12 for bit 1. Counters too large for
        // kCounterBits come back truncated.
        const int centre = (2 * bit + 1) * width / (2 * kCounterBits);
        if (grey_row[centre] >= (kBarDark + kBarBright) / 2) counter |= std::uint64_t{1} << bit;
    }
    return counter;
}

// Inverts the stamping in captureFrame: (2500 - 1000) / 500 is 3. The step must not be 0, so
// steady-clock stamps cannot be mapped back.
std::uint64_t FakeCamera::counterOf(std::int64_t timestamp, std::int64_t first_us, std::int64_t step_us) {
    return static_cast<std::uint64_t>((timestamp - first_us) / step_us);
}

// ---------------------------------------------------------------------------------------------
// The camera

bool FakeCamera::enter(FakeOp op, bool* ok, FakeOutcome::Kind* kind) {
    // Returns true when a script decided the call, with the result in *ok; false tells the caller
    // to run its normal body. A Throw outcome leaves as an exception after the call has been
    // counted.
    FakeOutcome outcome;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_[index(op)];
        call_log_.push_back(op);
        Script& script = scripts_[index(op)];
        if (!script.once.empty()) {
            outcome = script.once.front();
            script.once.pop_front();
        } else if (script.always) {
            outcome = script.always_outcome;
        } else {
            return false;
        }
    }
    if (kind != nullptr) *kind = outcome.kind;
    switch (outcome.kind) {
        case FakeOutcome::Kind::Throw:
            throw std::runtime_error("fake camera exploded");
        case FakeOutcome::Kind::Fail:
            setLastError(outcome.error.code, outcome.error.message, outcome.error.source, outcome.error.native_code);
            *ok = false;
            return true;
        // Both report success without touching the last error. Only captureFrame looks at the
        // kind; another operation given one returns true without running its body.
        case FakeOutcome::Kind::EmptyFrame:
        case FakeOutcome::Kind::ShortStride:
            *ok = true;
            return true;
    }
    return false;
}

// The body runs with mutex_ held, so it may touch fields but must not call methods that lock. It
// has no way to report failure.
template <typename Body>
bool FakeCamera::run(FakeOp op, Body&& body) {
    bool ok = false;
    if (enter(op, &ok)) return ok;
    std::lock_guard<std::mutex> lock(mutex_);
    body();
    return succeed();
}

bool FakeCamera::succeed() {
    clearLastError();
    return true;
}

bool FakeCamera::failWith(CameraErrorCode code, const std::string& message) {
    setLastError(code, message, kSource, 0);
    return false;
}

bool FakeCamera::connect() {
    bool ok = false;
    if (enter(FakeOp::Connect, &ok)) {
        if (!ok) status_ = CameraStatus::Error;
        return ok;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    status_ = CameraStatus::Connected;
    return succeed();
}

bool FakeCamera::disconnect() {
    bool ok = false;
    if (enter(FakeOp::Disconnect, &ok)) return ok;
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    capturing_ = false;
    status_ = CameraStatus::Disconnected;
    return succeed();
}

bool FakeCamera::isConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

CameraStatus FakeCamera::getStatus() const { return status_; }

CameraInfo FakeCamera::getInfo() const { return info_; }

bool FakeCamera::startCapture() {
    bool ok = false;
    if (enter(FakeOp::StartCapture, &ok)) return ok;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) return failWith(CameraErrorCode::NotConnected, "Fake camera is not connected");
    capturing_ = true;
    status_ = CameraStatus::Capturing;
    return succeed();
}

bool FakeCamera::stopCapture() {
    bool ok = false;
    if (enter(FakeOp::StopCapture, &ok)) return ok;
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delay = stop_capture_delay_;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mutex_);
    capturing_ = false;
    // disconnect may have run during the sleep, and its status must not be overwritten.
    if (connected_) status_ = CameraStatus::Connected;
    return succeed();
}

bool FakeCamera::captureFrame(ImageData& frame) {
    bool ok = false;
    FakeOutcome::Kind kind{};
    const bool scripted = enter(FakeOp::CaptureFrame, &ok, &kind);
    // Failures and empty frames leave before pacing, with the frame untouched and not counted.
    // Past this line `scripted` can only mean ShortStride.
    if (scripted && (!ok || kind == FakeOutcome::Kind::EmptyFrame)) return ok;

    FakeFrameFormat format;
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) return failWith(CameraErrorCode::NotConnected, "Fake camera is not connected");
        if (!capturing_) {
            capturing_ = true;
            status_ = CameraStatus::Capturing;
        }
        format = format_;
        const auto now = std::chrono::steady_clock::now();
        // A late caller restarts the schedule instead of catching up in a burst. With a 10 ms
        // interval and a slot due at 30, a call at 35 is due at once and the next slot moves to
        // 45.
        if (next_frame_due_ < now) next_frame_due_ = now;
        due = next_frame_due_;
        next_frame_due_ += frame_interval_;
    }
    std::this_thread::sleep_until(due);

    std::lock_guard<std::mutex> lock(mutex_);
    // Read after the sleep, so numbers follow delivery order even with several callers.
    const std::uint64_t counter = frames_delivered_;
    fill(frame, format, counter);
    // Applied after fill, which sets the true stride. For 640 pixels of 3 channels it becomes
    // 1919, one less than a packed row; the mismatch makes a later fill of the same record
    // reallocate.
    if (scripted) frame.stride = format.width * format.channels - 1;  // ShortStride
    frame.timestamp = timestamp_step_us_ == 0
                          ? steadyMicros()
                          : first_timestamp_us_ + static_cast<std::int64_t>(counter) * timestamp_step_us_;
    ++frames_delivered_;
    frame_delivered_.notify_all();
    return succeed();
}

void FakeCamera::fill(ImageData& frame, const FakeFrameFormat& format, std::uint64_t counter) const {
    const int row_bytes = format.width * format.channels;
    const int stride = row_bytes + format.stride_padding;
    // Refilled in place while the format stays, as the plug-ins do with the stream's frame.
    const bool reusable = frame.owns_data && frame.data != nullptr && frame.width == format.width &&
                          frame.height == format.height && frame.channels == format.channels && frame.stride == stride;
    // allocate makes packed rows, so a padded row is requested as `stride` one-channel pixels and
    // the real sizes are set afterwards. Width 4, 3 channels and 4 padding bytes give 12 + 4 = 16.
    // A borrowed buffer is replaced, not written to.
    if (!reusable) frame.allocate(stride, format.height, 1);
    frame.width = format.width;
    frame.channels = format.channels;
    frame.stride = stride;
    for (int y = 0; y < format.height; ++y) {
        std::uint8_t* row = frame.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (int x = 0; x < format.width; ++x) {
            for (int c = 0; c < format.channels; ++c) row[x * format.channels + c] = pixel(format, counter, x, y, c);
        }
        // The marker makes a reader that ignores the stride show up. The padding must not be
        // negative, as the cast would turn it into a huge length.
        std::memset(row + row_bytes, kPaddingByte, static_cast<std::size_t>(format.stride_padding));
    }
}

// There is no FakeOp for this call, so it is neither counted nor scriptable, and the callback is
// not invoked.
bool FakeCamera::captureFrameAsync(FrameCallback) {
    return failWith(CameraErrorCode::Unsupported, "Fake camera has no asynchronous capture");
}

bool FakeCamera::getFPS(double& fps) {
    return run(FakeOp::GetFPS, [&] { fps = fps_; });
}

bool FakeCamera::getExposure(double& exposure_ms) {
    return run(FakeOp::GetExposure, [&] { exposure_ms = exposure_ms_; });
}

bool FakeCamera::getGain(double& gain) {
    return run(FakeOp::GetGain, [&] { gain = gain_; });
}

bool FakeCamera::getResolution(int& width, int& height) {
    return run(FakeOp::GetResolution, [&] {
        width = format_.width;
        height = format_.height;
    });
}

bool FakeCamera::setResolution(int width, int height) {
    // A body passed to run() cannot fail, so a bad size is handled here. enter() still comes
    // first, which counts the call and lets a script win over the check.
    if (width < 1 || height < 1) {
        bool ok = false;
        if (enter(FakeOp::SetResolution, &ok)) return ok;
        return failWith(CameraErrorCode::OperationFailed, "Invalid resolution");
    }
    return run(FakeOp::SetResolution, [&] {
        format_.width = width;
        format_.height = height;
    });
}

// The value is only handed back by getFPS; the pacing of frames follows frame_interval_.
bool FakeCamera::setFPS(double fps) {
    return run(FakeOp::SetFPS, [&] { fps_ = fps; });
}

bool FakeCamera::setExposure(double exposure_ms) {
    return run(FakeOp::SetExposure, [&] { exposure_ms_ = exposure_ms; });
}

bool FakeCamera::setGain(double gain) {
    return run(FakeOp::SetGain, [&] { gain_ = gain; });
}

bool FakeCamera::enableAutoExposure(bool) {
    return run(FakeOp::EnableAutoExposure, [] {});
}

bool FakeCamera::enableAutoGain(bool) {
    return run(FakeOp::EnableAutoGain, [] {});
}

}  // namespace vrex::testing

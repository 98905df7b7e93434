// An in-process camera for tests of the SDK core: thread-safe, with scripted results, call
// counters and a call log, and paced frames whose size, channels, row padding and timestamps are
// configurable and whose pixels are a known function of the frame counter.
//
// Any thread may call it; the adapter's frame-stream thread and the test's thread do so at once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "vrex_camera/CameraInterface.h"

namespace vrex::testing {

enum class FakeOp {
    Connect,
    Disconnect,
    StartCapture,
    StopCapture,
    CaptureFrame,
    GetFPS,
    GetExposure,
    GetGain,
    GetResolution,
    SetResolution,
    SetFPS,
    SetExposure,
    SetGain,
    EnableAutoExposure,
    EnableAutoGain,
};
inline constexpr std::size_t kFakeOpCount = static_cast<std::size_t>(FakeOp::EnableAutoGain) + 1;

const char* fakeOpName(FakeOp op);

// What a scripted call does instead of its normal work.
struct FakeOutcome {
    enum class Kind {
        Fail,          // returns false after recording `error` (code None: fails without details)
        EmptyFrame,    // captureFrame returns true and leaves the frame without a buffer
        ShortStride,   // captureFrame returns true with rows shorter than width * channels
        Throw,         // throws std::runtime_error("fake camera exploded")
    };
    Kind kind = Kind::Fail;
    CameraError error;

    static FakeOutcome fail(CameraErrorCode code, std::string message, std::int64_t native_code = 0);
    static FakeOutcome failWithoutDetails(std::int64_t native_code = 0);
    static FakeOutcome of(Kind kind);
};

enum class FakePattern {
    Gradient,     // every byte a known function of counter, x, y and channel (exact checks)
    CounterBars,  // 16 vertical bars, bright where the counter's bit is set (survives lossy video)
};

struct FakeFrameFormat {
    int width = 64;
    int height = 48;
    int channels = 1;
    int stride_padding = 0;  // bytes after each row, filled with FakeCamera::kPaddingByte
    FakePattern pattern = FakePattern::Gradient;
};

class FakeCamera : public CameraInterface {
public:
    static constexpr std::uint8_t kPaddingByte = 0xEE;
    static constexpr int kCounterBits = 16;
    static constexpr std::uint8_t kBarDark = 20;
    static constexpr std::uint8_t kBarBright = 235;

    explicit FakeCamera(std::string device_id = "fake-0", FakeFrameFormat format = {});

    // Configuration. A new format applies from the next frame on.
    void setFormat(const FakeFrameFormat& format);
    FakeFrameFormat format() const;
    void setFrameInterval(std::chrono::microseconds interval);  // zero: a frame whenever asked
    void setTimestamps(std::int64_t first_us, std::int64_t step_us);  // step zero: steady clock
    void setStopCaptureDelay(std::chrono::milliseconds delay);

    // The next `times` calls of `op` follow `outcome`; scriptAlways holds until clearScript.
    void script(FakeOp op, FakeOutcome outcome, int times = 1);
    void scriptAlways(FakeOp op, FakeOutcome outcome);
    void clearScript(FakeOp op);

    // Observation.
    int calls(FakeOp op) const;
    std::vector<FakeOp> callLog() const;
    std::uint64_t framesDelivered() const;  // also the counter of the next frame
    bool waitForFrames(std::uint64_t count, std::chrono::milliseconds timeout) const;
    bool capturing() const;

    // The bytes of frame `counter` in `format`, and the counter read back from a bar row.
    static std::uint8_t pixel(const FakeFrameFormat& format, std::uint64_t counter, int x, int y, int channel);
    static std::uint64_t decodeCounterBars(const std::uint8_t* grey_row, int width);
    // The counter of a frame whose timestamp came from setTimestamps(first_us, step_us).
    static std::uint64_t counterOf(std::int64_t timestamp, std::int64_t first_us, std::int64_t step_us);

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

private:
    struct Script {
        std::deque<FakeOutcome> once;
        bool always = false;
        FakeOutcome always_outcome;
    };

    // Counts and logs the call; returns true when a scripted outcome decides it (result in *ok).
    bool enter(FakeOp op, bool* ok, FakeOutcome::Kind* kind = nullptr);
    // Runs `body` under the lock and succeeds, unless a script decides the call.
    template <typename Body>
    bool run(FakeOp op, Body&& body);
    bool succeed();
    bool failWith(CameraErrorCode code, const std::string& message);
    void fill(ImageData& frame, const FakeFrameFormat& format, std::uint64_t counter) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable frame_delivered_;
    FakeFrameFormat format_;
    std::chrono::microseconds frame_interval_{2000};
    std::chrono::steady_clock::time_point next_frame_due_{};
    std::int64_t first_timestamp_us_ = 0;
    std::int64_t timestamp_step_us_ = 0;
    std::chrono::milliseconds stop_capture_delay_{0};
    bool connected_ = false;
    bool capturing_ = false;
    double fps_ = 30.0;
    double exposure_ms_ = 10.0;
    double gain_ = 1.0;
    std::uint64_t frames_delivered_ = 0;
    std::array<int, kFakeOpCount> calls_{};
    std::array<Script, kFakeOpCount> scripts_{};
    std::vector<FakeOp> call_log_;
};

}  // namespace vrex::testing

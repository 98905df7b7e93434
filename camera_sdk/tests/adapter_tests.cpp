// CameraAdapter against the in-process fake camera: device operations and the last error, the
// refusal rule, the frame stream and the latest-frame preview.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "AdapterTestSupport.h"
#include "FakeCamera.h"
#include "vrex_camera/CameraAdapter.h"
#include "vrex_testing/Allowance.h"

// Array allocations of one chosen size can be made to fail, to reach the adapter's out-of-memory
// paths. Frame buffers are the only array allocations of that size in these tests.
namespace {
// Matched against the exact byte count asked of `operator new[]`. Atomic because the stream thread
// allocates while the test thread changes it.
std::atomic<std::size_t> g_failing_array_size{0};
// How many matching allocations are still to fail; zero or less turns the fault off, whatever the
// size says.
std::atomic<int> g_failing_array_count{0};
}  // namespace

// The first test of the count keeps it from being lowered while the fault is off; the value
// returned by fetch_sub then decides between threads. With a count of 1 and two threads past the
// first test, one gets 1 and throws, the other gets 0 and allocates. The count is then -1, which
// still reads as off.
void* operator new[](std::size_t size) {
    if (size == g_failing_array_size.load() && g_failing_array_count.load() > 0 &&
        g_failing_array_count.fetch_sub(1) > 0) {
        throw std::bad_alloc();
    }
    // malloc may return null for zero bytes, but new[] must not, so one byte is asked for instead.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
// Both forms must be replaced along with new[], since its blocks come from malloc and have to go
// back through free.
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {
// Whether the program's operator new[] is the one above: under Clang's sanitizers the runtime,
// linked into the program, brings its own, which the libraries call instead.
bool arraysCanBeMadeToFail() {
    constexpr std::size_t kProbe = 4093;
    g_failing_array_size = kProbe;
    // Set after the size, so the fault becomes active only once it has its target.
    g_failing_array_count = 1;
    bool failed = false;
    try {
        delete[] new char[kProbe];
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    // If another operator new[] served the probe, the count is still 1 here. Clearing both values
    // keeps the fault from hitting a later allocation.
    g_failing_array_count = 0;
    g_failing_array_size = 0;
    return failed;
}
}  // namespace

namespace {

using namespace std::chrono_literals;
using vrex::CameraAdapter;
using vrex::CameraError;
using vrex::CameraErrorCode;
using vrex::CameraStatus;
using vrex::ImageData;
using vrex::testing::FakeCamera;
using vrex::testing::FakeFrameFormat;
using vrex::testing::FakeOp;
using vrex::testing::FakeOutcome;
using vrex::testing::LogCapture;
using vrex::testing::expectError;
using vrex::testing::kFirstTimestamp;
using vrex::testing::kTimestampStep;
using vrex::testing::waitUntil;

// Turns a timestamp back into the frame's number: 1300 gives (1300 - 1000) / 100 = 3.
std::uint64_t counterOf(const ImageData& frame) {
    return FakeCamera::counterOf(frame.timestamp, kFirstTimestamp, kTimestampStep);
}

// The frame is a packed copy of fake frame `counterOf(frame)` in `format`.
::testing::AssertionResult isPackedFakeFrame(const ImageData& frame, const FakeFrameFormat& format) {
    if (frame.data == nullptr) return ::testing::AssertionFailure() << "no buffer";
    if (frame.width != format.width || frame.height != format.height || frame.channels != format.channels) {
        return ::testing::AssertionFailure() << "size " << frame.width << "x" << frame.height << "x" << frame.channels;
    }
    // Padding must be gone: a 13-pixel, 3-channel frame has to arrive with a stride of 39, even if
    // the device's rows were 42 bytes long.
    if (frame.stride != format.width * format.channels) return ::testing::AssertionFailure() << "stride " << frame.stride;
    // The expected pixels follow from the frame's own timestamp, so pixels of one frame under the
    // timestamp of another are a mismatch too.
    const auto counter = counterOf(frame);
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            for (int c = 0; c < frame.channels; ++c) {
                // With a stride of 39 and 3 channels, row 2, pixel 4, channel 1 is at 2 * 39 + 4 *
                // 3 + 1 = 91.
                const auto actual = frame.data[y * frame.stride + x * frame.channels + c];
                if (actual != FakeCamera::pixel(format, counter, x, y, c)) {
                    return ::testing::AssertionFailure() << "frame " << counter << " differs at " << x << "," << y;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Counts preview-callback calls and remembers the counter of the first frame it saw.
struct CallbackProbe {
    // Atomic because the stream thread counts while the test thread polls.
    std::atomic<int> calls{0};
    // -1 means that no frame has been seen yet.
    std::atomic<std::int64_t> first_timestamp{-1};

    // The returned function holds a pointer to this probe, so the probe must live until the stream
    // that calls it has ended.
    vrex::FrameCallback callback() {
        return [this](const ImageData& frame) {
            std::int64_t none = -1;
            // Succeeds only while the value is still -1, so later frames cannot replace the first
            // timestamp.
            first_timestamp.compare_exchange_strong(none, frame.timestamp);
            // Counted after the timestamp is stored, so a test that sees `calls` above zero can
            // rely on `first_timestamp`.
            ++calls;
        };
    }
};

class AdapterTest : public ::testing::Test {
protected:
    // The member initializers have run by now, the adapter's included, so clearing the log also
    // removes what construction wrote. Each test counts its messages from zero.
    AdapterTest() {
        log.clear();
        camera->setTimestamps(kFirstTimestamp, kTimestampStep);
        camera->setFrameInterval(1ms);
    }

    // A failed ASSERT returns from this helper only; the calling test goes on after it.
    void connectAndPreview(vrex::FrameCallback callback = nullptr) {
        ASSERT_TRUE(adapter->connect());
        ASSERT_TRUE(adapter->startPreview(std::move(callback)));
    }

    // Polls because the first frame may come only after `startPreview` has returned. It uses
    // EXPECT since ASSERT cannot be used in a function that returns a value.
    ImageData latestFrame() {
        ImageData frame;
        EXPECT_TRUE(waitUntil([&] { return adapter->getLatestFrame(frame); }));
        return frame;
    }

    // Declared first, so the logger is quiet and captured before the camera and the adapter exist,
    // and the capture is destroyed after them.
    LogCapture log{vrex::testing::quietCoreLogger()};
    std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
    // What preview callbacks touch outlives the adapter, whose destructor ends the stream.
    CallbackProbe probe;
    CallbackProbe second_probe;
    std::atomic<int> throws{0};
    std::atomic<bool> stopped_from_callback{false};
    // Declared last and therefore destroyed first, while the camera and everything the callbacks
    // touch are still alive.
    std::unique_ptr<CameraAdapter> adapter = std::make_unique<CameraAdapter>(camera);
};

// ---------------------------------------------------------------------------------------------
// Device operations and the last error

struct Forwarded {
    const char* name;
    // The key under which the fake camera scripts and counts the call made by `call`.
    FakeOp op;
    // Only success or failure is passed on; values read from the device are thrown away.
    std::function<bool(CameraAdapter&)> call;
    // Whether the operation also logs the missing device. The stop, the getters and disconnect
    // only record the error.
    bool logs_null_device;
};

// One table feeds both the null-device test and the device-error test, so a row added here is
// checked by both.
std::vector<Forwarded> forwardedOperations() {
    return {
        {"connect", FakeOp::Connect, [](CameraAdapter& a) { return a.connect(); }, true},
        {"startCapture", FakeOp::StartCapture, [](CameraAdapter& a) { return a.startCapture(); }, true},
        {"stopCapture", FakeOp::StopCapture, [](CameraAdapter& a) { return a.stopCapture(); }, false},
        {"captureFrame", FakeOp::CaptureFrame, [](CameraAdapter& a) { ImageData f; return a.captureFrame(f); }, true},
        {"getFPS", FakeOp::GetFPS, [](CameraAdapter& a) { double v; return a.getFPS(v); }, false},
        {"getExposure", FakeOp::GetExposure, [](CameraAdapter& a) { double v; return a.getExposure(v); }, false},
        {"getGain", FakeOp::GetGain, [](CameraAdapter& a) { double v; return a.getGain(v); }, false},
        {"getResolution", FakeOp::GetResolution, [](CameraAdapter& a) { int w, h; return a.getResolution(w, h); }, false},
        {"setResolution", FakeOp::SetResolution, [](CameraAdapter& a) { return a.setResolution(32, 16); }, true},
        {"setFPS", FakeOp::SetFPS, [](CameraAdapter& a) { return a.setFPS(25.0); }, true},
        {"setExposure", FakeOp::SetExposure, [](CameraAdapter& a) { return a.setExposure(4.0); }, true},
        {"setGain", FakeOp::SetGain, [](CameraAdapter& a) { return a.setGain(2.0); }, true},
        {"enableAutoExposure", FakeOp::EnableAutoExposure, [](CameraAdapter& a) { return a.enableAutoExposure(true); }, true},
        {"enableAutoGain", FakeOp::EnableAutoGain, [](CameraAdapter& a) { return a.enableAutoGain(false); }, true},
        {"disconnect", FakeOp::Disconnect, [](CameraAdapter& a) { return a.disconnect(); }, false},
    };
}

TEST(AdapterNullDevice, EveryOperationRecordsTheNullDeviceErrorAndNothingThrows) {
    LogCapture log{vrex::testing::quietCoreLogger()};
    CameraAdapter adapter(nullptr);
    for (const auto& operation : forwardedOperations()) {
        SCOPED_TRACE(operation.name);
        // Emptied for each operation, so the count below belongs to this row alone.
        log.clear();
        EXPECT_FALSE(operation.call(adapter));
        expectError(adapter.getLastError(), CameraErrorCode::Internal, "Camera interface is null");
        EXPECT_EQ(log.count("error: Camera interface is null"), operation.logs_null_device ? 1 : 0);
    }
    EXPECT_FALSE(adapter.startPreview(nullptr));
    expectError(adapter.getLastError(), CameraErrorCode::Internal, "Camera interface is null");
    EXPECT_FALSE(adapter.isPreviewing());
    EXPECT_FALSE(adapter.isConnected());
    EXPECT_EQ(adapter.getStatus(), CameraStatus::Error);
    const auto info = adapter.getInfo();
    EXPECT_TRUE(info.device_id.empty() && info.device_name.empty() && info.manufacturer.empty() &&
                info.plugin_id.empty() && info.bus_type.empty() && info.device_path.empty());
    // Stopping a preview that never ran succeeds, even without a device.
    EXPECT_TRUE(adapter.stopPreview());
}

TEST_F(AdapterTest, DeviceErrorsAreCopiedAndASuccessClearsThem) {
    for (const auto& operation : forwardedOperations()) {
        SCOPED_TRACE(operation.name);
        // Connected anew for each row, so no row depends on the state the one before it left.
        ASSERT_TRUE(adapter->connect());

        // A scripted outcome is spent by one call, unlike `scriptAlways`. That is why the third
        // call below succeeds without clearing anything.
        camera->script(operation.op, FakeOutcome::fail(CameraErrorCode::OperationFailed, "refused", 42));
        EXPECT_FALSE(operation.call(*adapter));
        expectError(adapter->getLastError(), CameraErrorCode::OperationFailed, "refused", "FakeCamera", 42);

        // The device fails but gives no text: the adapter has to supply its own message and source
        // and still pass on the native code -7.
        camera->script(operation.op, FakeOutcome::failWithoutDetails(-7));
        EXPECT_FALSE(operation.call(*adapter));
        expectError(adapter->getLastError(), CameraErrorCode::Internal, "Camera operation failed without error details",
                    "CameraAdapter", -7);

        const int calls_before = camera->calls(operation.op);
        EXPECT_TRUE(operation.call(*adapter));
        // Exactly one more device call: the adapter neither repeats a success nor answers without
        // asking the device.
        EXPECT_EQ(camera->calls(operation.op), calls_before + 1);
        // The success must wipe the error of the failed call just before it, source included.
        expectError(adapter->getLastError(), CameraErrorCode::None, "", "");
    }
}

TEST_F(AdapterTest, DirectCapturesAndStopsAreRefusedWhileThePreviewRuns) {
    connectAndPreview();
    ImageData frame;
    // Marked with a size, a pixel and a timestamp of its own, so that any write by the refused
    // capture shows.
    frame.allocate(2, 2, 1);
    frame.data[0] = 99;
    frame.timestamp = 77;
    log.clear();

    // Compared as a difference, so the test does not depend on how often the device was stopped
    // before.
    const int stops_before = camera->calls(FakeOp::StopCapture);
    EXPECT_FALSE(adapter->stopCapture());
    expectError(adapter->getLastError(), CameraErrorCode::InvalidState,
                "stopCapture is disallowed while preview or recording is in progress");
    EXPECT_EQ(camera->calls(FakeOp::StopCapture), stops_before);
    // This refusal is recorded but not logged, whereas the refused capture below logs a warning.
    EXPECT_EQ(log.count("stopCapture is disallowed"), 0);

    EXPECT_FALSE(adapter->captureFrame(frame));
    expectError(adapter->getLastError(), CameraErrorCode::InvalidState,
                "captureFrame is disallowed while preview or recording is in progress");
    EXPECT_EQ(log.count("warning: captureFrame is disallowed while preview or recording is in progress"), 1);
    EXPECT_EQ(frame.width, 2);
    EXPECT_EQ(frame.data[0], 99);
    EXPECT_EQ(frame.timestamp, 77);

    ASSERT_TRUE(adapter->stopPreview());
    // Taken after the preview has stopped: the stream reads through the same device call, so while
    // it ran the count would keep moving.
    const int direct_reads = camera->calls(FakeOp::CaptureFrame);
    EXPECT_TRUE(adapter->captureFrame(frame));
    EXPECT_EQ(camera->calls(FakeOp::CaptureFrame), direct_reads + 1);
    EXPECT_TRUE(adapter->stopCapture());
    EXPECT_FALSE(camera->capturing());
}

TEST_F(AdapterTest, SettersReachTheDeviceWhileThePreviewRuns) {
    connectAndPreview();
    EXPECT_TRUE(adapter->setExposure(5.5));
    EXPECT_TRUE(adapter->setFPS(25.0));
    EXPECT_TRUE(adapter->setGain(3.0));
    EXPECT_TRUE(adapter->enableAutoExposure(false));
    EXPECT_TRUE(adapter->setResolution(20, 10));
    expectError(adapter->getLastError(), CameraErrorCode::None, "", "");
    double exposure = 0;
    double fps = 0;
    ASSERT_TRUE(adapter->getExposure(exposure) && adapter->getFPS(fps));
    EXPECT_EQ(exposure, 5.5);
    EXPECT_EQ(fps, 25.0);
    // Read after `setResolution`, so it describes the frames to come.
    FakeFrameFormat resized = camera->format();
    ImageData frame;
    // A frame of the old size may still be the latest one, so the wait is for the new width and
    // not for just any frame.
    EXPECT_TRUE(waitUntil([&] { return adapter->getLatestFrame(frame) && frame.width == 20; }));
    EXPECT_TRUE(isPackedFakeFrame(frame, resized));
}

TEST_F(AdapterTest, DisconnectEndsThePreviewAndTheStreamBeforeTheDeviceCloses) {
    connectAndPreview();
    // Makes sure the stream is really reading, so the disconnect has something to end.
    ASSERT_TRUE(camera->waitForFrames(3, 5s));
    ASSERT_TRUE(adapter->disconnect());
    EXPECT_FALSE(adapter->isPreviewing());
    EXPECT_FALSE(adapter->isConnected());

    const auto calls = camera->callLog();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), FakeOp::Disconnect);
    // Without two entries the index below would wrap around, since size() is unsigned.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], FakeOp::StopCapture) << "the stream stops the capture right before";
    EXPECT_EQ(log.count("Frame stream thread stopped"), 1);
}

// ---------------------------------------------------------------------------------------------
// Preview and the latest frame

TEST_F(AdapterTest, PreviewNeedsAConnectedDevice) {
    EXPECT_FALSE(adapter->startPreview(nullptr));
    expectError(adapter->getLastError(), CameraErrorCode::NotConnected, "Camera is not connected");
    EXPECT_FALSE(adapter->isPreviewing());
    // The refusal comes before the device is touched.
    EXPECT_EQ(camera->calls(FakeOp::StartCapture), 0);

    ImageData frame;
    EXPECT_FALSE(adapter->getLatestFrame(frame));
    // Having no frame yet counts as a timeout, even though the camera is not connected either.
    expectError(adapter->getLastError(), CameraErrorCode::Timeout, "latest preview frame is not available yet");
}

TEST_F(AdapterTest, PreviewPublishesPackedCopiesOfTheDevicesFrames) {
    connectAndPreview();
    EXPECT_TRUE(adapter->isPreviewing());
    expectError(adapter->getLastError(), CameraErrorCode::None, "", "");
    EXPECT_TRUE(isPackedFakeFrame(latestFrame(), camera->format()));
}

TEST_F(AdapterTest, TheLatestFrameSurvivesStopPreview) {
    connectAndPreview();
    ASSERT_TRUE(camera->waitForFrames(3, 5s));
    ASSERT_TRUE(adapter->stopPreview());
    EXPECT_FALSE(adapter->isPreviewing());
    EXPECT_FALSE(camera->capturing());
    EXPECT_EQ(log.count("Frame stream thread stopped"), 1);
    // Counted once the stream has ended, as the base for the check after the pause.
    const auto delivered = camera->framesDelivered();

    const ImageData first = latestFrame();
    EXPECT_TRUE(isPackedFakeFrame(first, camera->format()));
    // Twenty frame intervals of 1 ms: a stream still running would deliver more frames and change
    // the latest one.
    std::this_thread::sleep_for(20ms);
    const ImageData again = latestFrame();
    EXPECT_EQ(again.timestamp, first.timestamp);
    EXPECT_EQ(camera->framesDelivered(), delivered);
    EXPECT_TRUE(adapter->stopPreview()) << "stopping twice is harmless";
}

TEST_F(AdapterTest, PaddedRowsAreStoredPacked) {
    // Width, height, channels and padding bytes per row. {13, 7, 3, 3} has rows of 42 bytes that
    // must arrive as 39; the first entry has no padding and serves as the plain case.
    const FakeFrameFormat formats[] = {
        {16, 8, 1, 0}, {16, 8, 1, 5}, {13, 7, 3, 3}, {10, 4, 4, 12},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(testing::Message() << format.width << "x" << format.height << "x" << format.channels << " +"
                                        << format.stride_padding);
        // A camera and adapter of its own per format, so that no frame of an earlier format can
        // answer.
        auto padded_camera = std::make_shared<FakeCamera>("padded", format);
        padded_camera->setTimestamps(kFirstTimestamp, kTimestampStep);
        CameraAdapter padded(padded_camera);
        ASSERT_TRUE(padded.connect());
        ASSERT_TRUE(padded.startPreview(nullptr));
        ImageData frame;
        ASSERT_TRUE(waitUntil([&] { return padded.getLatestFrame(frame); }));
        EXPECT_TRUE(isPackedFakeFrame(frame, format));
    }
}

TEST_F(AdapterTest, ASizeChangeNeverGivesAMixedFrame) {
    // Five frames per millisecond against one size change per millisecond, so changes keep falling
    // between and during reads.
    camera->setFrameInterval(200us);
    connectAndPreview();
    std::atomic<bool> done{false};
    std::thread resizer([&] {
        for (int i = 0; !done; ++i) {
            // Goes to the camera directly and not through the adapter, which gets no notice of the
            // change.
            camera->setResolution(i % 2 == 0 ? 40 : 64, i % 2 == 0 ? 30 : 48);
            std::this_thread::sleep_for(1ms);
        }
    });
    bool seen_small = false;
    bool seen_large = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int checked = 0;
    // Goes on until both sizes have been seen and 200 frames checked. The deadline ends the test
    // if one size never shows up.
    while ((!seen_small || !seen_large || checked < 200) && std::chrono::steady_clock::now() < deadline) {
        ImageData frame;
        if (!adapter->getLatestFrame(frame)) continue;
        // The expectation is built from the size the frame claims: a frame that says 40x30 but
        // holds rows of a 64x48 one fails on its pixels.
        FakeFrameFormat format;
        format.width = frame.width;
        format.height = frame.height;
        ASSERT_TRUE(frame.width == 40 || frame.width == 64);
        ASSERT_TRUE(isPackedFakeFrame(frame, format));
        (frame.width == 40 ? seen_small : seen_large) = true;
        ++checked;
    }
    // Must be set before the join, or the resizer would never leave its loop.
    done = true;
    resizer.join();
    // The loop may also have ended at its deadline, so both sizes are checked once more.
    EXPECT_TRUE(seen_small && seen_large);
}

// Buffers are kept from frame to frame while the size stays; a change of size and back again
// must still give whole frames of each size, in a reused caller's buffer too, never a stale row.
TEST_F(AdapterTest, ASizeChangeAndBackGivesWholeFramesOfEachSize) {
    connectAndPreview();
    // Sized for the larger format, 64 * 48 = 3072 bytes. A 40x30 frame fills just 1200 of them,
    // and the rest keeps older bytes.
    std::vector<std::uint8_t> caller_buffer(64 * 48);
    ImageData reused;
    for (const auto& [width, height] : {std::pair{64, 48}, std::pair{40, 30}, std::pair{64, 48}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        ASSERT_TRUE(camera->setResolution(width, height));
        const FakeFrameFormat format = camera->format();
        // Width and height are captured by name because C++17 lambdas cannot capture structured
        // bindings directly.
        ASSERT_TRUE(waitUntil([&, width = width, height = height] {
            return adapter->getLatestFrame(reused) && reused.width == width && reused.height == height;
        }));
        // Twenty looks about a millisecond apart, so that several different frames of each size
        // are checked.
        for (int checked = 0; checked < 20; ++checked) {
            ASSERT_TRUE(adapter->getLatestFrame(reused));
            ASSERT_TRUE(isPackedFakeFrame(reused, format));

            ImageData shape;
            bool copied = false;
            // This form writes the pixels into the caller's memory and describes them in `shape`;
            // `copied` tells whether they fitted.
            ASSERT_TRUE(adapter->getLatestFrame(caller_buffer.data(), caller_buffer.size(), shape, copied));
            ASSERT_TRUE(copied);
            ImageData view;  // borrows the caller's buffer
            view.data = caller_buffer.data();
            view.width = shape.width;
            view.height = shape.height;
            view.channels = shape.channels;
            view.stride = shape.stride;
            view.timestamp = shape.timestamp;
            ASSERT_TRUE(isPackedFakeFrame(view, format));
            std::this_thread::sleep_for(1ms);
        }
    }
    ImageData shape;
    // Starts as true, so the false expected below must have been written by the call.
    bool copied = true;
    // One byte too small for the 64x48 frame, and filled with a known value so that even a partial
    // copy shows.
    std::vector<std::uint8_t> short_buffer(64 * 48 - 1, 0x5A);
    // The call still succeeds and reports the size, which lets a caller provide a larger buffer
    // and ask again.
    ASSERT_TRUE(adapter->getLatestFrame(short_buffer.data(), short_buffer.size(), shape, copied));
    EXPECT_FALSE(copied);
    EXPECT_EQ(shape.width, 64);
    EXPECT_EQ(std::count(short_buffer.begin(), short_buffer.end(), 0x5A), 64 * 48 - 1) << "a short buffer is untouched";
}

TEST_F(AdapterTest, FramesWithoutABufferOrWithShortRowsAreDropped) {
    for (const auto kind : {FakeOutcome::Kind::EmptyFrame, FakeOutcome::Kind::ShortStride}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto bad_camera = std::make_shared<FakeCamera>();
        // Set before the preview starts, so no good frame can slip in first.
        bad_camera->scriptAlways(FakeOp::CaptureFrame, FakeOutcome::of(kind));
        CallbackProbe dropped_probe;  // outlives the adapter below
        CameraAdapter bad(bad_camera);
        ASSERT_TRUE(bad.connect());
        ASSERT_TRUE(bad.startPreview(dropped_probe.callback()));
        // Twenty reads show that the stream keeps asking after bad frames, so the zero below is
        // not just a stream that ended.
        ASSERT_TRUE(waitUntil([&] { return bad_camera->calls(FakeOp::CaptureFrame) >= 20; }));
        EXPECT_EQ(dropped_probe.calls, 0);
        ImageData frame;
        EXPECT_FALSE(bad.getLatestFrame(frame));

        // The same stream has to recover without a new start once the device delivers proper
        // frames.
        bad_camera->clearScript(FakeOp::CaptureFrame);
        EXPECT_TRUE(waitUntil([&] { return dropped_probe.calls > 0 && bad.getLatestFrame(frame); }));
    }
}

TEST_F(AdapterTest, AThrowingCallbackIsLoggedAndCalledAgain) {
    connectAndPreview([this](const ImageData&) {
        // Odd calls throw a standard exception and even calls an int, which reaches the handler
        // for unknown exceptions.
        if (++throws % 2 == 1) throw std::runtime_error("preview broke");
        throw 42;
    });
    ASSERT_TRUE(waitUntil([&] { return throws >= 4; }));
    // When the fourth call has begun, the first three are finished: calls 1 and 3 have logged the
    // text, call 2 the unknown exception. The fourth may not be logged yet, hence the bounds of 2
    // and 1.
    EXPECT_GE(log.count("error: Preview callback exception: preview broke"), 2);
    EXPECT_GE(log.count("error: Preview callback threw an unknown exception"), 1);
    EXPECT_TRUE(adapter->isPreviewing());
}

TEST_F(AdapterTest, ASecondStartPreviewReplacesTheCallbackWithoutASecondThread) {
    connectAndPreview(probe.callback());
    ASSERT_TRUE(waitUntil([&] { return probe.calls > 0; }));
    ASSERT_TRUE(adapter->startPreview(second_probe.callback()));
    ASSERT_TRUE(waitUntil([&] { return second_probe.calls > 0; }));
    // Taken only after the second callback has run, so a last call to the first one cannot still
    // be under way.
    const int first_calls = probe.calls;
    ASSERT_TRUE(waitUntil([&] { return second_probe.calls > 5; }));
    EXPECT_EQ(probe.calls, first_calls);
    // One device start and one thread start show that the running stream was kept and only its
    // callback changed.
    EXPECT_EQ(camera->calls(FakeOp::StartCapture), 1);
    EXPECT_EQ(log.count("Frame stream thread started"), 1);
}

// A device that throws from its frame read must not end the process: the stream records the
// exception's text as an internal error and goes on as after a failed read.
TEST_F(AdapterTest, AFailedOrThrowingReadIsRecordedAndTheStreamGoesOn) {
    const struct {
        const char* name;
        FakeOutcome outcome;
        CameraError expected;
    } cases[] = {
        {"fails", FakeOutcome::fail(CameraErrorCode::Timeout, "no frame in time", 7),
         {CameraErrorCode::Timeout, "no frame in time", "FakeCamera", 7}},
        {"throws", FakeOutcome::of(FakeOutcome::Kind::Throw),
         {CameraErrorCode::Internal, "fake camera exploded", "CameraAdapter", 0}},
    };
    connectAndPreview(probe.callback());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        camera->scriptAlways(FakeOp::CaptureFrame, c.outcome);
        const int before = camera->calls(FakeOp::CaptureFrame);
        // Three more reads rather than one, because a read may already have been under way when
        // the script was set.
        ASSERT_TRUE(waitUntil([&] { return camera->calls(FakeOp::CaptureFrame) >= before + 3; }));
        expectError(adapter->getLastError(), c.expected.code, c.expected.message, c.expected.source,
                    c.expected.native_code);
        EXPECT_TRUE(adapter->isPreviewing());

        camera->clearScript(FakeOp::CaptureFrame);
        const int frames = probe.calls;
        EXPECT_TRUE(waitUntil([&] { return probe.calls >= frames + 3; })) << "frames flow again";
    }
}

// A camera that went away fails every read: the stream asks it again after 5 ms, then ever less
// often, up to once a second, as the devices pace their reconnects; a stop does not wait for the
// pause, and frames that come again reset it.
TEST_F(AdapterTest, AFailingDeviceIsRetriedWithAGrowingPauseAndItsErrorShows) {
    camera->scriptAlways(FakeOp::CaptureFrame, FakeOutcome::fail(CameraErrorCode::Timeout, "no frame in time", 7));
    connectAndPreview(probe.callback());
    // Five failed reads in a row show that the retry goes on and that the error can be read
    // meanwhile.
    ASSERT_TRUE(waitUntil([&] { return camera->calls(FakeOp::CaptureFrame) >= 5; }));
    expectError(adapter->getLastError(), CameraErrorCode::Timeout, "no frame in time", "FakeCamera", 7);

    // 5 + 10 + ... + 640 ms have passed after nine failures; from then on one read a second.
    ASSERT_TRUE(waitUntil([&] { return camera->calls(FakeOp::CaptureFrame) >= 9; }));
    const int before = camera->calls(FakeOp::CaptureFrame);
    // At one read per second, 2.5 s hold two or three reads. The lower bound of 1 leaves room for
    // a slow machine.
    std::this_thread::sleep_for(2500ms);
    const int reads = camera->calls(FakeOp::CaptureFrame) - before;
    EXPECT_GE(reads, 1);
    EXPECT_LE(reads, 3) << "reads in 2.5 s";
    EXPECT_TRUE(adapter->isPreviewing());

    camera->clearScript(FakeOp::CaptureFrame);
    // The longer limit covers the pause of up to a second that the stream may still be in.
    EXPECT_TRUE(waitUntil([&] { return probe.calls >= 3; }, 5s)) << "frames flow again";
    camera->scriptAlways(FakeOp::CaptureFrame, FakeOutcome::fail(CameraErrorCode::Timeout, "no frame in time", 7));
    const int after_recovery = camera->calls(FakeOp::CaptureFrame);
    // From a fresh pause, four reads take about 5 + 10 + 20 = 35 ms; at one read a second they
    // would need around three seconds and miss this limit.
    EXPECT_TRUE(waitUntil([&] { return camera->calls(FakeOp::CaptureFrame) >= after_recovery + 4; },
                          vrex::testing::roomFor(500ms)))
        << "the pause starts again at 5 ms";

    // Ten more reads let the pause grow back to its full second, so the stop below meets a long
    // one.
    ASSERT_TRUE(waitUntil([&] { return camera->calls(FakeOp::CaptureFrame) >= after_recovery + 10; }, 5s));
    const auto stop_start = std::chrono::steady_clock::now();
    EXPECT_TRUE(adapter->stopPreview());
    // Well below the one-second pause: a stop that sat it out would usually miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, vrex::testing::roomFor(500ms))
        << "the stop waited for the pause";
}

// ---------------------------------------------------------------------------------------------
// Faults of the stream start and the latest-frame copy

TEST_F(AdapterTest, AFailedLatestFrameAllocationDropsThatFrameOnlyAndTheNextIsStored) {
    if (!arraysCanBeMadeToFail()) GTEST_SKIP() << "operator new[] belongs to the sanitizer's runtime in this build";
    FakeFrameFormat format{20, 10, 1, 3};  // the device's buffer is larger than the packed copy
    camera->setFormat(format);
    // One channel, so 20 * 10 = 200 bytes without padding. With 3 padding bytes per row the
    // device's rows add up to 230, so the fault meets the packed copy and not the device's buffer.
    const std::size_t packed_size = 20 * 10;
    g_failing_array_size = packed_size;
    // Armed before the preview starts, so it is the very first stored frame that fails.
    g_failing_array_count = 1;
    connectAndPreview(probe.callback());
    ASSERT_TRUE(waitUntil([&] { return probe.calls >= 2; }));
    EXPECT_EQ(log.count("error: Failed to allocate latest preview frame: std::bad_alloc"), 1);
    // The first timestamp seen is 1100, which is frame (1100 - 1000) / 100 = 1.
    EXPECT_EQ(FakeCamera::counterOf(probe.first_timestamp, kFirstTimestamp, kTimestampStep), 1u)
        << "frame 0 went neither to the preview callback";
    EXPECT_TRUE(isPackedFakeFrame(latestFrame(), format));

    // The size is still set. The stream keeps its buffers while the frame size stays, so the one
    // failure is left for the caller's empty `copy`.
    g_failing_array_count = 1;
    ImageData copy;
    EXPECT_FALSE(adapter->getLatestFrame(copy));
    expectError(adapter->getLastError(), CameraErrorCode::OutOfMemory, "failed to allocate latest preview frame copy");
    // Disarmed in case the failure was not used up, so that it cannot hit a later test.
    g_failing_array_count = 0;
}

TEST_F(AdapterTest, AStreamThreadThatCannotBeCreatedLeavesNoStreamBehind) {
    ASSERT_TRUE(adapter->connect());
    // Throws what std::thread throws when the system has no threads left. The return type is
    // spelled out because a body that only throws would be deduced as void.
    adapter->setThreadLauncher([](std::function<void()>) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category(), "no more threads");
    });
    // The exception reaches the caller, and the checks below make sure that nothing half started
    // is left behind it.
    EXPECT_THROW(adapter->startPreview(nullptr), std::system_error);
    EXPECT_FALSE(adapter->isPreviewing());
    EXPECT_FALSE(camera->capturing()) << "the device's capture is undone";
    // The device had been started before the thread failed, so its capture had to be stopped
    // again.
    EXPECT_EQ(camera->calls(FakeOp::StartCapture), 1);
    ImageData frame;
    EXPECT_TRUE(adapter->captureFrame(frame)) << "no consumer is left that refuses direct captures";

    // Takes the failing launcher out, so the next start creates a real thread.
    adapter->setThreadLauncher(nullptr);
    ASSERT_TRUE(adapter->startPreview(nullptr));
    EXPECT_TRUE(isPackedFakeFrame(latestFrame(), camera->format())) << "the next start really starts a stream";
}

// The stream thread leaves its loop by itself (here the preview is stopped from its own callback)
// and stops the device slowly; a consumer arriving meanwhile must still get frames.
TEST_F(AdapterTest, AConsumerArrivingWhileTheStreamEndsGetsANewStream) {
    // Stretches the time in which the old stream has left its loop but has not yet stopped the
    // device, so the new start falls into it.
    camera->setStopCaptureDelay(100ms);
    connectAndPreview([this](const ImageData&) {
        if (stopped_from_callback) return;
        // Runs on the stream thread itself, so this stop cannot wait for that thread to end.
        adapter->stopPreview();
        stopped_from_callback = true;  // only now: the test is the one caller from here on
    });
    ASSERT_TRUE(waitUntil([&] { return stopped_from_callback.load(); }));

    ASSERT_TRUE(adapter->startPreview(probe.callback()));
    EXPECT_TRUE(waitUntil([&] { return probe.calls >= 3; }));
    // A second device start shows that the new preview did not join the stream that was ending.
    EXPECT_EQ(camera->calls(FakeOp::StartCapture), 2);
    // The old stream's slow stop must not switch off the capture that the new stream relies on.
    EXPECT_TRUE(camera->capturing());
}

}  // namespace

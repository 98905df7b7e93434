// Recording in CameraAdapter: the start rules, the queue between the stream and the recording
// thread, notifications, stops and restarts, against the fake camera with a scripted encoder, and
// one recording through the real FFmpeg encoder read back with the ffmpeg command.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "AdapterTestSupport.h"
#include "FakeCamera.h"
#include "FakeEncoder.h"
#include "vrex_camera/CameraAdapter.h"
#include "vrex_testing/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using vrex::CameraAdapter;
using vrex::CameraErrorCode;
using vrex::ImageData;
using vrex::RecordingInfo;
using vrex::RecordingStatus;
using vrex::VideoEncoderType;
using vrex::VideoRecordingParams;
using vrex::testing::expectError;
using vrex::testing::FakeCamera;
using vrex::testing::FakeEncoder;
using vrex::testing::FakeEncoderControl;
using vrex::testing::FakeFrameFormat;
using vrex::testing::FakeOp;
using vrex::testing::FakeOutcome;
using vrex::testing::FakePattern;
using vrex::testing::kFirstTimestamp;
using vrex::testing::kTimestampStep;
using vrex::testing::LogCapture;
using vrex::testing::waitUntil;

// A copy of what one callback received, kept so that a test can check it after the recording has
// moved on.
struct Notification {
    RecordingStatus status;
    RecordingInfo info;
};

// The camera stamps its frames from kFirstTimestamp in steps of kTimestampStep, and the fake
// encoder notes the stamps it was given. A frame lost, repeated or reordered between the two
// therefore shows up as a wrong step. The encoders made for a test share one control object, so
// its counters add up over several recordings.
class RecordingTest : public ::testing::Test {
protected:
    // The adapter is left unconnected, because some tests need to see a start refused in that
    // state. Each test connects it for itself.
    RecordingTest() {
        log.clear();
        camera->setTimestamps(kFirstTimestamp, kTimestampStep);
        camera->setFrameInterval(1ms);
        useFakeEncoders(*adapter);
        // The callback can run on the recording thread while the test reads the list, so both
        // sides take the mutex. It captures the fixture, which is why the adapter has to be
        // destroyed before these members.
        adapter->setRecordingCallback([this](RecordingStatus status, const RecordingInfo& info) {
            std::lock_guard<std::mutex> lock(notifications_mutex);
            notifications.push_back({status, info});
        });
    }

    void useFakeEncoders(CameraAdapter& target) {
        // The lambda holds its own reference to the control, so the factory does not depend on the
        // fixture's member. A null result for an unknown type is how the adapter learns that the
        // type is unsupported.
        target.setEncoderFactory([control = control](VideoEncoderType type) -> std::unique_ptr<vrex::VideoEncoder> {
            if (type != VideoEncoderType::FFmpeg && type != VideoEncoderType::ImageSequence) return nullptr;
            return std::make_unique<FakeEncoder>(control, type);
        });
    }

    // A complete request: with size and rate given, the start needs nothing from the camera. Tests
    // set these fields to zero when they want the defaults looked up.
    static VideoRecordingParams request() {
        VideoRecordingParams params;
        params.file_path = "camera.mp4";
        params.width = 64;
        params.height = 48;
        params.fps = 50.0;
        return params;
    }

    // Returns a copy made under the lock, so checks on it are not disturbed by a notification that
    // arrives later.
    std::vector<Notification> received() {
        std::lock_guard<std::mutex> lock(notifications_mutex);
        return notifications;
    }
    void clearReceived() {
        std::lock_guard<std::mutex> lock(notifications_mutex);
        notifications.clear();
    }

    // Counts calls to the encoder, including one that is refused. Use written() for the frames
    // that were taken.
    int writes() const { return control->read([](const FakeEncoderControl& c) { return c.write_calls; }); }
    std::vector<std::int64_t> written() const {
        return control->read([](const FakeEncoderControl& c) { return c.written_timestamps; });
    }

    LogCapture log{vrex::testing::quietCoreLogger()};
    std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
    std::shared_ptr<FakeEncoderControl> control = std::make_shared<FakeEncoderControl>();
    std::mutex notifications_mutex;
    std::vector<Notification> notifications;
    // Members are destroyed in reverse order, so being last lets the adapter end its threads while
    // the callback's mutex and list, the log capture and the control still exist. It must also
    // follow camera, which its initialiser reads.
    std::unique_ptr<CameraAdapter> adapter = std::make_unique<CameraAdapter>(camera);  // goes first
};

// Frame timestamps written by the encoder are those of consecutive camera frames.
::testing::AssertionResult consecutive(const std::vector<std::int64_t>& timestamps) {
    // Compares each stamp with the one before it. An empty list or a single frame passes, so tests
    // that need frames check the number separately. Stamps of 0, 1 and 3 steps fail at i = 2 and
    // report a gap after frame 1.
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        if (timestamps[i] != timestamps[i - 1] + kTimestampStep) {
            return ::testing::AssertionFailure() << "gap after frame " << i - 1;
        }
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// Starting

TEST_F(RecordingTest, RefusedStartsChangeNothing) {
    // The refusals are checked from the outermost condition inwards: no device, not connected,
    // unknown encoder, and an encoder that does not initialise.
    CameraAdapter without_device(nullptr);
    EXPECT_FALSE(without_device.startRecording(request()));
    expectError(without_device.getLastError(), CameraErrorCode::Internal, "Camera interface is null");

    EXPECT_FALSE(adapter->startRecording(request()));
    expectError(adapter->getLastError(), CameraErrorCode::NotConnected, "Camera is not connected");
    EXPECT_EQ(log.count("error: Camera is not connected"), 1);

    ASSERT_TRUE(adapter->connect());
    auto unknown = request();
    // A value for which the fake factory returns null, so no encoder is created here. The count of
    // one encoder further down depends on that.
    unknown.encoder_type = static_cast<VideoEncoderType>(2);
    EXPECT_FALSE(adapter->startRecording(unknown));
    expectError(adapter->getLastError(), CameraErrorCode::Unsupported, "Unsupported encoder type");

    control->fail_initialize = true;
    EXPECT_FALSE(adapter->startRecording(request()));
    expectError(adapter->getLastError(), CameraErrorCode::OperationFailed, "Failed to initialize video encoder",
                "VideoEncoder");
    // The encoder that failed to initialise must be gone once the start has returned, and it is
    // the only one made so far.
    EXPECT_EQ(control->read([](const FakeEncoderControl& c) { return c.created == 1 && c.destroyed == 1; }), true);

    EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Idle);
    EXPECT_EQ(log.count("Recording thread started"), 0);
    EXPECT_FALSE(camera->capturing());
    EXPECT_TRUE(received().empty());
    // A single capture is refused while a stream serves a preview or a recording, so its success
    // shows that no stream was left registered.
    ImageData frame;
    EXPECT_TRUE(adapter->captureFrame(frame)) << "no consumer was left behind";
}

// The video file is opened only with the first frame; a path that can never be written is
// refused at the start with the encoder's explanation, and nothing runs.
TEST_F(RecordingTest, APathThatCanNeverBeWrittenIsRefusedAtTheStart) {
    TempDir dir;
    // This second adapter works on the fixture's camera but does not get the fake encoder factory,
    // so the path checks under test are those of the real encoder.
    CameraAdapter real(camera);  // the default encoders
    ASSERT_TRUE(real.connect());
    const auto missing = dir.path() / "missing";
    // Three kinds of path that cannot become a file: none at all, one inside a folder that was
    // never created, and one that names an existing folder by its trailing slash.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"", "Output file path is empty"},
        {(missing / "x.mp4").string(), "Output folder does not exist: " + missing.string()},
        {dir.path().string() + "/", "Output path is a folder: " + dir.path().string() + "/"},
    };
    for (const auto& c : cases) {
        auto params = request();
        params.file_path = c.path;
        EXPECT_FALSE(real.startRecording(params)) << c.message;
        expectError(real.getLastError(), CameraErrorCode::OperationFailed, c.message, "VideoEncoder");
        EXPECT_EQ(real.getRecordingStatus(), RecordingStatus::Idle);
        // The refusal has to come before the camera is started, or a failed start would leave the
        // device streaming.
        EXPECT_FALSE(camera->capturing()) << c.message;
    }
    EXPECT_EQ(log.count("Recording thread started"), 0);
}

TEST_F(RecordingTest, ASecondStartIsRefusedAndTheRunningRecordingGoesOn) {
    ASSERT_TRUE(adapter->connect());
    ASSERT_TRUE(adapter->startRecording(request()));
    EXPECT_FALSE(adapter->startRecording(request()));
    expectError(adapter->getLastError(), CameraErrorCode::InvalidState, "Recording already in progress");
    EXPECT_EQ(log.count("warning: Recording already in progress"), 1);
    // Counting from here makes sure that the frames were written after the refused start. The
    // condition needs at least six more, since the comparison is strict.
    const int before = writes();
    EXPECT_TRUE(waitUntil([&] { return writes() > before + 5; }));
    EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Recording);
    // A second encoder must not even be created, since it would be given the same file path as the
    // one in use.
    EXPECT_EQ(control->read([](const FakeEncoderControl& c) { return c.created; }), 1);
}

// The three flags make one camera call fail permanently; the remaining fields are what the encoder
// must then be given, and the log line that explains the choice.
struct DefaultsCase {
    const char* name;
    bool resolution_fails;
    bool frames_fail;
    bool fps_fails;
    int expected_width, expected_height;
    double expected_fps;
    const char* log_line;
};

TEST_F(RecordingTest, OpenSizeAndRateComeFromTheCamera) {
    // Size is looked up in three steps: the camera's resolution, then the size of a captured
    // frame, then 640x480. The rate comes from the camera or falls back to 30. Frames are 40x30
    // while the resolution says 64x48, so the result tells which source was used. In the second
    // row the resolution and the rate fail, giving 40x30 at 30.
    const DefaultsCase cases[] = {
        {"camera resolution and rate", false, false, false, 64, 48, 25.0, "info: Using camera FPS: 25 for recording"},
        {"size of a frame, default rate", true, false, true, 40, 30, 30.0,
         "warning: Failed to get camera FPS, using default 30.0 fps"},
        {"nothing known", true, true, false, 640, 480, 25.0,
         "warning: Failed to get camera resolution, using default 640x480"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto device = std::make_shared<FakeCamera>("defaults", FakeFrameFormat{40, 30, 1, 0});
        if (!c.resolution_fails) device->setResolution(64, 48);
        device->setFPS(25.0);
        if (c.resolution_fails) device->scriptAlways(FakeOp::GetResolution, FakeOutcome::failWithoutDetails());
        if (c.frames_fail) device->scriptAlways(FakeOp::CaptureFrame, FakeOutcome::failWithoutDetails());
        if (c.fps_fails) device->scriptAlways(FakeOp::GetFPS, FakeOutcome::failWithoutDetails());
        CameraAdapter recorder(device);
        useFakeEncoders(recorder);
        ASSERT_TRUE(recorder.connect());
        // Zero in width, height and fps is the request for defaults; any of them left at its value
        // from request() would hide the lookup.
        auto params = request();
        params.width = 0;
        params.height = 0;
        params.fps = 0.0;
        ASSERT_TRUE(recorder.startRecording(params));
        // The parameters the encoder was initialised with, after the adapter filled in the gaps.
        // The caller's own params object is not looked at.
        const auto given = control->read([](const FakeEncoderControl& k) { return k.last_params; });
        EXPECT_EQ(given.width, c.expected_width);
        EXPECT_EQ(given.height, c.expected_height);
        EXPECT_EQ(given.fps, c.expected_fps);
        EXPECT_EQ(log.count(c.log_line), 1);
        EXPECT_TRUE(recorder.stopRecording());
    }
}

// No CUDA device exists here: the request goes on without hardware, and the reason stays in the
// recording info only when the start then fails.
TEST_F(RecordingTest, AHardwareRequestFallsBackToTheCpuWhenUnsupported) {
    // The expectations hold only without hardware encoding, so on a machine that has it the test
    // stops here.
    ASSERT_FALSE(adapter->isHardwareEncodingSupported());
    ASSERT_TRUE(adapter->connect());
    auto params = request();
    params.use_hardware_encoding = true;
    // The encoder is made to fail first, because the reason for the fallback can only be read from
    // the info after a failed start.
    control->fail_initialize = true;
    EXPECT_FALSE(adapter->startRecording(params));
    EXPECT_EQ(log.count("warning: System does not support Hardware Encoding - fall back to CPU"), 1);
    EXPECT_FALSE(control->read([](const FakeEncoderControl& c) { return c.last_params.use_hardware_encoding; }));
    EXPECT_EQ(adapter->getRecordingInfo().error_message, "Unsupported hardware encoding: NVIDIA NVENC (CUDA)");

    control->fail_initialize = false;
    ASSERT_TRUE(adapter->startRecording(params));
    // The list holds one entry although there were two starts: the failed one sent no
    // notification.
    const auto heard = received();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].info.error_message.empty()) << "a successful start empties it";
    EXPECT_TRUE(adapter->stopRecording());
}

TEST_F(RecordingTest, AStartNotifiesOnceAndTheInfoFollowsTheEncoder) {
    ASSERT_TRUE(adapter->connect());
    ASSERT_TRUE(adapter->startRecording(request()));
    EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Recording);
    EXPECT_EQ(log.count("info: Video recording started: camera.mp4"), 1);
    // The Recording notification is already there when startRecording() returns, so no wait is
    // needed before reading it.
    auto started = received();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].status, RecordingStatus::Recording);
    EXPECT_EQ(started[0].info.file_path, "camera.mp4");
    EXPECT_TRUE(started[0].info.error_message.empty());
    EXPECT_EQ(started[0].info.encoding_backend, "fake");

    ASSERT_TRUE(waitUntil([&] { return adapter->getRecordingInfo().frame_count >= 5; }));
    EXPECT_EQ(adapter->getRecordingInfo().encoding_backend, "fake");

    ASSERT_TRUE(adapter->stopRecording());
    EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Idle);
    // This recording was the stream's only consumer, so stopping it must also stop the camera.
    EXPECT_FALSE(camera->capturing()) << "without a preview the stream ends with the recording";
    const auto final_info = adapter->getRecordingInfo();
    // The stop returns only after the queue is written, so the reported count and the encoder's
    // list can be compared without waiting.
    EXPECT_EQ(final_info.frame_count, written().size());
    EXPECT_TRUE(consecutive(written()));
    EXPECT_EQ(control->read([](const FakeEncoderControl& c) { return c.finalized; }), 1);
    // The fake encoder supplies no duration or rate, hence the zeros. The frame count has to be
    // the one reported by the info.
    EXPECT_EQ(log.count("info: Video recording stopped: frames=" + std::to_string(final_info.frame_count) +
                        ", duration_ms=0, effective_fps=0.000, dropped_frames=0, backend=fake"),
              1);
    EXPECT_EQ(received().size(), 1u) << "a stop sends no notification";
    EXPECT_TRUE(adapter->stopRecording()) << "stopping when idle";
    // The second stop succeeds without doing anything, so the summary line is still logged just
    // once.
    EXPECT_EQ(log.count("Video recording stopped"), 1);
}

// ---------------------------------------------------------------------------------------------
// Write failures and restarts

// A refused frame (a header that could not be written, a full disk) ends the recording in Error
// with the encoder's reason, which the info keeps after the encoder closed the file and the stop
// reports: a caller never takes the broken file for a good one.
TEST_F(RecordingTest, AWriteFailureEndsInErrorWithTheEncodersReasonAndTheStopReportsIt) {
    struct Case {
        std::string encoder_reason;
        std::string reported;
    };
    // The second case has no reason from the encoder, and the adapter must then fill in its own
    // text so that the error is never blank.
    const Case cases[] = {
        {"Failed to write header: No space left on device", "Failed to write header: No space left on device"},
        {"", "Failed to write frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        // Both rounds use the same fixture, so the log and the notifications are emptied before
        // each exact count.
        log.clear();
        clearReceived();
        // Write numbers start at zero for each encoder: calls 0 to 4 are accepted and the sixth
        // call is refused. That gives the frame count of 5 checked below.
        control->fail_write_at = 5;
        control->write_error = c.encoder_reason;
        // The counter runs on over both rounds, so the increase is checked and not the total.
        const int finalized_before = control->read([](const FakeEncoderControl& f) { return f.finalized; });
        // In the second round the adapter is still connected, so connect() must also succeed then.
        ASSERT_TRUE(adapter->connect());
        ASSERT_TRUE(adapter->startRecording(request()));
        ASSERT_TRUE(waitUntil([&] { return adapter->getRecordingStatus() == RecordingStatus::Error; }));
        // The status, the end of the two threads, the camera's stop and the notification happen on
        // other threads at their own pace. Seeing Error does not mean that the rest is done, so
        // each one is waited for.
        ASSERT_TRUE(waitUntil([&] { return log.count("Recording thread stopped") == 1; }));
        EXPECT_TRUE(waitUntil([&] { return !camera->capturing(); })) << "the stream served only the recording";
        EXPECT_TRUE(waitUntil([&] { return log.count("Frame stream thread stopped") == 1; }));
        EXPECT_TRUE(waitUntil([&] { return received().size() >= 2; })) << "the error status was not heard within 10 s";

        const auto heard = received();
        // Exactly two: Recording from the start and Error from the failure.
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[1].status, RecordingStatus::Error);
        EXPECT_EQ(heard[1].info.error_message, c.reported);
        EXPECT_EQ(log.count("error: Failed to write frame to video encoder"), 1);
        EXPECT_EQ(control->read([](const FakeEncoderControl& f) { return f.finalized; }), finalized_before + 1);
        const RecordingInfo before_stop = adapter->getRecordingInfo();
        EXPECT_EQ(before_stop.status, RecordingStatus::Error) << "not the closed encoder's Idle";
        EXPECT_EQ(before_stop.error_message, c.reported);
        EXPECT_EQ(before_stop.frame_count, 5u);

        // The first stop after a failure hands the error to the caller and takes the adapter back
        // to Idle. The info keeps Error and its reason, so the outcome can still be looked up
        // afterwards.
        EXPECT_FALSE(adapter->stopRecording());
        expectError(adapter->getLastError(), CameraErrorCode::OperationFailed, c.reported, "VideoEncoder");
        EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Idle);
        EXPECT_EQ(adapter->getRecordingInfo().status, RecordingStatus::Error);
        EXPECT_EQ(log.count("Video recording stopped: frames=5"), 1);
        EXPECT_EQ(received().size(), 2u);
        EXPECT_TRUE(adapter->stopRecording()) << "the failure is reported once";
    }
    // Five accepted writes and one refused write make 6 per round, so 12 over two rounds. A larger
    // number would mean that queued frames were still offered after the refusal.
    EXPECT_EQ(writes(), 12) << "no frame reaches the encoder after a failure";
}

// Also when the encoder fails while the start is still on its way: a preview's stream feeds the
// recording thread at once, and the start is held back after launching it for as long as the
// thread would need to fail. The failure is still the last the callback hears, and its error stays.
TEST_F(RecordingTest, AThrowingEncoderEndsTheRecordingInErrorAndTheProcessGoesOn) {
    control->throw_write_at = 2;  // of each encoder
    for (const bool start_held_back : {false, true}) {
        SCOPED_TRACE(start_held_back ? "start held back, preview running" : "own stream");
        log.clear();
        clearReceived();
        ASSERT_TRUE(adapter->connect());
        if (start_held_back) {
            // The preview starts before the launcher is replaced, so its stream thread is launched
            // normally and already delivers frames when the recording begins.
            ASSERT_TRUE(adapter->startPreview(nullptr));
            // This launcher starts the thread and then keeps the caller waiting until the
            // recording thread has logged its end, or for 300 ms at most. Either outcome is
            // accepted, so the result is dropped; the point is to give the failure time to
            // overtake the start.
            adapter->setThreadLauncher([&](std::function<void()> body) {
                std::thread launched(std::move(body));
                (void)waitUntil([&] { return log.count("Recording thread stopped") == 1; }, 300ms);
                return launched;
            });
        }
        ASSERT_TRUE(adapter->startRecording(request()));
        // Restores normal launching at once, since the lambda refers to locals of this test.
        adapter->setThreadLauncher(nullptr);
        ASSERT_TRUE(waitUntil([&] { return adapter->getRecordingStatus() == RecordingStatus::Error; }));
        ASSERT_TRUE(waitUntil([&] { return log.count("Recording thread stopped") == 1; }));
        // The thread itself records the exception as Internal. The later stop reports the same
        // text as OperationFailed, so the order of these two checks matters.
        expectError(adapter->getLastError(), CameraErrorCode::Internal, "encoder exploded", "VideoEncoder");
        const auto heard = received();
        ASSERT_EQ(heard.size(), 2u);
        // The order is the point of the held-back round: if Error were heard before Recording, a
        // listener would be left believing that the recording runs.
        EXPECT_EQ(heard[0].status, RecordingStatus::Recording);
        EXPECT_EQ(heard[1].status, RecordingStatus::Error);
        EXPECT_EQ(heard[1].info.error_message, "encoder exploded");
        EXPECT_FALSE(adapter->stopRecording());
        expectError(adapter->getLastError(), CameraErrorCode::OperationFailed, "encoder exploded", "VideoEncoder");
        EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Idle);
        if (start_held_back) {
            // The preview must have survived the failed recording, so stopping it still succeeds.
            ASSERT_TRUE(adapter->stopPreview());
        }
    }
}

// A file the encoder could not complete (full disk, failed close) must not pass for a good one.
TEST_F(RecordingTest, AFailedFinalizeLeavesTheInfoInErrorAndTheStopReportsIt) {
    control->finalize_error = "Failed to write trailer: No space left on device";
    ASSERT_TRUE(adapter->connect());
    ASSERT_TRUE(adapter->startRecording(request()));
    // Some frames are written first, so the failure concerns a file with content and the count in
    // the info can be checked afterwards.
    ASSERT_TRUE(waitUntil([&] { return writes() >= 3; }));
    EXPECT_FALSE(adapter->stopRecording());
    expectError(adapter->getLastError(), CameraErrorCode::OperationFailed,
                "Failed to write trailer: No space left on device", "VideoEncoder");
    const RecordingInfo info = adapter->getRecordingInfo();
    // The info describes the last recording and stays in Error, while the adapter's own status is
    // Idle and allows a new start.
    EXPECT_EQ(info.status, RecordingStatus::Error);
    EXPECT_EQ(info.error_message, "Failed to write trailer: No space left on device");
    EXPECT_GE(info.frame_count, 3u);
    EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Idle);

    control->finalize_error.clear();
    ASSERT_TRUE(adapter->startRecording(request())) << "the next recording starts afresh";
    EXPECT_TRUE(adapter->stopRecording());
}

// The stream thread, left without a consumer by the failure, is still stopping the device (slowly)
// when the new recording starts: the new recording still gets a stream and frames.
TEST_F(RecordingTest, ARecordingCanStartAgainRightAfterAnError) {
    // The slow stop keeps the old stream thread busy for 50 ms, long enough for the new start to
    // meet it before it has ended.
    camera->setStopCaptureDelay(50ms);
    control->fail_write_at = 3;
    ASSERT_TRUE(adapter->connect());
    ASSERT_TRUE(adapter->startRecording(request()));
    ASSERT_TRUE(waitUntil([&] { return adapter->getRecordingStatus() == RecordingStatus::Error; }));

    {
        // Threads of the failed recording may still be using the control, so the script is changed
        // under its mutex. The value -1 matches no write and turns the failure off. The old stamps
        // are removed because the break between the two recordings would look like a gap to
        // consecutive().
        std::lock_guard<std::mutex> lock(control->mutex);
        control->fail_write_at = -1;
        control->written_timestamps.clear();
    }
    ASSERT_TRUE(adapter->startRecording(request()));
    // The new start closes the failed recording itself, without a stop from the caller, and logs
    // its three frames.
    EXPECT_EQ(log.count("Video recording stopped: frames=3"), 1) << "the failed recording was finished first";
    EXPECT_TRUE(waitUntil([&] { return written().size() >= 10; }));
    EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Recording);
    ASSERT_TRUE(adapter->stopRecording());
    EXPECT_TRUE(consecutive(written()));
    // The second encoder must be new and not the failed one used again, and neither may outlive
    // its recording.
    EXPECT_EQ(control->read([](const FakeEncoderControl& c) { return c.created == 2 && c.destroyed == 2; }), true);
}

// ---------------------------------------------------------------------------------------------
// The queue

// The encoder holds its first frame at a gate: 256 frames queue up behind it and the stream waits
// with one more. The stop comes while the gate is still closed; once it opens every queued frame
// is written before the encoder is finalised.
TEST_F(RecordingTest, StoppingWithAFullQueueWritesEveryQueuedFrame) {
    // Without a pause between frames the camera is limited only by how fast the stream takes them,
    // so the queue fills quickly.
    camera->setFrameInterval(0us);
    control->setGate(true);
    ASSERT_TRUE(adapter->connect());
    ASSERT_TRUE(adapter->startRecording(request()));
    // With a queue of 256 this is 258: one frame inside the encoder, 256 in the queue, and one in
    // the hands of the stream thread, which has no room for it.
    const std::uint64_t held = 1 + CameraAdapter::kMaxQueuedFrames + 1;
    ASSERT_TRUE(camera->waitForFrames(held, 10s));
    // Gives the stream time to read another frame if it would; without this pause the exact count
    // could pass too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(camera->framesDelivered(), held) << "the stream waits instead of queuing more";

    // The stop blocks until the queue has been written, which cannot happen while the gate is
    // closed, so it needs a thread of its own.
    std::thread stopper([&] { adapter->stopRecording(); });
    // Opening the gate before this point would let the queue drain before the stop took effect,
    // and the case would no longer be tested.
    ASSERT_TRUE(waitUntil([&] { return !camera->capturing(); }));
    control->setGate(false);
    stopper.join();

    const auto frames = written();
    // 257 of the 258 frames: the one at the gate and the 256 in the queue.
    EXPECT_EQ(frames.size(), held - 1) << "the frame the stream held back was never queued";
    EXPECT_EQ(frames.front(), kFirstTimestamp);
    EXPECT_TRUE(consecutive(frames));
    EXPECT_EQ(control->read([](const FakeEncoderControl& c) { return c.finalized; }), 1);
    EXPECT_EQ(adapter->getRecordingInfo().frame_count, frames.size());
}

TEST_F(RecordingTest, QuickStartsAndStopsNeverHang) {
    ASSERT_TRUE(adapter->connect());
    for (int round = 0; round < 30; ++round) {
        ASSERT_TRUE(adapter->startRecording(request()));
        // Odd rounds wait for a first frame and even rounds stop at once, so stops arrive both
        // during the start-up and in the middle of writing.
        if (round % 2 == 1) {
            ASSERT_TRUE(waitUntil([&] { return adapter->getRecordingInfo().frame_count > 0; }));
        }
        ASSERT_TRUE(adapter->stopRecording());
        ASSERT_EQ(adapter->getRecordingStatus(), RecordingStatus::Idle);
    }
    // One line per round shows that each stop waited for its recording thread to end.
    EXPECT_EQ(log.count("Recording thread stopped"), 30);
}

// ---------------------------------------------------------------------------------------------
// Threads that cannot be created

TEST_F(RecordingTest, AThreadThatCannotBeCreatedLeavesTheAdapterIdle) {
    // When the first launch fails, nothing is running yet. When the second fails, the recording
    // thread is already waiting for frames and has to be ended again before the exception leaves
    // startRecording().
    for (const int failing_launch : {1, 2}) {  // 1: the recording thread, 2: the stream thread
        SCOPED_TRACE(failing_launch == 1 ? "recording thread" : "stream thread");
        ASSERT_TRUE(adapter->connect());
        int launches = 0;
        // Counts launches and throws on the chosen one, with the exception type that std::thread
        // itself uses when the system cannot create a thread. Launches before it start real
        // threads.
        adapter->setThreadLauncher([&launches, failing_launch](std::function<void()> body) {
            if (++launches == failing_launch) {
                throw std::system_error(EAGAIN, std::generic_category(), "no more threads");
            }
            return std::thread(std::move(body));
        });
        EXPECT_THROW(adapter->startRecording(request()), std::system_error);
        EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Idle);
        EXPECT_EQ(adapter->getRecordingInfo().status, RecordingStatus::Idle) << "the info says nothing records";
        EXPECT_FALSE(camera->capturing());
        // The counters run over both rounds and include the successful recordings, so equality is
        // checked and not a fixed number.
        EXPECT_EQ(control->read([](const FakeEncoderControl& c) { return c.created == c.destroyed; }), true)
            << "the encoder is released";
        EXPECT_TRUE(received().empty());

        // The retry shows that the failed start left nothing behind that blocks the next one. The
        // old launcher has to go first, as it refers to the local counter.
        adapter->setThreadLauncher(nullptr);
        ASSERT_TRUE(adapter->startRecording(request()));
        EXPECT_TRUE(waitUntil([&] { return adapter->getRecordingInfo().frame_count >= 3; }));
        ASSERT_TRUE(adapter->stopRecording());
        // The successful start above sent a notification, which would break the check for an empty
        // list in the second round.
        std::lock_guard<std::mutex> lock(notifications_mutex);
        notifications.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Preview and recording on one stream

TEST_F(RecordingTest, PreviewAndRecordingShareOneStream) {
    ASSERT_TRUE(adapter->connect());
    ASSERT_TRUE(adapter->startPreview(nullptr));
    ASSERT_TRUE(adapter->startRecording(request()));
    ASSERT_TRUE(adapter->stopPreview());
    EXPECT_TRUE(camera->capturing()) << "the recording keeps the stream";
    ImageData frame;
    // While the recording owns the stream, a single capture and a direct stop of the capture are
    // both refused, since either would take frames away from it.
    EXPECT_FALSE(adapter->captureFrame(frame));
    EXPECT_FALSE(adapter->stopCapture());
    const auto before = written().size();
    EXPECT_TRUE(waitUntil([&] { return written().size() > before + 5; }));

    // The second half swaps the roles: a preview joins the running recording and must keep the
    // stream when the recording leaves.
    ASSERT_TRUE(adapter->startPreview(nullptr));
    ASSERT_TRUE(adapter->stopRecording());
    EXPECT_TRUE(camera->capturing()) << "the preview keeps the stream";
    // The camera was started once for all of these changes. A second start would mean that the
    // stream was interrupted at a handover.
    EXPECT_EQ(camera->calls(FakeOp::StartCapture), 1);
    ImageData first;
    // The restarted preview may not have a frame yet, so the first one is waited for. A later
    // timestamp after that shows that frames still arrive and that it is not one old frame being
    // returned.
    ASSERT_TRUE(waitUntil([&] { return adapter->getLatestFrame(first); }));
    EXPECT_TRUE(waitUntil([&] {
        ImageData latest;
        return adapter->getLatestFrame(latest) && latest.timestamp > first.timestamp;
    }));
    // Neither the preview's stop nor its new start may cost the recording a frame.
    EXPECT_TRUE(consecutive(written()));
}

TEST_F(RecordingTest, DisconnectStopsPreviewThenRecordingThenStream) {
    ASSERT_TRUE(adapter->connect());
    ASSERT_TRUE(adapter->startPreview(nullptr));
    ASSERT_TRUE(adapter->startRecording(request()));
    // Waiting for a few frames makes sure that the disconnect meets a recording in progress and
    // not one that is still starting.
    ASSERT_TRUE(waitUntil([&] { return written().size() >= 3; }));
    ASSERT_TRUE(adapter->disconnect());
    EXPECT_FALSE(adapter->isPreviewing());
    EXPECT_EQ(adapter->getRecordingStatus(), RecordingStatus::Idle);
    // The disconnect has to close the file properly, just as a normal stop would.
    EXPECT_EQ(control->read([](const FakeEncoderControl& c) { return c.finalized; }), 1);
    const auto calls = camera->callLog();
    ASSERT_GE(calls.size(), 2u);
    // The last two device calls show that the capture ends while the camera is still connected.
    EXPECT_EQ(calls[calls.size() - 2], FakeOp::StopCapture);
    EXPECT_EQ(calls.back(), FakeOp::Disconnect);
}

// ---------------------------------------------------------------------------------------------
// The real video encoder

// Every fake frame carries its counter as bars; decoding the video back must give one run of
// consecutive counters, as many as the recording reports: every frame the camera delivered before
// the stop was asked for, but the one in flight then (the stream may read on until it sees the
// stop, and those frames are no part of the recording).
TEST(RecordingToVideo, NoFrameIsLostBetweenCameraAndFile) {
    // This test has no fixture, so it sets up the quiet logger itself.
    vrex::testing::quietCoreLogger();
    TempDir dir;
    // Frames are 256 by 64 pixels with one byte each, and the bars carry the frame's counter.
    const FakeFrameFormat format{256, 64, 1, 0, FakePattern::CounterBars};
    auto camera = std::make_shared<FakeCamera>("bars", format);
    camera->setFrameInterval(2ms);
    CameraAdapter adapter(camera);
    ASSERT_TRUE(adapter.connect());
    VideoRecordingParams params;
    params.file_path = (dir.path() / "bars.mp4").string();
    // The camera waits 2 ms between frames, far less than the 40 ms that 25 frames a second imply.
    // An encoder that chose frames by arrival time would drop most of them, and the count below
    // would reveal it.
    params.fps = 25.0;
    params.encoder_options["preset"] = "ultrafast";
    ASSERT_TRUE(adapter.startRecording(params)) << adapter.getLastError().message;
    ASSERT_TRUE(camera->waitForFrames(150, 20s));
    // Taken just before the stop, this gives the lower limit for the video. The count read after
    // the stop gives the upper limit, as the stream may have read more frames in between.
    const auto delivered_before_stop = camera->framesDelivered();
    ASSERT_TRUE(adapter.stopRecording());
    const auto info = adapter.getRecordingInfo();
    const auto delivered = camera->framesDelivered();

    // Raw grey video has no header and one byte per pixel, so frame i starts at i times the frame
    // size.
    const auto raw = dir.path() / "bars.gray";
    const auto decode = runChild("/usr/bin/ffmpeg",
                                 {"-v", "error", "-i", params.file_path, "-f", "rawvideo", "-pix_fmt", "gray", raw.string()},
                                 dir.path());
    ASSERT_EQ(decode.exit_code, 0) << decode.output;
    const std::string pixels = readFile(raw);
    const std::size_t frame_bytes = static_cast<std::size_t>(format.width) * format.height;
    // A frame is 256 * 64 = 16384 bytes. A remainder would mean an incomplete frame, and the
    // division below would hide it.
    ASSERT_EQ(pixels.size() % frame_bytes, 0u);
    const std::size_t decoded = pixels.size() / frame_bytes;
    ASSERT_EQ(decoded, info.frame_count);
    // The one frame of tolerance is the frame in flight: with 150 delivered before the stop, 149
    // decoded frames are still accepted, but 148 are not.
    EXPECT_GE(decoded + 1, delivered_before_stop);
    EXPECT_LE(decoded, delivered);
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < decoded; ++i) {
        // Reads one row from the middle of the picture, row 32 of 64. For frame 2 the offset is 2
        // * 16384 + 256 * 32 = 40960.
        const auto* row = reinterpret_cast<const std::uint8_t*>(pixels.data() + i * frame_bytes + format.width * 32);
        // The counters have to start at 0 and rise by one, so a lost, repeated or misplaced frame
        // fails at the first position where it shows.
        ASSERT_EQ(FakeCamera::decodeCounterBars(row, format.width), expected) << "video frame " << i;
        ++expected;
    }
}

}  // namespace

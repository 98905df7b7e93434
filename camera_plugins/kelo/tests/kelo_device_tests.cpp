// KeloCameraDevice and discovery against the simulated cameras, steered in process.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "KeloCameraDevice.h"
#include "KeloDiscovery.h"
#include "vrex_mvs/SimulatorTesting.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/LogCapture.h"
#include "vrex_testing/Wait.h"

namespace {

using namespace vrex;
using vrex::kelo::KeloCameraDevice;
using vrex::mvs::testing::calls;
using vrex::mvs::testing::cameraState;
using vrex::mvs::testing::command;
using vrex::mvs::testing::loadScenario;
using vrex::mvs::testing::nodeWrites;
using Clock = std::chrono::steady_clock;

// One camera SN1 whose frames are grey level 100 (5 ms at scene level 20) and arrive at 100 fps.
// Extra members are spliced into the camera object.
std::string scenario(const std::string& extra = "", const std::string& more_cameras = "",
                     const std::string& formats = R"(["Mono8", "BGR8", "RGB8Packed"])") {
    // The width, height, exposure and frame rate stand before the spliced members, so an extra
    // member may repeat one of them: the frame rate tests pass a second "frame_rate" and rely on
    // the later one winning. more_cameras is appended after the closing brace of SN1 and so must
    // bring its own leading comma.
    return R"({"cameras": [{"serial": "SN1", "transport": "gige", "pixel_formats": )" + formats + R"(,
        "width": {"value": 64, "min": 16, "max": 256, "inc": 16}, "height": {"value": 48, "min": 16, "max": 256, "inc": 2},
        "exposure_us": {"value": 5000, "min": 20, "max": 1000000}, "scene_level": 20,
        "frame_rate": {"value": 30, "min": 1, "max": 120}, "free_run_fps": 100)" +
           (extra.empty() ? "" : ", " + extra) + "}" + more_cameras + "]}";
}

// Fixture that owns the device under test and the log it writes to. A test calls make() once per
// scenario, and TearDown then checks the simulator's own counters, so a handle or buffer left
// behind fails whichever test leaked it.
class KeloDevice : public ::testing::Test {
protected:
    void SetUp() override { log_ = vrex::testing::LogCapture::asDefaultLogger(spdlog::level::debug); }
    void TearDown() override {
        // The device has to be destroyed here, ahead of the two counts, because the members' own
        // destructors run after TearDown has returned. The log goes second so that whatever the
        // device logs while closing is still captured.
        camera_.reset();
        log_.reset();
        EXPECT_EQ(vrex::mvs::testing::state()["open_handles"], 0) << "every handle is closed";
        EXPECT_EQ(vrex::mvs::testing::state()["outstanding_buffers"], 0) << "every frame buffer went back";
    }

    // Loads the scenario, discovers, and creates the device for the id.
    void make(const std::string& json, const std::string& id = "kelo_SN1") {
        // The old device closes while the scenario it was opened in is still loaded. Clearing the
        // log then lets logCount() start from zero for tests that call make() several times.
        camera_.reset();
        log_->clear();
        loadScenario(json);
        // Discovery fills the cache that createCamera() looks the id up in; an id that was not
        // found there gives a null pointer.
        kelo::discoverCameras();
        camera_.reset(kelo::createCamera(id.c_str()));
        // A failed ASSERT leaves make() but not the test that called it.
        ASSERT_NE(camera_, nullptr);
    }

    std::string log() { return log_->text(); }
    int logCount(const std::string& text) { return log_->count(text); }

    std::unique_ptr<vrex::testing::LogCapture> log_;
    std::unique_ptr<CameraInterface> camera_;
};

// The blue, green, red (and alpha) bytes of the frame's last pixel.
std::vector<int> lastPixel(const ImageData& frame) {
    // Counting back from the end works because rows carry no padding: the stride is width times
    // channels. The end of the frame is also far from the first bytes of row 0, where the
    // simulator puts the frame number.
    const auto bytes = frame.byteSize();
    std::vector<int> pixel;
    for (auto i = bytes - frame.channels; i < bytes; ++i) pixel.push_back(frame.data[i]);
    return pixel;
}

// Seven native codes are treated as a lost camera by themselves. For each one the device must
// close its handle, report NotConnected and still be usable, so the same object captures again
// without an explicit connect().
TEST_F(KeloDevice, LossCodesCloseTheCameraAndTheNextCaptureReopensIt) {
    const std::uint32_t loss_codes[] = {0x80000000, 0x80000003, 0x80000008, 0x80000107,
                                        0x80000204, 0x80000205, 0x80000206};
    for (const auto code : loss_codes) {
        SCOPED_TRACE(code);
        make(scenario());
        ASSERT_TRUE(camera_->connect());
        ASSERT_TRUE(camera_->startCapture());
        // The 1 limits the fault to a single call, which is why the capture further down succeeds.
        // The code is passed in decimal here, while other tests pass it in hexadecimal.
        command("fail SN1 MV_CC_GetImageBuffer 1 " + std::to_string(code));
        ImageData frame;
        EXPECT_FALSE(camera_->captureFrame(frame));
        const auto error = camera_->getLastError();
        EXPECT_EQ(error.code, CameraErrorCode::NotConnected);
        EXPECT_EQ(error.message, "MV_CC_GetImageBuffer failed because MVS camera disconnected");
        EXPECT_EQ(error.source, "MVS");
        // The native code is kept as an unsigned value in 64 bits: 0x80000000 must come back as
        // 2147483648, not as a negative number.
        EXPECT_EQ(error.native_code, static_cast<std::int64_t>(code));
        EXPECT_EQ(camera_->getStatus(), CameraStatus::Disconnected);
        EXPECT_EQ(cameraState("SN1")["open_handles"], 0);

        // The camera is still there: the next capture reopens it and takes a single shot.
        EXPECT_TRUE(camera_->captureFrame(frame));
        // Connected rather than Capturing: the loss ended the stream, and reopening does not start
        // it again.
        EXPECT_EQ(camera_->getStatus(), CameraStatus::Connected);
        EXPECT_EQ(logCount("kelo_SN1:Not connected, attempting to reconnect..."), 1) << log();
    }

    // Any code counts as a loss once the SDK says the camera is gone.
    make(scenario());
    // No connect() comes first; startCapture() opens the camera itself.
    ASSERT_TRUE(camera_->startCapture());
    // 0x80000006 is not one of the codes above, and the next test shows it as a plain failure when
    // the camera stays plugged in. Here the camera disappears during the same call, and that alone
    // turns it into a loss.
    command("unplug-on SN1 MV_CC_GetImageBuffer 1 0x80000006");
    ImageData frame;
    EXPECT_FALSE(camera_->captureFrame(frame));
    EXPECT_EQ(camera_->getLastError().code, CameraErrorCode::NotConnected);
    EXPECT_EQ(camera_->getLastError().native_code, 0x80000006);
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Disconnected);
}

// Counterpart of the loss test: an error code or a time-out with the camera still present must
// neither close the handle nor end the stream, so no second startCapture() is needed before the
// last capture.
TEST_F(KeloDevice, FailedFrameWaitsThatAreNoLossKeepTheCameraGrabbing) {
    make(scenario());
    ASSERT_TRUE(camera_->startCapture());
    command("fail SN1 MV_CC_GetImageBuffer 1 0x80000006");
    ImageData frame;
    EXPECT_FALSE(camera_->captureFrame(frame));
    EXPECT_EQ(camera_->getLastError().code, CameraErrorCode::OperationFailed);
    EXPECT_EQ(camera_->getLastError().message, "MV_CC_GetImageBuffer failed");

    // A stalled camera stays open but delivers nothing, so the wait ends with the SDK's time-out
    // code, which is mapped to Timeout instead of OperationFailed.
    command("stall SN1");
    EXPECT_FALSE(camera_->captureFrame(frame));
    EXPECT_EQ(camera_->getLastError().code, CameraErrorCode::Timeout);
    EXPECT_EQ(camera_->getLastError().native_code, 0x80000007);
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Capturing);
    EXPECT_TRUE(camera_->isConnected());
    command("unstall SN1");
    EXPECT_TRUE(camera_->captureFrame(frame));
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Capturing) << "a streaming owner keeps streaming";
}

// The simulated colours differ per channel (blue 84, green 100, red 106), so a swapped red and
// blue would show. Packed RGB, BGR and Bayer input must all end in the same three bytes, and the
// four-channel formats keep alpha 255 at the end.
TEST_F(KeloDevice, PixelTypesAreDeliveredBlueFirst) {
    struct Case {
        const char* formats;
        int channels;
        std::vector<int> pixel;
    };
    const Case cases[] = {
        {R"(["Mono8"])", 1, {100}},
        {R"(["RGB8Packed", "Mono8"])", 3, {84, 100, 106}},
        {R"(["BGR8"])", 3, {84, 100, 106}},
        {R"(["RGBA8Packed"])", 4, {84, 100, 106, 255}},
        {R"(["BGRA8Packed"])", 4, {84, 100, 106, 255}},
        {R"(["BayerRG8"])", 3, {84, 100, 106}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formats);
        make(scenario("", "", c.formats));
        // startCapture() is not called, so captureFrame() starts grabbing, takes one frame and
        // stops again; the status check at the end of the loop depends on that.
        ASSERT_TRUE(camera_->connect());
        ImageData frame;
        ASSERT_TRUE(camera_->captureFrame(frame)) << camera_->getLastError().message;
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 48);
        EXPECT_EQ(frame.channels, c.channels);
        EXPECT_EQ(frame.stride, 64 * c.channels);
        EXPECT_GT(frame.timestamp, 0);
        EXPECT_EQ(lastPixel(frame), c.pixel);
        EXPECT_EQ(camera_->getStatus(), CameraStatus::Connected) << "a single shot stops grabbing again";
    }
}

// The buffer handed to the caller has the size that width, height and channels call for, whatever
// length the camera reports. Copying by the reported length alone would leave stale bytes or run
// past the end.
TEST_F(KeloDevice, ShortFramesAreZeroFilledAndLongOnesCut) {
    // 9216 bytes for the full frame, so the short case delivers 4608 of them, which is exactly 24
    // of the 48 rows.
    const int full = 64 * 48 * 3;
    make(scenario(R"("frame_length_delta": )" + std::to_string(-full / 2), "", R"(["BGR8"])"));
    ImageData frame;
    ASSERT_TRUE(camera_->captureFrame(frame));
    // Byte 4607 is the last one delivered; 4607 modulo 3 is 2, the red position in blue, green,
    // red order.
    EXPECT_EQ(frame.data[full / 2 - 1], 106) << "the delivered half is copied (a red byte)";
    EXPECT_EQ(lastPixel(frame), (std::vector<int>{0, 0, 0})) << "the missing half is black";

    // The camera now reports 9216 + 4096 = 13312 bytes, and the surplus must be dropped.
    make(scenario(R"("frame_length_delta": 4096)", "", R"(["BGR8"])"));
    ASSERT_TRUE(camera_->captureFrame(frame));
    EXPECT_EQ(frame.byteSize(), static_cast<std::uint64_t>(full));
    EXPECT_EQ(lastPixel(frame), (std::vector<int>{84, 100, 106}));
}

// The cached record can lead to another camera than the one asked for, so the device reads the
// serial back after opening and compares. A contradiction closes the handle again and leaves the
// status at Error.
TEST_F(KeloDevice, OpeningChecksTheSerialTheCameraReports) {
    make(scenario(R"("reported_serial": "OTHER")"));
    EXPECT_FALSE(camera_->connect());
    auto error = camera_->getLastError();
    EXPECT_EQ(error.code, CameraErrorCode::DeviceOpenFailed);
    EXPECT_EQ(error.message, "MVS serial mismatch. Expected SN1, got OTHER");
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Error);
    EXPECT_EQ(cameraState("SN1")["open_handles"], 0) << "the wrong camera is closed again";
    EXPECT_NE(log().find("kelo_SN1:No device found with serial: SN1"), std::string::npos);

    // A serial that cannot be read or is empty contradicts nothing, so the connection is accepted.
    for (const char* accepted : {R"("serial_readable": false)", R"("reported_serial": "")"}) {
        SCOPED_TRACE(accepted);
        make(scenario(accepted));
        EXPECT_TRUE(camera_->connect());
        EXPECT_EQ(camera_->getStatus(), CameraStatus::Connected);
    }

    // A camera listed without a serial is known by its list position, and must not report one.
    make(scenario("", R"(, {"name": "blank", "transport": "usb"}, {"name": "third", "serial": "", "reported_serial": "X", "transport": "usb"})"),
         "kelo_2");
    // Positions count from zero: SN1 is 0, "blank" is 1 and "third" is 2. The position then stands
    // in for the serial, and the reported X does not match it.
    EXPECT_EQ(camera_->getInfo().device_name, "Kelo Camera kelo_2");
    EXPECT_FALSE(camera_->connect());
    EXPECT_EQ(camera_->getLastError().message, "MVS serial mismatch. Expected 2, got X");

    // Built directly, since createCamera() would refuse an unknown id. The constructor accepts the
    // null record and the failure appears at connect(), with the serial taken from the id after
    // its "kelo_" prefix.
    KeloCameraDevice without_record("kelo_SN9", nullptr);
    EXPECT_FALSE(without_record.connect());
    EXPECT_EQ(without_record.getLastError().code, CameraErrorCode::DeviceOpenFailed);
    EXPECT_EQ(without_record.getLastError().message, "Missing cached MVS device info for serial: SN9");
}

// Repeating connect() must not reopen the camera or write a node, because either could disturb a
// running setup. The counts are taken after the first connect() and compared after the second.
TEST_F(KeloDevice, ConnectOnAConnectedCameraTouchesNothing) {
    make(scenario());
    ASSERT_TRUE(camera_->connect());
    const auto opens = calls("SN1", "MV_CC_OpenDevice");
    const auto writes = nodeWrites("SN1").size();
    EXPECT_TRUE(camera_->connect());
    EXPECT_EQ(calls("SN1", "MV_CC_OpenDevice"), opens);
    EXPECT_EQ(nodeWrites("SN1").size(), writes);
    EXPECT_TRUE(camera_->stopCapture()) << "nothing to stop";
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Connected);
    // These two writes are all that connecting does to a camera without remembered parameters.
    // BGR8 is chosen although Mono8 stands first in the scenario's list.
    EXPECT_EQ(nodeWrites("SN1"), (std::vector<std::string>{"PixelFormat=BGR8", "GevSCPSPacketSize=8164"}));
    EXPECT_TRUE(camera_->disconnect());
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Disconnected);
    EXPECT_FALSE(camera_->isConnected());
}

// setFPS() clamps the request to the camera's range, writes it, then polls ResultingFrameRate
// until it agrees or the passes run out. A rate that does not settle is logged but still counts as
// success; a refused write does not.
TEST_F(KeloDevice, FrameRateIsClampedAndSettled) {
    struct Case {
        const char* name;
        std::string extra;
        double request;
        bool result;
        const char* written;
        // Polls of the effective rate during setFPS(). None follow a refused write, one is enough
        // when the first read agrees, three stale reads make it four, and ten is where the polling
        // gives up.
        std::uint64_t resulting_reads;
        const char* logged;
        double effective;
    };
    // In the second case the range starts at 0 and clamping is skipped, so 500 reaches the camera
    // and is refused; the rate stays at the node's 30. In the last case the eleventh read, made by
    // getFPS(), still lags and shows the free-running 100.
    const Case cases[] = {
        {"clamped to the maximum", "", 500, true, "AcquisitionFrameRate=120", 1,
         "kelo_SN1:Clamped requested FPS from 500 to 120 within camera range [1, 120]", 120},
        {"no clamping below a minimum of 0", R"("frame_rate": {"value": 30, "min": 0, "max": 120})", 500, false,
         "AcquisitionFrameRate=500 refused 0x80000004", 0, "kelo_SN1:Failed to set FPS", 30},
        {"a lagging camera settles", R"("resulting_fps_lag_reads": 3)", 12.5, true, "AcquisitionFrameRate=12.5", 4,
         "kelo_SN1:setFPS: 12.5 fps success", 12.5},
        {"a camera that keeps the old rate", R"("resulting_fps_lag_reads": 100)", 12.5, true,
         "AcquisitionFrameRate=12.5", 10,
         "kelo_SN1:Effective FPS differs from configured FPS, requested: 12.5, target: 12.5, effective: 100", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(scenario(c.extra));
        ASSERT_TRUE(camera_->connect());
        // The baseline leaves out reads made while connecting; getFPS() further down reads again,
        // but after the difference has been taken.
        const auto before = calls("SN1", "MV_CC_GetFloatValue:ResultingFrameRate");
        const auto start = Clock::now();
        EXPECT_EQ(camera_->setFPS(c.request), c.result);
        EXPECT_EQ(calls("SN1", "MV_CC_GetFloatValue:ResultingFrameRate") - before, c.resulting_reads);
        // Ten passes have nine pauses between them, so at least 180 ms must go by.
        if (c.resulting_reads == 10) {
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(9 * 20)) << "twenty milliseconds between passes";
        }
        // The simulator records refused writes too, with their code, so the last entry shows what
        // was attempted even when setFPS() returned false.
        EXPECT_EQ(nodeWrites("SN1").back(), c.written);
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        double fps = 0;
        EXPECT_TRUE(camera_->getFPS(fps));
        EXPECT_DOUBLE_EQ(fps, c.effective);
    }
    EXPECT_FALSE(camera_->setFPS(0));
    EXPECT_FALSE(camera_->setFPS(-5));
}

// The camera keeps rates and exposures in single precision: what it reads back differs from the
// request by that rounding alone, which is not worth a warning; a real difference still is.
TEST_F(KeloDevice, SinglePrecisionRoundingIsNoDifferenceWorthAWarning) {
    make(scenario());
    ASSERT_TRUE(camera_->connect());
    // The two values differ by less than 0.000002, and the exposure below by about 0.000003 ms, so
    // the comparison needs a tolerance; exact equality would warn on nearly any fractional
    // request.
    EXPECT_TRUE(camera_->setFPS(59.998800023999515));  // reads back as 59.99879837036133
    EXPECT_TRUE(camera_->setExposure(123.4567));         // reads back as 123.456703125
    EXPECT_EQ(log().find("differs"), std::string::npos) << log();
    EXPECT_EQ(log().find("Failed to set exposure time"), std::string::npos) << log();

    make(scenario(R"("frame_rate": {"value": 30, "min": 1, "max": 120, "inc": 0.5})"));
    ASSERT_TRUE(camera_->connect());
    // 59.7 becomes 59.5, a difference of 0.2 that is far beyond rounding to single precision. The
    // call still returns true and leaves the difference to the log, unlike setGain(), which
    // returns false in the same situation.
    EXPECT_TRUE(camera_->setFPS(59.7)) << "the camera rounds to its half-frame steps";
    EXPECT_NE(log().find("Effective FPS differs from configured FPS, requested: 59.7"), std::string::npos) << log();
}

// A manual value does not hold while the camera regulates itself, so the setters must turn the
// automatic mode off before they write the value.
TEST_F(KeloDevice, ManualExposureAndGainSwitchAutomaticModeOff) {
    make(scenario(R"("exposure_auto": "Continuous", "gain_auto": "Continuous", "gain": {"value": 0, "min": 0, "max": 60})"));
    ASSERT_TRUE(camera_->connect());
    // Drops the writes made by connect(), so the log below holds what the setters did and nothing
    // else.
    command("clear-log SN1");
    EXPECT_FALSE(camera_->setExposure(-1));
    EXPECT_FALSE(camera_->setGain(-0.5));
    EXPECT_TRUE(nodeWrites("SN1").empty()) << "refused without touching the camera";

    EXPECT_TRUE(camera_->setExposure(8));
    EXPECT_TRUE(camera_->setGain(48.1)) << "a single-precision node gives back what it was asked";
    // The off switch comes before its value in both pairs. Exposure is given in milliseconds but
    // written in microseconds, so 8 becomes 8000.
    EXPECT_EQ(nodeWrites("SN1"), (std::vector<std::string>{"ExposureAuto=0", "ExposureTime=8000", "GainAuto=0", "Gain=48.1"}));
    double exposure = 0, gain = 0;
    EXPECT_TRUE(camera_->getExposure(exposure));
    EXPECT_DOUBLE_EQ(exposure, 8.0);
    EXPECT_TRUE(camera_->getGain(gain));
    // 48.1 has no exact single-precision form, so the comparison is made in float; 8000
    // microseconds is exact and can be compared as a double above.
    EXPECT_FLOAT_EQ(static_cast<float>(gain), 48.1f);

    EXPECT_TRUE(camera_->enableAutoExposure(true));
    EXPECT_EQ(nodeWrites("SN1").back(), "ExposureAuto=2");
    EXPECT_TRUE(camera_->setExposure(6));
    EXPECT_EQ(nodeWrites("SN1").back(), "ExposureTime=6000");

    // A camera that rounds the gain to its step: the value it took is kept, the request reported failed.
    make(scenario(R"("gain": {"value": 0, "min": 0, "max": 24, "inc": 0.5})"));
    ASSERT_TRUE(camera_->connect());
    // The camera goes to the nearest half step, 2.5. setGain() reads the value back and returns
    // false, but does not undo the write.
    EXPECT_FALSE(camera_->setGain(2.3));
    EXPECT_NE(log().find("kelo_SN1:Failed to set gain, expected: 2.3, actual: 2.5"), std::string::npos);
    EXPECT_TRUE(camera_->getGain(gain));
    EXPECT_DOUBLE_EQ(gain, 2.5);
}

// The image size cannot be changed on a grabbing camera, so setResolution() stops, writes and
// starts again. What matters is the state left behind when one of those steps fails.
TEST_F(KeloDevice, ResolutionChangeRestartsGrabbing) {
    make(scenario());
    ASSERT_TRUE(camera_->startCapture());
    EXPECT_TRUE(camera_->setResolution(128, 96));
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Capturing);
    ImageData frame;
    ASSERT_TRUE(camera_->captureFrame(frame));
    EXPECT_EQ(frame.width, 128);
    EXPECT_EQ(frame.height, 96);

    // Widths run from 16 in steps of 16: 128 is seven steps up, 100 would be 5.25. The stream must
    // resume even though the write was refused, or a mistyped size would end a running capture.
    EXPECT_FALSE(camera_->setResolution(100, 96)) << "off the camera's step";
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Capturing) << "grabbing resumed at the old size";
    int width = 0, height = 0;
    EXPECT_TRUE(camera_->getResolution(width, height));
    EXPECT_EQ(width, 128);

    // This time the size is acceptable but the restart fails, so the device is not streaming as
    // its owner expects, and the status turns to Error instead of Capturing.
    command("fail SN1 MV_CC_StartGrabbing 1");
    EXPECT_FALSE(camera_->setResolution(64, 48));
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Error);
    EXPECT_FALSE(camera_->setResolution(0, 48));
}

// Puts the camera in a known operator state: 128 x 96, 25 fps, 8 ms manual exposure, gain 2.
void operatorSettings(CameraInterface& camera) {
    ASSERT_TRUE(camera.connect());
    ASSERT_TRUE(camera.setResolution(128, 96));
    ASSERT_TRUE(camera.setFPS(25));
    ASSERT_TRUE(camera.setExposure(8));
    ASSERT_TRUE(camera.setGain(2));
}

// A replugged camera has forgotten its settings, so the device keeps the accepted values itself
// and writes them again after reopening.
TEST_F(KeloDevice, ReconnectionRestoresTheParametersInOrder) {
    make(scenario());
    operatorSettings(*camera_);
    command("unplug SN1");
    ImageData frame;
    // This call meets the loss, tries to reopen at once and fails, which starts the pause before
    // the next attempt.
    EXPECT_FALSE(camera_->captureFrame(frame));
    EXPECT_EQ(camera_->getLastError().code, CameraErrorCode::NotConnected);
    EXPECT_EQ(camera_->getLastError().message, "MVS camera is not connected");

    command("replug SN1");
    // Proves that the simulator really reset the camera; without this the width of 128 below could
    // be a leftover instead of a restored value.
    EXPECT_EQ(cameraState("SN1")["nodes"]["Width"], 64) << "back with power-on defaults";
    command("clear-log SN1");
    // The failed attempt above paces the next one; the capture that makes it reconnects.
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return camera_->captureFrame(frame); },
                                         vrex::testing::roomFor(std::chrono::seconds(2))))
        << "no reconnection within the pause";
    EXPECT_EQ(frame.width, 128);
    // Format and packet size come first, as on a first connection, then size, rate, exposure and
    // gain. The rate is enabled before it is written. The exact list also shows that attempts made
    // during the pause wrote nothing.
    EXPECT_EQ(nodeWrites("SN1"),
              (std::vector<std::string>{"PixelFormat=BGR8", "GevSCPSPacketSize=8164", "Width=128", "Height=96",
                                        "AcquisitionFrameRateEnable=1", "AcquisitionFrameRate=25", "ExposureTime=8000",
                                        "Gain=2"}));
    EXPECT_NE(log().find("kelo_SN1:Reconnection, restoring parameters to camera"), std::string::npos);
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Connected);
}

// The restore runs inside connect() and uses setters that would themselves reconnect when they
// find the camera gone. A loss at that moment must end in logged failures, not in a connection
// attempt waiting for itself.
TEST_F(KeloDevice, CameraLostDuringTheRestoreDoesNotHangTheReconnection) {
    make(scenario());
    operatorSettings(*camera_);
    command("unplug SN1");
    command("replug SN1");
    // Width and height are integer nodes, so they are restored before the first float write, which
    // triggers the unplugging. Everything from the frame rate on then fails.
    command("unplug-on SN1 MV_CC_SetFloatValue 1");  // during the frame-rate step of the restore

    // Run on a second thread so that a deadlock can be noticed; called directly, connect() would
    // simply hang the whole test run.
    auto reconnect = std::async(std::launch::async, [this] { return camera_->connect(); });
    if (reconnect.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the reconnection deadlocked";
        // Returning is no way out here: the future of std::async waits for its task when
        // destroyed, so a deadlocked connect() would block the test's own exit.
        std::abort();
    }
    EXPECT_TRUE(reconnect.get()) << "the restore's outcome does not change the connection's";
    const std::string text = log();
    EXPECT_NE(text.find("kelo_SN1:Failed to restore FPS"), std::string::npos);
    EXPECT_NE(text.find("kelo_SN1:Camera lost again while connecting"), std::string::npos);
    EXPECT_NE(text.find("kelo_SN1:Failed to restore exposure"), std::string::npos);
    EXPECT_NE(text.find("kelo_SN1:Failed to restore gain"), std::string::npos);

    command("replug SN1");
    ImageData frame;
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return camera_->captureFrame(frame); },
                                         vrex::testing::roomFor(std::chrono::seconds(2))))
        << "an operation after the pause reconnects";
    // The default is 5000, so the 8 ms setting survived a restore in which writing it had failed.
    EXPECT_EQ(cameraState("SN1")["nodes"]["ExposureTime"], 8000);
}

// The last error belongs to the latest operation. A parameter call clears the earlier one even
// when it fails, and the failed gain read here reports its own failure through the return value,
// with the code left at None.
TEST_F(KeloDevice, ParameterOperationsReportOnlyTheirOwnFailure) {
    make(scenario());
    ASSERT_TRUE(camera_->startCapture());
    command("stall SN1");
    ImageData frame;
    ASSERT_FALSE(camera_->captureFrame(frame));
    ASSERT_EQ(camera_->getLastError().code, CameraErrorCode::Timeout);

    // The part after the colon narrows the fault to one node, so float reads of other nodes still
    // work.
    command("fail SN1 MV_CC_GetFloatValue:Gain 1");
    double gain = 0;
    EXPECT_FALSE(camera_->getGain(gain));
    EXPECT_EQ(camera_->getLastError().code, CameraErrorCode::None) << "the earlier time-out is not reported again";
}

// Arguments are rejected before the camera is touched, and even this early exit has to clear the
// old error; otherwise a caller would blame a bad argument on a time-out.
TEST_F(KeloDevice, SettersRefusingTheirArgumentReportNoOlderFailure) {
    make(scenario());
    const struct {
        const char* name;
        std::function<bool(CameraInterface&)> refused;
    } cases[] = {
        {"setExposure(-1)", [](CameraInterface& c) { return c.setExposure(-1); }},
        {"setGain(-0.5)", [](CameraInterface& c) { return c.setGain(-0.5); }},
        {"setFPS(0)", [](CameraInterface& c) { return c.setFPS(0); }},
        {"setResolution(0, 48)", [](CameraInterface& c) { return c.setResolution(0, 48); }},
    };
    ASSERT_TRUE(camera_->startCapture());
    for (const auto& c : cases) {
        // The previous refusal cleared the error, so each case needs a fresh time-out to start
        // from. Grabbing goes on throughout, since a time-out does not stop it.
        command("stall SN1");
        ImageData frame;
        ASSERT_FALSE(camera_->captureFrame(frame));
        ASSERT_EQ(camera_->getLastError().code, CameraErrorCode::Timeout);
        command("unstall SN1");

        EXPECT_FALSE(c.refused(*camera_)) << c.name;
        EXPECT_EQ(camera_->getLastError().code, CameraErrorCode::None) << c.name << " reported the earlier time-out";
    }
}

// A stream asks for frames every few milliseconds while the camera is away: each call fails at
// once, the camera is looked for again after growing pauses (0.1 s, 0.2 s, 0.4 s, ... up to 1 s),
// and the lines of the absence are written once.
TEST_F(KeloDevice, AnAbsentCameraIsTriedAgainAfterGrowingPausesAndLoggedSparingly) {
    make(scenario());
    ASSERT_TRUE(camera_->connect());
    ASSERT_TRUE(camera_->startCapture());
    command("unplug SN1");
    // Failed opens are counted too, so this counter shows how often the device really looked for
    // the camera, as opposed to how often it was asked for a frame.
    const auto opens = calls("SN1", "MV_CC_OpenDevice");
    ImageData frame;
    const auto start = Clock::now();
    // With pauses of 0.1, 0.2 and 0.4 s the attempts fall at 0, 0.1, 0.3 and 0.7 s, so the window
    // closes shortly before the fourth.
    const auto until = start + std::chrono::milliseconds(650);
    int attempts = 0;
    while (Clock::now() < until) {
        EXPECT_FALSE(camera_->captureFrame(frame));
        ++attempts;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // About 130 calls fit into the window; the low bound leaves room for a slow machine while
    // still being far above the number of reopenings.
    EXPECT_GE(attempts, 20);
    // Reopened at 0, 0.1 and 0.3 s (later on a busy machine), the next not before 0.7 s.
    const auto absent = calls("SN1", "MV_CC_OpenDevice") - opens;
    EXPECT_GE(absent, 2u) << "the camera is looked for again";
    EXPECT_LE(absent, 3u) << "at a growing pace, not at every call";
    for (const char* line : {"kelo_SN1:Not connected, attempting to reconnect...", "kelo_SN1:No device found with serial: SN1",
                             "kelo_SN1:openDeviceBySerial failed for serial: SN1", "kelo_SN1:Camera is not connected"}) {
        EXPECT_EQ(logCount(line), 1) << line;
    }
    command("replug SN1");
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return camera_->captureFrame(frame); },
                                         vrex::testing::roomFor(std::chrono::seconds(2))))
        << "back within a pause";
    command("unplug SN1");
    EXPECT_FALSE(camera_->captureFrame(frame));
    // One open for the successful return and one for the new absence. The success resets the pause
    // to its start, so the second loss is not held back by the delay grown during the first.
    EXPECT_EQ(calls("SN1", "MV_CC_OpenDevice") - opens, absent + 2) << "after a reconnection a new absence is tried at once";
    EXPECT_FALSE(camera_->captureFrame(frame));
    // Two failed captures belong to the second absence but add one line between them, giving one
    // line per absence.
    EXPECT_EQ(logCount("kelo_SN1:Camera is not connected"), 2) << "a new absence is logged at once";
}

// An empty callback is refused. With a real one frames arrive from another thread until
// stopCapture() returns, and none may follow, because the callback can refer to objects that the
// caller destroys next.
TEST_F(KeloDevice, AsynchronousCaptureDeliversFramesUntilStopped) {
    make(scenario());
    EXPECT_FALSE(camera_->captureFrameAsync(nullptr));
    std::atomic<int> frames{0};
    // The callback refers to a local variable, so capture must be stopped before this test
    // returns. The counter is atomic because two threads use it.
    ASSERT_TRUE(camera_->captureFrameAsync([&frames](const ImageData& frame) {
        if (frame.width == 64) ++frames;
    }));
    // Deliberately no ASSERT: leaving here would destroy the counter while the callback could
    // still be running.
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return frames >= 5; })) << "fewer than 5 frames within 10 s";
    EXPECT_TRUE(camera_->stopCapture());
    const int stopped_at = frames;
    // At 100 fps about ten more frames would arrive in this time if the stream were still going.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(frames, stopped_at) << "no frame after the stop";
    EXPECT_EQ(camera_->getStatus(), CameraStatus::Connected);
}

// Each transport has its own serial field, and the wrong ones are filled as well, so reading
// another transport's field gives a visibly different id. An unknown transport or an empty serial
// falls back to the list position.
TEST(KeloDiscovery, DescriptorsComeFromTheTransportsSerial) {
    struct Case {
        std::uint32_t transport;
        const char* gige;
        const char* usb;
        const char* camera_link;
        std::size_t position;
        const char* id;
        const char* bus;
    };
    const Case cases[] = {
        {MVS_TRANSPORT_GIGE, "G1", "U1", "C1", 0, "kelo_G1", "gige"},
        {MVS_TRANSPORT_USB, "G1", "U1", "C1", 1, "kelo_U1", "usb"},
        {MVS_TRANSPORT_CAMERALINK, "G1", "U1", "C1", 1, "kelo_C1", ""},
        {0x20, "G1", "U1", "C1", 3, "kelo_3", ""},
        {MVS_TRANSPORT_USB, "G1", "", "C1", 2, "kelo_2", "usb"},
    };
    for (const auto& c : cases) {
        MV_CC_DEVICE_INFO info{};
        info.transport_type = c.transport;
        std::snprintf(info.gige.serial, MVS_TEXT_SIZE, "%s", c.gige);
        std::snprintf(info.usb3.serial, MVS_TEXT_SIZE, "%s", c.usb);
        std::snprintf(info.camera_link.serial, MVS_TEXT_SIZE, "%s", c.camera_link);
        const auto camera = kelo::describeCamera(info, c.position);
        EXPECT_EQ(camera.device_id, c.id);
        // Adding 5 skips "kelo_", leaving the serial or position that the display name ends with.
        EXPECT_EQ(camera.device_name, std::string("Kelo Camera ") + (c.id + 5));
        EXPECT_EQ(camera.manufacturer, "Kelo");
        EXPECT_EQ(camera.bus_type, c.bus);
        EXPECT_EQ(camera.plugin_id, "");
        EXPECT_EQ(camera.device_path, "");
    }
}

// Covers what the cache does with duplicates and with an empty result. An empty discovery leaves
// the earlier entries in place, so a brief absence does not make known ids unusable.
TEST(KeloDiscovery, RetriesFiveTimesAndKeepsTheCacheWhenNothingIsFound) {
    loadScenario(scenario("", R"(, {"name": "twin", "serial": "SN1", "transport": "usb"})"));
    const auto found = kelo::discoverCameras();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].device_id, "kelo_SN1");
    EXPECT_EQ(found[1].device_id, "kelo_SN1");
    {
        // The cache keeps the later of two records with one serial.
        std::unique_ptr<CameraInterface> camera(kelo::createCamera("kelo_SN1"));
        // Both records share one id, and the open handle on "twin", the second in the list, shows
        // which of them was kept. The inner scope closes it again before the cameras are
        // unplugged.
        ASSERT_TRUE(camera->connect());
        EXPECT_EQ(cameraState("twin")["open_handles"], 1);
    }

    command("unplug SN1");
    command("unplug twin");
    const auto enumerations = vrex::mvs::testing::state()["calls"]["MV_CC_EnumDevices"].get<int>();
    const auto start = Clock::now();
    EXPECT_TRUE(kelo::discoverCameras().empty());
    // The attempts are spaced out, so a discovery that finds nothing blocks its caller for close
    // to a second or longer.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(vrex::mvs::testing::state()["calls"]["MV_CC_EnumDevices"].get<int>() - enumerations, 5);

    std::unique_ptr<CameraInterface> cached(kelo::createCamera("kelo_SN1"));
    ASSERT_NE(cached, nullptr) << "an id of the last successful discovery still creates a device";
    // Creating a device needs nothing but the cached record; whether the camera is there shows
    // when it is opened.
    EXPECT_FALSE(cached->connect());
    EXPECT_EQ(cached->getLastError().message, "MV_CC_OpenDevice failed");
    // Unknown and null ids both give a null pointer, so there is nothing to delete in these two
    // lines.
    EXPECT_EQ(kelo::createCamera("kelo_NOPE"), nullptr);
    EXPECT_EQ(kelo::createCamera(nullptr), nullptr);

    command("replug SN1");
    // The fault names no camera, since enumeration belongs to none. Two attempts fail and the
    // third succeeds; it finds one camera because "twin" is still unplugged.
    command("fail * MV_CC_EnumDevices 2");
    EXPECT_EQ(kelo::discoverCameras().size(), 1u) << "the third attempt finds the camera";
}

}  // namespace

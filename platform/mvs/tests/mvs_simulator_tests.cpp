// The simulated cameras as a caller of the MV_CC_ operations sees them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vrex_mvs/MvsApi.h"
#include "vrex_mvs/MvsSimulator.h"
#include "vrex_mvs/SimulatorTesting.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/FifoRelease.h"
#include "vrex_testing/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vrex::mvs::testing::cameraState;
using vrex::mvs::testing::command;
using vrex::mvs::testing::state;

// The control FIFO is set up when the simulator starts, so its path is fixed before any test runs.
const std::string kControlPath = [] {
    // The process id in the name keeps two test runs on one machine from sharing a FIFO.
    // VREX_MVS_SCENARIO is cleared so that a value inherited from the shell cannot put other
    // cameras in place before a test loads its own.
    const auto path = std::filesystem::temp_directory_path() / ("vrex-mvs-test-" + std::to_string(::getpid()) + ".ctl");
    ::setenv("VREX_MVS_CONTROL", path.c_str(), 1);
    ::unsetenv("VREX_MVS_SCENARIO");
    return path.string();
}();
// Registered after kControlPath is constructed. Exit handlers and static destructors run in
// reverse order, so the handler still finds a live string; declaring this line above the path
// would break that.
const int kRemoveControlAtExit = std::atexit([] { std::filesystem::remove(kControlPath); });

// SN1 has narrow node ranges and free-runs at 100 fps, so frame tests do not wait long. SN2 starts
// with both automatics on, one given by name and one by number, and its resulting rate lags by 3
// reads. The third camera has a name that differs from its serial and a transport that most
// enumerations here leave out.
const char* kScenario = R"({"cameras": [
  {"serial": "SN1", "transport": "gige", "pixel_formats": ["Mono8", "BGR8"],
   "width": {"value": 64, "min": 16, "max": 256, "inc": 16}, "height": {"value": 48, "min": 16, "max": 256, "inc": 2},
   "frame_rate": {"value": 100, "min": 1, "max": 200}, "free_run_fps": 100},
  {"serial": "SN2", "transport": "usb", "exposure_auto": "Continuous", "gain_auto": 2,
   "width": 32, "height": 16, "resulting_fps_lag_reads": 3},
  {"name": "cl", "serial": "CL9", "transport": "cameralink"}
]})";

// Gives each test the cameras of kScenario and cleans up after it. Tests get handles from open(),
// or create one themselves and add it to handles_, so that TearDown destroys it.
class Simulator : public ::testing::Test {
protected:
    // The assertion inside loadScenario returns only from that helper, but gtest skips the test
    // body after a fatal failure in SetUp, so no test runs on a scenario that failed to load.
    void SetUp() override {
        vrex::mvs::testing::loadScenario(kScenario);
    }
    void TearDown() override {
        // Handles are destroyed in whatever state the test left them: open, closed or dead after
        // an unplug. Tests therefore need no closing code of their own, even when an assertion
        // ends them early.
        for (void* h : handles_) MV_CC_DestroyHandle(h);
        // Every buffer a test took must have gone back.
        EXPECT_EQ(state()["outstanding_buffers"], 0);
    }

    // Finds a present GigE or USB camera by serial and returns a copy of its record, ready for
    // MV_CC_CreateHandle. Camera Link is not in the mask, so "CL9" would not be found. An unknown
    // serial records a failure and gives a zeroed record, and the test carries on.
    MV_CC_DEVICE_INFO record(const std::string& serial) {
        MvsDeviceList list{};
        EXPECT_EQ(MV_CC_EnumDevices(MVS_TRANSPORT_GIGE | MVS_TRANSPORT_USB, &list), MVS_OK);
        for (std::uint32_t i = 0; i < list.count; ++i) {
            const auto* info = list.devices[i];
            // The serial sits in a different member for each transport, so the type must be
            // checked before reading it. The second branch can assume USB only because the mask
            // admits just these two.
            const char* s = info->transport_type == MVS_TRANSPORT_GIGE ? info->gige.serial : info->usb3.serial;
            if (serial == s) return *info;
        }
        ADD_FAILURE() << "no record for " << serial;
        return {};
    }

    // Creates and opens a handle exclusively. It uses EXPECT because gtest's ASSERT macros need a
    // function returning void, so a failure here does not stop the calling test.
    void* open(const std::string& serial) {
        void* h = nullptr;
        const auto info = record(serial);
        EXPECT_EQ(MV_CC_CreateHandle(&h, &info), MVS_OK);
        // Stored before the open is tried, so the handle is destroyed in TearDown even if opening
        // fails.
        handles_.push_back(h);
        EXPECT_EQ(MV_CC_OpenDevice(h, MVS_ACCESS_EXCLUSIVE, 0), MVS_OK);
        return h;
    }

    // Handles that TearDown destroys. A test that calls MV_CC_CreateHandle itself must add the
    // result here.
    std::vector<void*> handles_;
};

TEST_F(Simulator, EnumerationListsPresentCamerasOfTheMaskWithTheirSerials) {
    MvsDeviceList list{};
    ASSERT_EQ(MV_CC_EnumDevices(MVS_TRANSPORT_GIGE | MVS_TRANSPORT_USB, &list), MVS_OK);
    ASSERT_EQ(list.count, 2u) << "the Camera Link camera is outside the mask";
    EXPECT_EQ(list.devices[0]->transport_type, MVS_TRANSPORT_GIGE);
    EXPECT_STREQ(list.devices[0]->gige.serial, "SN1");
    EXPECT_EQ(list.devices[1]->transport_type, MVS_TRANSPORT_USB);
    EXPECT_STREQ(list.devices[1]->usb3.serial, "SN2");

    // The same list is passed again, so the count must be replaced rather than added to: two
    // cameras before the unplug, one after.
    command("unplug SN1");
    ASSERT_EQ(MV_CC_EnumDevices(MVS_TRANSPORT_GIGE | MVS_TRANSPORT_USB, &list), MVS_OK);
    EXPECT_EQ(list.count, 1u);
    ASSERT_EQ(MV_CC_EnumDevices(MVS_TRANSPORT_CAMERALINK, &list), MVS_OK);
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.devices[0]->camera_link.serial, "CL9");
    EXPECT_EQ(MV_CC_EnumDevices(5, nullptr), static_cast<int>(MVS_E_PARAMETER));
}

TEST_F(Simulator, OpenIsExclusiveUntilTheOwnerCloses) {
    void* first = open("SN1");
    void* second = nullptr;
    const auto info = record("SN1");
    // Creating a second handle succeeds while the first is open; exclusivity is enforced only at
    // MV_CC_OpenDevice.
    ASSERT_EQ(MV_CC_CreateHandle(&second, &info), MVS_OK);
    handles_.push_back(second);
    EXPECT_EQ(MV_CC_OpenDevice(second, MVS_ACCESS_EXCLUSIVE, 0), static_cast<int>(MVS_E_ACCESS_DENIED));
    // The refused open must not be counted as an open handle.
    EXPECT_EQ(state()["open_handles"], 1);
    EXPECT_EQ(MV_CC_CloseDevice(first), MVS_OK);
    EXPECT_EQ(MV_CC_OpenDevice(second, MVS_ACCESS_EXCLUSIVE, 0), MVS_OK);
    EXPECT_EQ(MV_CC_IsDeviceConnected(second), 1);
    // The camera is present and in use through the second handle, yet the first reports no
    // connection because it was closed. The answer belongs to the handle, not to the camera.
    EXPECT_EQ(MV_CC_IsDeviceConnected(first), 0);
}

TEST_F(Simulator, HandleOpenedBeforeUnplugStaysDeadAfterReplug) {
    void* old_handle = open("SN1");
    // 128 is a legal width that differs from the scenario's 64, so reading 64 after the replug
    // shows that the setting was reset and not merely kept.
    ASSERT_EQ(MV_CC_SetIntValue(old_handle, "Width", 128), MVS_OK);
    command("unplug SN1");
    EXPECT_EQ(MV_CC_IsDeviceConnected(old_handle), 0);
    command("replug SN1");

    // The camera is back, but the handle was opened under an earlier generation of it. Reads and
    // grabbing through it must keep failing, so a caller has to create and open a new handle to
    // recover.
    EXPECT_EQ(MV_CC_IsDeviceConnected(old_handle), 0);
    MvsIntValue width{};
    EXPECT_EQ(MV_CC_GetIntValue(old_handle, "Width", &width), static_cast<int>(MVS_E_DEVICE_GONE));
    EXPECT_EQ(MV_CC_StartGrabbing(old_handle), static_cast<int>(MVS_E_DEVICE_GONE));

    // A new handle opens although the dead one was never closed, and finds power-on defaults.
    void* fresh = open("SN1");
    ASSERT_EQ(MV_CC_GetIntValue(fresh, "Width", &width), MVS_OK);
    EXPECT_EQ(width.current, 64);
    EXPECT_EQ(MV_CC_IsDeviceConnected(old_handle), 0);
}

TEST_F(Simulator, UnplugWakesAWaitingFrameReadWithTheGivenCode) {
    void* h = open("SN1");
    // Stalling before grabbing starts means no frame can arrive, so the read below can end only
    // through the unplug or its time-out.
    command("stall SN1");
    ASSERT_EQ(MV_CC_StartGrabbing(h), MVS_OK);
    const auto start = Clock::now();
    auto waiting = std::async(std::launch::async, [h] {
        MvsFrameOut frame{};
        return MV_CC_GetImageBuffer(h, &frame, 5000);
    });
    // Gives the other thread time to enter the read and block there, so that the unplug has a
    // waiting reader to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    command("unplug SN1 0x80000205");
    // Ten seconds is longer than the read's own 5000 ms, so a missed wake-up shows as a wrong code
    // and a late return instead of an endless wait.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), static_cast<int>(MVS_E_USB_WRITE));
    // The two seconds, before roomFor is applied, lie well under the 5000 ms time-out, which tells
    // a wake-up from a read that simply ran out.
    EXPECT_LT(Clock::now() - start, vrex::testing::roomFor(std::chrono::seconds(2)));
}

TEST_F(Simulator, NoFrameWithinTheTimeOutGivesTheNoDataCode) {
    void* h = open("SN1");
    command("stall SN1");
    ASSERT_EQ(MV_CC_StartGrabbing(h), MVS_OK);
    MvsFrameOut frame{};
    const auto start = Clock::now();
    EXPECT_EQ(MV_CC_GetImageBuffer(h, &frame, 150), static_cast<int>(MVS_E_NO_DATA));
    // The no-data code must come only after the full wait; an early return would make a polling
    // caller spin.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    // A time-out is not a lost camera: the handle stays connected, and after the unstall frames
    // flow again without a new MV_CC_StartGrabbing.
    EXPECT_EQ(MV_CC_IsDeviceConnected(h), 1);
    command("unstall SN1");
    ASSERT_EQ(MV_CC_GetImageBuffer(h, &frame, 1000), MVS_OK);
    EXPECT_EQ(MV_CC_FreeImageBuffer(h, &frame), MVS_OK);
}

TEST_F(Simulator, ResultingFrameRateLagsBehindAChange) {
    void* h = open("SN2");
    MvsFloatValue rate{};
    ASSERT_EQ(MV_CC_GetFloatValue(h, "ResultingFrameRate", &rate), MVS_OK);
    EXPECT_FLOAT_EQ(rate.current, 30.0f);
    ASSERT_EQ(MV_CC_SetBoolValue(h, "AcquisitionFrameRateEnable", 1), MVS_OK);
    ASSERT_EQ(MV_CC_SetFloatValue(h, "AcquisitionFrameRate", 12.5f), MVS_OK);
    // With resulting_fps_lag_reads at 3, the first three reads after the change still give the old
    // 30 and the fourth gives 12.5. The lag is counted in reads, not in time, so the result does
    // not depend on how fast the test runs.
    std::vector<float> reads;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(MV_CC_GetFloatValue(h, "ResultingFrameRate", &rate), MVS_OK);
        reads.push_back(rate.current);
    }
    EXPECT_EQ(reads, (std::vector<float>{30.0f, 30.0f, 30.0f, 12.5f, 12.5f}));
}

TEST_F(Simulator, NodesRefuseWritesTheCameraCannotTakeNow) {
    void* gige = open("SN1");
    void* usb = open("SN2");
    // Each value breaks one rule alone. Widths run from 16 in steps of 16: 100 - 16 = 84 is no
    // multiple of 16, while 272 - 16 = 256 is, but 272 exceeds the maximum of 256.
    EXPECT_EQ(MV_CC_SetIntValue(gige, "Width", 100), static_cast<int>(MVS_E_PARAMETER)) << "off the step of 16";
    EXPECT_EQ(MV_CC_SetIntValue(gige, "Width", 272), static_cast<int>(MVS_E_PARAMETER)) << "above the maximum";
    EXPECT_EQ(MV_CC_SetEnumValueByString(gige, "PixelFormat", "RGB8Packed"), static_cast<int>(MVS_E_NOT_SUPPORTED));
    ASSERT_EQ(MV_CC_StartGrabbing(gige), MVS_OK);
    // The same width of 32 is accepted once grabbing stops, so the refusal here comes from the
    // grabbing state and not from the value.
    EXPECT_EQ(MV_CC_SetIntValue(gige, "Width", 32), static_cast<int>(MVS_E_ACCESS_DENIED)) << "while grabbing";
    EXPECT_EQ(MV_CC_SetEnumValueByString(gige, "PixelFormat", "BGR8"), static_cast<int>(MVS_E_ACCESS_DENIED));
    ASSERT_EQ(MV_CC_StopGrabbing(gige), MVS_OK);
    EXPECT_EQ(MV_CC_SetIntValue(gige, "Width", 32), MVS_OK);

    // While an automatic is on, its manual node is refused; the same two values are accepted after
    // ExposureAuto and GainAuto are set to 0.
    EXPECT_EQ(MV_CC_SetFloatValue(usb, "ExposureTime", 5000.0f), static_cast<int>(MVS_E_ACCESS_DENIED)) << "auto on";
    EXPECT_EQ(MV_CC_SetFloatValue(usb, "Gain", 2.0f), static_cast<int>(MVS_E_ACCESS_DENIED)) << "auto on";
    ASSERT_EQ(MV_CC_SetEnumValue(usb, "ExposureAuto", 0), MVS_OK);
    ASSERT_EQ(MV_CC_SetEnumValue(usb, "GainAuto", 0), MVS_OK);
    EXPECT_EQ(MV_CC_SetFloatValue(usb, "ExposureTime", 5000.0f), MVS_OK);
    EXPECT_EQ(MV_CC_SetFloatValue(usb, "Gain", 2.0f), MVS_OK);
    EXPECT_EQ(MV_CC_SetFloatValue(usb, "Gain", 99.0f), static_cast<int>(MVS_E_PARAMETER));
    EXPECT_EQ(MV_CC_SetFloatValue(usb, "ResultingFrameRate", 5.0f), static_cast<int>(MVS_E_ACCESS_DENIED));
    MvsStringValue serial{};
    ASSERT_EQ(MV_CC_GetStringValue(usb, "DeviceSerialNumber", &serial), MVS_OK);
    EXPECT_STREQ(serial.current, "SN2");
    EXPECT_EQ(MV_CC_GetIntValue(usb, "NoSuchNode", nullptr), static_cast<int>(MVS_E_PARAMETER));

    // Refused writes are logged too, with their code. Entry 0 is the open event and entry 1 the
    // first write attempted. The string and integer reads made after the last write add nothing,
    // so that write is still the final entry.
    const auto log = cameraState("SN2")["write_log"];
    EXPECT_EQ(log.front(), "#open");
    EXPECT_EQ(log[1], "ExposureTime=5000 refused 0x80000005");
    EXPECT_EQ(log[log.size() - 2], "Gain=99 refused 0x80000004");
    EXPECT_EQ(log.back(), "ResultingFrameRate=5 refused 0x80000005");
}

TEST_F(Simulator, FramesCountUpAndFollowExposureTimesGain) {
    void* h = open("SN1");
    // Must come before MV_CC_StartGrabbing, since the pixel format cannot be changed while
    // grabbing.
    ASSERT_EQ(MV_CC_SetEnumValueByString(h, "PixelFormat", "BGR8"), MVS_OK);
    // Takes one frame, checks its header against its pixels, gives the buffer back and returns one
    // pixel as blue, green, red. The frame number comes back through the parameter.
    auto grab = [&](std::uint64_t& number) {
        MvsFrameOut frame{};
        EXPECT_EQ(MV_CC_GetImageBuffer(h, &frame, 1000), MVS_OK);
        EXPECT_EQ(frame.info.pixel_type, MVS_PIXEL_BGR8);
        EXPECT_EQ(frame.info.frame_length, 64u * 48u * 3u);
        std::uint64_t counter = 0;
        // The first 8 bytes of the picture hold the frame number, lowest byte first, so the loop
        // starts at the highest. Bytes 2, 1, 0, 0, 0, 0, 0, 0 give 1 << 8 | 2 = 258.
        for (int i = 7; i >= 0; --i) counter = counter << 8 | frame.buffer[i];
        EXPECT_EQ(counter, frame.info.frame_number);
        number = counter;
        // Bytes 30 to 32 are pixel 10, clear of the 8 bytes of the frame number. They are copied
        // here because the buffer goes back before the lambda returns.
        const std::array<int, 3> bgr{frame.buffer[30], frame.buffer[31], frame.buffer[32]};
        EXPECT_EQ(state()["outstanding_buffers"], 1);
        EXPECT_EQ(MV_CC_FreeImageBuffer(h, &frame), MVS_OK);
        return bgr;
    };
    ASSERT_EQ(MV_CC_StartGrabbing(h), MVS_OK);
    std::uint64_t first = 0, second = 0;
    // Weighted as grey this is 84 × 0.114 + 100 × 0.587 + 106 × 0.299 = 99.97, or 100.
    EXPECT_EQ(grab(first), (std::array<int, 3>{84, 100, 106})) << "10 ms at level 10: grey 100, slightly warm";
    grab(second);
    // Counting up, but not necessarily by one: a reader slower than the camera (a sanitizer build
    // on a busy machine) loses the frames its buffers could not hold, and the counter counts them.
    EXPECT_GT(second, first);
    // Unlike width and format, exposure and gain may change while grabbing, and the next frame
    // read must already show them. Gain is in decibels: 10^(6.0206 / 20) is 2, so 5 ms at this
    // gain equals 10 ms at gain 0.
    ASSERT_EQ(MV_CC_SetFloatValue(h, "ExposureTime", 5000.0f), MVS_OK);
    ASSERT_EQ(MV_CC_SetFloatValue(h, "Gain", 6.0206f), MVS_OK);
    EXPECT_EQ(grab(second), (std::array<int, 3>{84, 100, 106})) << "half the exposure, twice the gain";
    ASSERT_EQ(MV_CC_SetFloatValue(h, "Gain", 0.0f), MVS_OK);
    EXPECT_EQ(grab(second), (std::array<int, 3>{42, 50, 53}));
}

// The grey of a pixel (as the program weighs colour: 0.114 blue, 0.587 green, 0.299 red) follows
// light × exposure × gain in every format alike, up to the full 255 where the sensor saturates.
TEST_F(Simulator, EveryFormatReachesTheFullRangeAndSaturatesThere) {
    struct Case {
        const char* format;
        float exposure_us;  // at scene level 10: grey 1 per 100 us
        int grey;           // expected grey of a pixel away from the frame number
    };
    // 5000 us gives grey 50 and 20000 us gives 200. 40000 us would give 400, which clips to 255;
    // even blue, the weakest channel at 0.84 of grey, would reach 336, so all three channels clip.
    const Case cases[] = {
        {"Mono8", 5000, 50},   {"Mono8", 20000, 200},  {"Mono8", 40000, 255},
        {"BGR8", 5000, 50},    {"BGR8", 20000, 200},   {"BGR8", 40000, 255},
        {"RGB8Packed", 20000, 200}, {"RGB8Packed", 40000, 255},
        {"BGRA8Packed", 20000, 200}, {"BGRA8Packed", 40000, 255},
        {"BayerRG8", 20000, 200}, {"BayerRG8", 40000, 255},
    };
    // Replaces the fixture's cameras, because SN1 offers only Mono8 and BGR8.
    vrex::mvs::testing::loadScenario(R"({"cameras": [{"serial": "ALL", "transport": "gige", "width": 64, "height": 48,
        "pixel_formats": ["Mono8", "BGR8", "RGB8Packed", "BGRA8Packed", "BayerRG8"], "free_run_fps": 100}]})");
    void* h = open("ALL");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " at " + std::to_string(c.exposure_us) + " us");
        // The format can be set only while stopped, so each round starts grabbing after this and
        // stops again before the next case.
        ASSERT_EQ(MV_CC_SetEnumValueByString(h, "PixelFormat", c.format), MVS_OK);
        ASSERT_EQ(MV_CC_SetFloatValue(h, "ExposureTime", c.exposure_us), MVS_OK);
        ASSERT_EQ(MV_CC_StartGrabbing(h), MVS_OK);
        MvsFrameOut frame{};
        ASSERT_EQ(MV_CC_GetImageBuffer(h, &frame, 1000), MVS_OK);
        // Every format as blue, green, red through the SDK's own conversion.
        std::vector<unsigned char> bgr(64 * 48 * 3);
        // Used only for the RGB, BGRA and Bayer cases. Mono8 and BGR8 pixels are read straight
        // from the frame, which checks the raw data without the conversion in between.
        MvsConvertParam param{frame.info.width,       frame.info.height, frame.info.pixel_type,
                              frame.buffer,           frame.info.frame_length, MVS_PIXEL_BGR8,
                              bgr.data(),             static_cast<std::uint32_t>(bgr.size()), 0};
        const bool mono = frame.info.pixel_type == MVS_PIXEL_MONO8;
        // A pixel index, row 20 and column 20, not a byte offset: 1300 is used as it is for Mono8
        // and times 3 for three-byte pixels.
        const int at = 20 * 64 + 20;  // well away from the frame number
        int grey = 0;
        std::array<int, 3> channels{};
        if (mono) {
            grey = frame.buffer[at];
            channels = {grey, grey, grey};
        } else if (frame.info.pixel_type == MVS_PIXEL_BGR8) {
            channels = {frame.buffer[at * 3], frame.buffer[at * 3 + 1], frame.buffer[at * 3 + 2]};
        } else {
            ASSERT_EQ(MV_CC_ConvertPixelType(h, &param), MVS_OK);
            channels = {bgr[at * 3], bgr[at * 3 + 1], bgr[at * 3 + 2]};
        }
        // Only now may the buffer go back, as both the direct reads and the conversion take their
        // pixels from it.
        EXPECT_EQ(MV_CC_FreeImageBuffer(h, &frame), MVS_OK);
        ASSERT_EQ(MV_CC_StopGrabbing(h), MVS_OK);
        // At 20000 us the channels are about 168, 200 and 212, which weigh to 199.94 and round to
        // 200. The tolerance of 1 below absorbs rounding in the channels.
        if (!mono) grey = static_cast<int>(std::lround(channels[0] * 0.114 + channels[1] * 0.587 + channels[2] * 0.299));
        EXPECT_NEAR(grey, c.grey, 1) << channels[0] << "," << channels[1] << "," << channels[2];
        // The tolerance would let a grey of 254 pass, so saturation is checked exactly and for
        // each channel.
        if (c.grey == 255) {
            EXPECT_EQ(channels, (std::array<int, 3>{255, 255, 255})) << "every channel saturated";
        }
    }
}

TEST_F(Simulator, InjectedFaultsFailCallsAndUnplugOnTheKthCall) {
    void* h = open("SN1");
    // The count is how many calls fail: two are refused with the given code and the third goes
    // through.
    command("fail SN1 MV_CC_StartGrabbing 2 0x80000006");
    EXPECT_EQ(MV_CC_StartGrabbing(h), static_cast<int>(MVS_E_FAILED));
    EXPECT_EQ(MV_CC_StartGrabbing(h), static_cast<int>(MVS_E_FAILED));
    EXPECT_EQ(MV_CC_StartGrabbing(h), MVS_OK);
    EXPECT_EQ(MV_CC_StopGrabbing(h), MVS_OK);

    // Naming a node limits the fault to calls on that node, so the ExposureTime read does not use
    // it up. With no code given, the call fails with MVS_E_FAILED.
    command("fail SN1 MV_CC_GetFloatValue:Gain 1");
    MvsFloatValue value{};
    EXPECT_EQ(MV_CC_GetFloatValue(h, "ExposureTime", &value), MVS_OK) << "another node is untouched";
    EXPECT_EQ(MV_CC_GetFloatValue(h, "Gain", &value), static_cast<int>(MVS_E_FAILED));

    // Here the number picks the call that unplugs: the first write succeeds, and the second
    // returns the given code and takes the camera away.
    command("unplug-on SN1 MV_CC_SetFloatValue 2 0x80000107");
    EXPECT_EQ(MV_CC_SetFloatValue(h, "ExposureTime", 2000.0f), MVS_OK);
    EXPECT_EQ(MV_CC_SetFloatValue(h, "ExposureTime", 3000.0f), static_cast<int>(MVS_E_LINK_DOWN));
    EXPECT_EQ(MV_CC_IsDeviceConnected(h), 0);
    EXPECT_FALSE(cameraState("SN1")["present"].get<bool>());

    // Enumeration belongs to no single camera, so its fault is given with * in place of a name.
    command("fail * MV_CC_EnumDevices 1");
    MvsDeviceList list{};
    EXPECT_EQ(MV_CC_EnumDevices(5, &list), static_cast<int>(MVS_E_FAILED));
    EXPECT_EQ(MV_CC_EnumDevices(5, &list), MVS_OK);
}

TEST_F(Simulator, PixelConversionGivesBgrFromEveryFormat) {
    void* h = open("SN1");
    // One 2 × 2 cell has a single red, a single blue and two equal greens, so all four output
    // pixels must come out as blue 50, green 100, red 200.
    const unsigned char bayer[] = {200, 100, 100, 50};  // R G / G B
    unsigned char target[12] = {};
    MvsConvertParam param{2, 2, MVS_PIXEL_BAYER_RG8, bayer, 4, MVS_PIXEL_BGR8, target, sizeof target, 0};
    ASSERT_EQ(MV_CC_ConvertPixelType(h, &param), MVS_OK);
    EXPECT_EQ(param.target_length, 12u);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(target[p * 3], 50);
        EXPECT_EQ(target[p * 3 + 1], 100);
        EXPECT_EQ(target[p * 3 + 2], 200);
    }
    // Four pixels of three bytes need 12, so 11 is the largest size that must be refused.
    param.target_buffer_size = 11;
    EXPECT_EQ(MV_CC_ConvertPixelType(h, &param), static_cast<int>(MVS_E_BUFFER_SMALL));
    // The size is made valid again so that only the target format can cause the next refusal.
    param.target_buffer_size = 12;
    param.target_pixel_type = MVS_PIXEL_RGB8;
    EXPECT_EQ(MV_CC_ConvertPixelType(h, &param), static_cast<int>(MVS_E_NOT_SUPPORTED));
}

TEST(SimulatorScenario, MalformedScenariosAreRefusedWithAReason) {
    struct Case {
        const char* json;
        const char* reason;
    };
    // Each scenario is paired with a part of its expected message, so a refusal for a different
    // reason fails too. Among the size limits, 16385 is one past the bound, 4294967296 would
    // become 0 if cut to 32 bits, and 1e300 fits no integer type.
    const Case cases[] = {
        {"{", "not valid JSON"},
        {"[]", "'cameras' array"},
        {R"({"cameras": [{"serial": "A"}]})", "'transport' is missing"},
        {R"({"cameras": [{"serial": "A", "transport": "firewire"}]})", "'transport' must be"},
        {R"({"cameras": [{"transport": "usb"}]})", "non-empty 'name' or 'serial'"},
        {R"({"cameras": [{"serial": "A", "transport": 4}, {"serial": "A", "transport": 1}]})", "used twice"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "width": {"value": 8, "min": 16, "max": 64}}]})", "outside [min, max]"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "pixel_formats": ["Mono8", "YUV"]}]})", "unknown pixel format"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "exposure": 5}]})", "unknown member 'exposure'"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "gain": "loud"}]})", "must be a number"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "lit_region": [1, 2, 3, 4]}]})", "'lit_region': must be an object"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "lit_region": {"x": 1, "y": 2, "width": 3}}]})", "'height' must be an integer"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "lit_region": {"x": -1, "y": 2, "width": 3, "height": 4}}]})", "'x' must lie in"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "lit_region": {"x": 1, "y": 2, "w": 3, "height": 4}}]})", "unknown member 'w'"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "projector_level": 0}]})", "'projector_level' must be a positive number"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "width": {"value": 64, "min": 16, "max": 4294967296}}]})", "maximum of at most 16384"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "height": {"value": 64, "min": 16, "max": 16385}}]})", "maximum of at most 16384"},
        {R"({"cameras": [{"serial": "A", "transport": 4, "width": {"value": 64, "min": 16, "max": 1e300}}]})", "max is out of range"},
    };
    for (const auto& c : cases) {
        char error[256] = {};
        EXPECT_EQ(VrexMvsSim_LoadScenarioText(c.json, error, sizeof error), -1) << c.json;
        EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << c.json << " gave: " << error;
    }
}

// A scenario file is named from outside: only a regular file is read, and only up to its bound; a
// FIFO is not waited on and a device is not read.
TEST(SimulatorScenario, OnlyARegularScenarioFileOfBoundedSizeIsRead) {
    TempDir dir;
    const std::filesystem::path fifo = dir.path() / "scenario.fifo";
    const std::filesystem::path device = dir.path() / "device.json";
    const std::filesystem::path big = dir.path() / "big.json";
    // Opening a FIFO for reading normally blocks until a writer appears, and none exists here, so
    // a loader that opened it plainly would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/null", device);
    // Valid JSON, padded past the bound.
    std::ofstream(big) << R"({"cameras": []})" << std::string(4 << 20, ' ');
    // The big file is 15 bytes of JSON and 4194304 spaces, so it is over the bound by 15 bytes and
    // can be refused only for its size.
    const std::pair<std::filesystem::path, std::string> files[] = {
        {fifo, "not a regular file"}, {device, "not a regular file"}, {big, "larger than 4194304 bytes"}};
    for (const auto& [path, reason] : files) {
        char error[256] = {};
        // A load that does wait on the FIFO is reported through returned_in_time, so the test
        // fails with a message instead of hanging.
        const auto loaded = vrex::testing::callReleasingFifo<int>(
            fifo, [&] { return VrexMvsSim_Command(("load " + path.string()).c_str(), error, sizeof error); });
        EXPECT_TRUE(loaded.returned_in_time) << path << ": the load waited for the FIFO";
        EXPECT_EQ(loaded.value, -1) << path;
        EXPECT_NE(std::string(error).find("cannot read scenario file " + path.string() + ": " + reason),
                  std::string::npos)
            << error;
    }
}

TEST(SimulatorControl, BadCommandsAreRefusedWithAReason) {
    char error[256] = {};
    ASSERT_EQ(VrexMvsSim_LoadScenarioText(kScenario, error, sizeof error), 0);
    // One mistake per line: an unknown verb, a missing name, an unknown camera, a count that is no
    // number, a bad code, an unplug-on with no particular camera, and a level that is no number.
    for (const char* line : {"explode SN1", "unplug", "unplug NOPE", "fail SN1 MV_CC_StartGrabbing zero",
                             "unplug SN1 0xZZ", "unplug-on * MV_CC_EnumDevices 1", "scene SN1 dark"}) {
        EXPECT_EQ(VrexMvsSim_Command(line, error, sizeof error), -1) << line;
        EXPECT_STRNE(error, "") << line;
    }
}

TEST(SimulatorControl, LinesWrittenToTheControlFifoSteerTheCameras) {
    char error[256] = {};
    ASSERT_EQ(VrexMvsSim_LoadScenarioText(kScenario, error, sizeof error), 0);
    MvsDeviceList list{};
    ASSERT_EQ(MV_CC_EnumDevices(5, &list), MVS_OK);  // the simulator (and its FIFO) exists now
    const std::string dump = kControlPath + ".json";
    // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody reads it, so a missing
    // control thread shows here and does not block the test.
    const int fd = ::open(kControlPath.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "the control FIFO has a reader";
    // The dump comes last because commands run in order: its file appears only after the bad line,
    // the unplug, the blank line and the scene change have been dealt with.
    const std::string lines = "bogus line\nunplug SN2\n\nscene SN1 20\ndump " + dump + "\n";
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fd);

    // The control thread works through the lines on its own, so the write returning says nothing
    // about them; the dump file is the signal to wait for.
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return std::filesystem::exists(dump); }, std::chrono::seconds(5)));
    std::ifstream in(dump);
    const auto dumped = json::parse(in);
    std::filesystem::remove(dump);
    EXPECT_FALSE(dumped["cameras"][1]["present"].get<bool>()) << "a bad line does not stop the ones after it";
    EXPECT_TRUE(dumped["cameras"][0]["present"].get<bool>());
    // The unplug that came in through the FIFO must also show through the API, since both work on
    // the same simulator.
    ASSERT_EQ(MV_CC_EnumDevices(5, &list), MVS_OK);
    EXPECT_EQ(list.count, 1u);
}

}  // namespace

// The plug-in driven by the real SDK core in this process, directly and through the bridge's C
// interface: the core's plug-in manager loads the staged plugins/KeloCamera/KeloCameraPlugin.so,
// whose libMvCameraControl.so is the one this test steers (one library, loaded once). Cameras come
// and go while the adapter's stream runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VrexCameraBridge.h"
#include "encoder_test_support.h"
#include "vrex_camera/CameraFactory.h"
#include "vrex_mvs/SimulatorTesting.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/Wait.h"

namespace {

using namespace std::chrono_literals;
using vrex::mvs::testing::command;
using Clock = std::chrono::steady_clock;

const char* kScenario = R"({"cameras": [{"serial": "SN1", "transport": "gige", "pixel_formats": ["Mono8", "BGR8"],
    "width": {"value": 64, "min": 16, "max": 256, "inc": 16}, "height": {"value": 48, "min": 16, "max": 256, "inc": 2},
    "exposure_us": {"value": 5000, "min": 20, "max": 1000000}, "free_run_fps": 50}]})";


std::shared_ptr<vrex::CameraAdapter> openThroughTheCore() {
    vrex::mvs::testing::loadScenario(kScenario);
    auto& factory = vrex::CameraFactory::getInstance();
    const auto cameras = factory.enumerateDevices();
    bool listed = false;
    for (const auto& camera : cameras) {
        listed = listed || (camera.device_id == "kelo_SN1" && camera.plugin_id == "KeloCamera");
    }
    EXPECT_TRUE(listed) << "the plug-in manager found the staged plug-in";
    auto camera = factory.createCamera("kelo_SN1");
    EXPECT_NE(camera, nullptr);
    if (camera) {
        EXPECT_TRUE(camera->connect());
    }
    return camera;
}

TEST(KeloThroughTheCore, PreviewKeepsReceivingFramesAcrossAnUnplugAndReplug) {
    auto camera = openThroughTheCore();
    ASSERT_NE(camera, nullptr);
    std::atomic<int> frames{0};
    ASSERT_TRUE(camera->startPreview([&frames](const vrex::ImageData& frame) {
        if (frame.width == 64 && frame.channels == 3) ++frames;
    }));
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return frames >= 5; })) << "fewer than 5 frames within 10 s";
    // Settings change while the stream thread reads frames, as the operator's commands do.
    EXPECT_TRUE(camera->setExposure(4));
    double fps = 0;
    EXPECT_TRUE(camera->getFPS(fps));
    EXPECT_DOUBLE_EQ(fps, 50);

    const int opens_before = vrex::mvs::testing::cameraState("SN1")["calls"].value("MV_CC_OpenDevice", 0);
    command("unplug SN1");
    // Once the stream thread looks for the camera again, a frame it was delivering has arrived.
    ASSERT_TRUE(vrex::testing::waitUntil([&] {
        return vrex::mvs::testing::cameraState("SN1")["calls"].value("MV_CC_OpenDevice", 0) > opens_before;
    })) << "the stream thread did not look for the unplugged camera within 10 s";
    const int during_absence = frames;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames, during_absence) << "no frames while the camera is away";
    EXPECT_TRUE(camera->isPreviewing());

    command("replug SN1");
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return frames >= during_absence + 5; })) << "no frames within 10 s of the replug";
    EXPECT_EQ(vrex::mvs::testing::cameraState("SN1")["nodes"]["ExposureTime"], 4000) << "the exposure was restored";
    vrex::ImageData latest;
    EXPECT_TRUE(camera->getLatestFrame(latest));
    EXPECT_TRUE(camera->stopPreview());
    EXPECT_TRUE(camera->disconnect());
}

// The stream thread asks for a frame every few milliseconds while the camera is away; the device
// tries to reopen it at a growing pace of at most one attempt a second, and the stream still comes
// back within about a second of the replug.
TEST(KeloThroughTheCore, AnUnpluggedCameraIsTriedAgainAboutOnceASecond) {
    auto camera = openThroughTheCore();
    ASSERT_NE(camera, nullptr);
    std::atomic<int> frames{0};
    ASSERT_TRUE(camera->startPreview([&frames](const vrex::ImageData&) { ++frames; }));
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return frames >= 3; })) << "fewer than 3 frames within 10 s";

    auto opens = [] {
        return vrex::mvs::testing::cameraState("SN1")["calls"].value("MV_CC_OpenDevice", 0);
    };
    command("unplug SN1");
    // The first attempts come quickly; count over the five seconds that follow them.
    std::this_thread::sleep_for(1s);
    const int before = opens();
    std::this_thread::sleep_for(5s);
    const int attempts = opens() - before;
    EXPECT_GE(attempts, 3) << "the camera is still being looked for";
    EXPECT_LE(attempts, 7) << "no faster than about once a second";
    EXPECT_TRUE(camera->isPreviewing());

    command("replug SN1");
    const int at_replug = frames;
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return frames >= at_replug + 3; }, vrex::testing::roomFor(3000ms)))
        << "frames again within a pause of the replug";
    EXPECT_TRUE(camera->stopPreview());
    EXPECT_TRUE(camera->disconnect());
}

TEST(KeloThroughTheCore, RecordingAcrossAnUnplugAndReplugGivesAReadableVideo) {
    TempDir dir;
    auto camera = openThroughTheCore();
    ASSERT_NE(camera, nullptr);
    vrex::VideoRecordingParams params;
    params.file_path = (dir.path() / "across-unplug.mp4").string();
    ASSERT_TRUE(camera->startRecording(params)) << camera->getLastError().message;
    std::this_thread::sleep_for(500ms);
    command("unplug SN1");
    std::this_thread::sleep_for(300ms);
    command("replug SN1");
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(camera->stopRecording()) << camera->getLastError().message;
    const auto info = camera->getRecordingInfo();
    EXPECT_GT(info.frame_count, 10u);
    camera->disconnect();

    const auto probed = encoder_test::probe(params.file_path);
    EXPECT_EQ(probed.at("exit_code"), "0");
    EXPECT_EQ(probed.at("codec_name"), "h264");
    EXPECT_EQ(probed.at("width"), "64");
    EXPECT_EQ(probed.at("height"), "48");
    EXPECT_EQ(probed.at("nb_read_frames"), std::to_string(info.frame_count));
}

// The program lists cameras on its UI thread while captures open them from tasks: an open must find
// the id of the last complete discovery, never a cache the plug-in is refilling. The opens go on
// (1000 at least) until the other thread has listed many times, so that many of them meet a refill,
// which many cameras make long.
TEST(KeloThroughTheBridge, OpeningWhileAnotherThreadListsDevicesAlwaysFindsTheCamera) {
    std::string cameras;
    for (int i = 1; i <= 64; ++i) {
        cameras += (i == 1 ? "" : ", ") + std::string(R"({"serial": "KC24010)") + (i < 10 ? "0" : "") +
                   std::to_string(i) + R"(", "transport": "gige"})";
    }
    vrex::mvs::testing::loadScenario(R"({"cameras": [)" + cameras + "]}");
    const char* kLastListed = "kelo_KC2401064";
    std::vector<char> list(1 << 20);
    ASSERT_EQ(vrex_list_devices_json(list.data(), static_cast<int32_t>(list.size())), 0);
    ASSERT_NE(std::string(list.data()).find(kLastListed), std::string::npos) << list.data();

    constexpr int kOpens = 1000;
    constexpr int kLists = 300;
    std::atomic<bool> done{false};
    std::atomic<int> lists{0};
    std::thread lister([&] {
        std::vector<char> buffer(1 << 20);
        while (!done) {
            vrex_list_devices_json(buffer.data(), static_cast<int32_t>(buffer.size()));
            ++lists;
        }
    });
    int opens = 0;
    int failed = 0;
    std::string first_error;
    const auto deadline = Clock::now() + 60s;
    while ((opens < kOpens || lists < kLists) && Clock::now() < deadline) {
        ++opens;
        int32_t handle = -1;
        if (vrex_open_camera(kLastListed, &handle) != 0) {
            if (failed++ == 0) {
                std::vector<char> error(4096);
                vrex_get_last_error(error.data(), static_cast<int32_t>(error.size()));
                first_error = error.data();
            }
            continue;
        }
        EXPECT_EQ(vrex_close_camera(handle), 0);
    }
    done = true;
    lister.join();
    EXPECT_GE(lists, kLists) << "the other thread did not list " << kLists << " times within 60 s";
    EXPECT_GE(opens, kOpens);
    EXPECT_EQ(failed, 0) << "of " << opens << " opens; the first: " << first_error;
    EXPECT_EQ(vrex_release_all_cameras(), 0);
}

}  // namespace

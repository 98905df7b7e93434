// The bridge's C interface in-process, against the cameras of a test plug-in. The test program
// lives in an installation folder of its own (core, bridge and plugins/BridgeFixture beside it).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VrexCameraBridge.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/FifoRelease.h"
#include "vrex_testing/FileSizeLimit.h"
#include "vrex_testing/FreshProcess.h"
#include "vrex_testing/Wait.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kFrameWidth = 64;
constexpr int kFrameHeight = 48;
// A row is 64 pixels of 3 bytes, 192, plus 4 bytes of padding, 196 in all. A frame is therefore 48
// * 196 = 9408 bytes, and a copy that dropped the padding would show in its size.
constexpr int kFrameStride = 64 * 3 + 4;
constexpr int kFrameBytes = kFrameHeight * kFrameStride;

// Reads the record of the thread it runs on, so a failure on a worker has to be read by that
// worker. Reading leaves the record as it is, and the helper can be called repeatedly.
std::string lastError() {
    std::vector<char> buf(4096);
    EXPECT_EQ(vrex_get_last_error(buf.data(), static_cast<int32_t>(buf.size())), 0);
    return buf.data();
}

std::string lastErrorJson() {
    std::vector<char> buf(4096);
    EXPECT_EQ(vrex_get_last_error_json(buf.data(), static_cast<int32_t>(buf.size())), 0);
    return buf.data();
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Builds the whole JSON expected for an error the bridge raises itself, with both codes 0.
// Comparing complete strings also fixes the order of the keys. Nothing is escaped here, so kind
// and message must hold no quotes or backslashes.
std::string bridgeErrorJson(const std::string& kind, const std::string& message) {
    return "{\"kind\":\"" + kind + "\",\"message\":\"" + message +
           "\",\"cameraCode\":0,\"source\":\"VrexCameraBridge\",\"nativeCode\":0}";
}

std::string listDevices() {
    std::vector<char> buf(1 << 20);
    EXPECT_EQ(vrex_list_devices_json(buf.data(), static_cast<int32_t>(buf.size())), 0);
    return buf.data();
}

// A failed read is reported with the last error, yet the test goes on with what the buffer holds.
// The buffer starts as zeros, so if nothing was written the result is an empty text, on which
// json::parse throws.
std::string recordingInfo(int32_t handle) {
    std::vector<char> buf(1 << 16);
    EXPECT_EQ(vrex_get_recording_info_json(handle, buf.data(), static_cast<int32_t>(buf.size())), 0) << lastError();
    return buf.data();
}

// Every test starts with a listed set of cameras and ends with none open.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("FIXTURE_EVENT_LOG", events_file().c_str(), 1);
        // Called for the listing itself; the returned JSON is dropped, while the helper still
        // checks that the call gave 0.
        listDevices();
    }
    void TearDown() override {
        // Cameras are released while the test's variables are still set and before dir_ is
        // destroyed, so a recording still running is ended while the folder of its file exists.
        EXPECT_EQ(vrex_release_all_cameras(), 0);
        ::unsetenv("FIXTURE_EVENT_LOG");
        ::unsetenv("FIXTURE_STALL_MS");
    }

    // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed open is
    // only noted here. The test then goes on with handle -1, and its later calls fail as well.
    int32_t open(const char* id) {
        int32_t handle = -1;
        EXPECT_EQ(vrex_open_camera(id, &handle), 0) << lastError();
        return handle;
    }
    int32_t openConnected(const char* id) {
        const int32_t handle = open(id);
        EXPECT_EQ(vrex_connect(handle), 0) << lastError();
        return handle;
    }
    fs::path events_file() const { return dir_.path() / "events.log"; }
    // Waits up to 5 seconds for a piece of text in the fixture's log and returns whether it came.
    // The whole log is searched, so an event logged earlier in the same test satisfies the wait at
    // once.
    bool waitForEvent(const std::string& event) const {
        return vrex::testing::waitUntil([&] { return events().find(event) != std::string::npos; },
                                        std::chrono::seconds(5));
    }
    // A log that does not exist yet counts as empty text, so searches and counts work before the
    // first event.
    std::string events() const { return fs::exists(events_file()) ? readFile(events_file()) : ""; }

    TempDir dir_;
};

TEST(BridgeExports, AllThirtyOneFunctionsAreExportedByName) {
    const char* names[] = {
        "vrex_open_camera",        "vrex_close_camera",          "vrex_close_camera_by_device_id",
        "vrex_release_all_cameras", "vrex_get_last_error",       "vrex_get_last_error_json",
        "vrex_connect",            "vrex_disconnect",            "vrex_start_capture",
        "vrex_stop_capture",       "vrex_start_preview",         "vrex_stop_preview",
        "vrex_set_exposure",       "vrex_set_fps",               "vrex_set_gain",
        "vrex_set_resolution",     "vrex_enable_auto_exposure",  "vrex_enable_auto_gain",
        "vrex_get_exposure",       "vrex_get_fps",               "vrex_get_gain",
        "vrex_get_resolution",     "vrex_capture_frame",         "vrex_get_latest_frame",
        "vrex_is_previewing",      "vrex_list_devices_json",     "vrex_get_version",
        "vrex_start_recording_simple", "vrex_stop_recording",    "vrex_get_recording_info_json",
        "vrex_encode_luma_frame_video",
    };
    // RTLD_NOLOAD gives a handle only when the library is already loaded, so the names are looked
    // up in the bridge this process runs with and no second copy is brought in. The handle still
    // counts as a reference, which dlclose gives back.
    void* bridge = ::dlopen("libVrexCameraBridge.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(bridge, nullptr);
    // The lookup uses plain names, so it also fails for a function that lost its C linkage and got
    // a C++ symbol name.
    for (const char* name : names) EXPECT_NE(::dlsym(bridge, name), nullptr) << name;
    ::dlclose(bridge);

    // And nothing else: internals and the standard library's template code stay inside.
    EXPECT_EQ(exportedSymbols(VREX_BRIDGE_LIBRARY), std::set<std::string>(std::begin(names), std::end(names)));
}

TEST(BridgeExports, VersionNamesBridgeAndCore) {
    char buf[64];
    // The text has 45 characters. A buffer of 45 bytes lacks room for the terminating zero and is
    // refused with -2, and 46 bytes are just enough. A null buffer has a code of its own, -1.
    EXPECT_EQ(vrex_get_version(buf, 45), -2);
    ASSERT_EQ(vrex_get_version(buf, 46), 0);
    EXPECT_STREQ(buf, "VrexCameraBridge/0.2.0 (VrexCamera SDK 2.0.1)");
    EXPECT_EQ(std::strlen(buf), 45u);
    EXPECT_EQ(vrex_get_version(nullptr, 46), -1);
}

TEST_F(Bridge, DeviceListIsOneJsonArrayInDiscoveryOrder) {
    const json devices = json::parse(listDevices());
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0]["device_id"], "fixture-ok");
    EXPECT_EQ(devices[3]["device_id"], "fixture-mute");
    EXPECT_EQ(devices[0]["plugin_id"], "BridgeFixture");
    EXPECT_EQ(devices[0]["is_virtual"], false);

    // Closing a null identifier is a cheap way to plant a known error, "device_id is null". The
    // two refused listings below must leave exactly that record in place.
    vrex_close_camera_by_device_id(nullptr);
    const std::string before = lastErrorJson();
    // Seven letters and the terminator fill the 8 bytes. Finding them unchanged after the call
    // shows that a short buffer is refused as a whole and not filled with the start of the list.
    char small[8] = "xxxxxxx";
    EXPECT_EQ(vrex_list_devices_json(small, sizeof small), -2);
    EXPECT_STREQ(small, "xxxxxxx");
    EXPECT_EQ(vrex_list_devices_json(nullptr, 100), -1);
    EXPECT_EQ(lastErrorJson(), before) << "buffer refusals record nothing";
}

// Handle numbers are process-wide, so this runs in a process of its own.
TEST(BridgeHandles, CountFromOneAndAreNeverReused) {
    // Where this gives false, the body is skipped. The exact numbers below hold only in a process
    // that has not opened a camera before.
    if (!vrex::testing::inAFreshProcess()) return;
    listDevices();
    // 77 is a marker that no handle in this test reaches, so a failed open that wrote to
    // out_handle would be noticed.
    int32_t first = 0, second = 0, third = 0, again = 0, unknown = 77;
    ASSERT_EQ(vrex_open_camera("fixture-ok", &first), 0);
    EXPECT_EQ(first, 1);

    EXPECT_EQ(vrex_open_camera("no-such-camera", &unknown), -2);
    EXPECT_EQ(unknown, 77) << "out_handle written only on success";
    EXPECT_EQ(lastErrorJson(), bridgeErrorJson("bridge_error", "Failed to create camera"));
    EXPECT_EQ(vrex_open_camera("FIXTURE-OK", &unknown), -2) << "identifiers are case-sensitive";

    ASSERT_EQ(vrex_open_camera("fixture-empty", &second), 0);
    EXPECT_EQ(second, 2) << "a failed open consumes no number";

    // A device that is open already is refused with -4 and the kind device_busy, not with the -2
    // of an unknown identifier, so a caller can tell a camera in use from one that is not there.
    EXPECT_EQ(vrex_open_camera("fixture-ok", &again), -4);
    EXPECT_EQ(lastErrorJson(), bridgeErrorJson("device_busy", "Camera device is already open"));
    double fps = 0;
    EXPECT_EQ(vrex_get_fps(first, &fps), 0) << "the first handle stays valid";

    EXPECT_EQ(vrex_close_camera(first), 0);
    // Closing twice is an error and not a silent success: once closed, the number is treated like
    // one that was never given out.
    EXPECT_EQ(vrex_close_camera(first), -1);
    EXPECT_EQ(lastErrorJson(), bridgeErrorJson("invalid_handle", "Invalid camera handle"));

    ASSERT_EQ(vrex_release_all_cameras(), 0);
    EXPECT_EQ(vrex_get_fps(second, &fps), -3);
    // Two opens have succeeded so far, as handles 1 and 2, and the three refused ones took no
    // number. The next is therefore 3, although no camera is open at this point.
    ASSERT_EQ(vrex_open_camera("fixture-ok", &third), 0);
    EXPECT_EQ(third, 3) << "release-all keeps the counter";
}

TEST_F(Bridge, CloseByIdentifierAndReleaseAllDisconnectTheCameras) {
    const int32_t ok = openConnected("fixture-ok");
    ASSERT_EQ(vrex_close_camera_by_device_id("fixture-ok"), 0);
    // The count runs over the whole log of the test: one disconnect from this close, and two more
    // from release-all make the 3 expected further down.
    EXPECT_EQ(countOccurrences(events(), "disconnect"), 1) << events();
    double fps = 0;
    EXPECT_EQ(vrex_get_fps(ok, &fps), -3);
    EXPECT_EQ(vrex_close_camera(ok), -1) << "the handle went with its identifier";

    // Closing by identifier has freed the device, so it opens again at once. The new handle must
    // be a higher number, or a caller still holding the old one would reach the new camera with
    // it.
    const int32_t again = openConnected("fixture-ok");
    const int32_t empty = openConnected("fixture-empty");
    EXPECT_GT(again, ok);
    ASSERT_EQ(vrex_release_all_cameras(), 0);
    EXPECT_EQ(countOccurrences(events(), "disconnect"), 3) << events();
    EXPECT_EQ(vrex_get_fps(again, &fps), -3);
    EXPECT_EQ(vrex_get_fps(empty, &fps), -3);
    int32_t reopened = 0;
    EXPECT_EQ(vrex_open_camera("fixture-ok", &reopened), 0) << "release-all frees the identifiers";
}

TEST_F(Bridge, ClosedHandleFailsWithEachExportsExceptionCode) {
    const int32_t h = open("fixture-ok");
    ASSERT_EQ(vrex_close_camera(h), 0);
    double d = 0;
    int32_t w = 0, ht = 0;
    std::vector<char> buf(kFrameBytes);
    FrameInfo info{};
    // Starting a recording looks at the output path before the handle. The name must therefore not
    // belong to a link or a folder in the working directory, or the call would give -1 without
    // reaching the closed handle. An absent file passes.
    const SimpleRecordingParams rec{"x.mp4", 0, 0, 0, 0, 0, 3};
    // Each entry adds to the result what brings its export's exception code to 0: 2 for the codes
    // of -2, 3 for the -3 of the getters and of the recording start, 1 for is_previewing. The loop
    // can then expect 0 throughout, and a wrong code shows as another sum.
    const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
        {"connect", [&] { return vrex_connect(h) + 2; }},
        {"disconnect", [&] { return vrex_disconnect(h) + 2; }},
        {"start_capture", [&] { return vrex_start_capture(h) + 2; }},
        {"stop_capture", [&] { return vrex_stop_capture(h) + 2; }},
        {"start_preview", [&] { return vrex_start_preview(h) + 2; }},
        {"stop_preview", [&] { return vrex_stop_preview(h) + 2; }},
        {"set_exposure", [&] { return vrex_set_exposure(h, 1) + 2; }},
        {"set_fps", [&] { return vrex_set_fps(h, 1) + 2; }},
        {"set_gain", [&] { return vrex_set_gain(h, 1) + 2; }},
        {"set_resolution", [&] { return vrex_set_resolution(h, 1, 1) + 2; }},
        {"enable_auto_exposure", [&] { return vrex_enable_auto_exposure(h, 1) + 2; }},
        {"enable_auto_gain", [&] { return vrex_enable_auto_gain(h, 1) + 2; }},
        {"get_exposure", [&] { return vrex_get_exposure(h, &d) + 3; }},
        {"get_fps", [&] { return vrex_get_fps(h, &d) + 3; }},
        {"get_gain", [&] { return vrex_get_gain(h, &d) + 3; }},
        {"get_resolution", [&] { return vrex_get_resolution(h, &w, &ht) + 3; }},
        {"capture_frame", [&] { return vrex_capture_frame(h, buf.data(), kFrameBytes, &info) + 2; }},
        {"get_latest_frame", [&] { return vrex_get_latest_frame(h, buf.data(), kFrameBytes, &info) + 2; }},
        {"is_previewing", [&] { return vrex_is_previewing(h) + 1; }},
        {"start_recording_simple", [&] { return vrex_start_recording_simple(h, &rec) + 3; }},
        {"stop_recording", [&] { return vrex_stop_recording(h) + 2; }},
        {"get_recording_info_json", [&] { return vrex_get_recording_info_json(h, nullptr, 0) + 2; }},
    };
    // The null buffer given to the recording info does no harm, since the handle is looked up
    // before the text is written. The planted error matters: without it, a call that recorded
    // nothing would pass on the record left by the call before.
    for (const auto& [name, call] : calls) {
        vrex_close_camera_by_device_id(nullptr);  // a different error in between
        EXPECT_EQ(call(), 0) << name;
        EXPECT_EQ(lastErrorJson(), bridgeErrorJson("invalid_handle", "Invalid camera handle")) << name;
        EXPECT_EQ(lastError(), "Invalid camera handle") << name;
    }
}

TEST_F(Bridge, ArgumentChecksComeBeforeTheHandle) {
    int32_t w = 0;
    // Handle numbers start at 1, so handle 0 is not valid. If an export looked up the handle
    // first, the result would be its exception code and "Invalid camera handle" instead of -1 and
    // the message about the pointer.
    const std::vector<std::tuple<std::function<int32_t()>, const char*>> calls = {
        {[] { return vrex_get_exposure(0, nullptr); }, "exposure_ms pointer is null"},
        {[] { return vrex_get_fps(0, nullptr); }, "fps pointer is null"},
        {[] { return vrex_get_gain(0, nullptr); }, "gain pointer is null"},
        {[&] { return vrex_get_resolution(0, &w, nullptr); }, "width or height pointer is null"},
        {[&] { return vrex_get_resolution(0, nullptr, &w); }, "width or height pointer is null"},
        {[] { return vrex_open_camera(nullptr, nullptr); }, "device_id or out_handle is null"},
        {[&] { return vrex_open_camera("fixture-ok", nullptr); }, "device_id or out_handle is null"},
        {[] { return vrex_close_camera_by_device_id(nullptr); }, "device_id is null"},
        {[] { return vrex_start_recording_simple(0, nullptr); }, "Recording params or file_path is null"},
        {[] {
             const SimpleRecordingParams p{nullptr, 0, 0, 0, 0, 0, 3};
             return vrex_start_recording_simple(0, &p);
         },
         "Recording params or file_path is null"},
    };
    for (const auto& [call, message] : calls) {
        EXPECT_EQ(call(), -1) << message;
        EXPECT_EQ(lastErrorJson(), bridgeErrorJson("bridge_error", message));
    }

    // Closing an identifier that is not open counts as done and gives 0. Success does not clear
    // the record either, so the message of the table's last entry is still there to be read.
    EXPECT_EQ(vrex_close_camera_by_device_id("never-opened"), 0);
    EXPECT_EQ(lastError(), "Recording params or file_path is null") << "nothing recorded for an identifier not open";
}

TEST_F(Bridge, CameraRefusalsCarryTheCamerasErrorRecord) {
    const int32_t h = open("fixture-ok");
    FrameInfo info{};
    std::vector<char> buf(kFrameBytes);
    // The camera is open but not connected, so the refusal comes from the camera. Its code and
    // source go into the brackets after the message, unlike in errors of the bridge itself, which
    // carry the message alone.
    EXPECT_EQ(vrex_capture_frame(h, buf.data(), kFrameBytes, &info), -1);
    EXPECT_EQ(lastError(), "Fixture is not connected [camera_code=2, source=FixtureSDK]");

    ASSERT_EQ(vrex_connect(h), 0);
    // This refusal has a native code, -5, so the text ends with native=-5. The mute camera further
    // down has native code 0 and its text leaves that part out, while the JSON gives the number in
    // both cases.
    EXPECT_EQ(vrex_set_exposure(h, -1.0), -1);
    EXPECT_EQ(lastErrorJson(),
              "{\"kind\":\"camera_error\",\"message\":\"Fixture refused the value [camera_code=5, source=FixtureSDK, "
              "native=-5]\",\"cameraCode\":5,\"source\":\"FixtureSDK\",\"nativeCode\":-5}");
    EXPECT_EQ(vrex_set_resolution(h, 1, 1), -1);

    // The same handle takes a good value after the refusals. 12.5 has an exact binary form, so the
    // value read back can be compared with EXPECT_EQ.
    EXPECT_EQ(vrex_set_exposure(h, 12.5), 0);
    double exposure = 0;
    EXPECT_EQ(vrex_get_exposure(h, &exposure), 0);
    EXPECT_EQ(exposure, 12.5);
    int32_t w = 0, ht = 0;
    // The size is still 64 by 48, so the refused change to 1 by 1 above had no effect.
    EXPECT_EQ(vrex_get_resolution(h, &w, &ht), 0);
    EXPECT_EQ(w, kFrameWidth);
    EXPECT_EQ(ht, kFrameHeight);
    EXPECT_EQ(vrex_enable_auto_gain(h, 2), 0);
    EXPECT_NE(events().find("enableAutoGain true"), std::string::npos) << "any non-zero enables";

    // This camera fails to connect and gives no reason. The adapter then supplies a record of its
    // own, with code 9 and itself as the source, so the caller does not get an empty message.
    const int32_t mute = open("fixture-mute");
    EXPECT_EQ(vrex_connect(mute), -1);
    EXPECT_EQ(lastErrorJson(),
              "{\"kind\":\"camera_error\",\"message\":\"Camera operation failed without error details "
              "[camera_code=9, source=CameraAdapter]\",\"cameraCode\":9,\"source\":\"CameraAdapter\",\"nativeCode\":0}");
}

TEST_F(Bridge, ExceptionsFromTheCameraStayInsideTheBridge) {
    const int32_t h = openConnected("fixture-ok");
    // The value 666 makes the fixture throw. The gain setter throws a standard exception, whose
    // text is kept; what the fps setter throws has no text to read and becomes "Unknown
    // exception". Both reach the caller as -2.
    EXPECT_EQ(vrex_set_gain(h, 666.0), -2);
    EXPECT_EQ(lastErrorJson(), bridgeErrorJson("bridge_error", "gain sensor exploded"));
    EXPECT_EQ(vrex_set_fps(h, 666.0), -2);
    EXPECT_EQ(lastErrorJson(), bridgeErrorJson("bridge_error", "Unknown exception"));
    // Uses the camera again after both exceptions, which must not have left it locked or its
    // handle closed.
    EXPECT_EQ(vrex_set_gain(h, 2.0), 0) << "the handle stays usable";
    EXPECT_EQ(vrex_close_camera(h), 0);
}

TEST_F(Bridge, FrameCopyNeedsExactlyHeightTimesStride) {
    const int32_t h = openConnected("fixture-ok");
    // The 0xEE bytes and the width of -1 are markers: a refused call must change neither. One byte
    // less than the 9408 needed is refused as a whole, without copying the rows that would fit.
    std::vector<unsigned char> buf(kFrameBytes, 0xEE);
    FrameInfo info{};
    info.width = -1;
    EXPECT_EQ(vrex_capture_frame(h, buf.data(), kFrameBytes - 1, &info), -4);
    EXPECT_EQ(lastErrorJson(), bridgeErrorJson("bridge_error", "Output frame buffer is too small"));
    EXPECT_EQ(buf, std::vector<unsigned char>(kFrameBytes, 0xEE));
    EXPECT_EQ(info.width, -1);
    // A null buffer gets the same code as a short one, even when the length given with it would be
    // enough.
    EXPECT_EQ(vrex_capture_frame(h, nullptr, kFrameBytes, &info), -4);

    ASSERT_EQ(vrex_capture_frame(h, buf.data(), kFrameBytes, &info), 0) << lastError();
    EXPECT_EQ(info.width, kFrameWidth);
    EXPECT_EQ(info.height, kFrameHeight);
    EXPECT_EQ(info.channels, 3);
    EXPECT_EQ(info.stride, kFrameStride);
    EXPECT_EQ(info.data_size, kFrameBytes);
    EXPECT_GT(info.timestamp, 0);
    // Index 195 is the last of the 4 padding bytes, 192 to 195, of the first row. The fixture
    // holds 0xAB there; had only the pixels been copied, the 0xEE from above would remain.
    EXPECT_EQ(buf[kFrameStride - 1], 0xAB) << "row padding is copied as the camera holds it";
    EXPECT_EQ(vrex_capture_frame(h, buf.data(), kFrameBytes, nullptr), 0);

    const int32_t empty = openConnected("fixture-empty");
    // The buffer is large enough here, so -3 comes from the frame itself: it has no data, or a
    // dimension that is not positive. The bridge reports it, not the camera, and its message has
    // no brackets.
    EXPECT_EQ(vrex_capture_frame(empty, buf.data(), kFrameBytes, &info), -3);
    EXPECT_EQ(lastError(), "Empty frame returned from SDK");
}

TEST_F(Bridge, PreviewFeedsTheLatestFrame) {
    const int32_t h = openConnected("fixture-ok");
    std::vector<unsigned char> buf(kFrameBytes);
    FrameInfo info{};
    EXPECT_EQ(vrex_get_latest_frame(h, buf.data(), kFrameBytes, &info), -1);
    EXPECT_EQ(lastError(), "latest preview frame is not available yet [camera_code=6, source=CameraAdapter]");
    EXPECT_EQ(vrex_is_previewing(h), 0);

    ASSERT_EQ(vrex_start_preview(h), 0) << lastError();
    EXPECT_EQ(vrex_is_previewing(h), 1);
    int32_t rc = -1;
    // The first preview frame comes some time after the start, so the fetch is repeated until it
    // gives 0. rc keeps the code of the last try, which the check after the wait then reports
    // along with the last error.
    vrex::testing::waitUntil([&] { return (rc = vrex_get_latest_frame(h, buf.data(), kFrameBytes, &info)) == 0; });
    ASSERT_EQ(rc, 0) << "no preview frame within 10 s: " << lastError();
    // Preview rows are 192 bytes instead of the 196 of a single capture, so the frame takes 48 *
    // 192 = 9216 bytes instead of 9408. A caller has to take the stride from the info of each
    // frame and not reuse that of another call.
    EXPECT_EQ(info.stride, kFrameWidth * 3) << "the preview keeps packed rows";
    EXPECT_EQ(info.data_size, kFrameWidth * 3 * kFrameHeight);

    // Single captures are refused while the preview runs. The last line of the test makes the same
    // call after the stop and succeeds, so the refusal belongs to the running preview and leaves
    // nothing behind.
    EXPECT_EQ(vrex_capture_frame(h, buf.data(), kFrameBytes, &info), -1);
    EXPECT_NE(lastError().find("captureFrame is disallowed while preview or recording is in progress [camera_code=3"),
              std::string::npos);

    EXPECT_EQ(vrex_stop_preview(h), 0);
    EXPECT_EQ(vrex_is_previewing(h), 0);
    EXPECT_EQ(vrex_get_latest_frame(h, buf.data(), kFrameBytes, &info), 0) << "the last frame survives the preview";
    EXPECT_EQ(vrex_capture_frame(h, buf.data(), kFrameBytes, &info), 0) << lastError();
}

TEST_F(Bridge, LastErrorBelongsToTheCallingThread) {
    // Puts an error on the main thread. The new thread has its own pair of strings, still at their
    // initial values, and must not see this one.
    vrex_close_camera(987654);
    std::string seen_text = "unset", seen_json = "unset";
    int32_t short_json = 0;
    // Joined straight away, so the captured variables need no lock: the main thread reads them
    // only after the worker has ended.
    std::thread([&] {
        // An empty text still needs one byte for its terminating zero, which replaces the x. This
        // shows that a length of 1 is enough and that the byte is written.
        char one[1] = {'x'};
        EXPECT_EQ(vrex_get_last_error(one, 1), 0);
        seen_text = std::string(one, 1);
        // "{}" takes 3 bytes with its terminator, so a length of 2 is refused with -2 and 3 is
        // just enough.
        char json[3];
        short_json = vrex_get_last_error_json(json, 2);
        EXPECT_EQ(vrex_get_last_error_json(json, 3), 0);
        seen_json = json;
        vrex_close_camera_by_device_id(nullptr);
    }).join();
    EXPECT_EQ(seen_text, std::string(1, '\0'));
    EXPECT_EQ(short_json, -2);
    EXPECT_EQ(seen_json, "{}");
    EXPECT_EQ(lastError(), "Invalid camera handle") << "the worker's failure stayed on the worker";
}

// The program lists cameras on its UI thread while captures open them from tasks: a lookup must
// see the last complete list, never one an enumeration is rebuilding.
TEST_F(Bridge, OpeningWhileAnotherThreadListsDevicesAlwaysFindsTheCamera) {
    std::atomic<bool> done{false};
    std::thread lister([&] {
        while (!done) listDevices();
    });
    // Failures are counted and judged after the join. An ASSERT inside the loop would leave the
    // test with the lister still running, and destroying a std::thread that has not been joined
    // ends the program.
    int failed = 0;
    std::string first_error;
    // Each round closes what it opened, as the next open of the same camera would otherwise be
    // refused as busy. The 300 rounds give lookups many chances to meet a listing in progress.
    for (int i = 0; i < 300; ++i) {
        int32_t handle = -1;
        if (vrex_open_camera("fixture-ok", &handle) != 0) {
            // The record is read at once, before a later failure can replace it. The first one is
            // kept to explain the count at the end.
            if (failed++ == 0) first_error = lastErrorJson();
            continue;
        }
        EXPECT_EQ(vrex_close_camera(handle), 0);
    }
    done = true;
    lister.join();
    EXPECT_EQ(failed, 0) << first_error;
}

TEST_F(Bridge, CloseWaitsForACaptureBlockedOnAnotherThread) {
    ::setenv("FIXTURE_STALL_MS", "600", 1);
    const int32_t h = openConnected("fixture-stall");
    // 99 is not a code of the capture, so it would show that the thread stored no result. The
    // value is atomic because a worker writes it and the main thread reads it.
    std::atomic<int32_t> capture_rc{99};
    std::thread capturer([&] {
        std::vector<unsigned char> buf(kFrameBytes);
        capture_rc = vrex_capture_frame(h, buf.data(), kFrameBytes, nullptr);
    });
    // Waits for the fixture's log instead of sleeping for a guessed time: the close has something
    // to wait for only once the capture is inside the camera.
    ASSERT_TRUE(waitForEvent("captureFrame begin"));
    std::string waiter_error;
    std::atomic<int32_t> waiter_rc{99};
    std::thread waiter([&] {  // most likely looks the handle up before the close starts
        double fps = 0;
        waiter_rc = vrex_get_fps(h, &fps);
        // Read on the waiter itself, since the main thread would find only its own record. The
        // string needs no lock, as it is looked at after the join.
        if (waiter_rc != 0) waiter_error = lastErrorJson();
    });
    // Gives the getter time to find the handle and queue behind the capture. This is likely but
    // not certain on a slow machine, which is why more than one outcome for the getter is accepted
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(vrex_close_camera(h), 0);
    capturer.join();
    waiter.join();
    EXPECT_EQ(capture_rc, 0);
    // The log is read as one text, so a smaller position means an earlier event. Only one camera
    // is open in this test and it is closed once, so the first "disconnect" belongs to that close.
    const std::string log = events();
    const auto end = log.find("captureFrame end");
    const auto disconnect = log.find("disconnect");
    ASSERT_NE(end, std::string::npos) << log;
    ASSERT_NE(disconnect, std::string::npos) << log;
    EXPECT_LT(end, disconnect) << "the close waited for the capture: " << log;
    // Whichever of the two waiters gets the camera first: the getter either ran before the close
    // sequence, or found the handle closing (or, if it was late, already gone).
    if (waiter_rc != 0) {
        EXPECT_EQ(waiter_rc, -3);
        EXPECT_TRUE(waiter_error == bridgeErrorJson("invalid_handle", "Camera handle is closing") ||
                    waiter_error == bridgeErrorJson("invalid_handle", "Invalid camera handle"))
            << waiter_error;
    }
    double fps = 0;
    // With the close finished, the closing state is over. The handle is now simply unknown, so
    // only one of the two messages accepted above is right here.
    EXPECT_EQ(vrex_get_fps(h, &fps), -3);
    EXPECT_EQ(lastError(), "Invalid camera handle");
}

TEST_F(Bridge, ReopenWaitsUntilTheCloseHasFinished) {
    ::setenv("FIXTURE_STALL_MS", "600", 1);
    const int32_t h = openConnected("fixture-stall");
    std::thread capturer([&] {
        std::vector<unsigned char> buf(kFrameBytes);
        vrex_capture_frame(h, buf.data(), kFrameBytes, nullptr);
    });
    ASSERT_TRUE(waitForEvent("captureFrame begin"));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        vrex_close_camera(h);
        closed = true;
    });
    // Gives the closer time to begin its close while the capture still holds the camera for most
    // of its 600 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int32_t again = 0;
    const int32_t busy_rc = vrex_open_camera("fixture-stall", &again);
    // The flag is read after the open attempt. If it is still false, the close had not returned at
    // any moment of that attempt, so the device must have been refused as busy. If it is true, the
    // open may have met either state and its code is not judged.
    const bool close_was_running = !closed;
    if (close_was_running) {
        EXPECT_EQ(busy_rc, -4) << "its close is still running";
        EXPECT_EQ(lastErrorJson(), bridgeErrorJson("device_busy", "Camera device is already open"));
    }
    capturer.join();
    closer.join();
    // On a slow machine the close may have finished first and the open above succeeded. That
    // handle is given back here, or the final open would be refused because of the test's own
    // camera.
    if (busy_rc == 0) vrex_close_camera(again);
    EXPECT_EQ(vrex_open_camera("fixture-stall", &again), 0) << lastError();
    EXPECT_GT(again, h);
}

TEST_F(Bridge, RecordingRunsThroughTheAdapter) {
    const int32_t h = open("fixture-ok");
    // The info can be read before the camera is connected and before it has recorded. Comparing
    // the whole text fixes the 13 keys, their order and the form of the zero values.
    EXPECT_EQ(recordingInfo(h),
              "{\"status\":0,\"file_path\":\"\",\"frame_count\":0,\"duration_ms\":0,\"file_size_bytes\":0,"
              "\"current_fps\":0,\"dropped_frames\":0,\"error_message\":\"\",\"encoding_backend\":\"\","
              "\"avg_frame_interval_ms\":0,\"min_frame_interval_ms\":0,\"max_frame_interval_ms\":0,"
              "\"frame_interval_stddev_ms\":0}");

    const std::string path = (dir_.path() / "rec.mp4").string();
    // Asks for hardware encoding and 8000 kbps. applyRecordingDefaults replaces both after they
    // are copied into the request, and the backend name checked below shows which encoder ran.
    const SimpleRecordingParams params{path.c_str(), 1, 8000, 0.0, 0, 0, 3};
    EXPECT_EQ(vrex_start_recording_simple(h, &params), -2);
    EXPECT_EQ(lastErrorJson(),
              "{\"kind\":\"camera_error\",\"message\":\"Camera is not connected [camera_code=2, source=CameraAdapter]\","
              "\"cameraCode\":2,\"source\":\"CameraAdapter\",\"nativeCode\":0}");

    ASSERT_EQ(vrex_connect(h), 0);
    ASSERT_EQ(vrex_start_recording_simple(h, &params), 0) << lastError();
    // The second start names the very file of the first. It passes the output check, since that
    // path is either absent or a regular file, and is then turned down by the adapter because a
    // recording is running.
    EXPECT_EQ(vrex_start_recording_simple(h, &params), -2);
    EXPECT_NE(lastError().find("Recording already in progress [camera_code=3"), std::string::npos) << lastError();
    // Declared outside the lambda so that the last reading survives the wait: the failure message
    // prints it and the checks below use it.
    json running;
    EXPECT_TRUE(vrex::testing::waitUntil([&] {
        running = json::parse(recordingInfo(h));
        return running["frame_count"].get<std::uint64_t>() > 5;
    })) << "no more than 5 frames recorded within 10 s: " << running.dump();
    // 1 is the status of a running recording. It was 0 before the start and is 0 again after the
    // stop.
    EXPECT_EQ(running["status"], 1);
    EXPECT_EQ(running["encoding_backend"], "x264 (CPU)") << "hardware requests are ignored";

    ASSERT_EQ(vrex_stop_recording(h), 0) << lastError();
    const json done = json::parse(recordingInfo(h));
    ASSERT_EQ(done.size(), 13u);
    EXPECT_EQ(done["status"], 0);
    EXPECT_EQ(done["file_path"], path);
    EXPECT_GT(done["frame_count"].get<std::uint64_t>(), 5u);
    EXPECT_GT(done["file_size_bytes"].get<std::uint64_t>(), 0u);
    // The size in the info equals the size on disk, so the file was complete when the stop
    // returned and nothing was added to it afterwards.
    EXPECT_EQ(done["file_size_bytes"].get<std::uint64_t>(), fs::file_size(path));
    EXPECT_EQ(vrex_stop_recording(h), 0) << "stopping when idle succeeds";

    // Plants a known error through a handle that was not given out. A short buffer gives -2, which
    // is also this export's exception code, so only the unchanged error text tells the two apart.
    vrex_close_camera(424242);
    char small[16];
    EXPECT_EQ(vrex_get_recording_info_json(h, small, sizeof small), -2);
    EXPECT_EQ(lastError(), "Invalid camera handle") << "a short buffer records nothing";
}

// The encoder writes its file with the first frame: a stop before one came reports that nothing
// was written instead of a finished file.
TEST_F(Bridge, ARecordingStoppedBeforeItsFirstFrameFailsItsStop) {
    ::setenv("FIXTURE_STALL_MS", "600", 1);
    const int32_t h = openConnected("fixture-stall");
    const std::string path = (dir_.path() / "early.mp4").string();
    const SimpleRecordingParams params{path.c_str(), 0, 0, 0.0, 0, 0, 3};
    ASSERT_EQ(vrex_start_recording_simple(h, &params), 0) << lastError();
    // The first frame of this camera takes 600 ms, so a stop right after the start finds a frame
    // count of 0. The adapter's own stop succeeds; the -1 comes from the bridge's look at that
    // count.
    EXPECT_EQ(vrex_stop_recording(h), -1);
    EXPECT_EQ(
        lastErrorJson(),
        bridgeErrorJson("bridge_error", "Recording stopped before its first frame; nothing was written to " + path));
    EXPECT_FALSE(fs::exists(path));
    // The first stop left the status idle, so this one skips the frame count check. Without the
    // look at the status beforehand, the count of 0 would make it fail again.
    EXPECT_EQ(vrex_stop_recording(h), 0) << "stopping when idle succeeds";
    EXPECT_EQ(vrex_close_camera(h), 0);
}

TEST_F(Bridge, CloseStopsARunningRecordingAndFinishesTheFile) {
    const int32_t h = openConnected("fixture-ok");
    const std::string path = (dir_.path() / "closed.mp4").string();
    const SimpleRecordingParams params{path.c_str(), 0, 0, 0.0, 0, 0, 3};
    ASSERT_EQ(vrex_start_recording_simple(h, &params), 0) << lastError();
    // Closed once frames are in the file, however slow the machine.
    ASSERT_TRUE(vrex::testing::waitUntil(
        [&] { return json::parse(recordingInfo(h)).value("frame_count", std::uint64_t{0}) >= 3; },
        std::chrono::seconds(10)))
        << "the recording took no 3 frames within 10 s: " << recordingInfo(h);
    // No stop is called before the close, so the close alone has to end the recording and complete
    // the file.
    ASSERT_EQ(vrex_close_camera(h), 0);
    ASSERT_TRUE(fs::exists(path));
    // An MP4 cannot be read without the index written when it is finished. That ffprobe finds an
    // h264 stream shows more than the mere existence of the file.
    const auto probe = runChild("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of",
                                                     "csv=p=0", path},
                                dir_.path());
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
}

// The path is stored as a bare pointer, so the string behind it has to live until the export has
// returned. Callers keep theirs in named strings for that reason.
LumaVideoParams lumaParams(const char* path, int32_t width, int32_t height, int32_t frames) {
    return LumaVideoParams{path, width, height, frames, 24.0, 0, 0, 12, 24, 0, "slow", "yuv420p", "main"};
}

TEST_F(Bridge, LumaExportChecksBeforeItEncodes) {
    const std::string path = (dir_.path() / "luma.mp4").string();
    std::vector<unsigned char> frames(16 * 16 * 3, 128);
    const int32_t len = static_cast<int32_t>(frames.size());
    struct Case {
        LumaVideoParams params;
        int32_t frames_len;
        int32_t expected;
        const char* message;
    };
    // The frames take 16 * 16 * 3 = 768 bytes, so len - 1 is one byte short. 65536 * 65536 is
    // 2^32, which would wrap to 0 in 32 bits and pass; 46341 * 46341 = 2147488281 is just above
    // the int32 maximum. At 1024 * 1024 * 4096 each frame fits, but the total is again 2^32. The
    // huge lengths are only claimed: the refusal comes before a frame is read.
    const Case cases[] = {
        {lumaParams(path.c_str(), 16, 16, 0), len, -2, "Invalid frame video dimensions or frame count"},
        {lumaParams(path.c_str(), 0, 16, 3), len, -2, "Invalid frame video dimensions or frame count"},
        {lumaParams(path.c_str(), 16, 16, 3), 0, -2, "Invalid frame video dimensions or frame count"},
        {lumaParams(path.c_str(), 16, 16, 3), len - 1, -3, "Frame video buffer is too small"},
        {lumaParams(path.c_str(), 65536, 65536, 1), len, -3, "Frame video buffer is too small"},
        {lumaParams(path.c_str(), 65536, 65536, 1), 2147483647, -3, "Frame video buffer is too small"},
        {lumaParams(path.c_str(), 46341, 46341, 1), 2147483647, -3, "Frame video buffer is too small"},
        {lumaParams(path.c_str(), 1024, 1024, 4096), 2147483647, -3, "Frame video buffer is too small"},
        {lumaParams(nullptr, 16, 16, 3), len, -1, "Frame video params, file_path, or frames is null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vrex_encode_luma_frame_video(&c.params, frames.data(), c.frames_len), c.expected) << c.message;
        EXPECT_EQ(lastErrorJson(), bridgeErrorJson("bridge_error", c.message));
    }
    const LumaVideoParams ok = lumaParams(path.c_str(), 16, 16, 3);
    EXPECT_EQ(vrex_encode_luma_frame_video(&ok, nullptr, len), -1);
    EXPECT_EQ(vrex_encode_luma_frame_video(nullptr, frames.data(), len), -1);
    // Checked here because the accepted call that follows writes to the same path.
    EXPECT_FALSE(fs::exists(path)) << "refused calls leave no file";

    EXPECT_EQ(vrex_encode_luma_frame_video(&ok, frames.data(), len), 0) << lastError();
    EXPECT_GT(fs::file_size(path), 0u);
}

TEST_F(Bridge, LumaExportReportsFilesThatCannotBeStarted) {
    // Two frames of 16 by 16 make 512 bytes. The odd sizes below need less, 15 * 16 * 2 = 480 and
    // 16 * 9 * 2 = 288, so they pass the bridge's length check and it is the encoder that refuses
    // them.
    std::vector<unsigned char> frames(16 * 16 * 2, 90);
    // Refused by the encoder's set-up, with its explanation, before any file or codec is opened.
    const fs::path missing_folder = dir_.path() / "no" / "such" / "folder";
    // lstat fails for a path in a missing folder and for an empty one, which the bridge takes as a
    // file still to be created. The complaint therefore comes from the encoder's set-up.
    const std::string missing = (missing_folder / "x.mp4").string();
    const std::string odd = (dir_.path() / "odd.mp4").string();
    const struct {
        LumaVideoParams params;
        std::string message;
    } refused[] = {
        {lumaParams(missing.c_str(), 16, 16, 2), "Output folder does not exist: " + missing_folder.string()},
        {lumaParams("", 16, 16, 2), "Output file path is empty"},
        {lumaParams(odd.c_str(), 15, 16, 2),
         "Frame size 15x16 does not suit pixel format yuv420p: its sides must be multiples of 2x2"},
        {lumaParams(odd.c_str(), 16, 9, 2),
         "Frame size 16x9 does not suit pixel format yuv420p: its sides must be multiples of 2x2"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(vrex_encode_luma_frame_video(&c.params, frames.data(), static_cast<int32_t>(frames.size())), -4)
            << c.message;
        EXPECT_EQ(lastErrorJson(), bridgeErrorJson("bridge_error", c.message));
    }
    EXPECT_FALSE(fs::exists(odd));

}

// A bridge call that may wait on a FIFO, bounded (FifoRelease.h): its code and the last error it
// left on its own thread.
struct BoundedCall {
    bool returned_in_time = false;
    int32_t code = 0;
    std::string last_error_json;
};

BoundedCall callBounded(const fs::path& fifo, std::function<int32_t()> call) {
    const auto outcome = vrex::testing::callReleasingFifo<std::pair<int32_t, std::string>>(fifo, [&] {
        // Stored in a statement of its own so that the error is read after the call: the order in
        // which the arguments of one constructor call are evaluated is not fixed. Both happen
        // inside the lambda because the record belongs to the thread that runs it.
        const int32_t code = call();
        return std::pair<int32_t, std::string>(code, lastErrorJson());
    });
    return {outcome.returned_in_time, outcome.value.first, outcome.value.second};
}

// Outputs that are there but are no regular file reached without a link are refused when the work
// is asked for, with a text: the encoder opens its output only later (a recording's on its own
// thread) and would refuse it then, after the start had been reported good.
TEST_F(Bridge, OutputsThatAreNoRegularFileAreRefusedBeforeAnythingStarts) {
    const fs::path fifo = dir_.path() / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir_.path() / "folder.mp4";
    fs::create_directory(folder);
    const fs::path target = dir_.path() / "target.mp4";
    writeFile(target, "kept");
    const fs::path link = dir_.path() / "link.mp4";
    fs::create_symlink(target, link);
    // Connected, so that a start which missed the output check would really begin to record
    // instead of failing for another reason.
    const int32_t h = openConnected("fixture-ok");
    std::vector<unsigned char> frames(16 * 16 * 2, 90);
    const auto notRegular = [](const std::string& path) { return "Output is not a regular file: " + path; };
    // Covers a FIFO, a folder, two character devices and a link. The link leads to a regular file
    // and is still refused, because lstat describes the link itself and not its target.
    const struct {
        std::string path;
        std::string message;
    } outputs[] = {
        {fifo.string(), notRegular(fifo.string())},
        {folder.string(), notRegular(folder.string())},
        {"/dev/null", notRegular("/dev/null")},
        {"/dev/full", notRegular("/dev/full")},
        {link.string(), "Output is a link: " + link.string()},
    };
    for (const auto& output : outputs) {
        const std::string& path = output.path;
        SCOPED_TRACE(path);
        const std::string refusal = bridgeErrorJson("bridge_error", output.message);
        const SimpleRecordingParams params{path.c_str(), 0, 0, 0.0, 0, 0, 3};
        const BoundedCall started = callBounded(fifo, [&] { return vrex_start_recording_simple(h, &params); });
        EXPECT_EQ(started.code, -1);
        EXPECT_EQ(started.last_error_json, refusal);
        // With nothing recording, this is a stop of an idle camera and must return quickly. Had
        // the start gone through, the stop could be left waiting for an encoder that is blocked on
        // the FIFO.
        const BoundedCall stopped = callBounded(fifo, [&] { return vrex_stop_recording(h); });
        EXPECT_TRUE(stopped.returned_in_time) << "the stop did not return within 10 s";
        EXPECT_EQ(json::parse(recordingInfo(h))["status"], 0) << "nothing records";

        const LumaVideoParams luma = lumaParams(path.c_str(), 16, 16, 2);
        const BoundedCall encoded = callBounded(fifo, [&] {
            return vrex_encode_luma_frame_video(&luma, frames.data(), static_cast<int32_t>(frames.size()));
        });
        EXPECT_TRUE(encoded.returned_in_time) << "the encoding did not return within 10 s";
        // The same refusal is -4 here and -1 when starting a recording: each export has its own
        // codes, and the text is what they share.
        EXPECT_EQ(encoded.code, -4);
        EXPECT_EQ(encoded.last_error_json, refusal);
    }
    EXPECT_EQ(readFile(target), "kept");
}

// An output that becomes a FIFO or a link after the start, before the first frame reaches the
// encoder: the encoder refuses it then without waiting for a reader and without following the link,
// the recording fails with the reason, and the stop returns at once and reports it.
TEST_F(Bridge, AnOutputReplacedAfterTheStartFailsTheRecordingAndTheStopReturns) {
    // Each frame of this camera takes 600 ms: time to replace the output before the first.
    ::setenv("FIXTURE_STALL_MS", "600", 1);
    const fs::path target = dir_.path() / "target.txt";
    writeFile(target, "kept");
    const struct {
        const char* what;
        std::function<int(const fs::path&)> replace;
        std::string refusal;
    } cases[] = {
        {"fifo", [](const fs::path& path) { return ::mkfifo(path.c_str(), 0600); }, "Output is not a regular file: "},
        {"link", [&](const fs::path& path) { return ::symlink(target.c_str(), path.c_str()); }, "Output is a link: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir_.path() / (std::string(c.what) + ".mp4");
        // Opened and closed within each round, because a camera that is still open could not be
        // opened again for the next case.
        const int32_t h = openConnected("fixture-stall");
        const SimpleRecordingParams params{path.c_str(), 0, 0, 0.0, 0, 0, 3};
        ASSERT_EQ(vrex_start_recording_simple(h, &params), 0) << lastError();
        // mkfifo and symlink both fail when the path exists already. A result of 0 therefore also
        // shows that the encoder had not yet created its file.
        ASSERT_EQ(c.replace(path), 0) << "the output was made before it could be replaced: " << std::strerror(errno);

        // Waiting for status 4, the failed state, makes sure that the encoder has met the replaced
        // output before the stop is called. The stop then has a failure to report.
        const bool failed = vrex::testing::waitUntil([&] { return json::parse(recordingInfo(h))["status"] == 4; });
        EXPECT_TRUE(failed) << "the recording did not fail within 10 s";
        const BoundedCall stopped = callBounded(path, [&] { return vrex_stop_recording(h); });
        EXPECT_TRUE(stopped.returned_in_time) << "the stop did not return within 10 s";
        EXPECT_EQ(stopped.code, -1);
        EXPECT_NE(stopped.last_error_json.find("Failed to open output file: " + c.refusal + path.string()),
                  std::string::npos)
            << stopped.last_error_json;
        EXPECT_EQ(vrex_close_camera(h), 0);
        // symlink_status looks at the link itself. Without it the check would follow the link to
        // target.txt, which is a regular file, and fail although nothing was replaced.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path))) << "the output was not replaced by a file";
    }
    EXPECT_EQ(readFile(target), "kept") << "nothing was written through the link";
}

TEST_F(Bridge, LumaExportReportsAFileThatCannotBeFinished) {
    // Two small frames stay in the encoder until it is finalised, so the header fits under the
    // limit and the failure comes when the rest of the file is written.
    std::vector<unsigned char> frames(64 * 64 * 2);
    // The product is cut to a byte, so the pattern runs on past 255: index 37 gives 259 - 256 = 3.
    // Pixels that keep changing compress far less than a flat picture, so the encoded file
    // outgrows the limit.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<unsigned char>(i * 7);
    const std::string path = (dir_.path() / "cut.mp4").string();
    const LumaVideoParams params = lumaParams(path.c_str(), 64, 64, 2);
    int32_t rc = 0;
    {
        // The inner block ends the limit before the results are checked, so only the encoding is
        // held to 600 bytes.
        vrex::testing::FileSizeLimit limit(600);
        rc = vrex_encode_luma_frame_video(&params, frames.data(), static_cast<int32_t>(frames.size()));
    }
    // -6 stands for a failed finalize. A set-up failure would be -4 and a refused frame -5, so the
    // code also shows how far the encoding got.
    EXPECT_EQ(rc, -6) << lastError();
    EXPECT_NE(lastErrorJson().find("\"kind\":\"bridge_error\""), std::string::npos);
    EXPECT_NE(lastError().find("File too large"), std::string::npos) << "the encoder's own explanation";
}

}  // namespace

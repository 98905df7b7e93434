// The staged plug-in inside the real SDK core, in child processes: what vrexcam lists, capture
// through the plug-in manager, steering from outside the process, and the plug-in's exports.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "vrex_testing/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

const fs::path kDemoScenario = VREX_DUNMORE_SOURCE_DIR "/scenarios/demo.json";

// Every program runs as a child with the test's own temporary directory as its working directory,
// so files written by one test cannot reach another.
class CoreTest : public ::testing::Test {
protected:
    ChildResult run(const fs::path& program, const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {}) {
        // emplace leaves an existing key alone, so a scenario the test passes in env wins and the
        // demo scenario is only the fallback.
        env.emplace("VREX_DSHOW_SCENARIO", kDemoScenario.string());
        return runChild(program, args, dir_.path(), env);
    }
    fs::path write(const std::string& name, const std::string& text) {
        const auto path = dir_.path() / name;
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before any child process starts.
        std::ofstream(path) << text;
        return path;
    }

    TempDir dir_;
};

TEST_F(CoreTest, VrexcamListsTheUsbCamerasOfTheScenario) {
    const auto result = run(VREX_VREXCAM, {"list"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("usb_0\tDunmore HD Webcam\tDirectShow\tDunmore\tusb\t\\\\?\\usb#vid_1d6b"),
              std::string::npos)
        << result.output;
    // The id is a position in the list and says nothing about the bus: the second camera is usb_1
    // although its bus column reads root.
    EXPECT_NE(result.output.find("usb_1\tDunmore Virtual Camera\tDirectShow\tDunmore\troot\t"), std::string::npos);
    EXPECT_NE(result.output.find("Plugin 'Dunmore' discovered 2 total so far"), std::string::npos);
}

TEST_F(CoreTest, ABrokenScenarioIsReportedAndListsNothing) {
    const auto scenario = write("broken.json", R"({"devices": [{"name": "x"}]})");
    // The device in this scenario has a name but no formats. The program must name the faulty
    // element by its index and still exit with 0, as an empty list is a valid answer.
    const auto result = run(VREX_VREXCAM, {"list"}, {{"VREX_DSHOW_SCENARIO", scenario.string()}});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("dshow: scenario " + scenario.string() + ": devices[0].formats must be a non-empty array"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("No cameras found."), std::string::npos);
}

TEST_F(CoreTest, CapturesThroughThePluginManager) {
    // The arguments are steps run in order within one process: three frames at the default size,
    // then a change to 1280x720 and one frame. The counts below therefore have to be exactly 3 and
    // 1.
    const auto result = run(VREX_CORE_DRIVER, {"list", "capture", "usb_0", "3", "resize", "usb_0", "1280", "720", "1"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("camera usb_0|Dunmore HD Webcam|DirectShow|Dunmore|usb"), std::string::npos);
    EXPECT_EQ(countOccurrences(result.output, "frame 640x480 #"), 3) << result.output;
    EXPECT_EQ(countOccurrences(result.output, "frame 1280x720 #"), 1) << result.output;
    EXPECT_EQ(result.output.find("error "), std::string::npos);
}

TEST_F(CoreTest, AControlFileSteersTheSimulatorFromOutside) {
    // The first line removes the second camera, the other plants E_FAIL (0x80004005) for one call
    // of IMediaControl::Run. The two captures of usb_0 then differ: the first meets the fault, the
    // second finds it used up and gets its frame.
    const auto control = write("control", "unplug virtual\nfault 80004005 1 IMediaControl::Run\n");
    const auto result = run(VREX_CORE_DRIVER, {"list", "capture", "usb_0", "1", "capture", "usb_0", "1"},
                            {{"VREX_DSHOW_CONTROL", control.string()}});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.find("camera usb_1"), std::string::npos) << "the unplugged camera is still listed";
    EXPECT_NE(result.output.find("error 5 IMediaControl::Run failed: E_FAIL: Unspecified failure"), std::string::npos)
        << result.output;
    EXPECT_EQ(countOccurrences(result.output, "frame 640x480 #"), 1) << "the fault was to hit once";
}

TEST_F(CoreTest, PreviewAndRecordingRunThroughTheCameraAdapter) {
    const auto preview = run(VREX_VREXCAM, {"preview", "usb_0", "0.5"});
    ASSERT_EQ(preview.exit_code, 0) << preview.output;
    // The stride is that of tightly packed pixels: 640 * 3 channels = 1920 bytes.
    EXPECT_NE(preview.output.find("640x480 channels 3 stride 1920"), std::string::npos) << preview.output;

    const auto video = dir_.path() / "usb.mp4";
    const auto recorded = run(VREX_VREXCAM, {"record", "usb_0", "1", video.string(), "--option", "preset=ultrafast"});
    ASSERT_EQ(recorded.exit_code, 0) << recorded.output;
    // ffprobe reads the file back independently of the program that wrote it. With p=0 it prints
    // the bare values without a section name, which gives the exact line compared below.
    const auto probe = runChild("/usr/bin/ffprobe",
                                {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                                 "-of", "csv=p=0", video.string()},
                                dir_.path());
    EXPECT_EQ(probe.output, "h264,640,480\n");
}

TEST(PluginExports, ExactlyTheEightEntryPoints) {
    // Comparing whole sets fails in both directions: for a missing entry point and for any
    // additional symbol that becomes visible, such as a helper that lost its hidden visibility.
    EXPECT_EQ(exportedSymbols(VREX_DUNMORE_PLUGIN), (std::set<std::string>{"CreateCamera", "DestroyCamera", "DiscoverCamerasVec",
                                            "FreeDiscoveredCameras", "GetPluginABIVersion", "GetPluginVersion",
                                            "InitializePlugin", "ShutdownPlugin"}));
}

TEST(PluginExports, EntryPointsBehaveAsThePluginAbiSays) {
    // RTLD_NOW resolves all undefined functions at load, so a missing dependency fails here with a
    // dlerror text instead of at the first call. RTLD_LOCAL keeps the module's symbols out of
    // later lookups.
    void* module = dlopen(VREX_DUNMORE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto symbol = [&](const char* name) { return dlsym(module, name); };
    EXPECT_EQ(reinterpret_cast<int (*)()>(symbol("GetPluginABIVersion"))(), 2);
    EXPECT_STREQ(reinterpret_cast<const char* (*)()>(symbol("GetPluginVersion"))(), "2.0.1");
    EXPECT_TRUE(reinterpret_cast<bool (*)(void*)>(symbol("InitializePlugin"))(nullptr));
    // The factory calls below come after the shutdown, so they also show that creating and
    // destroying a camera object does not need an initialised plug-in.
    reinterpret_cast<void (*)()>(symbol("ShutdownPlugin"))();
    using CreateFn = void* (*)(const char*);
    using DestroyFn = void (*)(void*);
    // A null id is the one input here that yields no object.
    EXPECT_EQ(reinterpret_cast<CreateFn>(symbol("CreateCamera"))(nullptr), nullptr);
    void* camera = reinterpret_cast<CreateFn>(symbol("CreateCamera"))("not a usb id");
    EXPECT_NE(camera, nullptr) << "any text makes a device; it fails only when it connects";
    reinterpret_cast<DestroyFn>(symbol("DestroyCamera"))(camera);
    // Null must be accepted by both release functions, so a caller can pass on a failed creation
    // or an empty discovery unchecked.
    reinterpret_cast<DestroyFn>(symbol("DestroyCamera"))(nullptr);
    reinterpret_cast<DestroyFn>(symbol("FreeDiscoveredCameras"))(nullptr);
    // The module goes last: the camera's code lives in it, so the camera has to be destroyed
    // before the unload.
    dlclose(module);
}

}  // namespace

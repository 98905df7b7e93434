// The plug-in as the SDK core meets it: loaded from the staged plugins/KeloCamera/ folder by the
// plug-in manager of a real process, with simulated cameras from a scenario file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "vrex_testing/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

// The stream is closed when the function returns, so the child process started afterwards reads
// the complete file.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Runs the listing tool in its own process, because the simulator takes its cameras from the
// environment and the plug-in has to be found and loaded the regular way.
TEST(KeloPlugin, VrexcamListsTheScenarioCamerasThroughThePlugin) {
    TempDir dir;
    const fs::path scenario = dir.path() / "cameras.json";
    writeFile(scenario, R"({"cameras": [{"serial": "SN1", "transport": "gige"},
                                        {"serial": "USB7", "transport": "usb"},
                                        {"name": "gone", "serial": "SN3", "transport": "gige", "present": false}]})");
    const auto result = runChild(VREX_VREXCAM, {"list"}, dir.path(), {{"VREX_MVS_SCENARIO", scenario.string()}});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Successfully loaded plugin DLL: KeloCamera"), std::string::npos) << result.output;
    // Tab-separated fields: id, name, maker, plug-in, bus and an empty last one, which is why a
    // tab stands directly before the line end.
    EXPECT_NE(result.output.find("kelo_SN1\tKelo Camera SN1\tKelo\tKeloCamera\tgige\t\n"), std::string::npos);
    EXPECT_NE(result.output.find("kelo_USB7\tKelo Camera USB7\tKelo\tKeloCamera\tusb\t\n"), std::string::npos);
    EXPECT_EQ(result.output.find("kelo_SN3"), std::string::npos) << "an unplugged camera is not listed";
}

// A scenario that cannot be used is no reason for the tool to fail: it still exits with 0 and
// lists nothing, so the message is the sole hint at the cause.
TEST(KeloPlugin, ABadOrMissingScenarioMeansNoCamerasAndSaysWhy) {
    TempDir dir;
    const fs::path scenario = dir.path() / "broken.json";
    writeFile(scenario, R"({"cameras": [{"serial": "SN1"}]})");
    auto result = runChild(VREX_VREXCAM, {"list"}, dir.path(), {{"VREX_MVS_SCENARIO", scenario.string()}});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("MVS simulator: scenario: camera 0: 'transport' is missing; no cameras"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("kelo_"), std::string::npos);

    result = runChild(VREX_VREXCAM, {"list"}, dir.path(), {{"VREX_MVS_SCENARIO", (dir.path() / "absent.json").string()}});
    EXPECT_NE(result.output.find("MVS simulator: cannot read scenario file"), std::string::npos) << result.output;
}

TEST(KeloPlugin, ExportsExactlyTheEightPluginFunctions) {
    // Comparing whole sets catches both a missing function and an additional symbol that became
    // visible by accident.
    EXPECT_EQ(exportedSymbols(VREX_KELO_PLUGIN), (std::set<std::string>{"CreateCamera", "DestroyCamera", "DiscoverCamerasVec",
                                              "FreeDiscoveredCameras", "GetPluginABIVersion", "GetPluginVersion",
                                              "InitializePlugin", "ShutdownPlugin"}));
}

// $ORIGIN makes the loader search the plug-in's own folder, so the SDK library is found wherever
// that folder is placed. The entry is of no use unless the library really lies there, hence the
// last check.
TEST(KeloPlugin, FindsItsSdkLibraryBesideItThroughOrigin) {
    TempDir dir;
    const auto result = runChild("/usr/bin/readelf", {"-d", VREX_KELO_PLUGIN}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Shared library: [libMvCameraControl.so]"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Library runpath: [$ORIGIN]"), std::string::npos) << result.output;
    EXPECT_TRUE(fs::exists(fs::path(VREX_KELO_PLUGIN).parent_path() / "libMvCameraControl.so"));
}

TEST(KeloPlugin, DemoScenarioListsTwoCameras) {
    TempDir dir;
    // Guards the demo file itself: a mistake in it would leave the list empty, as in the broken
    // scenario above.
    const auto result = runChild(VREX_VREXCAM, {"list"}, dir.path(), {{"VREX_MVS_SCENARIO", VREX_KELO_DEMO_SCENARIO}});
    EXPECT_NE(result.output.find("kelo_KC2401001\tKelo Camera KC2401001\tKelo\tKeloCamera\tgige"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("kelo_KC2402002\tKelo Camera KC2402002\tKelo\tKeloCamera\tusb"), std::string::npos);
}

}  // namespace

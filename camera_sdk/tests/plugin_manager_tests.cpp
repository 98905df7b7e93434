// Plug-in manager scenarios, each in a child process running from its own temporary copy of the
// core with a plugins/ tree of fixture plug-ins.
#include <gtest/gtest.h>

#include <filesystem>

#include "vrex_testing/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

// Holds one private SDK layout. The plugins/ folder does not exist until addPlugin() or the test
// itself makes it, and the no-folder case relies on that. The object must stay alive while the
// child runs and while its paths are in use, because the directory belongs to dir_.
class Installation {
public:
    Installation() {
        // The library keeps its own file name, while the driver is copied under the fixed name
        // that run() starts.
        fs::copy_file(VREX_CORE_LIBRARY, root() / fs::path(VREX_CORE_LIBRARY).filename());
        fs::copy_file(VREX_SCENARIO_DRIVER, root() / "driver");
    }

    const fs::path& root() const { return dir_.path(); }
    fs::path plugins() const { return root() / "plugins"; }

    // Creating a folder that already exists is no error, so plug-ins can be added one after
    // another. The recursive copy takes the whole fixture folder, including a dependency lying
    // next to the library. The folder name matters: the tests expect it back as the plugin_id of
    // the cameras.
    void addPlugin(const std::string& name) {
        fs::create_directories(plugins());
        fs::copy(fs::path(VREX_FIXTURE_PLUGIN_DIR) / name, plugins() / name, fs::copy_options::recursive);
    }

    // Checks the exit code without ending the test, so the caller still gets the output to search.
    // The driver exits with 2 for an unknown step or a missing argument. A camera that cannot be
    // created is only printed and still ends in 0, which lets tests script failing creates.
    ChildResult run(const std::vector<std::string>& steps, const std::map<std::string, std::string>& env = {}) {
        auto result = runChild(root() / "driver", steps, root(), env);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        return result;
    }

private:
    TempDir dir_;
};

TEST(PluginManager, NoPluginsFolderGivesEmptyList) {
    Installation install;
    const auto result = install.run({"enumerate", "create", "x"});
    EXPECT_NE(result.output.find("Plugin directory does not exist: " + install.plugins().string()), std::string::npos);
    EXPECT_NE(result.output.find("Total cameras discovered: 0"), std::string::npos);
    // Enumerating and creating both go through the SDK, yet the version line may appear only once
    // in the process.
    EXPECT_EQ(countOccurrences(result.output, "VrexCamera SDK version 2.0.1 (plugin ABI 2)"), 1);
}

// Neither item is a plug-in: one folder holds no library, and one library-like file lies directly
// in plugins/ instead of in a folder of its own.
TEST(PluginManager, FolderWithoutLibraryIsIgnored) {
    Installation install;
    fs::create_directories(install.plugins() / "Empty");
    std::FILE* stray = std::fopen((install.plugins() / "StrayPlugin.so").c_str(), "w");
    std::fclose(stray);
    const auto result = install.run({"enumerate"});
    EXPECT_NE(result.output.find("No plugin DLLs found in directory: "), std::string::npos);
    EXPECT_NE(result.output.find("No camera plugins found in directory: "), std::string::npos);
}

TEST(PluginManager, DiscoveryTagsFolderNameAndKeepsPluginOrder) {
    Installation install;
    // Beta is added before Alpha, so the expected order, Alpha first, cannot come from the order
    // in which the folders were made.
    install.addPlugin("Beta");
    install.addPlugin("Alpha");
    // The second enumeration separates work done per scan from work done once. Over two scans the
    // plug-in total and the freeing of the camera list appear twice, but the load line for Alpha
    // appears once.
    const auto result = install.run({"enumerate", "enumerate"});
    // The trailing newline is part of the search text, so the plugin_id must match in full and not
    // just begin with the folder name.
    const auto a0 = result.output.find("camera Alpha-cam-0 Alpha\n");
    const auto a1 = result.output.find("camera Alpha-cam-1 Alpha\n");
    const auto b0 = result.output.find("camera Beta-cam-0 Beta\n");
    ASSERT_NE(a0, std::string::npos) << result.output;
    ASSERT_NE(b0, std::string::npos);
    EXPECT_LT(a0, a1);
    EXPECT_LT(a1, b0);
    EXPECT_EQ(result.output.find("written-by-plugin"), std::string::npos);
    EXPECT_EQ(countOccurrences(result.output, "Total plugins found: 2"), 2) << "no double registration";
    EXPECT_EQ(countOccurrences(result.output, "Successfully loaded plugin DLL: Alpha"), 1) << "loaded once";
    EXPECT_EQ(countOccurrences(result.output, "fixture Alpha: FreeDiscoveredCameras"), 2);
    // The count in this line runs across plug-ins: Alpha's two cameras make 2, and Beta's two
    // bring the final total to 4.
    EXPECT_NE(result.output.find("Plugin 'Alpha' discovered 2 total so far"), std::string::npos);
    EXPECT_NE(result.output.find("Total cameras discovered: 4"), std::string::npos);
}

// One plug-in that must be refused, with a piece of the log line that gives the reason. That piece
// has to appear once per enumeration.
struct RejectCase {
    const char* plugin;
    const char* expected;
};

TEST(PluginManager, RejectedPluginsAreLoggedSkippedAndRetried) {
    // InitGate is refused here because run() passes no FIXTURE_INIT_ALLOW; the next test opens
    // that gate.
    const RejectCase cases[] = {
        {"NoAbi", "(plugin=0, core=2). Rebuild the plugin against the current SDK."},
        {"OldAbi", "(plugin=1, core=2). Rebuild the plugin against the current SDK."},
        {"NoCreate", "Plugin DLL missing required exports: "},
        {"InitGate", "Plugin initialization failed: InitGate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin);
        // A fresh installation per case keeps one bad plug-in beside Alpha, so a counted message
        // can only come from the case under test.
        Installation install;
        install.addPlugin(c.plugin);
        install.addPlugin("Alpha");
        const auto result = install.run({"enumerate", "enumerate"});
        // Two scans must give two messages. A count of 1 would mean the refused plug-in was
        // remembered and not tried again.
        EXPECT_EQ(countOccurrences(result.output, c.expected), 2) << result.output;
        EXPECT_NE(result.output.find("camera Alpha-cam-0 Alpha"), std::string::npos) << "others still work";
        EXPECT_EQ(result.output.find(std::string("camera ") + c.plugin), std::string::npos);
    }
}

TEST(PluginManager, InitializeFailureIsRetriedUntilItSucceeds) {
    Installation install;
    install.addPlugin("InitGate");
    // The gate file does not exist yet. The first scan therefore meets a refusal, the touch step
    // creates the file, and the second scan in the same process succeeds.
    const std::string gate = (install.root() / "gate").string();
    const auto result = install.run({"enumerate", "touch", gate, "enumerate"}, {{"FIXTURE_INIT_ALLOW", gate}});
    const std::string& out = result.output;
    const auto refused = out.find("InitializePlugin false");
    const auto accepted = out.find("InitializePlugin true");
    ASSERT_NE(refused, std::string::npos) << out;
    ASSERT_NE(accepted, std::string::npos) << out;
    EXPECT_LT(refused, accepted);
    // find() returns the first match, which is the total of the first scan. If the line were
    // absent, npos, the largest value, would make this comparison fail as well.
    EXPECT_LT(out.find("Total cameras discovered: 0"), accepted);
    EXPECT_GT(out.find("camera InitGate-cam-0 InitGate"), accepted);
    // A plug-in whose start never returned would be the last one the log names.
    EXPECT_LT(out.find("Loading plugin DLL: " + (install.plugins() / "InitGate" / "InitGatePlugin.so").string()),
              refused);
}

// A plug-in registered at one scan whose file is then replaced by a FIFO is refused at its next
// load, which would otherwise wait for a writer, and the other plug-ins are still listed.
TEST(PluginManager, APluginFileTurnedIntoAFifoIsRefusedAndHoldsNothing) {
    Installation install;
    // InitGate suits this case because its start is refused at the first scan, so the second scan
    // has to load it again. Alpha is already loaded by then and its file would not be opened a
    // second time.
    install.addPlugin("InitGate");
    install.addPlugin("Alpha");
    const std::string library = (install.plugins() / "InitGate" / "InitGatePlugin.so").string();
    // This calls runChild() directly because run() takes no time limit. With 20 seconds given, a
    // load that blocks on the FIFO shows up as a failed test and not as a hanging suite.
    const auto result = runChild(install.root() / "driver", {"enumerate", "fifo", library, "enumerate"}, install.root(),
                                 {}, std::chrono::seconds(20));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Failed to load plugin DLL: " + library + " (Error: not a regular file)"),
              std::string::npos)
        << result.output;
    // Alpha is listed once before and once after the swap, so the refused file did not end the
    // second scan.
    EXPECT_EQ(countOccurrences(result.output, "camera Alpha-cam-0 Alpha"), 2) << result.output;
}

TEST(PluginManager, NullAndThrowingDiscoveryAreContained) {
    Installation install;
    install.addPlugin("NullDiscovery");
    install.addPlugin("Throwing");
    install.addPlugin("Alpha");
    const auto result = install.run({"enumerate"});
    EXPECT_NE(result.output.find("Plugin 'NullDiscovery' discovered 0 total so far"), std::string::npos);
    EXPECT_NE(result.output.find("Plugin 'Throwing' discovery failed: discovery exploded"), std::string::npos);
    // Only Alpha contributes: 0 from NullDiscovery, nothing from Throwing, and 2 from Alpha.
    EXPECT_NE(result.output.find("Total cameras discovered: 2"), std::string::npos) << result.output;
}

TEST(PluginManager, DependencyFoundInPluginsOwnFolder) {
    Installation install;
    install.addPlugin("Depends");
    // Checks the fixture first, so that a dependency missing from the copy is not mistaken for a
    // failed lookup by the loader.
    ASSERT_TRUE(fs::exists(install.plugins() / "Depends" / "libfixture_dependency.so"));
    const auto result = install.run({"enumerate"});
    EXPECT_NE(result.output.find("camera dep-cam Depends"), std::string::npos) << result.output;
}

TEST(PluginManager, CameraIsDestroyedOnceThroughItsPlugin) {
    Installation install;
    install.addPlugin("Alpha");
    // The driver's list holds the only reference left after the create step, so the drop step
    // releases the camera then and there. The destroy line must therefore come before "dropped".
    const auto result = install.run({"enumerate", "create", "Alpha-cam-1", "drop"});
    EXPECT_NE(result.output.find("created Alpha-cam-1"), std::string::npos) << result.output;
    EXPECT_EQ(countOccurrences(result.output, "fixture Alpha: DestroyCamera Alpha-cam-1"), 1);
    const auto destroyed = result.output.find("DestroyCamera Alpha-cam-1");
    EXPECT_LT(destroyed, result.output.find("dropped"));
    // At exit the manager shuts the plug-in down and unloads it.
    EXPECT_LT(result.output.find("done"), result.output.find("fixture Alpha: ShutdownPlugin"));
    EXPECT_NE(result.output.find("Unloaded plugin: Alpha"), std::string::npos);
}

TEST(PluginManager, CameraKeepsItsPluginLoadedPastTheManager) {
    Installation install;
    install.addPlugin("Alpha");
    // The camera is still held when main returns; its plug-in must outlive the manager.
    const auto result = install.run({"enumerate", "create", "Alpha-cam-0"});
    // With no drop step, the driver's local list releases the camera as main returns. One destroy
    // line means it was neither leaked nor destroyed twice.
    EXPECT_EQ(countOccurrences(result.output, "DestroyCamera Alpha-cam-0"), 1) << result.output;
}

TEST(PluginManager, CameraParkedBeyondTheManagerIsDestroyedBeforeItsPluginShutsDown) {
    Installation install;
    install.addPlugin("Alpha");
    // Parking moves the camera into a static of the driver, so its release falls into static
    // destruction, after "done" is printed.
    const auto result = install.run({"enumerate", "create", "Alpha-cam-0", "park"});
    const std::string& out = result.output;
    const auto done = out.find("done");
    const auto goodbye = out.find("camera Alpha-cam-0 logs on its way out");
    const auto destroyed = out.find("fixture Alpha: DestroyCamera Alpha-cam-0");
    const auto shutdown = out.find("fixture Alpha: ShutdownPlugin");
    ASSERT_NE(done, std::string::npos) << out;
    ASSERT_NE(goodbye, std::string::npos) << "the camera's log line reached the log\n" << out;
    ASSERT_NE(shutdown, std::string::npos) << out;
    EXPECT_LT(done, destroyed);
    // No separate check exists for a missing destroy line: npos would be greater than goodbye and
    // fail here.
    EXPECT_LT(destroyed, goodbye);
    EXPECT_LT(goodbye, shutdown);
    // The search starts at the shutdown line, so an unload logged before the shutdown does not
    // count.
    EXPECT_NE(out.find("Unloaded plugin: Alpha", shutdown), std::string::npos) << out;
}

TEST(PluginManager, LookupsByIdUseOnlyTheLastDiscovery) {
    Installation install;
    install.addPlugin("Alpha");
    install.addPlugin("Slow");
    // The steps walk through the states of the list: empty, filled, wrong letter case, exact
    // match, unknown plug-in, and finally a list being rebuilt. In the race step the driver sets a
    // discovery delay of 800 ms and creates the camera after 300 ms, so the lookup falls inside
    // the running enumeration.
    const auto result = install.run({"create", "Alpha-cam-0", "enumerate", "create", "alpha-cam-0", "create",
                                     "Alpha-cam-0", "create-info", "Nobody", "Alpha-cam-0", "race", "Alpha-cam-0"});
    const std::string& out = result.output;
    // Before any enumeration: not found, nothing loaded.
    const auto first_fail = out.find("Camera with device ID 'Alpha-cam-0' not found");
    ASSERT_NE(first_fail, std::string::npos) << out;
    EXPECT_LT(first_fail, out.find("Successfully loaded plugin DLL: Alpha"));
    EXPECT_NE(out.find("create failed code=4 message='Failed to create camera: Alpha-cam-0'"), std::string::npos);
    // Byte-exact compare.
    EXPECT_NE(out.find("Camera with device ID 'alpha-cam-0' not found"), std::string::npos);
    EXPECT_NE(out.find("created Alpha-cam-0"), std::string::npos);
    // The driver builds the descriptor's name as "named " plus the id, so this text shows that the
    // message uses the name and not the id.
    EXPECT_NE(out.find("No plugin found for camera 'named Alpha-cam-0' with plugin_id 'Nobody'"), std::string::npos);
    EXPECT_NE(out.find("create failed code=4 message='Failed to create camera: named Alpha-cam-0'"),
              std::string::npos);
    // While an enumeration runs on another thread, lookups see the last complete list.
    const auto race = out.find("race create");
    ASSERT_NE(race, std::string::npos) << out;
    // Both searches start at the race line, because the earlier steps have already printed a
    // success and several "not found" lines.
    EXPECT_NE(out.find("created Alpha-cam-0", race), std::string::npos) << out;
    EXPECT_EQ(out.find("not found", race), std::string::npos) << out;
}

TEST(PluginManager, EmptyIdFailsWithBareMessage) {
    Installation install;
    // The empty argument still counts as the id of the create step, so the message ends right
    // after the colon and the space.
    const auto result = install.run({"create", ""});
    EXPECT_NE(result.output.find("create failed code=4 message='Failed to create camera: '"), std::string::npos)
        << result.output;
}

}  // namespace

/*
 * Checks the diagnostics report once as exact JSON text and once field by field, with a fake
 * bridge in place of the SDK. Plugin files are looked up under relative paths such as ./plugins,
 * so each test makes a temporary folder the current one before it collects, and takes a
 * ProcessStateGuard ahead of that. The report is a snapshot: a change on disk shows only in a new
 * collection.
 */
#include <gtest/gtest.h>

#include "shell/diagnostics.h"
#include "shell/tests/shell_fixture.h"
#include "vrex_testing/ChildProcess.h"

using namespace zanthore;
namespace fs = std::filesystem;

// Compares the whole text at once, so a change in field order, folder order or escaping fails
// here.
TEST(Diagnostics, NoSdkAnywhereGivesTheFixedListsAllAbsent) {
  ProcessStateGuard restore;
  FakeBridge bridge;
  // With the listing failing, the report has an empty device list and carries the bridge's text as
  // last_error, its quotes escaped.
  bridge.set("DEVICES_RC", "-10");
  bridge.set("DEVICES_ERROR", "enumeration \"failed\"");
  TempDir root;
  fs::current_path(root.path());
  // The program's folder /p gives the first four resource folders; the current folder and its
  // parent give two each.
  StagingInputs inputs{fs::path("/p/ZanthoreCamera"), std::nullopt, root.path()};
  // Both paths enter the expected JSON unescaped, which works as long as the temporary folder's
  // name has no quote or backslash.
  const std::string r = root.path().string();
  const std::string parent = root.path().parent_path().string();
  const std::string expected =
      R"({"current_exe":"/p/ZanthoreCamera","current_dir":")" + r +
      R"(","resource_dirs":["/p","/p/VrexCamera","/p/resources","/p/resources/VrexCamera",")" + r + R"(",")" + r +
      R"(/VrexCamera",")" + parent + R"(",")" + parent +
      R"(/VrexCamera"],"plugin_dirs":["./plugins","./plugins/KeloCamera","./plugins/Dunmore","./bin/plugins",)"
      R"("./bin/plugins/KeloCamera","./bin/plugins/Dunmore","./VrexCamera/bin/plugins",)"
      R"("./VrexCamera/bin/plugins/KeloCamera","./VrexCamera/bin/plugins/Dunmore"],"plugin_files":[)"
      R"({"path":"./plugins/KeloCamera/KeloCameraPlugin.so","exists":false},)"
      R"({"path":"./plugins/Dunmore/DunmorePlugin.so","exists":false},)"
      R"({"path":"./bin/plugins/KeloCamera/KeloCameraPlugin.so","exists":false},)"
      R"({"path":"./bin/plugins/Dunmore/DunmorePlugin.so","exists":false},)"
      R"({"path":"./plugins/KeloCamera/libMvCameraControl.so","exists":false},)"
      R"({"path":"./bin/plugins/KeloCamera/libMvCameraControl.so","exists":false},)"
      R"({"path":"./VrexCamera/bin/plugins/KeloCamera/KeloCameraPlugin.so","exists":false},)"
      R"({"path":"./VrexCamera/bin/plugins/Dunmore/DunmorePlugin.so","exists":false},)"
      R"({"path":"./VrexCamera/bin/plugins/KeloCamera/libMvCameraControl.so","exists":false}],)"
      R"("devices":[],"last_error":"enumeration \"failed\""})";
  EXPECT_EQ(to_json(collect_diagnostics(inputs, bridge.library())), expected);
}

TEST(Diagnostics, CompleteSdkFolderAndListedCameras) {
  ProcessStateGuard restore;
  FakeBridge bridge;
  // Five records go in and two come out. The second k1, at p2, is dropped as a repeat, the virtual
  // camera is left out, and of the two with a blank id, alike in name and maker, the one at u1
  // stays.
  bridge.set(
      "DEVICES_JSON",
      R"([{"device_id":"k1","device_name":"Kelo A","manufacturer":"Kelo","plugin_id":"KeloCamera","bus_type":"gige","device_path":"p1","is_virtual":false},)"
      R"({"device_id":"k1","device_name":"Kelo A again","manufacturer":"Kelo","plugin_id":"KeloCamera","bus_type":"gige","device_path":"p2","is_virtual":false},)"
      R"({"device_id":"v","device_name":"Virtual","manufacturer":"","plugin_id":"Dunmore","bus_type":"sw","device_path":"","is_virtual":true},)"
      R"({"device_id":" ","device_name":"Cam","manufacturer":"M","plugin_id":"Dunmore","bus_type":"usb","device_path":"u1","is_virtual":false},)"
      R"({"device_id":"","device_name":"Cam","manufacturer":"M","plugin_id":"Dunmore","bus_type":"usb","device_path":"u2","is_virtual":false}])");
  TempDir root;
  make_complete_sdk(root.path());
  fs::current_path(root.path());
  const auto report = collect_diagnostics(StagingInputs{std::nullopt, std::nullopt, root.path()}, bridge.library());
  // Asserted, because the lines below index into the list.
  ASSERT_EQ(report.plugin_files.size(), 9u);
  EXPECT_TRUE(report.plugin_files[0].exists);
  EXPECT_TRUE(report.plugin_files[1].exists);
  EXPECT_FALSE(report.plugin_files[4].exists);  // the camera maker's library is not there
  // Entry 4 of the fixed list is this file under ./plugins, as the order in the test above shows.
  touch(root.path() / "plugins/KeloCamera/libMvCameraControl.so");
  const auto again = collect_diagnostics(StagingInputs{std::nullopt, std::nullopt, root.path()}, bridge.library());
  EXPECT_TRUE(again.plugin_files[4].exists);
  // An unknown executable is reported as an empty string.
  EXPECT_EQ(again.current_exe, "");

  ASSERT_EQ(report.devices.size(), 2u);
  EXPECT_EQ(report.devices[0].device_path, "p1");
  EXPECT_EQ(report.devices[1].device_path, "u1");
  std::string devices;
  // The blank id is written as it was listed, not trimmed.
  write_json(devices, report.devices[1]);
  EXPECT_EQ(
      devices,
      R"({"device_id":" ","device_name":"Cam","manufacturer":"M","plugin_id":"Dunmore","bus_type":"usb","device_path":"u1","is_virtual":false})");
}

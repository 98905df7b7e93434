// The camera layer on the real bridge of the staged installation, with the simulated cameras of
// the demo scenarios.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "camera/camera_devices.h"
#include "camera/camera_manager.h"

namespace zanthore {
namespace {

using ::testing::ElementsAre;

class RealBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The simulators read their scenarios when the plug-ins first enumerate.
    setenv("VREX_MVS_SCENARIO", KELO_DEMO_SCENARIO, 1);
    setenv("VREX_DSHOW_SCENARIO", DUNMORE_DEMO_SCENARIO, 1);
  }

  camera_bridge::BridgeLibrary bridge{[] { return std::vector<std::filesystem::path>{STAGE_DIR}; }};
};

TEST_F(RealBridgeTest, ListsTheDemoCamerasAndRefusesAnUnknownOne) {
  const auto listing = camera_commands::list_sdk_devices(bridge);
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> ids;
  for (const auto& device : listing->devices) ids.push_back(device.device_id);
  EXPECT_THAT(ids, ElementsAre("usb_0", "kelo_KC2401001", "kelo_KC2402002"));
  EXPECT_EQ(listing->virtual_count, 1u);

  auto manager = CameraManager::create(bridge);
  const auto refused = manager->connect("nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            R"(vrexerr:{"code":"bridge.call_failed_with_message","params":{"code":"-2","message":"bridge_error: )"
            R"(Failed to create camera [camera_code=0, source=VrexCameraBridge, native=0]"}})");
  const auto status = manager->camera_status("nope");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->lifecycle, "faulted");
  EXPECT_EQ(status->last_error, refused.error());

  // A listed camera opens, and the status follows it.
  ASSERT_TRUE(manager->connect("kelo_KC2401001"));
  EXPECT_EQ(manager->camera_status("kelo_KC2401001")->lifecycle, "connected_idle");
  manager->mark_unavailable({"usb_0"});
  EXPECT_EQ(manager->camera_status("kelo_KC2401001")->lifecycle, "unavailable");
  manager->shutdown();
}

}  // namespace
}  // namespace zanthore

// The sampling-device registry through its commands: the registration rules as a table, the
// stored settle time, the app_status request, the snapshot, and poisoned locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_workflow/sampling_devices.h"
#include "capture_workflow/tests/workflow_test_support.h"
#include "common/error_code.h"
#include "common/json_writer.h"
#include "vrex_framework/TestHost.h"

namespace zanthore {
namespace {

// The program's version the commands are given; records take it while no session set one.
constexpr const char* kProgramVersion = "0.1.17";

// Sends the registry's commands through a test application, so argument parsing and answer texts
// are checked too. Tests reach into the state directly for what no command here sets, such as the
// runtime record or a poisoned lock.
class SamplingDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands go into the table before the builder takes the table's handler.
    add_sampling_device_commands(table, workflow_contexts(state.state));
    vrex::framework::Builder builder;
    builder.manage(state.state).invokeHandler(table.handler());
    app = std::make_unique<vrex::framework::TestApp>(std::move(builder));
  }
  // The application goes first, while the state and the command table it was built on still exist.
  void TearDown() override { app.reset(); }

  // Expects the answer by the time invoke returns, so a test can look at the state or the queue
  // right after a call without waiting. The body holds the result or, when ok is false, the error
  // text.
  vrex::framework::InvokeResponse call(const std::string& command, const std::string& args = "{}") {
    const auto outcome = app->invoke(command, args);
    EXPECT_TRUE(outcome.answered_on_return) << command << " is synchronous";
    return outcome.response;
  }
  std::string devices_of(const std::string& devices_json) {
    const auto response = call("set_sampling_devices_ready", R"({"request":{"devices":)" + devices_json + "}}");
    EXPECT_TRUE(response.ok) << response.body;
    // The ordered JSON type keeps the members as they were answered. The plain one would sort them
    // by name, and the comparison with the expected text would no longer check their order.
    const auto parsed = nlohmann::ordered_json::parse(response.body);
    return parsed["devices"].dump();
  }

  TestState state;
  CommandTable table;
  std::unique_ptr<vrex::framework::TestApp> app;
};

TEST_F(SamplingDevicesTest, RegistrationRules) {
  struct Case {
    const char* name;
    const char* devices;
    const char* registered;  // the devices array answered (one device, so its order is fixed)
  };
  // In the first case " cam-1 " and "cam-1" are the same id once trimmed, so one record remains,
  // with the second item's flags and its trimmed name. In the settings cases an exposure of 0 or
  // -1 is dropped: with fps 30 beside it the settings stay with a null exposure, and with nothing
  // beside it they become null as a whole.
  const Case cases[] = {
      {"ids differing by blanks: the later item wins",
       R"([{"deviceId":" cam-1 ","deviceName":"first","ready":false,"initReady":false},{"deviceId":"cam-1","deviceName":" Second ","ready":true,"initReady":true}])",
       R"([{"deviceId":"cam-1","deviceName":"Second","ready":true,"initReady":true,"cameraSettings":null,"captureMode":"idle","appVersion":"0.1.17","lastError":""}])"},
      {"blank ids dropped",
       R"([{"deviceId":" \t","ready":true,"initReady":true},{"deviceId":"b","ready":true,"initReady":false}])",
       R"([{"deviceId":"b","deviceName":"b","ready":true,"initReady":false,"cameraSettings":null,"captureMode":"idle","appVersion":"0.1.17","lastError":""}])"},
      {"name absent, null or blank falls back to the id",
       R"([{"deviceId":"c","deviceName":"  ","ready":false,"initReady":false}])",
       R"([{"deviceId":"c","deviceName":"c","ready":false,"initReady":false,"cameraSettings":null,"captureMode":"idle","appVersion":"0.1.17","lastError":""}])"},
      {"settings keep positive finite values",
       R"([{"deviceId":"d","deviceName":null,"ready":true,"initReady":true,"cameraSettings":{"exposureMs":0,"fps":30}}])",
       R"([{"deviceId":"d","deviceName":"d","ready":true,"initReady":true,"cameraSettings":{"exposureMs":null,"fps":30.0},"captureMode":"idle","appVersion":"0.1.17","lastError":""}])"},
      {"settings with nothing kept are none",
       R"([{"deviceId":"e","ready":true,"initReady":true,"cameraSettings":{"exposureMs":-1,"fps":null}}])",
       R"([{"deviceId":"e","deviceName":"e","ready":true,"initReady":true,"cameraSettings":null,"captureMode":"idle","appVersion":"0.1.17","lastError":""}])"},
      {"an empty list empties the registry", "[]", "[]"},
  };
  // The cases share one registry. Each answer holds only its own camera, which shows that a
  // registration replaces the earlier list and does not add to it.
  for (const auto& c : cases) EXPECT_EQ(devices_of(c.devices), c.registered) << c.name;

  // The runtime record's version when it has one, not trimmed.
  change_locked(*state->workspace_runtime, [](WorkspaceMqttRuntime& r) { r.app_version = " 2.0 "; });
  EXPECT_THAT(devices_of(R"([{"deviceId":"f","ready":true,"initReady":true}])"),
              ::testing::HasSubstr(R"("appVersion":" 2.0 ")"));
}

TEST_F(SamplingDevicesTest, SettleTimeIsStoredBoundedAndKeptWhenAbsent) {
  const auto settle = [&] { return call("read_capture_preparation_settings").body; };
  // 300 ms applies before any registration has stored a value.
  EXPECT_EQ(settle(), R"({"imagePatternSettleMs":300})");
  // The rows build on each other: 12000 is cut to the upper bound of 5000, 0 is a valid value and
  // not taken as absent, and the last two rows expect the 450 stored by the row before them. Keep
  // this order.
  const std::pair<const char*, const char*> cases[] = {
      {R"(,"capturePreparationSettings":{"imagePatternSettleMs":12000})", R"({"imagePatternSettleMs":5000})"},
      {R"(,"capturePreparationSettings":{"imagePatternSettleMs":0})", R"({"imagePatternSettleMs":0})"},
      {R"(,"capturePreparationSettings":{"imagePatternSettleMs":450})", R"({"imagePatternSettleMs":450})"},
      {R"(,"capturePreparationSettings":null)", R"({"imagePatternSettleMs":450})"},
      {"", R"({"imagePatternSettleMs":450})"},
  };
  for (const auto& [member, stored] : cases) {
    // The member text begins with its own comma because it is put straight after the devices
    // array. An empty text leaves a request without settings.
    ASSERT_TRUE(call("set_sampling_devices_ready", std::string(R"({"request":{"devices":[])") + member + "}}").ok);
    EXPECT_EQ(settle(), stored) << member;
  }
  // A negative value is not raised to 0: the arguments are refused before the command runs, so the
  // 450 stored earlier stays.
  const auto refused = call("set_sampling_devices_ready",
                            R"({"request":{"devices":[],"capturePreparationSettings":{"imagePatternSettleMs":-1}}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.body, ::testing::StartsWith("invalid args `request` for command `set_sampling_devices_ready`"));
  EXPECT_EQ(settle(), R"({"imagePatternSettleMs":450})");
}

TEST_F(SamplingDevicesTest, SnapshotAndAppStatus) {
  // No session: nothing is published, the platform is empty and the mode idle.
  EXPECT_EQ(call("sampling_devices_runtime").body, R"({"platformId":"","appVersion":"","captureMode":"idle","devices":[]})");
  // From here on a session exists, so the snapshot has a platform id and a registration puts a
  // status request in the queue.
  auto queue = enter_test_session(*state->workspace_mqtt_session, "Gige-ABC123");
  change_locked(*state->workspace_runtime, [](WorkspaceMqttRuntime& r) {
    r.capture_mode = "pc_photo";
    r.app_version = "0.2.0";
  });
  const auto response = call("set_sampling_devices_ready",
                             R"({"request":{"devices":[{"deviceId":"cam","ready":true,"initReady":false}]}})");
  // The top-level capture mode comes from the runtime record. The camera's own mode is a separate
  // field and stays idle. The version from the record appears in both places.
  EXPECT_EQ(response.body,
            R"({"platformId":"Gige-ABC123","appVersion":"0.2.0","captureMode":"pc_photo","devices":[{"deviceId":"cam","deviceName":"cam","ready":true,"initReady":false,"cameraSettings":null,"captureMode":"idle","appVersion":"0.2.0","lastError":""}]})");
  auto queued = queue.try_receive();
  ASSERT_TRUE(queued);
  // The queued item only asks for a status and carries no camera list. It is retained, unlike the
  // projector requests, so that a later subscriber still gets the latest status.
  EXPECT_EQ(queued.item->action, mqtt_service::APP_STATUS_QUEUE_ACTION);
  EXPECT_EQ(queued.item->data.dump(), R"({"need_response":true,"ready":true})");
  EXPECT_TRUE(queued.item->retain);
  // Reading the snapshot afterwards gives the same text as the registration answered.
  EXPECT_EQ(call("sampling_devices_runtime").body, response.body);
}

TEST_F(SamplingDevicesTest, PoisonedLocks) {
  // A poisoned runtime: registration falls back to the configured version, then the snapshot fails.
  state->workspace_runtime->poison_for_testing();
  const auto failed = call("set_sampling_devices_ready",
                           R"({"request":{"devices":[{"deviceId":"cam","ready":true,"initReady":true}]}})");
  EXPECT_EQ(failed.body, state_poisoned_error("workspace_mqtt.runtime"));
  // The call answered an error, yet the camera is registered: the map is written before the
  // snapshot fails, and nothing is rolled back. A caller must not take the error to mean that the
  // registry is unchanged.
  change_locked(*state->sampling_devices, [](SamplingDeviceMap& map) { EXPECT_EQ(map.at("cam").app_version, "0.1.17"); });

  state->capture_preparation_settings->poison_for_testing();
  EXPECT_EQ(call("read_capture_preparation_settings").body, state_poisoned_error("sampling_devices.preparation_settings"));
  // The runtime is still poisoned, but the settings lock is the one reported, because the settings
  // are stored before the snapshot reads the runtime.
  EXPECT_EQ(call("set_sampling_devices_ready",
                 R"({"request":{"devices":[],"capturePreparationSettings":{"imagePatternSettleMs":1}}})")
                .body,
            state_poisoned_error("sampling_devices.preparation_settings"));

  state->sampling_devices->poison_for_testing();
  // Without settings in the request, the answer names the device map although the settings lock is
  // poisoned too.
  EXPECT_EQ(call("set_sampling_devices_ready", R"({"request":{"devices":[]}})").body,
            state_poisoned_error("sampling_devices.map"));
  state->workspace_mqtt_session->poison_for_testing();
  // All four locks are poisoned now. The snapshot reports the session, so it reads the session
  // before the runtime and the map.
  EXPECT_EQ(call("sampling_devices_runtime").body, state_poisoned_error("workspace_mqtt.session"));
}

}  // namespace
}  // namespace zanthore

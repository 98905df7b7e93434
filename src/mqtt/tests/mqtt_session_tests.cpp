// The workspace session without a broker: the identity of this computer, the order in which a
// request is checked, what entering does before it checks, leaving and stopping without a
// session, and leaving while a photo step on the worker puts leased cameras back.
#include "mqtt/mqtt_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_cleanup.h"
#include "app/app_state.h"
#include "app/area_contexts.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "ipc/workspace_claim.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/fake_bridge_control.h"
#include "zanthore_testing/own_pipeline_state.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
using mqtt_service::NetworkAdapter;

// An error without parameters as the full text a failed command returns, so a test can compare it
// for equality or as a prefix.
std::string code_of(const std::string& code) { return AppError(code).to_envelope(); }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may no longer be valid after setenv or unsetenv. Passing nullopt removes the variable
  // for the test.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // A variable that was not set before is removed again rather than left behind as an empty
  // string.
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Borrowed, not copied: the text must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorkspaceIdentity, DeviceIdPrefersAUsableComputerNameThenTheHostName) {
  struct Row {
    std::optional<std::string> computer_name;
    std::optional<std::string> host_name;
    std::string device_id;
  };
  // A name counts as unusable when it is blank, U+3000 (the ideographic space) included, or when
  // it is not valid UTF-8, as with the byte 0xff. The host name is then put to the same blank test
  // before the fixed text is used.
  const Row rows[] = {
      {"PC-01", "host-a", "PC-01"},
      {" PC 01 ", "host-a", " PC 01 "},  // kept as it is, not trimmed
      {" \t\u3000", "host-a", "host-a"},
      {std::string("PC\xff"), "host-a", "host-a"},
      {std::nullopt, "host-a", "host-a"},
      {std::nullopt, "  ", "unknown-device"},
      {std::nullopt, std::nullopt, "unknown-device"},
  };
  for (const Row& row : rows) {
    // Keeps "not set" apart from "set but empty". The view points into the row, which outlives the
    // call, and the return type is spelled out because the two returns differ in type.
    const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
      if (!text) return std::nullopt;
      return std::string_view(*text);
    };
    EXPECT_EQ(mqtt_service::device_id_from(view(row.computer_name), view(row.host_name)), row.device_id)
        << row.computer_name.value_or("(unset)");
  }
}

// The fixed prefix is 20 bytes long, which leaves 44 bytes of the 64 for the device id. The cut
// moves back to the start of a character that would cross the limit.
TEST(WorkspaceIdentity, ClientIdIsCutTo64BytesNeverInsideACharacter) {
  struct Row {
    std::string device_id;
    std::string client_id;
  };
  // 20 bytes of prefix and 43 of these make 63, so a two-byte character placed next would need
  // bytes 64 and 65.
  const std::string a43(43, 'a');
  const Row rows[] = {
      {"PC-01", "vrex_3dmapping_pc_0_PC-01"},
      {std::string(44, 'x'), "vrex_3dmapping_pc_0_" + std::string(44, 'x')},
      {std::string(50, 'x'), "vrex_3dmapping_pc_0_" + std::string(44, 'x')},
      // "é" takes bytes 64 and 65: left out whole, 63 bytes remain.
      {a43 + "\xc3\xa9" + "b", "vrex_3dmapping_pc_0_" + a43},
      // "中" takes bytes 63 to 65.
      {std::string(42, 'a') + "\xe4\xb8\xad", "vrex_3dmapping_pc_0_" + std::string(42, 'a')},
      // A four-byte character ending exactly at byte 64 stays.
      {std::string(40, 'a') + "\xf0\x9f\x98\x80" + "z",
       "vrex_3dmapping_pc_0_" + std::string(40, 'a') + "\xf0\x9f\x98\x80"},
  };
  for (const Row& row : rows) {
    const std::string id = mqtt_service::client_id_for(row.device_id);
    EXPECT_EQ(id, row.client_id) << row.device_id;
    // The limit is in bytes, not characters: the last row ends in a four-byte character and fills
    // it exactly.
    EXPECT_LE(id.size(), 64u);
    // A cut in the middle of a character would leave a lead byte without its followers, which this
    // check catches for rows added later too.
    EXPECT_TRUE(is_valid_utf8(id));
  }
}

// An adapter qualifies with an address of at least six bytes that are not all zero. Its last three
// bytes become six upper-case hex digits: 02:42:ac:1a:0b:5e gives 1A0B5E. If none qualifies, the
// ASCII letters and digits of the device id are used, and "unknown" if it has none.
TEST(WorkspaceIdentity, PlatformIdFromTheFirstQualifyingAdapterElseTheDeviceIdsLettersAndDigits) {
  const NetworkAdapter loopback{"lo", {0, 0, 0, 0, 0, 0}};
  const NetworkAdapter eth0{"eth0", {0x02, 0x42, 0xac, 0x1a, 0x0b, 0x5e}};
  const NetworkAdapter eth1{"eth1", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff}};
  struct Row {
    const char* name;
    std::vector<NetworkAdapter> adapters;
    std::string device_id;
    std::string platform_id;
  };
  // List order decides, so eth0 wins over eth1 in the first row. The address ending in 0a
  // qualifies because one byte that is not zero is enough, and "é" in the last row does not count
  // as a letter.
  const Row rows[] = {
      {"first qualifying in list order", {loopback, eth0, eth1}, "PC-01", "Gige-1A0B5E"},
      {"short address skipped", {{"tun", {1, 2, 3, 4, 5}}, eth1}, "PC-01", "Gige-3C4DFF"},
      {"leading zeros kept", {{"x", {0, 0, 0, 0, 0, 0x0a}}}, "PC-01", "Gige-00000A"},
      {"eight bytes: the last three of them", {{"ib", {1, 2, 3, 4, 5, 6, 7, 8}}}, "PC-01", "Gige-060708"},
      {"none qualifying", {loopback}, "PC-01 (lab)", "Gige-PC01lab"},
      {"no adapters", {}, "unknown-device", "Gige-unknowndevice"},
      {"no letters or digits", {loopback}, "--_ é", "Gige-unknown"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(mqtt_service::platform_id_from_adapters(row.adapters, row.device_id), row.platform_id) << row.name;
  }
  std::string hex = "x";
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xff};
  // The digits are added after what the string already holds, two for each byte, so 0x0a becomes
  // "0A" and not "A".
  mqtt_service::append_upper_hex(bytes, hex);
  EXPECT_EQ(hex, "x000AFF");
}

// Only adapters whose address is permanent name the computer: a virtual one with an address made
// at random at boot would give it a new identity every time.
TEST(WorkspaceIdentity, OnlyAdaptersWithAPermanentAddressCount) {
  TempDir sysfs;
  // The kernel reports 0 for a permanent address, 1 for a random one and 3 for one that was set by
  // hand. "odd" holds text that is not a number, which must count as not permanent.
  const std::pair<const char*, const char*> assign_types[] = {
      {"ifb0", "1\n"}, {"eth0", "0\n"}, {"veth1", "3\n"}, {"eth1", "0\n"}, {"odd", "zero\n"}};
  for (const auto& [name, type] : assign_types) {
    std::filesystem::create_directories(sysfs.path() / name);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the adapters are filtered.
    std::ofstream(sysfs.path() / name / "addr_assign_type") << type;
  }
  const NetworkAdapter random{"ifb0", {0x26, 0xcd, 0x89, 0x2a, 0xb6, 0x0d}};
  const NetworkAdapter eth0{"eth0", {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01}};
  const NetworkAdapter set{"veth1", {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}};
  const NetworkAdapter eth1{"eth1", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff}};
  const NetworkAdapter unreadable{"odd", {1, 2, 3, 4, 5, 6}};
  // There is no directory for this adapter, so its type cannot be read and it must be left out.
  const NetworkAdapter unlisted{"wlan9", {1, 2, 3, 4, 5, 7}};
  // A name with ".." would lead the lookup out of the given root directory; such an adapter must
  // not be kept.
  const NetworkAdapter escaping{"../eth0", {1, 2, 3, 4, 5, 8}};
  const auto kept = mqtt_service::with_permanent_address({random, eth0, set, unreadable, unlisted, escaping, eth1},
                                                         sysfs.path());
  std::vector<std::string> names;
  for (const auto& adapter : kept) names.push_back(adapter.name);
  // The comparison includes the order: filtering must keep the list's order, since the first
  // qualifying adapter gives the platform id.
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1"}));
  // Taken from eth0, whose address ends in 00:00:01. Had ifb0 been kept, the result would be
  // Gige-2AB60D.
  EXPECT_EQ(mqtt_service::platform_id_from_adapters(kept, "PC"), "Gige-000001");
  // The machine's own list holds permanent addresses only.
  for (const auto& adapter : mqtt_service::system_network_adapters()) {
    std::ifstream type(std::filesystem::path(mqtt_service::kSysfsNetRoot) / adapter.name / "addr_assign_type");
    // Stays at -1 if the type file cannot be opened, so the check for 0 then fails as well instead
    // of passing by chance.
    int assign_type = -1;
    EXPECT_TRUE(type >> assign_type) << adapter.name;
    EXPECT_EQ(assign_type, 0) << adapter.name;
  }
}

TEST(WorkspaceIdentity, TheCommandReadsComputerNameAndTheMachinesAdapters) {
  // With 50 bytes the name is longer than the 44 that fit in the client id, which shows that the
  // device id stays whole while the client id is cut.
  const std::string name(50, 'N');
  ScopedEnv computer_name("COMPUTERNAME", name);
  const auto identity = mqtt_service::workspace_mqtt_identity();
  EXPECT_EQ(identity.device_id, name);
  EXPECT_EQ(identity.client_id, "vrex_3dmapping_pc_0_" + std::string(44, 'N'));
  // The expected value is worked out from this machine's own adapters, so the test does not depend
  // on the hardware it runs on.
  EXPECT_EQ(identity.platform_id,
            mqtt_service::platform_id_from_adapters(mqtt_service::system_network_adapters(), name));
  EXPECT_TRUE(identity.platform_id.starts_with("Gige-"));
  // Loopback has an all-zero address and never names the computer.
  for (const auto& adapter : mqtt_service::system_network_adapters()) {
    if (adapter.name == "lo") {
      // A device id without letters or digits has nothing to fall back on, so "unknown" proves
      // that the loopback address was passed over.
      EXPECT_EQ(mqtt_service::platform_id_from_adapters({adapter}, "---"), "Gige-unknown");
    }
  }
}

// A request that passes the field checks but fails on its broker address. Tests can so run the
// whole entry up to that point without a network; each one changes just the field it is about.
EnterWorkspaceMqttRequest valid_request() {
  EnterWorkspaceMqttRequest request;
  request.business_username = "biz";
  request.project_id = "p1";
  request.broker_uri = "mqtt://";  // no host: refused once every field has passed
  request.mqtt_username = "user";
  request.mqtt_password.value = "secret";
  request.client_id = "client";
  request.device_id = "device";
  request.platform_id = "Gige-TEST01";
  return request;
}

// Blank fields are looked for first, in the order of the rows, then characters that are refused in
// the user name and the project. The broker address is judged last, so its error means that the
// fields have passed.
TEST(EnterWorkspaceMqtt, RequestFieldsAreCheckedInOrderBeforeTheBrokerAddress) {
  struct Row {
    const char* name;
    std::function<void(EnterWorkspaceMqttRequest&)> change;
    std::string error_start;
  };
  // Left open after the code, without the closing brace, because this error may carry parameters.
  // The rows made with code_of match a complete envelope instead.
  const std::string url_invalid = R"(vrexerr:{"code":"mqtt.broker_url_invalid")";
  // In MQTT topics '+' and '#' are wildcards and '/' separates levels, so neither name may contain
  // them. The rows with a NUL give the length explicitly; without it the string would end at the
  // NUL and the refused character would be lost.
  const Row rows[] = {
      {"user name and project blank",
       [](auto& r) {
         // Both fields are blank, and the user name is the one reported.
         r.business_username = " ";
         r.project_id = "";
       },
       code_of("mqtt.missing_business_username")},
      {"project blank", [](auto& r) { r.project_id = "\u3000"; }, code_of("mqtt.missing_project_id")},
      {"broker blank", [](auto& r) { r.broker_uri = ""; }, code_of("mqtt.missing_broker_uri")},
      {"user blank", [](auto& r) { r.mqtt_username = "\t"; }, code_of("mqtt.missing_username")},
      {"password of spaces", [](auto& r) { r.mqtt_password.value = "   "; }, code_of("mqtt.missing_password")},
      {"client blank", [](auto& r) { r.client_id = ""; }, code_of("mqtt.missing_client_id")},
      {"device blank", [](auto& r) { r.device_id = " "; }, code_of("mqtt.missing_device_id")},
      {"refused characters come after the blanks",
       [](auto& r) {
         // The user name would be refused for its slash, yet the blank device id is reported: the
         // checks for blanks are all done before the first check of characters.
         r.business_username = "a/b";
         r.device_id = "";
       },
       code_of("mqtt.missing_device_id")},
      {"plus in user name", [](auto& r) { r.business_username = "a+"; }, code_of("mqtt.invalid_business_username")},
      {"hash in user name", [](auto& r) { r.business_username = "#"; }, code_of("mqtt.invalid_business_username")},
      {"slash in user name", [](auto& r) { r.business_username = "biz/other"; },
       code_of("mqtt.invalid_business_username")},
      {"NUL in user name", [](auto& r) { r.business_username = std::string("biz\0x", 5); },
       code_of("mqtt.invalid_business_username")},
      {"user name before project",
       [](auto& r) {
         r.business_username = "+";
         r.project_id = "#";
       },
       code_of("mqtt.invalid_business_username")},
      {"slash in project", [](auto& r) { r.project_id = "p1/#"; }, code_of("mqtt.invalid_project_id")},
      {"NUL in project", [](auto& r) { r.project_id = std::string("p\0", 2); }, code_of("mqtt.invalid_project_id")},
      {"surrounding blanks are trimmed, not refused",
       [](auto& r) {
         // Blanks around a name are taken off before the characters are checked, so the tab and
         // the line feed do not count as part of the project.
         r.business_username = " biz ";
         r.project_id = "\tp1\n";
       },
       url_invalid},
  };
  testing_support::OwnPipelineState state;
  for (const Row& row : rows) {
    EnterWorkspaceMqttRequest request = valid_request();
    row.change(request);
    const auto entered = mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(state), request);
    ASSERT_FALSE(entered.ok()) << row.name;
    EXPECT_TRUE(entered.error().starts_with(row.error_start)) << row.name << ": " << entered.error();
    // A refused entry must leave the slot empty. The state is shared by the rows, so a session
    // left here would also reach the next one.
    EXPECT_FALSE(state.workspace_mqtt_session->lock().value()->has_value()) << row.name;
  }
}

TEST(EnterWorkspaceMqtt, EndsTheStoredSessionAndResetsTheRuntimeEvenWhenTheRequestFails) {
  testing_support::OwnPipelineState state;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> joined{false};
  {
    // The block ends before the entry starts, because the entry needs the lock on the same slot.
    // The receiver moves into the worker so that the queue's receiving end lives as long as the
    // worker does.
    auto [sender, receiver] = MqttOutgoingQueue::open();
    auto slot = state.workspace_mqtt_session->lock();
    auto& session = (*slot)->emplace(sender, WorkspaceMqttSessionInfo{});
    // From here on this is the session's own flag; the one made above served just to give the
    // pointer a value.
    stop = session.stop;
    // The worker goes on for 50 ms after it sees the stop. An entry that set the flag without
    // waiting for the thread would return while "joined" is still false.
    session.worker.emplace([stop, &joined, receiver = std::move(receiver)] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      joined = true;
    });
  }
  {
    // These values differ from the defaults, so a reset that missed one of them would show in the
    // comparison below.
    auto runtime = state.workspace_runtime->lock();
    (*runtime)->pc_ready = true;
    (*runtime)->pc_ready_seq = 4;
    (*runtime)->projector_ids = {1, 2};
  }
  auto request = valid_request();
  // A version made of blanks counts as not given, so the default version is expected in the
  // runtime.
  request.app_version = " \t";
  const auto entered = mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(state), request);
  ASSERT_FALSE(entered.ok());
  EXPECT_TRUE(entered.error().starts_with(R"(vrexerr:{"code":"mqtt.broker_url_invalid")")) << entered.error();
  EXPECT_TRUE(joined);
  EXPECT_FALSE(state.workspace_mqtt_session->lock().value()->has_value());
  // Reset, then the platform id and the default version of the failed entry.
  WorkspaceMqttRuntime expected;
  expected.platform_id = "Gige-TEST01";
  expected.app_version = "0.1.17";
  // Compared as JSON, so a single check covers all the fields that are written out, those set
  // above included.
  EXPECT_EQ(to_json(*mqtt_service::workspace_mqtt_runtime(workspace_mqtt_context(state))), to_json(expected));

  // Missing fields fail before the runtime is touched again: it is only reset.
  request.device_id = "";
  ASSERT_FALSE(mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(state), request).ok());
  EXPECT_EQ(to_json(*mqtt_service::workspace_mqtt_runtime(workspace_mqtt_context(state))),
            to_json(WorkspaceMqttRuntime{}));
}

// The entry's guard holds the workspace's claim (as the page's entry does) while the former session
// leaves its slot, not while that session's worker takes its leave of the broker: a command that
// acts on the workspace gets the claim while the worker still ends.
TEST(EnterWorkspaceMqtt, TheGuardIsNotHeldWhileTheFormerSessionsWorkerEnds) {
  testing_support::OwnPipelineState state;
  // The two flags mark the start and the end of the worker's goodbye; the test has to get the
  // claim between them.
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};
  {
    auto [sender, receiver] = MqttOutgoingQueue::open();
    auto slot = state.workspace_mqtt_session->lock();
    auto& session = (*slot)->emplace(sender, WorkspaceMqttSessionInfo{});
    session.worker.emplace([stop = session.stop, &stopping, &ended, receiver = std::move(receiver)] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
      stopping = true;
      // A goodbye to the broker that takes its bound.
      std::this_thread::sleep_for(2s);
      ended = true;
    });
  }
  WorkspaceClaim claim;
  mqtt_service::EnterOptions options;
  // The claim is held just while the step runs and is given back when the guard returns. What the
  // entry does outside its guarded steps therefore leaves the workspace free for other commands.
  options.guard = [&claim](bool, const std::function<Result<void>()>& step) -> Result<void> {
    auto held = claim.hold(std::nullopt);
    return step();
  };
  // The entry runs on a thread of its own because this one must ask for the claim while the entry
  // is still waiting for the worker.
  auto entry = std::async(std::launch::async, [&] {
    return mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(state), valid_request(), options);
  });
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return stopping.load(); }, 10s)) << "the former worker was not stopped";
  bool ended_when_held = true;
  {
    auto held = claim.hold(std::nullopt);
    // Read while the claim is held: false means that it was obtained within the worker's two
    // seconds of goodbye.
    ended_when_held = ended.load();
  }
  EXPECT_FALSE(ended_when_held) << "the claim was held until the former session's worker had ended";
  const auto entered = vrex::testing::getWithin(entry, 10s, "the entry's end");
  // Leaving the claim free must not mean skipping the wait: by the time the entry returns, the
  // former worker has to be done.
  EXPECT_TRUE(ended) << "the entry went on before the former session's worker had ended";
  ASSERT_FALSE(entered.ok());
  EXPECT_TRUE(entered.error().starts_with(R"(vrexerr:{"code":"mqtt.broker_url_invalid")")) << entered.error();
}

TEST(EnterWorkspaceMqtt, APoisonedSessionLockRefusesBeforeAnythingElse) {
  testing_support::OwnPipelineState state;
  // Serves as a mark: a reset of the runtime would clear it, so finding it still set at the end
  // shows that the refusal came first.
  state.workspace_runtime->lock().value()->pc_ready = true;
  state.workspace_mqtt_session->poison_for_testing();
  const auto entered = mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(state), valid_request());
  EXPECT_EQ(entered.error(),
            R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"workspace_mqtt.session"}})");
  EXPECT_TRUE(state.workspace_runtime->lock().value()->pc_ready);
}

TEST(WorkspaceRuntime, PoisonedRuntimeLockIsReportedAndAppStatusNeedsASession) {
  testing_support::OwnPipelineState state;
  EXPECT_EQ(mqtt_service::request_app_status(workspace_mqtt_context(state)).error(), code_of("mqtt.session_inactive"));
  state.workspace_runtime->poison_for_testing();
  const std::string poisoned =
      R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"workspace_mqtt.runtime"}})";
  EXPECT_EQ(mqtt_service::workspace_mqtt_runtime(workspace_mqtt_context(state)).error(), poisoned);
  // There is still no session, but the poisoned runtime is reported now: its error takes
  // precedence over the inactive session.
  EXPECT_EQ(mqtt_service::request_app_status(workspace_mqtt_context(state)).error(), poisoned);
  // Stopping passes over a poisoned runtime.
  EXPECT_TRUE(mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(state), "test").ok());
}

TEST(LeaveWorkspaceMqtt, WithoutASessionSucceedsResetsTheRuntimeAndRunsEveryStep) {
  testing_support::OwnPipelineState state;
  state.workspace_runtime->lock().value()->pc_ready = true;
  std::vector<std::string> calls;
  CleanupSteps steps;
  // The steps write their names into one list, so the test can check their order as well as that
  // they ran. This one fails on purpose, and leaving must go on.
  steps.stop_preview = [&](std::string_view reason) -> Result<void> {
    calls.push_back("preview:" + std::string(reason));
    return fail("no preview to stop");  // ignored
  };
  steps.end_capture = [&] { calls.push_back("end"); };
  // Returning true reports that the capture has ended. The bound goes into the list to show the
  // default of 5000 ms.
  steps.await_capture_end = [&](std::chrono::milliseconds bound) {
    calls.push_back("await:" + std::to_string(bound.count()));
    return true;
  };
  steps.drop_controlled_photo = [&] { calls.push_back("controlled_photo"); };
  steps.reset_capture_session = [&] { calls.push_back("capture_session"); };
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mqtt_service::leave_workspace_mqtt(workspace_mqtt_context(state), steps).ok());
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("MqttService: stopping workspace mqtt. reason='leave_workspace_mqtt'."), std::string::npos);
  // The photo and the capture session are dropped twice, even with no worker to wait for. The
  // second pass catches what a worker may have put back while it was ending.
  EXPECT_EQ(calls, (std::vector<std::string>{"preview:leave_workspace_mqtt", "end", "await:5000", "controlled_photo",
                                             "capture_session", "controlled_photo", "capture_session"}));
  EXPECT_FALSE(state.workspace_runtime->lock().value()->pc_ready);
  // The clean-up's steps may be absent.
  EXPECT_TRUE(mqtt_service::leave_workspace_mqtt(workspace_mqtt_context(state), CleanupSteps{}).ok());
}

TEST(LeaveWorkspaceMqtt, APoisonedSessionLockIsReportedAfterTheCamerasAreClosed) {
  FakeBridge bridge;
  testing_support::OwnPipelineState state;
  state.camera_manager = CameraManager::create(bridge.library());
  // There must be an open camera, or the count of closed ones below would prove nothing.
  ASSERT_TRUE(state.camera_manager->connect("cam"));
  state.workspace_mqtt_session->poison_for_testing();
  EXPECT_EQ(mqtt_service::leave_workspace_mqtt(workspace_mqtt_context(state), CleanupSteps{}).error(),
            R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"workspace_mqtt.session"}})");
  // The lock's error is passed on to the caller, but it must not keep the camera open.
  EXPECT_EQ(bridge.calls("vrex_close_camera"), 1);
}

// Leaving ends a running capture before anything else, as a lost session would and not as a
// cancel (which would discard its finished units), and waits a bounded time for it; a capture
// that never ends, and its camera's lease, hold leaving no longer than their bounds.
TEST(LeaveWorkspaceMqtt, EndsARunningCaptureFirstAndBoundsEveryWait) {
  for (const bool honours_stop : {true, false}) {
    SCOPED_TRACE(honours_stop ? "a capture that sees its stop" : "a capture that never ends");
    FakeBridge bridge;
    auto state = std::make_shared<testing_support::OwnPipelineState>();
    state->camera_manager = CameraManager::create(bridge.library());
    ASSERT_TRUE(state->camera_manager->connect("cam"));
    auto guard = state->capture_session->begin(CaptureSessionOwner::Manual);
    ASSERT_TRUE(guard.ok());
    // A camera on lease cannot be closed until the lease is given back, which is what makes
    // leaving wait.
    auto lease = state->camera_manager->acquire_lease("cam", CameraLeaseOwner::manual_capture);
    ASSERT_TRUE(lease.ok());
    std::atomic<bool> test_done{false};
    std::mutex stop_mutex;
    std::string stop_error;
    // A workflow step: polls its check point, gives its camera back and then the session.
    std::thread capture([&, held_guard = std::move(guard).value(), held_lease = std::move(lease).value()]() mutable {
      // Declared before the camera so that it is destroyed after it: locals go in reverse order,
      // which gives back the lease first and then the session.
      auto session = std::move(held_guard);
      auto camera = std::move(held_lease);
      while (!test_done) {
        if (auto checked = capture_workflow::check_cancelled(*state->capture_session); !checked) {
          {
            std::lock_guard lock(stop_mutex);
            // The capture that ignores its stop sees the error again on each round; the first one
            // is kept, as it tells how the stop began.
            if (stop_error.empty()) stop_error = checked.error();
          }
          if (honours_stop) break;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    // The program's own steps: its end is the leave's stop, its wait the capture session's.
    const CleanupSteps steps = program_cleanup_steps(bridge.library(), state);
    LogObserver log;
    const auto start = std::chrono::steady_clock::now();
    // The short bounds replace the defaults to keep the test quick. Leaving succeeds even when
    // they run out.
    EXPECT_TRUE(mqtt_service::leave_workspace_mqtt(workspace_mqtt_context(*state), steps, {300ms, 300ms}).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(3s));
    {
      std::lock_guard lock(stop_mutex);
      // This code tells a lost session from a cancel, so the capture knows to keep its finished
      // units.
      EXPECT_TRUE(is_error_code(stop_error, "mqtt.session_inactive")) << "the capture saw: '" << stop_error << "'";
    }
    // The capture that never ends still holds its lease at this point, so its camera stays open
    // and leaving returns without it.
    EXPECT_EQ(bridge.calls("vrex_close_camera"), honours_stop ? 1 : 0);
    EXPECT_EQ(log.messages_with("MqttService: the running capture did not end within 300 ms").size(),
              honours_stop ? 0u : 1u);
    // Must come before the join: the capture that ignores its stop leaves its loop on this flag
    // alone.
    test_done = true;
    capture.join();
  }
}

// A take_photo handled on the worker while leave waits for it stores a photo session holding a
// camera lease after leave's first drop; without the second drop close_all waits for ever.
TEST(LeaveWorkspaceMqtt, APhotoSessionPutBackWhileTheWorkerIsJoinedIsDroppedBeforeTheCamerasClose) {
  FakeBridge bridge;
  testing_support::OwnPipelineState state;
  state.camera_manager = CameraManager::create(bridge.library());
  ASSERT_TRUE(state.camera_manager->connect("cam"));

  // The worker stores the photo session while the leaving thread may be dropping it, so both take
  // this lock.
  std::mutex photo_mutex;
  // Holding the lease here is what keeps the camera in use; resetting it gives the camera back.
  std::optional<CameraLease> photo_session;
  CleanupSteps steps;
  steps.drop_controlled_photo = [&] {
    std::lock_guard lock(photo_mutex);
    photo_session.reset();
  };
  {
    auto [sender, receiver] = MqttOutgoingQueue::open();
    auto slot = state.workspace_mqtt_session->lock();
    auto& session = (*slot)->emplace(sender, WorkspaceMqttSessionInfo{});
    session.worker.emplace([&, stop = session.stop, receiver = std::move(receiver)] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
      // The lease is taken after the stop flag is seen, which puts it in the time when leaving is
      // already waiting for this worker.
      auto lease = state.camera_manager->acquire_lease("cam", CameraLeaseOwner::controlled_photo);
      ASSERT_TRUE(lease.ok()) << lease.error();
      std::lock_guard lock(photo_mutex);
      photo_session = std::move(lease).value();
    });
  }

  // The result comes through a promise so that the test can wait for it with a limit; a plain join
  // would hang if leaving did.
  std::promise<Result<void>> left;
  auto outcome = left.get_future();
  std::thread leaving(
      [&] { left.set_value(mqtt_service::leave_workspace_mqtt(workspace_mqtt_context(state), steps)); });
  const bool returned = outcome.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "leave_workspace_mqtt still waits for the photo session's lease";
  if (!returned) steps.drop_controlled_photo();  // lets the stuck leave end
  // Safe to wait without a limit here, because a stuck leave has had its lease released just
  // above.
  leaving.join();
  EXPECT_TRUE(outcome.get().ok());
  EXPECT_EQ(bridge.calls("vrex_close_camera"), 1);
  // The close must also show in the manager's own status, not just as a call to the library.
  EXPECT_FALSE(state.camera_manager->camera_status("cam")->connected);
}

}  // namespace
}  // namespace zanthore

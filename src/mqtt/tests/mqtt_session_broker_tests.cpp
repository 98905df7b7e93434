// The workspace session commands against Debian's mosquitto with render-sim as the rendering
// application, and against a scripted broker for what mosquitto will not do (hold back its
// answer while another thread acts, never answer).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app_cleanup.h"
#include "app/app_state.h"
#include "app/area_contexts.h"
#include "mqtt/mqtt_commands.h"
#include "mqtt/mqtt_envelope.h"
#include "mqtt/mqtt_session.h"
#include "mqtt/tests/scripted_broker.h"
#include "render_sim.h"
#include "vrex_framework/ShutdownSignal.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LineSession.h"
#include "vrex_testing/MosquittoBroker.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/render_sim_workspace.h"
#include "zanthore_testing/own_pipeline_state.h"

namespace zanthore {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kUser[] = "vrex-user";
// Surrounding blanks belong to the password: they must reach the broker.
constexpr char kPassword[] = " vrex secret ";

std::string code_of(const std::string& code) { return AppError(code).to_envelope(); }

// The MQTT commands of one application state, behind a test host that delivers them as the page
// does (synchronous ones on its UI thread, asynchronous ones on its runtime's workers).
class SessionCommands : public ::testing::Test {
 public:
  vrex::framework::TestHost::InvokeOutcome invoke(const std::string& command, const Json& args = Json::object(),
                                                  std::chrono::milliseconds timeout = 20s) {
    return invoke_text(command, args.dump(), timeout);
  }
  // The same with the arguments as JSON text, for large ones made once.
  vrex::framework::TestHost::InvokeOutcome invoke_text(const std::string& command, std::string args,
                                                       std::chrono::milliseconds timeout = 20s) {
    return app->host().invoke(command, vrex::framework::InvokePayload::fromJson(std::move(args)), timeout);
  }

 protected:
  void SetUp() override {
    state = std::make_shared<testing_support::OwnPipelineState>();
    add_mqtt_commands(
        table, state->workspace_claim, [state = state] { return workspace_mqtt_context(*state); }, CleanupSteps{});
    vrex::framework::Builder builder;
    builder.invokeHandler(table.handler());
    app = std::make_unique<vrex::framework::TestApp>(std::move(builder));
  }
  void TearDown() override {
    (void)mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(*state), "test");
    app.reset();
  }

  static Json request_for(const std::string& project, const std::string& broker_uri) {
    return {{"businessUsername", " tester "}, {"projectId", project},
            {"brokerUri", broker_uri},        {"mqttUsername", kUser},
            {"mqttPassword", kPassword},      {"clientId", "vrex_3dmapping_pc_0_test"},
            {"deviceId", " test-pc "},        {"deviceName", "PC_Camera-test-pc"},
            {"appVersion", nullptr}};
  }

  void register_ready_device() {
    SamplingDevice device;
    device.device_id = "cam-1";
    device.device_name = "Camera 1";
    device.ready = true;
    device.init_ready = true;
    device.capture_mode = "image";
    auto devices = state->sampling_devices->lock();
    (*devices)->emplace(device.device_id, device);
  }

  std::shared_ptr<AppState> state;
  CommandTable table;
  std::unique_ptr<vrex::framework::TestApp> app;
};

class WorkspaceSession : public SessionCommands {
 protected:
  render_sim::Options sim_options(const std::string& project) const {
    render_sim::Options options = testing_support::render_sim_options(broker, project, std::nullopt);
    options.password = kPassword;
    return options;
  }

  // The app status a rendering application that connects now reads first: the retained one.
  static Json retained_status(const render_sim::Options& options) {
    render_sim::RenderSim later(options);
    EXPECT_EQ(later.start(), std::nullopt);
    const auto retained = later.wait_for("app_status", 5s);
    EXPECT_TRUE(retained) << "no retained app status";
    if (!retained) return Json();
    EXPECT_EQ((*retained)["_retained"], true);
    EXPECT_EQ((*retained)["need_response"], false);
    return *retained;
  }

  Json enter(const std::string& project) {
    const auto outcome = invoke("enter_workspace_mqtt", {{"request", request_for(project, broker.url())}});
    EXPECT_TRUE(outcome.response.ok) << outcome.response.body;
    return Json::parse(outcome.response.body, nullptr, false);
  }

  MosquittoBroker broker{MosquittoOptions{.users = {{kUser, kPassword}}}};
};

// The payload of the next non-retained message on `topic`, read by mosquitto_sub, an MQTT client
// that is neither ours nor render-sim.
class RawSubscriber {
 public:
  RawSubscriber(const MosquittoBroker& broker, const std::string& topic) {
    const std::size_t log_start = broker.logText().size();
    reader_ = std::async(std::launch::async, [&broker, topic] {
      return runChild("/usr/bin/mosquitto_sub",
                      {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", kUser, "-P", kPassword, "-i",
                       "raw-subscriber", "-t", topic, "-R", "-C", "1", "-W", "15"},
                      broker.folder());
    });
    subscribed_ = vrex::testing::waitUntil(
        [&] { return broker.logSince(log_start).find("Received SUBSCRIBE from raw-subscriber") != std::string::npos; },
        10s);
  }
  bool subscribed() const { return subscribed_; }
  std::string payload() {
    const ChildResult result = reader_.get();
    std::string text = result.output;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  std::future<ChildResult> reader_;
  bool subscribed_ = false;
};

TEST_F(WorkspaceSession, EnterReportsTheSessionRequestAppStatusPublishAndTheUploadNotifierReachTheSimulator) {
  const auto options = sim_options("p1");
  render_sim::RenderSim sim(options);
  ASSERT_EQ(sim.start(), std::nullopt);

  const auto outcome = invoke("enter_workspace_mqtt", {{"request", request_for("\tp1", broker.url() + "//")}});
  ASSERT_TRUE(outcome.response.ok) << outcome.response.body;
  const std::string platform_id = mqtt_service::platform_id_from_adapters();
  // Seven keys in the record's order and the broker address without its trailing slashes; a client
  // that sent no claim is given none.
  EXPECT_EQ(outcome.response.body, R"({"brokerUri":")" + broker.url() +
                                       R"(","subscribeTopic":"vrex/3dmapping/tester/p1/pc2app",)"
                                       R"("publishTopic":"vrex/3dmapping/tester/p1/app2pc",)"
                                       R"("clientId":"vrex_3dmapping_pc_0_test","mqttUsername":"vrex-user",)"
                                       R"("deviceId":"test-pc","platformId":")" +
                                       platform_id + R"("})");

  const auto runtime = Json::parse(invoke("workspace_mqtt_runtime").response.body);
  EXPECT_EQ(runtime["platformId"], platform_id);
  EXPECT_EQ(runtime["appVersion"], "0.1.17");
  // The online status carries the same identity and version.
  const auto online = sim.wait_for("app_status", 5s);
  ASSERT_TRUE(online);
  EXPECT_EQ((*online)["platform_id"], platform_id);

  const auto ready = invoke("request_app_status");
  ASSERT_TRUE(ready.response.ok) << ready.response.body;
  const auto answered = Json::parse(ready.response.body);
  EXPECT_EQ(answered["pcReady"], true);
  EXPECT_EQ(answered["projectorIds"], Json::array({1, 2}));
  EXPECT_EQ(answered["canStartActiveCapture"], true);

  // A page's message reaches the rendering application byte for byte, but for its generated id.
  RawSubscriber raw(broker, "vrex/3dmapping/tester/p1/app2pc");
  ASSERT_TRUE(raw.subscribed());
  const auto published =
      invoke("workspace_mqtt_publish", {{"action", "start_gamma_black"}, {"data", {{"device_id", "d"}}}});
  ASSERT_TRUE(published.response.ok) << published.response.body;
  const auto gamma = sim.wait_for("start_gamma_black", 5s);
  ASSERT_TRUE(gamma);
  const std::string msg_id = (*gamma)["msgId"];
  EXPECT_TRUE(msg_id.starts_with("pc-camera-")) << msg_id;
  EXPECT_EQ(raw.payload(), R"({"action":"start_gamma_black","data":{"device_id":"d"},"msgId":")" + msg_id +
                               R"(","platform_id":")" + platform_id + R"(","version":"1.2"})");

  // The pipeline's notifier now talks through this session.
  state->capture_pipeline->notify_upload_completed("cam-1", "loc-7");
  const auto completed = sim.wait_for("upload_completed", 5s);
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["data"], Json({{"device_id", "cam-1"}, {"location_id", "loc-7"}}));
  EXPECT_EQ((*completed)["platform_id"], platform_id);

  const auto left = invoke("leave_workspace_mqtt");
  ASSERT_TRUE(left.response.ok) << left.response.body;
  EXPECT_EQ(left.response.body, "null");
  EXPECT_EQ(Json::parse(invoke("workspace_mqtt_runtime").response.body)["platformId"], "");
  EXPECT_EQ(invoke("workspace_mqtt_publish", {{"action", "a"}, {"data", {}}}).response.body,
            code_of("mqtt.session_inactive"));

  // Whoever subscribes later reads the offline status the session left retained.
  retained_status(options);
}

// The broker goes away mid-session: the worker ends for good, and everything that reads the
// session says so instead of showing the projectors as ready.
TEST_F(WorkspaceSession, ALostBrokerLeavesTheRecordNotReadyAndPublishesRefusedWithACode) {
  render_sim::RenderSim sim(sim_options("lost"));
  ASSERT_EQ(sim.start(), std::nullopt);
  enter("lost");
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return state->workspace_runtime->lock().value()->can_start_active_capture; },
                                       10s));
  sim.stop();
  broker.stop();
  Json runtime;
  const bool lost = vrex::testing::waitUntil(
      [&] {
        runtime = Json::parse(invoke("workspace_mqtt_runtime").response.body);
        return runtime["lastError"] != "";
      },
      5s);
  ASSERT_TRUE(lost) << "the record never told of the lost link: " << runtime.dump();
  EXPECT_EQ(runtime["pcReady"], false);
  EXPECT_EQ(runtime["canStartActiveCapture"], false);
  const auto reason = parse_envelope(runtime["lastError"].get<std::string>());
  ASSERT_TRUE(reason) << runtime["lastError"];
  EXPECT_EQ(reason->code(), "mqtt.connection_lost");
  EXPECT_FALSE(reason->params().at("error").empty());
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"workspace_mqtt_publish", {{"action", "start_gamma_black"}, {"data", Json::object()}}},
           {"request_app_status", Json::object()}}) {
    const auto refused = invoke(command, args);
    EXPECT_FALSE(refused.response.ok) << command;
    EXPECT_EQ(refused.response.body, code_of("mqtt.session_lost")) << command;
  }
}

// What a rendering application that connects after the operator left reads: the offline status
// the program sent last, with the camera registered after entering, not the will made at entry.
TEST_F(WorkspaceSession, AfterLeavingTheRetainedStatusIsTheLastOfflineStatusWithItsDevices) {
  const auto options = sim_options("will");
  render_sim::RenderSim sim(options);
  ASSERT_EQ(sim.start(), std::nullopt);
  enter("will");
  register_ready_device();
  ASSERT_TRUE(invoke("leave_workspace_mqtt").response.ok);
  sim.stop();

  const Json retained = retained_status(options);
  ASSERT_EQ(retained["data"]["devices"].size(), 1u) << retained.dump();
  EXPECT_EQ(retained["data"]["devices"][0]["device_id"], "cam-1");
  EXPECT_EQ(retained["data"]["devices"][0]["ready"], false);
}

TEST_F(WorkspaceSession, RequestAppStatusTimesOutAfterFiveSecondsWhenTheSimulatorIsSilent) {
  render_sim::RenderSim sim(sim_options("quiet"));
  ASSERT_EQ(sim.start(), std::nullopt);
  render_sim::Switches silent;
  silent.silent = true;
  sim.set_switches("app_status", silent);
  enter("quiet");
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = invoke("request_app_status");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.response.body, code_of("mqtt.projector_timeout"));
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 5s + vrex::testing::roomFor(3s));
  // The request itself was sent and asked for an answer.
  const auto asked = sim.wait_for("app_status", 1s, 1);
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["need_response"], true);
}

TEST_F(WorkspaceSession, EnteringAgainStopsTheOldSessionWhoseOfflineStatusComesFirst) {
  register_ready_device();
  render_sim::RenderSim sim(sim_options("twice"));
  ASSERT_EQ(sim.start(), std::nullopt);
  enter("twice");
  ASSERT_TRUE(sim.wait_for("app_status", 5s));
  enter("twice");
  ASSERT_TRUE(vrex::testing::waitUntil(
      [&] {
        int online = 0;
        for (const auto& message : sim.received()) online += message.value("need_response", false) ? 1 : 0;
        return online >= 2;
      },
      10s));

  // Online statuses ask for a response with ready devices; the offline one reports none ready.
  std::vector<std::string> kinds;
  for (const auto& message : sim.received()) {
    if (message.value("action", "") != "app_status") continue;
    const bool ready = message["data"]["devices"][0]["ready"];
    if (message["need_response"] == true) {
      kinds.push_back("online");
    } else if (!ready) {
      kinds.push_back("offline");
    }
  }
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "online");
  EXPECT_EQ(kinds[1], "offline");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "online"), 2);
  EXPECT_NE(std::find(kinds.begin() + 2, kinds.end(), "online"), kinds.end());
}

// Every page shows whose workspace the program holds, and its claim: each entry and each leaving
// tells them, a failed entry too, which ends the session stored before it. A client without a claim
// renews it with each entry it stores and each leaving.
TEST_F(WorkspaceSession, EveryPageIsToldWhoseWorkspaceTheProgramHoldsAfterEachEntryAndLeaving) {
  enter("first");
  EXPECT_EQ(state->workspace_claim->current(), 2u);
  enter("second");
  auto refused = request_for("third", broker.url());
  refused["mqttPassword"] = "wrong";
  EXPECT_FALSE(invoke("enter_workspace_mqtt", {{"request", refused}}).response.ok);
  enter("fourth");
  EXPECT_EQ(state->workspace_claim->current(), 4u);
  EXPECT_TRUE(invoke("leave_workspace_mqtt").response.ok);
  std::vector<Json> told;
  for (const auto& event : app->host().events()) {
    if (event.event == "workspace-changed") told.push_back(Json::parse(event.payload_json));
  }
  const auto of = [](const char* project, int claim) {
    return Json{{"claim", claim}, {"workspace", {{"userId", "tester"}, {"projectId", project}}}};
  };
  const auto none = [](int claim) { return Json{{"claim", claim}, {"workspace", nullptr}}; };
  EXPECT_EQ(Json(told), Json({of("first", 2), of("second", 3), none(3), of("fourth", 4), none(5)}));
}

// A page's entry overtaken by another page's (its claim renewed since), and the leaving of a page
// whose claim was replaced: refused before they change anything, the stored workspace as it was.
// The entry of the current claim stores its session under it, and the leaving with it keeps it.
TEST_F(WorkspaceSession, AnEntryOrALeavingWithAReplacedClaimIsRefusedAndTheStoredWorkspaceStays) {
  const std::string_view checked[] = {"enter_workspace_mqtt", "leave_workspace_mqtt"};
  table.check_claims(state->workspace_claim, checked);
  const auto stored_project = [this] {
    auto entered = mqtt_service::entered_workspace(*state->workspace_mqtt_session);
    return entered && *entered ? (*entered)->project_id : std::string("none");
  };
  enter("first");
  const ClaimNumber replaced = state->workspace_claim->current();
  // Another page begins its entry.
  const auto current = state->workspace_claim->hold(std::nullopt)->renew();
  const std::string stale = code_of("workspace.claim_stale");
  EXPECT_EQ(invoke("enter_workspace_mqtt", {{"request", request_for("second", broker.url())}, {"claim", replaced}}).response.body,
            stale);
  EXPECT_EQ(invoke("leave_workspace_mqtt", {{"claim", replaced}}).response.body, stale);
  EXPECT_EQ(stored_project(), "first");

  const auto entered = invoke("enter_workspace_mqtt", {{"request", request_for("second", broker.url())}, {"claim", current}});
  ASSERT_TRUE(entered.response.ok) << entered.response.body;
  EXPECT_EQ(Json::parse(entered.response.body)["claim"], current);
  EXPECT_EQ(stored_project(), "second");
  EXPECT_TRUE(invoke("leave_workspace_mqtt", {{"claim", current}}).response.ok);
  EXPECT_EQ(stored_project(), "none");
  EXPECT_EQ(state->workspace_claim->current(), current);
}

// An entry that its guard stops: where it would end the stored session, nothing changes; where it
// would store its own, nothing is stored and its worker ends (the projector side reads it offline).
TEST_F(WorkspaceSession, AnEntryItsGuardStopsChangesNothingFromThatStepOn) {
  for (const bool at_store : {false, true}) {
    enter("first");
    mqtt_service::EnterOptions options;
    options.guard = [at_store](bool storing, const std::function<Result<void>()>& step) -> Result<void> {
      if (storing == at_store) return fail(code_of("workspace.claim_stale"));
      return step();
    };
    EnterWorkspaceMqttRequest request;
    request.business_username = "tester";
    request.project_id = "second";
    request.broker_uri = broker.url();
    request.mqtt_username = kUser;
    request.mqtt_password = SecretText{kPassword};
    request.client_id = "vrex_3dmapping_pc_0_guarded";
    request.device_id = "test-pc";
    const auto outcome = mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(*state), request, options);
    ASSERT_FALSE(outcome.ok()) << at_store;
    EXPECT_EQ(outcome.error(), code_of("workspace.claim_stale")) << at_store;
    auto entered = mqtt_service::entered_workspace(*state->workspace_mqtt_session);
    ASSERT_TRUE(entered) << at_store;
    EXPECT_EQ(*entered ? (*entered)->project_id : "none", at_store ? "none" : "first") << at_store;
    if (at_store) {
      EXPECT_EQ(retained_status(sim_options("second"))["need_response"], false);
    }
  }
}

TEST_F(WorkspaceSession, ABrokerThatRefusesTheLoginIsReportedAndNothingIsStored) {
  for (const std::string password : {"vrex secret", "wrong"}) {
    auto request = request_for("p", broker.url());
    request["mqttPassword"] = password;
    const auto outcome = invoke("enter_workspace_mqtt", {{"request", request}});
    EXPECT_FALSE(outcome.response.ok);
    EXPECT_TRUE(
        outcome.response.body.starts_with(R"(vrexerr:{"code":"mqtt.connection_rejected","params":{"return_code":)"))
        << outcome.response.body;
    EXPECT_EQ(outcome.response.body.find(password), std::string::npos);
    EXPECT_EQ(invoke("request_app_status").response.body, code_of("mqtt.session_inactive"));
  }
}

TEST_F(WorkspaceSession, BadRequestsAreRefusedBeforeTheBodyWithoutShowingThePassword) {
  struct Row {
    Json request;
    std::string error_start;
  };
  Json no_device = request_for("p", broker.url());
  no_device.erase("deviceId");
  Json numeric_password = request_for("p", broker.url());
  numeric_password["mqttPassword"] = 12345678;
  const Row rows[] = {
      {no_device, "invalid args `request` for command `enter_workspace_mqtt`"},
      {numeric_password, "invalid args `request` for command `enter_workspace_mqtt`"},
      {"text", "invalid args `request` for command `enter_workspace_mqtt`"},
  };
  for (const Row& row : rows) {
    const auto outcome = invoke("enter_workspace_mqtt", {{"request", row.request}});
    EXPECT_FALSE(outcome.response.ok);
    EXPECT_TRUE(outcome.response.body.starts_with(row.error_start)) << outcome.response.body;
    EXPECT_EQ(outcome.response.body.find("12345678"), std::string::npos) << outcome.response.body;
    EXPECT_EQ(outcome.response.body.find("secret"), std::string::npos) << outcome.response.body;
  }
}

TEST_F(WorkspaceSession, IdentityCommandAnswersTheThreeKeys) {
  const auto outcome = invoke("workspace_mqtt_identity");
  ASSERT_TRUE(outcome.response.ok);
  const auto identity = mqtt_service::workspace_mqtt_identity();
  EXPECT_EQ(outcome.response.body, R"({"clientId":")" + identity.client_id + R"(","deviceId":")" + identity.device_id +
                                       R"(","platformId":")" + identity.platform_id + R"("})");
}

// The program's command table answers a whole session through zanthore-cli, one call after the
// other's answer.
TEST_F(WorkspaceSession, ZanthoreCliEntersAsksForTheProjectorsAndLeaves) {
  render_sim::RenderSim sim(sim_options("cli"));
  ASSERT_EQ(sim.start(), std::nullopt);
  TempDir folder;
  const Json enter_line = {
      {"id", 1}, {"cmd", "enter_workspace_mqtt"}, {"args", {{"request", request_for("cli", broker.url())}}}};
  std::filesystem::copy_file(ZANTHORE_CLI, folder.path() / "zanthore-cli");
  LineSession cli(folder.path() / "zanthore-cli", folder.path() / "cli.err");
  std::vector<Json> answers;
  std::string output;
  for (const std::string& line :
       std::vector<std::string>{enter_line.dump(), R"({"id":2,"cmd":"request_app_status","args":{}})",
                                R"({"id":3,"cmd":"leave_workspace_mqtt","args":{}})"}) {
    const std::string answer = cli.exchange(line);
    output += answer + "\n";
    answers.push_back(Json::parse(answer, nullptr, false));
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["ok"], true) << output;
  EXPECT_EQ(answers[0]["result"]["publishTopic"], "vrex/3dmapping/tester/cli/app2pc");
  EXPECT_FALSE(answers[0]["result"].contains("claim")) << output;
  EXPECT_EQ(answers[1]["ok"], true) << output;
  EXPECT_EQ(answers[1]["result"]["pcReady"], true);
  EXPECT_EQ(answers[1]["result"]["projectorIds"], Json::array({1, 2}));
  EXPECT_EQ(answers[2].dump(), R"({"id":3,"ok":true,"result":null})");
}

EnterWorkspaceMqttRequest scripted_request(std::uint16_t port) {
  EnterWorkspaceMqttRequest request;
  request.business_username = "tester";
  request.project_id = "scripted";
  request.broker_uri = "mqtt://127.0.0.1:" + std::to_string(port);
  request.mqtt_username = kUser;
  request.mqtt_password.value = kPassword;
  request.client_id = "client";
  request.device_id = "device";
  return request;
}

// Plays a broker that accepts the connection once `answer` is set, then records whether the
// client published its offline status and closed the connection.
struct HeldBackBroker {
  std::atomic<bool> connect_seen{false};
  std::atomic<bool> answer{false};
  std::atomic<bool> offline_then_closed{false};
  mqtt_testing::ScriptedBroker broker{[this](mqtt_testing::ScriptedLink& link) {
    if (!link.read_packet()) return;
    connect_seen = true;
    if (!vrex::testing::waitUntil([&] { return answer.load(); }, 15s)) return;
    link.send(mqtt_testing::connack(0));
    if (!link.read_until(0x82, 5s)) return;
    link.send(mqtt_testing::suback(0));
    if (!link.read_until(0x31, 5s)) return;  // the retained online status
    const auto offline = link.read_until(0x31, 5s);
    const std::string text = offline ? std::string(offline->begin(), offline->end()) : "";
    offline_then_closed = text.find(R"("need_response":false)") != std::string::npos && link.closed_within(5s);
  }};
};

// Entries without a program: the shutdown signal a program of an earlier test raised as it ended
// (the last one built is the current one) would end their connects at once.
class WorkspaceSessionScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    vrex::framework::makeCurrentShutdownSignal(std::make_shared<vrex::framework::ShutdownSignal>());
  }
};

TEST_F(WorkspaceSessionScripted, ASessionLockPoisonedDuringTheHandshakeStopsTheNewWorker) {
  testing_support::OwnPipelineState state;
  HeldBackBroker held;
  auto entering = std::async(std::launch::async, [&] {
    return mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(state), scripted_request(held.broker.port()));
  });
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return held.connect_seen.load(); }, 10s));
  state.workspace_mqtt_session->poison_for_testing();
  held.answer = true;
  const auto entered = entering.get();
  EXPECT_EQ(entered.error(),
            R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"workspace_mqtt.session"}})");
  held.broker.join();
  EXPECT_TRUE(held.offline_then_closed);
}

TEST_F(WorkspaceSessionScripted, ASessionStoredMeanwhileByAnotherEntryIsStoppedAndReplaced) {
  testing_support::OwnPipelineState state;
  HeldBackBroker first;
  auto entering = std::async(std::launch::async, [&] {
    return mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(state), scripted_request(first.broker.port()));
  });
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return first.connect_seen.load(); }, 10s));
  // A second entry completes while the first waits for its broker.
  HeldBackBroker second;
  second.answer = true;
  ASSERT_TRUE(
      mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(state), scripted_request(second.broker.port())).ok());
  first.answer = true;
  const auto entered = entering.get();
  ASSERT_TRUE(entered.ok()) << entered.error();
  second.broker.join();
  EXPECT_TRUE(second.offline_then_closed);
  {
    auto slot = state.workspace_mqtt_session->lock();
    ASSERT_TRUE((*slot)->has_value());
    EXPECT_EQ((**slot)->info.broker_uri, "mqtt://127.0.0.1:" + std::to_string(first.broker.port()));
  }
  ASSERT_TRUE(mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(state), "test").ok());
  first.broker.join();
  EXPECT_TRUE(first.offline_then_closed);
}

TEST_F(WorkspaceSessionScripted, ABrokerThatNeverAnswersEndsInHandshakeTimeout) {
  testing_support::OwnPipelineState state;
  HeldBackBroker silent;
  mqtt_service::EnterOptions options;
  options.handshake_wait = 300ms;
  const auto entered = mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(state),
                                                          scripted_request(silent.broker.port()), options);
  EXPECT_EQ(entered.error(), code_of("mqtt.handshake_timeout"));
  EXPECT_FALSE(state.workspace_mqtt_session->lock().value()->has_value());
  silent.answer = true;  // lets the script end
}

// ---- Hostile brokers ----

// Accepts the session as a broker does: CONNACK 0, SUBACK, and reads the online status.
bool accept_session(mqtt_testing::ScriptedLink& link) {
  if (!link.read_packet()) return false;
  link.send(mqtt_testing::connack(0));
  if (!link.read_until(0x82, 5s)) return false;
  link.send(mqtt_testing::suback(1));
  return link.read_until(0x31, 5s).has_value();
}

// Sends `bytes` one at a time, `gap` apart, until they are all out or `done` is set.
void trickle(mqtt_testing::ScriptedLink& link, const mqtt_testing::RawBytes& bytes, std::chrono::milliseconds gap,
             const std::atomic<bool>& done) {
  for (const std::uint8_t byte : bytes) {
    if (done || !link.send({byte})) return;
    std::this_thread::sleep_for(gap);
  }
}

struct HostileRow {
  const char* name;
  // What the broker does once the session stands, until `done`.
  std::function<void(mqtt_testing::ScriptedLink&, const std::atomic<bool>& done)> misbehave;
  // What the test does meanwhile to meet it (the page publishing, say).
  std::function<void(SessionCommands&)> provoke;
  // The reason the lost link reports: an error code, or a plain text.
  std::string error;
  std::chrono::milliseconds error_within;
};

// How long a hostile broker keeps its link open at most while the test is not done with it: far
// more than a case takes, its provocation under a sanitizer on busy cores included. A link closed
// before the end would end the session with the broker's close instead of its misbehaviour.
constexpr auto kHostileLinkHeldAtMost = 300s;

class HostileBroker : public SessionCommands {
 protected:
  // One session against a broker playing `row`; returns when the session stands.
  void enter_against(const HostileRow& row) {
    done_ = false;
    link_held_too_long_ = false;
    broker_ = std::make_unique<mqtt_testing::ScriptedBroker>([this, &row](mqtt_testing::ScriptedLink& link) {
      link.limit_receive_buffer(64 << 10);
      if (!accept_session(link)) return;
      row.misbehave(link, done_);
      // The link stays open until the test is done with it.
      if (!vrex::testing::waitUntil([&] { return done_.load(); }, kHostileLinkHeldAtMost)) link_held_too_long_ = true;
    });
    const auto entered =
        invoke("enter_workspace_mqtt", {{"request", request_for("hostile", "mqtt://127.0.0.1:" +
                                                                              std::to_string(broker_->port()))}});
    ASSERT_TRUE(entered.response.ok) << entered.response.body;
  }
  void finish() {
    done_ = true;
    if (broker_) broker_->join();
    broker_.reset();
    EXPECT_FALSE(link_held_too_long_) << "the test was not done with the broker's link within "
                                      << kHostileLinkHeldAtMost.count() << " s, so the broker closed it";
  }
  void TearDown() override {
    finish();
    SessionCommands::TearDown();
  }

  std::atomic<bool> done_{false};
  std::atomic<bool> link_held_too_long_{false};
  std::unique_ptr<mqtt_testing::ScriptedBroker> broker_;
};

// Publishes of 1 MiB that a client's socket cannot all hold while its broker reads nothing: the
// most its send buffer grows to (the system's limit) and the broker's small receive buffer, and
// two more. Each publish costs the program a parse of its arguments, seconds under a sanitizer, so
// there are no more than that.
int publishes_past_the_socket_buffers() {
  long send_buffer_limit = 4L << 20;
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  long least = 0, initial = 0, most = 0;
  if (limits >> least >> initial >> most) send_buffer_limit = std::max(send_buffer_limit, most);
  return static_cast<int>(send_buffer_limit >> 20) + 3;
}

// The misbehaving brokers, one test case each (they take seconds each, longer under a sanitizer).
const mqtt_testing::RawBytes& hostile_publish() {
  static const mqtt_testing::RawBytes publish =
      mqtt_testing::publish_packet("vrex/3dmapping/tester/hostile/pc2app", R"({"action":"start_gamma_black_ok"})");
  return publish;
}

const std::vector<HostileRow>& hostile_rows() {
  static const std::vector<HostileRow> rows = {
      {"PublishTrickled",
       [](auto& link, const auto& done) { trickle(link, hostile_publish(), 400ms, done); }, nullptr,
       "mqtt.packet_read_stalled", 3000ms},
      {"StopsReading", [](auto&, const auto&) {},
       [](SessionCommands& commands) {
         // More than the two socket buffers hold.
         static const std::string flood =
             R"({"action":"flood","data":{"blob":")" + std::string(1 << 20, 'x') + R"("}})";
         for (int i = 0, publishes = publishes_past_the_socket_buffers(); i < publishes; ++i) {
           commands.invoke_text("workspace_mqtt_publish", flood);
         }
       },
       "mqtt.packet_write_stalled", 14000ms},
      {"HundredMegabytesAnnouncedTwoSent",
       [](auto& link, const auto&) { link.send({0x30, 0x80, 0xC2, 0xD7, 0x2F, 0x00, 0x05}); }, nullptr,
       "mqtt.packet_read_stalled", 2000ms},
      {"DropInsideAPacket",
       [](auto& link, const auto&) {
         link.send(mqtt_testing::RawBytes(hostile_publish().begin(), hostile_publish().begin() + 6));
         link.close();
       },
       nullptr, "unexpected end of stream", 2000ms},
  };
  return rows;
}

class HostileBrokerRow : public HostileBroker, public ::testing::WithParamInterface<std::size_t> {};

// Each misbehaving broker ends the session with its own error within its bound, while the
// program answers its commands; and leaving meanwhile (the stop flag) takes effect at once.
TEST_P(HostileBrokerRow, EndsTheSessionWithItsErrorInTimeAndLeavingCutsItShort) {
  const HostileRow& row = hostile_rows().at(GetParam());
  // The broker has its way: the record tells of the lost link and why, in time.
  enter_against(row);
  if (HasFatalFailure()) return;
  if (row.provoke) row.provoke(*this);
  const auto start = std::chrono::steady_clock::now();
  Json runtime;
  std::chrono::milliseconds slowest_answer{0};
  const bool lost = vrex::testing::waitUntil(
      [&] {
        const auto asked = std::chrono::steady_clock::now();
        runtime = Json::parse(invoke("workspace_mqtt_runtime").response.body);
        slowest_answer = std::max(slowest_answer, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - asked));
        return runtime["lastError"] != "";
      },
      vrex::testing::roomFor(row.error_within) + 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(lost) << "the session never ended: " << runtime.dump();
  EXPECT_LT(took, vrex::testing::roomFor(row.error_within));
  EXPECT_LT(slowest_answer, vrex::testing::roomFor(1000ms)) << "the program stopped answering";
  const auto reason = parse_envelope(runtime["lastError"].get<std::string>());
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code(), "mqtt.connection_lost");
  const std::string error = reason->params().at("error");
  EXPECT_TRUE(error == row.error || is_error_code(error, row.error)) << error;
  EXPECT_EQ(runtime["canStartActiveCapture"], false);
  EXPECT_TRUE(invoke("leave_workspace_mqtt").response.ok);
  finish();

  // The same broker, left while it misbehaves: the worker sees its stop flag at once.
  enter_against(row);
  if (HasFatalFailure()) return;
  if (row.provoke) row.provoke(*this);
  std::this_thread::sleep_for(300ms);
  const auto leaving = std::chrono::steady_clock::now();
  const auto left = invoke("leave_workspace_mqtt");
  EXPECT_TRUE(left.response.ok) << left.response.body;
  EXPECT_LT(std::chrono::steady_clock::now() - leaving, vrex::testing::roomFor(2500ms))
      << "leaving waited for the broker";
  EXPECT_TRUE(invoke("workspace_mqtt_runtime").response.ok);
  finish();
}

INSTANTIATE_TEST_SUITE_P(EachBroker, HostileBrokerRow, ::testing::Range<std::size_t>(0, hostile_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(hostile_rows().at(info.param).name);
                         });

// A CONNACK that trickles in fails entering within the packet's bound, not the handshake's 15 s.
TEST_F(HostileBroker, ATrickledConnackFailsEnteringWithinThePacketBound) {
  std::atomic<bool> done{false};
  mqtt_testing::ScriptedBroker broker([&](mqtt_testing::ScriptedLink& link) {
    if (!link.read_packet()) return;
    trickle(link, mqtt_testing::connack(0), 600ms, done);
    link.closed_within(5s);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto entered = invoke("enter_workspace_mqtt",
                              {{"request", request_for("p", "mqtt://127.0.0.1:" + std::to_string(broker.port()))}});
  done = true;
  EXPECT_FALSE(entered.response.ok);
  EXPECT_EQ(entered.response.body, code_of("mqtt.packet_read_stalled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(3s));
}

// A line that carries the broker's bytes at 256 KB/s (a remote broker, a slow or lossy link): a
// valid pc_ready of 300 KB takes over a second to arrive, yet it keeps coming, so it is read whole,
// and the session stands for the plain one behind it.
TEST_F(SessionCommands, AMessageThatTakesSecondsOnASlowLineIsReadAndTheSessionStands) {
  constexpr std::size_t kBytesPerSecond = 256 * 1024;
  constexpr std::size_t kPiece = 8 * 1024;
  const std::string topic = "vrex/3dmapping/tester/slow/pc2app";
  const std::string large =
      Json{{"action", "pc_ready"},
           {"version", "1.2"},
           {"data", {{"ready", true}, {"projector_ids", {1}}, {"note", std::string(300'000, 'n')}}}}
          .dump();
  std::atomic<bool> done{false};
  mqtt_testing::ScriptedBroker broker([&](mqtt_testing::ScriptedLink& link) {
    if (!accept_session(link)) return;
    const mqtt_testing::RawBytes packet = mqtt_testing::publish_packet(topic, large);
    for (std::size_t at = 0; at < packet.size() && !done; at += kPiece) {
      const auto end = packet.begin() + static_cast<long>(std::min(packet.size(), at + kPiece));
      if (!link.send(mqtt_testing::RawBytes(packet.begin() + static_cast<long>(at), end))) return;
      std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 * kPiece / kBytesPerSecond));
    }
    link.send(mqtt_testing::publish_packet(
        topic, R"({"action":"pc_ready","version":"1.2","data":{"ready":true,"projector_ids":[1,2]}})"));
    vrex::testing::waitUntil([&] { return done.load(); }, 60s);
  });
  const auto entered = invoke("enter_workspace_mqtt",
                              {{"request", request_for("slow", "mqtt://127.0.0.1:" + std::to_string(broker.port()))}});
  ASSERT_TRUE(entered.response.ok) << entered.response.body;
  Json runtime;
  const bool both = vrex::testing::waitUntil(
      [&] {
        runtime = Json::parse(invoke("workspace_mqtt_runtime").response.body);
        return runtime["pcReadySeq"] == 2 || runtime["lastError"] != "";
      },
      30s);
  done = true;
  broker.join();
  ASSERT_TRUE(both) << "the two messages were not read within 30 s: " << runtime.dump();
  EXPECT_EQ(runtime["lastError"], "");
  EXPECT_EQ(runtime["pcReady"], true);
  EXPECT_EQ(runtime["projectorIds"], Json({1, 2}));
  EXPECT_EQ(runtime["canStartActiveCapture"], true);
}

// Entries whose connection hangs (a broker whose listen queue is full drops the connection
// attempts) hold the blocking pool, never the workers of the asynchronous commands: another
// entry is answered while as many hang as there are workers.
TEST_F(HostileBroker, EntriesThatHangInConnectLeaveTheAsynchronousCommandsAnswered) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // One connection fills the queue; nothing is ever accepted.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string uri = "mqtt://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const unsigned workers = app->app().runtime().workerThreads();
  std::atomic<unsigned> answered{0};
  for (unsigned i = 0; i < workers; ++i) {
    app->host().invokeAsync("enter_workspace_mqtt",
                            vrex::framework::InvokePayload::fromJson(Json{{"request", request_for("p", uri)}}.dump()),
                            [&](vrex::framework::InvokeResponse) { ++answered; });
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(answered.load(), 0u) << "the hanging entries should still hang";
  Json blank = request_for("p", uri);
  blank["deviceId"] = " ";
  const auto other = invoke("enter_workspace_mqtt", {{"request", blank}}, vrex::testing::roomFor(2s));
  EXPECT_TRUE(other.answered) << "no worker was left for another asynchronous command";
  EXPECT_EQ(other.response.body, code_of("mqtt.missing_device_id"));
  // Closing the listener refuses the hanging attempts at their next try.
  ::close(listener);
  ::close(filler);
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return answered.load() == workers; }, 20s));
}

}  // namespace
}  // namespace zanthore

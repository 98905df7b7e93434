/*
 * Follows an outgoing message from the call that queues it to the text that is sent, without a
 * broker. The tests put a session into a slot and keep the receiving end of its queue, so they can
 * read what was queued or close the queue as an ended worker would. Status reports travel as a
 * marker with two flags and take on the device list only when the item becomes a message. Later
 * tests cover how a session closes, with acts that still hold it open, and the publish command
 * called through the framework and through the command line program.
 */
#include "mqtt/mqtt_publish.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

#include "app/app_cleanup.h"
#include "app/app_state.h"
#include "app/area_contexts.h"
#include "mqtt/mqtt_commands.h"
#include "mqtt/mqtt_envelope.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/Wait.h"

namespace zanthore {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kInactive = R"(vrexerr:{"code":"mqtt.session_inactive","params":{}})";
const std::string kPoisoned =
    R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"workspace_mqtt.session"}})";
// The worker has ended by itself: a coded error the page can word, not the queue's own text.
const std::string kClosed = R"(vrexerr:{"code":"mqtt.session_lost","params":{}})";

WorkspaceMqttSessionInfo session_info() {
  WorkspaceMqttSessionInfo info;
  info.publish_topic = "vrex/3dmapping/biz/p1/app2pc";
  // queue_publish and queue_app_status are not given a platform id, so the one expected on their
  // items is this one, read from the session.
  info.platform_id = "Gige-0A1B2C";
  return info;
}

// A session slot with an entered session whose worker end the test holds.
struct EnteredSession {
  // Opens a queue, keeps the receiver here and moves the sender into the session. The slot is
  // locked only for the last statement. Its lock must still be usable then, so a test that poisons
  // the slot has to do it afterwards.
  explicit EnteredSession(WorkspaceMqttSessionSlot& slot) {
    auto [sender, receiver] = MqttOutgoingQueue::open();
    worker_end.emplace(std::move(receiver));
    slot.lock().value()->emplace(std::move(sender), session_info());
  }
  // Takes the oldest queued item. An empty queue marks the test as failed and gives a default
  // item, so the caller's checks still run instead of reading an empty optional.
  OutgoingMqttMessage next() {
    auto item = worker_end->try_receive();
    EXPECT_TRUE(item) << "nothing was queued";
    return item ? std::move(*item.item) : OutgoingMqttMessage{};
  }
  // Optional, so that a test can destroy the receiver alone and leave the session in its slot, as
  // when the worker has ended.
  std::optional<MqttOutgoingQueue::Receiver> worker_end;
};

// Runs `call` and returns what it printed to the console.
template <class Call>
std::string console_of(Call call) {
  // Both streams are captured before the call. The result is all of stdout followed by all of
  // stderr, so it does not show how lines of the two were interleaved.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  call();
  std::string out = testing::internal::GetCapturedStdout();
  return out + testing::internal::GetCapturedStderr();
}

TEST(QueuePublish, RefusalsDropTheItemAndLogNothing) {
  // `arrange` gets the optional itself, so a row can leave it empty, fill it, or fill it and then
  // drop the receiver.
  struct Row {
    const char* name;
    std::function<void(WorkspaceMqttSessionSlot&, std::optional<EnteredSession>&)> arrange;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no session", [](auto&, auto&) {}, kInactive},
      {"worker ended",
       [](auto& slot, auto& entered) {
         entered.emplace(slot);
         // Destroying the receiver closes the queue, while the slot still holds a session with its
         // sender. The refusal therefore comes from the send, not from an empty slot.
         entered->worker_end.reset();
       },
       kClosed},
      {"poisoned lock",
       [](auto& slot, auto& entered) {
         // The session goes in first, because entering it needs the lock. The queue is still open
         // here, so the poisoned lock alone causes the refusal.
         entered.emplace(slot);
         slot.poison_for_testing();
       },
       kPoisoned},
  };
  for (const Row& row : rows) {
    for (const bool app_status : {false, true}) {
      // Slot and session are new for each call, so a poisoned lock or closed queue does not carry
      // over from one row to the next.
      WorkspaceMqttSessionSlot slot{"workspace_mqtt.session"};
      std::optional<EnteredSession> entered;
      row.arrange(slot, entered);
      Result<void> outcome;
      const std::string console = console_of([&] {
        outcome = app_status ? mqtt_service::queue_app_status(slot, true, "pre_capture")
                             : mqtt_service::queue_publish(slot, "start_gamma_black", Json::object(), false, "test");
      });
      ASSERT_FALSE(outcome.ok()) << row.name;
      EXPECT_EQ(outcome.error(), row.error) << row.name << " app_status=" << app_status;
      EXPECT_EQ(console, "") << row.name;
      // Only the poisoned row still has a receiver here. The first row entered no session and the
      // second dropped its worker end.
      if (entered && entered->worker_end) {
        EXPECT_FALSE(entered->worker_end->try_receive()) << row.name;
      }
      // A refusal leaves the session as it was.
      if (row.error == kClosed) {
        // The dead session is not cleared by the failed publish. The other rows have nothing to
        // look at: one has no session, the other a lock that refuses.
        EXPECT_TRUE(slot.lock().value()->has_value());
      }
    }
  }
}

TEST(QueuePublish, QueuesTheItemForTheWorkerAndLogsIt) {
  WorkspaceMqttSessionSlot slot{"workspace_mqtt.session"};
  EnteredSession entered(slot);
  const std::string console = console_of([&] {
    // The members are given as projector_ids, then index, but the logged data shows index first,
    // since the Json object sorts its keys. The list [2,1] keeps its order.
    ASSERT_TRUE(mqtt_service::queue_publish(slot, "show_pattern_example", Json{{"projector_ids", {2, 1}}, {"index", 3}},
                                            true, "workspace_mqtt_publish")
                    .ok());
  });
  EXPECT_EQ(console,
            "[app] [info] MqttService: queued publish. action='show_pattern_example', retain=true, "
            "reason='workspace_mqtt_publish', data={\"index\":3,\"projector_ids\":[2,1]}.\n");
  const OutgoingMqttMessage item = entered.next();
  EXPECT_EQ(item.action, "show_pattern_example");
  // The item carries no id of its own; build_envelope generates one when it is given none.
  EXPECT_FALSE(item.msg_id.has_value());
  EXPECT_EQ(item.platform_id, "Gige-0A1B2C");
  EXPECT_EQ(item.data, (Json{{"index", 3}, {"projector_ids", {2, 1}}}));
  EXPECT_TRUE(item.retain);
}

TEST(QueueAppStatus, QueuesTheRetainedMarkerThatAlwaysAsksForAResponse) {
  WorkspaceMqttSessionSlot slot{"workspace_mqtt.session"};
  EnteredSession entered(slot);
  // Both values go through one session. Each call must queue exactly the item that next() then
  // takes, or the second round would read the wrong one.
  for (const bool ready : {true, false}) {
    const std::string console = console_of(
        [&] { ASSERT_TRUE(mqtt_service::queue_app_status(slot, ready, "set_sampling_devices_ready").ok()); });
    EXPECT_EQ(console, std::string("[app] [info] MqttService: queued app_status publish. ready=") +
                           (ready ? "true" : "false") + ", reason='set_sampling_devices_ready'.\n");
    const OutgoingMqttMessage item = entered.next();
    // This is a marker inside the queue, not the action that is sent. message_for_queued_item
    // turns it into "app_status".
    EXPECT_EQ(item.action, "__app_status__");
    EXPECT_FALSE(item.msg_id.has_value());
    EXPECT_EQ(item.platform_id, "Gige-0A1B2C");
    // Only the two flags are queued. The devices are left out, because they are read from the
    // registry when the item becomes a message.
    EXPECT_EQ(mqtt_service::message_text(item.data),
              std::string("{\"need_response\":true,\"ready\":") + (ready ? "true" : "false") + "}");
    EXPECT_TRUE(item.retain);
  }
}

TEST(UploadCompletedNotifier, QueuesOnItsCapturedQueueWithoutTheSessionAndLogsAClosedQueue) {
  auto [sender, receiver] = MqttOutgoingQueue::open();
  auto notifier = mqtt_service::upload_completed_notifier(sender, "Gige-01");
  // The session slot plays no part: the notifier runs while another thread holds that lock.
  WorkspaceMqttSessionSlot slot{"workspace_mqtt.session"};
  auto held = slot.lock();
  ASSERT_TRUE(held.ok());
  std::string console = console_of([&] { notifier("cam-1", "loc-9"); });
  // A successful notification prints nothing, unlike queue_publish, which logs each item it
  // queues.
  EXPECT_EQ(console, "");
  auto item = receiver.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(item.item->action, "upload_completed");
  EXPECT_FALSE(item.item->msg_id.has_value());
  EXPECT_EQ(item.item->platform_id, "Gige-01");
  EXPECT_EQ(mqtt_service::message_text(item.item->data), R"({"device_id":"cam-1","location_id":"loc-9"})");
  EXPECT_FALSE(item.item->retain);

  { auto gone = std::move(receiver); }
  // The block above moved the receiver into a local and destroyed it, which closed the queue. The
  // notifier gives its caller no result, so the failure shows only as this warning, with the
  // queue's own text rather than a coded error.
  console = console_of([&] { notifier("cam-1", "loc-9"); });
  EXPECT_EQ(console, "[app] [warn] UploadCompleted: MQTT notify failed. error='sending on a closed channel'.\n");
}

TEST(QueuedItem, BecomesItsEnvelopeOrTheAppStatusOfTheDevicesRegisteredNow) {
  NamedMutex<SamplingDeviceMap> registry("sampling_devices.map");
  SamplingDevice camera;
  camera.device_id = "cam-1";
  camera.device_name = "Front";
  camera.ready = true;
  camera.init_ready = true;
  camera.capture_mode = "idle";
  // The camera is registered as ready and prepared, so a false ready in a report below can only
  // come from the queued item.
  registry.lock().value()->emplace("cam-1", camera);

  // Builds an item with a fixed platform id and no retain, and converts it at once against the
  // registry as it stands at that moment.
  const auto message = [&](std::string action, std::optional<std::string> id, Json data) {
    return mqtt_service::message_for_queued_item(
        OutgoingMqttMessage{std::move(action), std::move(id), "Gige-01", std::move(data), false}, "0.3.0", registry);
  };
  EXPECT_EQ(mqtt_service::message_text(message("take_photo_ok", "req-4", Json{{"ok", true}})),
            R"({"action":"take_photo_ok","data":{"ok":true},"msgId":"req-4","platform_id":"Gige-01","version":"1.2"})");

  struct Row {
    Json data;
    bool ready;
    bool need_response;
  };
  // The first two rows give both flags as booleans and they are taken as given. In the third, "no"
  // is not a boolean and need_response is absent; in the fourth the data is null. Each flag that
  // cannot be read counts as true.
  const Row rows[] = {
      {Json{{"ready", false}, {"need_response", true}}, false, true},
      {Json{{"ready", true}, {"need_response", false}}, true, false},
      {Json{{"ready", "no"}}, true, true},
      {Json(), true, true},
  };
  for (const Row& row : rows) {
    Json status = message("__app_status__", std::nullopt, row.data);
    EXPECT_EQ(status.at("action"), "app_status") << row.data;
    EXPECT_EQ(status.at("need_response"), row.need_response) << row.data;
    // The report combines the item's flag with the device's own: with false in the item the ready
    // camera is reported as not ready, with true its own value shows.
    EXPECT_EQ(status.at("data").at("devices").at(0).at("ready"), row.ready) << row.data;
    EXPECT_EQ(status.at("data").at("devices").at(0).at("app_version"), "0.3.0");
  }
  // A poisoned registry counts as empty.
  registry.poison_for_testing();
  // The lock refuses although cam-1 is still registered. The report goes out with an empty list
  // instead of failing.
  EXPECT_EQ(message("__app_status__", std::nullopt, Json::object()).at("data"), (Json{{"devices", Json::array()}}));
}

TEST(WorkspaceMqttSession, DroppingASessionStopsAndJoinsItsWorker) {
  WorkspaceMqttSessionSlot slot{"workspace_mqtt.session"};
  EnteredSession entered(slot);
  {
    auto session = slot.lock();
    ASSERT_TRUE(session.ok());
    // The flag is shared, so this copy can still be read once the session that owned it is gone.
    auto stop = (*session)->value().stop;
    (*session)->value().worker.emplace([stop] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
    });
    (*session)->reset();
    // The worker loops until the flag is set. A reset that waited for it without setting the flag
    // first would never return, and this line would not be reached.
    EXPECT_TRUE(stop->load());
  }
}

// An act that lit the session's projectors ends what it started on them before the session
// closes: closing tells it and waits for its hold (bounded), and only then stops the worker, which
// still sends what the act queued on its line. Once closing, no act takes a new hold.
TEST(WorkspaceMqttSession, ClosingLetsTheActThatLitItsProjectorsEndWhatItStartedFirst) {
  WorkspaceMqttSessionSlot slot{"workspace_mqtt.session"};
  EnteredSession entered(slot);
  // The line is taken while the session is open. It brings its own way to the queue and the
  // session's acts, so it can be used later without going through the slot.
  auto line = mqtt_service::session_line(slot);
  ASSERT_TRUE(line.ok());
  std::shared_ptr<std::atomic<bool>> stop;
  {
    // The lock lives only in this block. It has to be free again before the closing thread asks
    // for it.
    auto session = slot.lock();
    stop = (*session)->value().stop;
    (*session)->value().worker.emplace([stop] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
    });
  }
  std::optional<mqtt_service::SessionOpenActs::Hold> open = line->acts->hold();
  ASSERT_TRUE(open);
  // Closing waits for the hold, so it needs a thread of its own; on this one it would run into its
  // time bound. The temporary guard lasts for the whole statement, so the slot stays locked while
  // the session closes.
  auto closing = std::async(std::launch::async, [&slot] { slot.lock().value()->reset(); });
  // Waiting for the closing state comes first. Without it the next hold could be asked for before
  // the other thread had begun, and would be granted.
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return line->acts->closing(); })) << "the act was not told within 10 s";
  EXPECT_FALSE(line->acts->hold()) << "a hold taken once the session closes";
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "closed before the act had ended what it started";
  // The worker must still be running, because what the act queues next has yet to be sent.
  EXPECT_FALSE(stop->load());
  // The end goes on the act's line, to the session it began on, although the slot holds none.
  ASSERT_TRUE(mqtt_service::queue_on_line(*line, "end_gamma_white", Json{{"device_id", "cam-1"}}, false, "test").ok());
  // Giving up the hold is what lets the closing go on to stop the worker.
  open.reset();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "the session did not close once the act had ended";
  EXPECT_TRUE(stop->load());
  // The item reached the same receiver the session was entered with, though it was queued while
  // the session was closing.
  EXPECT_EQ(entered.next().action, "end_gamma_white");

  // An act that never ends holds the closing up for the bound alone.
  auto shared = std::make_shared<mqtt_service::SessionOpenActs>();
  auto stuck = shared->hold();
  ASSERT_TRUE(stuck);
  // `stuck` is still held after 20 ms, so close gives up and reports it by returning false.
  EXPECT_FALSE(shared->close(20ms));
}

// Runs the publish command as the page would call it, through a test app whose handler comes from
// the command table. The context is worked out from `state` at each call, so a session a test puts
// into the state's slot is the one the command finds.
class PublishCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>();
    // The commands go into the table before its handler is passed to the builder. The lambda holds
    // its own shared pointer, so the state lives as long as the command can ask for its context.
    add_mqtt_commands(
        table, state->workspace_claim, [state = state] { return workspace_mqtt_context(*state); }, CleanupSteps{});
    vrex::framework::Builder builder;
    builder.invokeHandler(table.handler());
    app = std::make_unique<vrex::framework::TestApp>(std::move(builder));
  }

  // Members are destroyed in reverse order: the app goes first, then the table its handler came
  // from, then this reference to the state.
  std::shared_ptr<AppState> state;
  CommandTable table;
  std::unique_ptr<vrex::framework::TestApp> app;
};

TEST_F(PublishCommand, WithoutASessionTheCallIsRejectedWithSessionInactive) {
  const auto outcome = app->invoke("workspace_mqtt_publish", R"({"action":"start_gamma_black","data":{}})");
  // The refusal is already there when invoke returns; nothing has to be waited for.
  EXPECT_TRUE(outcome.answered_on_return);
  EXPECT_FALSE(outcome.response.ok);
  EXPECT_EQ(outcome.response.body, kInactive);
}

TEST_F(PublishCommand, QueuesWithRetainFalseUnlessTrueIsGiven) {
  EnteredSession entered(*state->workspace_mqtt_session);
  struct Row {
    const char* args;
    bool retain;
    const char* data;
  };
  // An absent retain and a null one both mean false. For data, null is a value like any other and
  // is queued as null, while leaving data out is refused, as the next test shows.
  const Row rows[] = {
      {R"({"action":"start_gamma_black","data":{}})", false, "{}"},
      {R"({"action":"start_gamma_black","data":{},"retain":null})", false, "{}"},
      {R"({"action":"show_pattern_example","data":[1,"x"],"retain":true})", true, "[1,\"x\"]"},
      {R"({"action":"show_pattern_example","data":null,"retain":false})", false, "null"},
  };
  for (const Row& row : rows) {
    std::string console;
    const auto outcome = [&] {
      // Only the invoke is captured, and the capture ends before the checks, so their failure
      // messages are not swallowed.
      testing::internal::CaptureStdout();
      auto result = app->invoke("workspace_mqtt_publish", row.args);
      console = testing::internal::GetCapturedStdout();
      return result;
    }();
    ASSERT_TRUE(outcome.response.ok) << row.args << ": " << outcome.response.body;
    EXPECT_EQ(outcome.response.body, "null");
    // The reason in the log is the command's name; the caller's arguments do not supply it.
    EXPECT_NE(console.find("reason='workspace_mqtt_publish'"), std::string::npos) << console;
    const OutgoingMqttMessage item = entered.next();
    EXPECT_EQ(item.retain, row.retain) << row.args;
    EXPECT_EQ(mqtt_service::message_text(item.data), row.data) << row.args;
  }
}

TEST_F(PublishCommand, BadArgumentsAreRefusedBeforeAnythingIsQueued) {
  // A session is open, so a refusal here cannot be the one for a missing session.
  EnteredSession entered(*state->workspace_mqtt_session);
  // Deeper than the decoder's 128 levels; beyond 512 the framework refuses the whole call first.
  std::string deep;
  // 200 levels lie between the two limits, so the call gets past the framework and it is the
  // decoder that refuses `data`.
  for (int i = 0; i < 200; ++i) deep += '[';
  for (int i = 0; i < 200; ++i) deep += ']';
  struct Row {
    std::string args;
    std::string error_start;
  };
  const Row rows[] = {
      {R"({"data":{}})", "invalid args `action` for command `workspace_mqtt_publish`"},
      {R"({"action":7,"data":{}})", "invalid args `action` for command `workspace_mqtt_publish`"},
      {R"({"action":"a"})", "invalid args `data` for command `workspace_mqtt_publish`"},
      {R"({"action":"a","data":)" + deep + "}",
       "invalid args `data` for command `workspace_mqtt_publish`: nesting deeper than 128 levels"},
      {R"({"action":"a","data":{},"retain":"yes"})", "invalid args `retain` for command `workspace_mqtt_publish`"},
  };
  for (const Row& row : rows) {
    const auto outcome = app->invoke("workspace_mqtt_publish", row.args);
    EXPECT_FALSE(outcome.response.ok) << row.args.substr(0, 60);
    // Only the start is compared: it names the argument and the command, and what follows may be
    // worded differently.
    EXPECT_TRUE(outcome.response.body.starts_with(row.error_start)) << outcome.response.body;
  }
  // One look after the loop is enough, since an item queued by any of the calls would still be
  // waiting here.
  EXPECT_FALSE(entered.worker_end->try_receive());
}

// The command table of the program answers it too, through zanthore-cli.
TEST(ZanthoreCli, AnswersWorkspaceMqttPublishWithoutASession) {
  TempDir folder;
  // A copy of its own, so that nothing it writes beside itself lands in the build.
  std::filesystem::copy_file(ZANTHORE_CLI, folder.path() / "zanthore-cli");
  // The stream is a temporary, destroyed at the end of the statement. That writes and closes the
  // file before the child opens it.
  std::ofstream(folder.path() / "input.jsonl")
      << R"({"id":1,"cmd":"workspace_mqtt_publish","args":{"action":"start_gamma_black","data":{}}})"
      << "\n";
  // Errors written to stderr are dropped, so the output compared below is the program's stdout
  // alone. The copy is started by a relative path, so the child has to run in the folder.
  const ChildResult result =
      runChild("/bin/sh", {"-c", "exec ./zanthore-cli < input.jsonl 2>/dev/null"}, folder.path());
  // A refused command is still an answered one: the program reads to the end of its input and
  // exits with 0.
  EXPECT_EQ(result.exit_code, 0);
  // The coded error is itself JSON text inside a JSON string, hence the escaped quotes. The id of
  // the request comes back with it.
  EXPECT_EQ(result.output, R"({"id":1,"ok":false,"error":"vrexerr:{\"code\":\"mqtt.session_inactive\",\"params\":{}}"})"
                           "\n");
}

}  // namespace
}  // namespace zanthore

// The gamma requests queued per camera and the acknowledgement waits on the runtime counters.
#include "auto_exposure/gamma_signalling.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "app/app_state.h"
#include "common/error_code.h"
#include "vrex_testing/Allowance.h"

namespace {

using namespace zanthore;
using namespace zanthore::auto_exposure;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Enters a session into the state's slot and keeps the worker's end of its queue.
MqttOutgoingQueue::Receiver enter_session(AppState& state) {
  // The sender moves into the session slot while the receiver stays with the test, so whatever is
  // published on the session can be read back from the returned end.
  auto [sender, receiver] = MqttOutgoingQueue::open();
  state.workspace_mqtt_session->lock().value()->emplace(std::move(sender), WorkspaceMqttSessionInfo{});
  // A structured binding is not a plain local variable, so it is not moved implicitly on return;
  // the move has to be written out.
  return std::move(receiver);
}

// Both ends, 0.2 and 1.0, are accepted, while 0.19 and 1.01 fall just outside. NaN is in the list
// because each ordered comparison with it is false, so a check that only asks "below or above"
// would let it pass.
TEST(CheckBrightness, AcceptsTheClosedRangeOnly) {
  for (double accepted : {0.2, 0.5, 1.0}) EXPECT_TRUE(check_brightness(accepted).ok()) << accepted;
  for (double refused :
       {0.19, 1.01, 0.0, -0.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const auto checked = check_brightness(refused);
    ASSERT_FALSE(checked.ok()) << refused;
    EXPECT_EQ(checked.error(), AppError("auto_exposure.brightness_out_of_range").to_envelope());
  }
}

// On the session a phase began on, also once the workspace's slot holds another or none.
TEST(PublishGammaAction, QueuesOneRequestPerCameraInOrderOnTheLinesSession) {
  AppState state;
  auto worker_end = enter_session(state);
  // The line has to be taken while the slot still holds the session. The reset that follows
  // empties the slot, so the requests below can only arrive through the line itself.
  const auto line = mqtt_service::session_line(*state.workspace_mqtt_session).value();
  state.workspace_mqtt_session->lock().value()->reset();
  const std::vector<std::string> cameras{"cam-2", "cam-1"};
  ASSERT_TRUE(publish_gamma_action(line, kStartGammaWhite, cameras, 0.8).ok());
  ASSERT_TRUE(publish_gamma_action(line, kEndGammaBlack, std::span(cameras).first(1)).ok());
  // cam-2 comes before cam-1, which shows that the caller's order is kept rather than sorted. The
  // last entry has no brightness key because that call passes none, and it appears once because
  // the span holds only the first camera.
  const std::vector<std::pair<std::string, Json>> expected{
      {"start_gamma_white", {{"device_id", "cam-2"}, {"brightness", 0.8}}},
      {"start_gamma_white", {{"device_id", "cam-1"}, {"brightness", 0.8}}},
      {"end_gamma_black", {{"device_id", "cam-2"}}},
  };
  for (const auto& [action, data] : expected) {
    auto item = worker_end.try_receive();
    ASSERT_TRUE(item);
    EXPECT_EQ(item.item->action, action);
    EXPECT_EQ(item.item->data, data);
    EXPECT_FALSE(item.item->retain);
  }
  // Three requests were expected and three were taken; a further item would mean that a camera was
  // queued twice.
  EXPECT_FALSE(worker_end.try_receive());
}

TEST(PublishGammaAction, WithoutASessionOrOnOneWhoseWorkerEndedFailsWithTheQueuesError) {
  AppState state;
  EXPECT_TRUE(
      is_error_code(mqtt_service::session_line(*state.workspace_mqtt_session).error(), "mqtt.session_inactive"));
  // The optional lets the test destroy the receiver at a chosen point, after the line has been
  // taken, so the failure comes from publishing and not from session_line.
  std::optional<MqttOutgoingQueue::Receiver> worker_end = enter_session(state);
  const auto line = mqtt_service::session_line(*state.workspace_mqtt_session).value();
  worker_end.reset();
  const std::vector<std::string> cameras{"cam-1"};
  const auto published = publish_gamma_action(line, kStartGammaBlack, cameras);
  ASSERT_FALSE(published.ok());
  EXPECT_TRUE(is_error_code(published.error(), "mqtt.session_lost")) << published.error();
}

// The two counters start at different values, 4 and 7, so reading the wrong phase's counter would
// show in the baselines.
TEST(GammaAckWait, EndsWhenTheCounterPassesTheBaseline) {
  mqtt_service::RuntimeRecord runtime("workspace_mqtt.runtime");
  runtime.lock().value()->last_gamma_black_ok_seq = 4;
  runtime.lock().value()->last_gamma_white_ok_seq = 7;
  EXPECT_EQ(gamma_ack_baseline(runtime, GammaPhase::Black).value(), 4u);
  const auto baseline = gamma_ack_baseline(runtime, GammaPhase::White).value();
  EXPECT_EQ(baseline, 7u);

  // The thread raises the white counter from 7 to 8 while the main thread waits, which is the step
  // past the baseline that ends the wait.
  std::thread acknowledger([&] {
    std::this_thread::sleep_for(30ms);
    ++runtime.lock().value()->last_gamma_white_ok_seq;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto waited = wait_gamma_ack(runtime, GammaPhase::White, baseline, {20000ms, 5ms});
  // The thread uses runtime by reference and must be joined before either goes out of scope;
  // destroying a joinable std::thread ends the process.
  acknowledger.join();
  EXPECT_TRUE(waited.ok()) << waited.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, vrex::testing::roomFor(1500ms)) << "the wait ran to its end";
}

TEST(GammaAckWait, TimesOutNamingTheAcknowledgementOrReportsAPoisonedRecord) {
  mqtt_service::RuntimeRecord runtime("workspace_mqtt.runtime");
  // The other phase's counter does not end the wait.
  runtime.lock().value()->last_gamma_black_ok_seq = 9;
  for (const auto& [phase, action] :
       {std::pair{GammaPhase::Black, "start_gamma_black_ok"}, std::pair{GammaPhase::White, "start_gamma_white_ok"}}) {
    // Each baseline equals its own phase's counter, so neither has been passed. In the white round
    // a wait that looked at the black counter would see 9 against 0 and succeed at once.
    const std::uint64_t baseline = phase == GammaPhase::Black ? 9 : 0;
    const auto waited = wait_gamma_ack(runtime, phase, baseline, {40ms, 5ms});
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), AppError("auto_exposure.mqtt_wait_timeout").with_param("action", action).to_envelope());
  }
  // Poisoning comes last because the record gives only errors from here on. Both the wait and the
  // baseline must report that state rather than a timeout.
  runtime.poison_for_testing();
  EXPECT_EQ(wait_gamma_ack(runtime, GammaPhase::White, 0, {40ms, 5ms}).error(),
            state_poisoned_error("workspace_mqtt.runtime"));
  EXPECT_EQ(gamma_ack_baseline(runtime, GammaPhase::Black).error(), state_poisoned_error("workspace_mqtt.runtime"));
}

}  // namespace

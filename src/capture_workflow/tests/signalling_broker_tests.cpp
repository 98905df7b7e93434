// The projector requests and their waits against mosquitto, with the MQTT worker of an entered
// session and render-sim as the rendering application.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture_workflow/projector_signalling.h"
#include "capture_workflow/tests/workflow_test_support.h"
#include "common/error_code.h"
#include "mqtt/mqtt_envelope.h"
#include "mqtt/mqtt_worker.h"
#include "render_sim.h"
#include "vrex_testing/MosquittoBroker.h"

namespace zanthore::capture_workflow {
namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "vrex-user";
constexpr char kPassword[] = "vrex-secret";

// Enters the workspace in `state` as enter_workspace_mqtt does: a session whose worker thread
// talks to the broker and updates the state's runtime record. Returns the handshake's outcome.
Result<void> enter_workspace(AppState& state, const MosquittoBroker& broker, const render_sim::Options& sim) {
  auto [handshake_sender, handshake_receiver] = Channel<Result<void>>::open();
  auto [queue_sender, queue_receiver] = MqttOutgoingQueue::open();
  WorkspaceMqttSessionInfo info{broker.url(), render_sim::publish_topic(sim), render_sim::subscribe_topic(sim),
                                "client-1",   kUser,                          "device-1",
                                "Gige-TEST"};
  // The session is built before the config because the config takes the session's stop member, so
  // both ends share one way to end the worker.
  WorkspaceMqttSession session(queue_sender, info);
  // The topics are crossed on purpose: the worker publishes on the topic the simulator subscribes
  // to and listens on the one it publishes on. With both set alike, neither side would hear the
  // other.
  mqtt_service::MqttWorkerConfig config{.handshake = std::move(handshake_sender),
                                        .outgoing = std::move(queue_receiver),
                                        .outgoing_sender = queue_sender,
                                        .info = info,
                                        .endpoint = {"127.0.0.1", broker.port(), false},
                                        .extra_trust_anchor_pem = std::nullopt,
                                        .client_id = "client-1",
                                        .user_name = kUser,
                                        .password = kPassword,
                                        .publish_topic = render_sim::subscribe_topic(sim),
                                        .subscribe_topic = render_sim::publish_topic(sim),
                                        .will_message = std::nullopt,
                                        .app_version = "0.1.17",
                                        .stop = session.stop,
                                        .runtime = state.workspace_runtime,
                                        .sampling_devices = state.sampling_devices,
                                        .controlled_photo = {},
                                        .log = {}};
  // The lambda owns the config and refers to no local, because the session object is moved into
  // the state by the next statement. It is mutable so that the captured config can be moved on
  // into the worker.
  session.worker.emplace([config = std::move(config)]() mutable { mqtt_service::run_mqtt_worker(std::move(config)); });
  // Stored before the handshake is awaited, so a handshake that fails still leaves the session
  // where TearDown can reset it.
  state.workspace_mqtt_session->lock().value()->emplace(std::move(session));
  auto outcome = handshake_receiver.receive_for(10s);
  // Nothing arrived within the wait. That is reported apart from an outcome that did arrive and is
  // itself a failure, which goes to the caller unchanged.
  if (!outcome) return fail("no handshake");
  return std::move(*outcome.item);
}

class SignallingWithRenderSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty optional means the simulator started. A failed ASSERT here skips the test body, but
    // gtest still runs TearDown.
    ASSERT_EQ(sim.start(), std::nullopt);
    ASSERT_TRUE(enter_workspace(*state, broker, options));
    session = state->capture_session->begin(CaptureSessionOwner::Manual).value();
  }
  // The MQTT session goes first, while the simulator is still running and the broker, a fixture
  // member, still exists.
  void TearDown() override {
    state->workspace_mqtt_session->lock().value()->reset();
    sim.stop();
  }

  // The declaration order matters: the options read the broker's port, the simulator takes the
  // options and the context is made from the state. Destruction runs the other way, so the capture
  // guard goes before the state and the broker goes last.
  MosquittoBroker broker;
  render_sim::Options options = [this] {
    render_sim::Options o;
    o.port = broker.port();
    o.username = kUser;
    o.password = kPassword;
    o.business_user = "tester";
    o.project = "signalling";
    return o;
  }();
  render_sim::RenderSim sim{options};
  TestState state;
  const CaptureWorkflowContext context = capture_workflow_context(*state);
  std::optional<CaptureSessionGuard> session;
};

TEST_F(SignallingWithRenderSim, GammaBlackTwentyFourPatternsAndASequenceAreAcknowledged) {
  const auto timings = state->capture_timings;
  // The baseline is read before the request is sent. Read afterwards, it could already include a
  // fast acknowledgement, and the wait would then look for a newer one that does not come.
  auto baseline = read_gamma_black_ok_seq(context).value();
  ASSERT_TRUE(send_start_gamma_black(context, "cam-1"));
  EXPECT_TRUE(wait_gamma_black_ok(context, baseline, timings.acknowledgement_timeout));

  for (std::int32_t index = 0; index < 24; ++index) {
    // A fresh baseline for each index keeps the previous pattern's acknowledgement from satisfying
    // this wait.
    baseline = read_show_pattern_by_index_ok_seq(context).value();
    ASSERT_TRUE(send_show_pattern_by_index(context, 0.8, index, 1));
    const auto waited = wait_show_pattern_by_index_ok(context, index, baseline, timings.acknowledgement_timeout);
    ASSERT_TRUE(waited) << index << ": " << waited.error();
  }

  baseline = read_pattern_end_seq(context).value();
  ASSERT_TRUE(send_start_pattern(context, 0.8, "cam-1", 16.0, "loc_1_2_3", 2));
  // The 2 is the projector id given as the last argument of the request above.
  const auto ended = wait_pattern_end(context, 2, baseline, timings.pattern_end_timeout);
  EXPECT_TRUE(ended) << ended.error();
  auto request = sim.wait_for("start_pattern", 1s);
  ASSERT_TRUE(request);
  // The JSON library sorts object keys, so the dumped text is stable. It also shows what plain
  // equality would hide: fps goes out as 16.0, and a delay of 0 is added that the caller did not
  // pass.
  EXPECT_EQ((*request)["data"].dump(),
            R"({"brightness":0.8,"delay":0,"device_id":"cam-1","fps":16.0,"location_id":"loc_1_2_3","projector_id":2})");
}

// The one real-time wait: render-sim keeps silent and the full 10 s pass.
TEST_F(SignallingWithRenderSim, ASilentGammaBlackTimesOutAfterTenSeconds) {
  render_sim::Switches silent;
  silent.silent = true;
  // The switch is set for this one action and before the request goes out, so no answer can slip
  // through.
  sim.set_switches("start_gamma_black", silent);
  const auto baseline = read_gamma_black_ok_seq(context).value();
  ASSERT_TRUE(send_start_gamma_black(context, "cam-1"));
  // The clock starts after the send, so the lower bound below measures the wait alone. There is no
  // upper bound, since a loaded machine may wake the thread late.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_gamma_black_ok(context, baseline, state->capture_timings.acknowledgement_timeout).error(),
            AppError("capture.gamma_black_timeout").to_envelope());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  // The simulator did get the request, so the timeout came from the missing answer and not from a
  // message that was lost.
  EXPECT_TRUE(sim.wait_for("start_gamma_black", 1s));
}

}  // namespace
}  // namespace zanthore::capture_workflow

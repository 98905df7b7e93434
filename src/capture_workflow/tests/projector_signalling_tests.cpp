// Projector requests and acknowledgement waits with the projector double: byte-exact data, the
// baseline taken before publishing, an acknowledgement of the wrong index, a cancel during a
// pattern-end wait, no session, and a poisoned runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "capture_workflow/projector_signalling.h"
#include "capture_workflow/tests/workflow_test_support.h"
#include "common/error_code.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/Wait.h"

namespace zanthore::capture_workflow {
namespace {

using namespace std::chrono_literals;

// Holds a whole test state with a manual capture under way. A test enters a session itself, either
// keeping the queue to read the raw messages or handing it to a projector double that answers
// them.
class SignallingTest : public ::testing::Test {
 protected:
  TestState state;
  // The workflows' parts of the state, as a command call gets them.
  CaptureWorkflowContext workflow() { return capture_workflow_context(*state); }
  // A cancel raises its flag only while an activity that can be cancelled holds the session, so
  // the manual capture is held for the whole test. It is declared after the state and is therefore
  // released before the state goes.
  std::optional<CaptureSessionGuard> capture{state->capture_session->begin(CaptureSessionOwner::Manual).value()};
};

TEST_F(SignallingTest, EachPublicationCarriesItsExactData) {
  // No double is attached here, so the messages stay in the queue in the order they were sent.
  auto queue = enter_test_session(*state->workspace_mqtt_session);
  ASSERT_TRUE(send_start_gamma_black(workflow(), "cam-1"));
  ASSERT_TRUE(send_start_gamma_black_all(workflow()));
  ASSERT_TRUE(send_start_gamma_white_all(workflow(), 0.8));
  // JSON has no NaN: the brightness is written as null, and the key stays in the message.
  ASSERT_TRUE(send_start_gamma_white(workflow(), std::nan(""), "cam-1"));
  ASSERT_TRUE(send_show_pattern_by_index(workflow(), 1.0, 23, -1));
  ASSERT_TRUE(send_start_pattern(workflow(), 0.5, "cam-1", 16.0, "loc_1_2_3", 2));
  ASSERT_TRUE(send_capture_completed(workflow(), "cam-1", "loc_1_2_3"));
  // The texts are compared as dumped, so key order and number form count: keys are sorted by name,
  // and 1.0 and 16.0 keep their decimal. The gamma messages without a camera leave device_id out
  // instead of sending it empty.
  const std::pair<std::string, std::string> expected[] = {
      {"start_gamma_black", R"({"device_id":"cam-1"})"},
      {"start_gamma_black", "{}"},
      {"start_gamma_white", R"({"brightness":0.8})"},
      {"start_gamma_white", R"({"brightness":null,"device_id":"cam-1"})"},
      {"show_pattern_by_index", R"({"brightness":1.0,"index":23,"projector_id":-1})"},
      {"start_pattern",
       R"({"brightness":0.5,"delay":0,"device_id":"cam-1","fps":16.0,"location_id":"loc_1_2_3","projector_id":2})"},
      {"capture_completed", R"({"device_id":"cam-1","location_id":"loc_1_2_3"})"},
  };
  // One message is taken per row, in sending order. None may be retained, or the broker would hand
  // an old request to a projector that subscribes later.
  for (const auto& [action, data] : expected) {
    auto item = queue.try_receive();
    ASSERT_TRUE(item) << action;
    EXPECT_EQ(item.item->action, action);
    EXPECT_EQ(item.item->data.dump(), data) << action;
    EXPECT_FALSE(item.item->retain);
  }
}

TEST_F(SignallingTest, WithoutASessionNothingIsQueuedAndNoWaitStarts) {
  // No session is entered in this test. The send itself returns the error, so a caller can stop
  // there instead of waiting for an answer to a message that was not queued.
  const auto inactive = AppError("mqtt.session_inactive").to_envelope();
  EXPECT_EQ(send_start_gamma_black(workflow(), "cam").error(), inactive);
  EXPECT_EQ(send_show_pattern_by_index(workflow(), 1, 0, 1).error(), inactive);
  EXPECT_EQ(send_start_pattern(workflow(), 1, "cam", 16, "L", 1).error(), inactive);
}

TEST_F(SignallingTest, AnAcknowledgementBeforeTheWaitEndsItAtTheFirstPoll) {
  ProjectorDouble projector(*state, enter_test_session(*state->workspace_mqtt_session));
  // The baseline must be read before the request goes out. Read afterwards, it could already
  // include the answer, and the wait would look for a further one that does not come.
  const auto baseline = read_gamma_black_ok_seq(workflow()).value();
  ASSERT_TRUE(send_start_gamma_black(workflow(), "cam"));
  // The double answers before the wait begins.
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return read_gamma_black_ok_seq(workflow()).value() == baseline + 1; }))
      << "the double did not answer within 10 s";
  const auto start = std::chrono::steady_clock::now();
  // The sequence is already one past the baseline, so the first look succeeds. The time check
  // below would catch a wait that sleeps before it looks.
  EXPECT_TRUE(wait_gamma_black_ok(workflow(), baseline, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(50ms));
  EXPECT_EQ(read_gamma_black_ok_seq(workflow()).value(), baseline + 1);
}

TEST_F(SignallingTest, PatternIndexesMustMatchTheLatestAcknowledgement) {
  ProjectorDouble projector(*state, enter_test_session(*state->workspace_mqtt_session));
  // 4 then 3 while 3 is awaited: ends once both have come.
  auto baseline = read_show_pattern_by_index_ok_seq(workflow()).value();
  // The double now answers with index 4 whatever index is asked for, which stands for an
  // acknowledgement of another pattern.
  projector.answer_index(4);
  ASSERT_TRUE(send_show_pattern_by_index(workflow(), 1, 3, 1));
  ASSERT_TRUE(vrex::testing::waitUntil(
      [&] { return read_show_pattern_by_index_ok_seq(workflow()).value() == baseline + 1; }))
      << "the double did not answer 4 within 10 s";
  projector.answer_index(3);
  ASSERT_TRUE(send_show_pattern_by_index(workflow(), 1, 3, 1));
  // The baseline is still the one from before the first request. Two answers have to be counted by
  // the end, and a higher sequence alone is not enough: the latest index must also be 3.
  EXPECT_TRUE(wait_show_pattern_by_index_ok(workflow(), 3, baseline, 10s));
  EXPECT_EQ(read_show_pattern_by_index_ok_seq(workflow()).value(), baseline + 2);

  // Only 4 comes: the wait times out with its own code.
  baseline = read_show_pattern_by_index_ok_seq(workflow()).value();
  projector.answer_index(4);
  ASSERT_TRUE(send_show_pattern_by_index(workflow(), 1, 3, 1));
  // The sequence does move past the baseline here, but with index 4, so the wait runs its full 400
  // ms. The error carries the awaited index as text, not the one that came.
  EXPECT_EQ(wait_show_pattern_by_index_ok(workflow(), 3, baseline, 400ms).error(),
            AppError("capture.show_pattern_timeout").with_param("index", "3").to_envelope());
}

TEST_F(SignallingTest, TimeOutsAreRecodedPerWait) {
  ProjectorDouble projector(*state, enter_test_session(*state->workspace_mqtt_session));
  // Silenced actions get no answer from the double, so both waits below can end only by their
  // time-out.
  projector.silence("start_gamma_black");
  projector.silence("start_pattern");
  auto baseline = read_gamma_black_ok_seq(workflow()).value();
  ASSERT_TRUE(send_start_gamma_black(workflow(), "cam"));
  // Each wait turns its time-out into a code of its own. This one has no parameters, while the
  // pattern-end one names the projector.
  EXPECT_EQ(wait_gamma_black_ok(workflow(), baseline, 300ms).error(),
            AppError("capture.gamma_black_timeout").to_envelope());
  baseline = read_pattern_end_seq(workflow()).value();
  ASSERT_TRUE(send_start_pattern(workflow(), 1, "cam", 16, "L", 7));
  EXPECT_EQ(wait_pattern_end(workflow(), 7, baseline, 600ms).error(),
            AppError("capture.pattern_end_timeout").with_param("projector_id", "7").to_envelope());
  // A pattern end of another projector does not end the wait; the right one does.
  mqtt_service::apply_pattern_end(*state->workspace_runtime, mqtt_service::PatternEnd{8}, "t");
  // The baseline is not read again: the end of projector 8 comes after it and still does not count
  // for 7. The same baseline then serves the last wait, which ends once 7 has reported.
  EXPECT_FALSE(wait_pattern_end(workflow(), 7, baseline, 600ms));
  mqtt_service::apply_pattern_end(*state->workspace_runtime, mqtt_service::PatternEnd{7}, "t");
  EXPECT_TRUE(wait_pattern_end(workflow(), 7, baseline, 600ms));
}

TEST_F(SignallingTest, ACancelEndsAPatternEndWaitWithinOnePoll) {
  // Nothing is sent and no session is entered: the wait works on the runtime record and the
  // capture session alone.
  const auto baseline = read_pattern_end_seq(workflow()).value();
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    // The time is taken before the cancel is raised, so the measured span includes the cancel call
    // and cannot come out negative. The value is atomic because two threads use it.
    cancelled_at = std::chrono::steady_clock::now();
    state->capture_session->request_cancel().value();
  });
  // The wait gets the state's own pattern-end time-out. No pattern end arrives, so an early return
  // with this error can come only from the cancel.
  const auto waited = wait_pattern_end(workflow(), 1, baseline, state->capture_timings.pattern_end_timeout);
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(waited.error(), AppError("capture.cancelled").to_envelope());
  // The flag may go up just after a check, so up to one full poll can pass before it is seen. The
  // 200 ms on top are for thread scheduling.
  EXPECT_LT(ended_at - cancelled_at.load(), vrex::testing::roomFor(kPatternEndPoll + 200ms));
}

TEST_F(SignallingTest, APoisonedRuntimeEndsReadersAndWaits) {
  state->workspace_runtime->poison_for_testing();
  const auto poisoned = state_poisoned_error("workspace_mqtt.runtime");
  // Each reader returns the lock's error instead of a sequence of 0, which a caller could take for
  // a valid baseline.
  EXPECT_EQ(read_gamma_black_ok_seq(workflow()).error(), poisoned);
  EXPECT_EQ(read_show_pattern_by_index_ok_seq(workflow()).error(), poisoned);
  EXPECT_EQ(read_pattern_end_seq(workflow()).error(), poisoned);
  // The wait reports the poisoned lock under its own code and does not recode it as a gamma black
  // time-out.
  EXPECT_EQ(wait_gamma_black_ok(workflow(), 0, 1s).error(), poisoned);
}

}  // namespace
}  // namespace zanthore::capture_workflow

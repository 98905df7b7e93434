// The capture session: who may take it, the cancel flag per owner, releases after a forced reset,
// a poisoned lock, and the cancellable sleep's checks and log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture_workflow/capture_session.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "vrex_testing/Allowance.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
using Owner = CaptureSessionOwner;

std::string busy(std::string_view owner) {
  return AppError("capture.session_busy").with_param("owner", owner).to_envelope();
}
const std::string kCancelled = AppError("capture.cancelled").to_envelope();
const std::string kPoisoned = state_poisoned_error("capture_session.state");

CaptureSessionState state_of(CaptureSession& session) {
  auto guard = session.state.lock();
  return **guard;
}

TEST(CaptureSession, Transitions) {
  auto session = CaptureSession::create();
  EXPECT_EQ(state_of(*session).owner, Owner::Idle);
  // Cancel while idle or held by auto exposure leaves the flag down.
  EXPECT_EQ(session->request_cancel().value(), Owner::Idle);
  EXPECT_FALSE(session->is_cancel_requested().value());

  struct Row {
    Owner owner;
    bool cancel_raises_flag;
  };
  for (const Row row : {Row{Owner::Manual, true}, Row{Owner::AutoExposure, false}, Row{Owner::ControlledPhoto, true}}) {
    const std::string text(capture_session_owner_text(row.owner));
    {
      auto guard = session->begin(row.owner);
      ASSERT_TRUE(guard) << text;
      for (const Owner other : {Owner::Manual, Owner::AutoExposure, Owner::ControlledPhoto}) {
        auto second = session->begin(other);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), busy(text));
      }
      EXPECT_EQ(session->request_cancel().value(), row.owner);
      EXPECT_EQ(session->is_cancel_requested().value(), row.cancel_raises_flag) << text;
      EXPECT_EQ(capture_workflow::check_cancelled(*session).ok(), !row.cancel_raises_flag);
      if (row.cancel_raises_flag) {
        EXPECT_EQ(capture_workflow::check_cancelled(*session).error(), kCancelled);
      }
    }
    // The release ends the session and its cancel: the next activity starts clean.
    EXPECT_EQ(state_of(*session).owner, Owner::Idle);
    EXPECT_FALSE(session->is_cancel_requested().value());
  }

  // A guard that outlived a forced reset leaves the next owner's session alone.
  {
    auto stale = session->begin(Owner::Manual).value();
    session->request_cancel().value();
    session->force_reset();
    EXPECT_EQ(state_of(*session).owner, Owner::Idle);
    EXPECT_FALSE(session->is_cancel_requested().value());
    auto next = session->begin(Owner::AutoExposure).value();
    { CaptureSessionGuard gone = std::move(stale); }
    EXPECT_EQ(state_of(*session).owner, Owner::AutoExposure);
  }
  EXPECT_EQ(state_of(*session).owner, Owner::Idle);

  // A guard given up leaves the session held.
  {
    auto handed_on = session->begin(Owner::ControlledPhoto).value();
    handed_on.abandon();
  }
  EXPECT_EQ(state_of(*session).owner, Owner::ControlledPhoto);
  session->force_reset();

  // A poisoned lock: every call reports it, the reset and a release change nothing.
  auto held = session->begin(Owner::Manual).value();
  session->state.poison_for_testing();
  EXPECT_EQ(session->begin(Owner::Manual).error(), kPoisoned);
  EXPECT_EQ(session->is_cancel_requested().error(), kPoisoned);
  EXPECT_EQ(session->request_cancel().error(), kPoisoned);
  EXPECT_EQ(capture_workflow::check_cancelled(*session).error(), kPoisoned);
  EXPECT_EQ(capture_workflow::sleep_cancellable(*session, 10, "x").error(), kPoisoned);
  session->force_reset();
}

// Leaving the workspace ends the activity, auto exposure too, as a lost session would, which its
// workflow does not treat as a cancel; a cancel raised as well still reads as the cancel, except
// for auto exposure, which the operator's cancel does not end.
TEST(CaptureSession, TheWorkspaceClosingEndsAnActivityWithoutCancellingIt) {
  const std::string inactive = AppError("mqtt.session_inactive").to_envelope();
  auto session = CaptureSession::create();
  EXPECT_EQ(session->request_workspace_close().value(), Owner::Idle);
  EXPECT_EQ(session->stop_requested().value(), CaptureStop::None);
  for (const Owner owner : {Owner::Manual, Owner::AutoExposure, Owner::ControlledPhoto}) {
    SCOPED_TRACE(capture_session_owner_text(owner));
    {
      auto guard = session->begin(owner).value();
      EXPECT_EQ(session->request_workspace_close().value(), owner);
      EXPECT_FALSE(session->is_cancel_requested().value());
      EXPECT_EQ(session->stop_requested().value(), CaptureStop::WorkspaceClosing);
      EXPECT_EQ(capture_workflow::check_cancelled(*session).error(), inactive);
      EXPECT_EQ(capture_workflow::sleep_cancellable(*session, 1000, "x").error(), inactive);
      session->request_cancel().value();
      const bool cancellable = owner != Owner::AutoExposure;
      EXPECT_EQ(session->stop_requested().value(), cancellable ? CaptureStop::Cancel : CaptureStop::WorkspaceClosing);
      EXPECT_EQ(capture_workflow::check_cancelled(*session).error(), cancellable ? std::string(kCancelled) : inactive);
    }
    EXPECT_EQ(session->stop_requested().value(), CaptureStop::None) << "the release ends the stop";
  }
  session->state.poison_for_testing();
  EXPECT_EQ(session->request_workspace_close().error(), kPoisoned);
  EXPECT_EQ(session->stop_requested().error(), kPoisoned);
}

TEST(SleepCancellable, AZeroSleepLogsOnceAndChecksOnce) {
  auto session = CaptureSession::create();
  auto guard = session->begin(Owner::Manual).value();
  LogObserver log;
  EXPECT_TRUE(capture_workflow::sleep_cancellable(*session, 0, "gamma black settle"));
  EXPECT_THAT(log.messages_with("CaptureWorkflow:"),
              ::testing::ElementsAre("CaptureWorkflow: waiting for gamma black settle. durationMs=0."));
  session->request_cancel().value();
  EXPECT_EQ(capture_workflow::sleep_cancellable(*session, 0, "image pattern settle").error(), kCancelled);
}

TEST(SleepCancellable, RunsItsTimeAndACancelEndsItWithinASlice) {
  auto session = CaptureSession::create();
  auto guard = session->begin(Owner::Manual).value();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(capture_workflow::sleep_cancellable(*session, 120, "recording start settle"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);

  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  std::thread canceller([&] {
    std::this_thread::sleep_for(70ms);
    cancelled_at = std::chrono::steady_clock::now();
    session->request_cancel().value();
  });
  const auto slept = capture_workflow::sleep_cancellable(*session, 5000, "image capture interval");
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(slept.error(), kCancelled);
  // One 50 ms slice after the cancel, with room for a busy machine; far below the 5 s.
  EXPECT_LT(ended_at - cancelled_at.load(), vrex::testing::roomFor(50ms + 200ms));
}

}  // namespace
}  // namespace zanthore

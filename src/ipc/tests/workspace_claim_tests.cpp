#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "ipc/command_table.h"
#include "ipc/workspace_claim.h"
#include "vrex_framework/TestHost.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStale = R"(vrexerr:{"code":"workspace.claim_stale","params":{}})";

// A table of one synchronous and one asynchronous command that act on the workspace, a third that
// leaves it, and one that only reads; each body counts its runs and notes what it was given.
class ClaimedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto acting = [this](CommandCall& call) -> Result<std::string> {
      ++runs;
      given = call.claim() ? static_cast<std::int64_t>(*call.claim()) : -1;
      held = call.claim_hold() != nullptr;
      if (entered) {
        entered->set_value();
        release.wait();
      }
      return std::string("null");
    };
    table.add("act", CommandForm::Sync, acting);
    table.add("act_later", CommandForm::Async, acting);
    table.add("leave", CommandForm::Sync, [this](CommandCall& call) -> Result<std::string> {
      ++runs;
      return std::to_string(claim_after_leaving(call, *claim));
    });
    table.add("read", CommandForm::Sync, [this](CommandCall&) -> Result<std::string> {
      ++runs;
      return std::string("null");
    });
    // An act that waits (for the test) before its blocking step.
    table.add("act_in_steps", CommandForm::Async, [this](CommandCall& call) -> Result<std::string> {
      entered->set_value();
      release.wait();
      return call.run_blocking([this]() -> Result<std::string> {
        ++runs;
        return std::string("null");
      });
    });
    const std::string_view checked[] = {"act", "act_later", "leave", "act_in_steps"};
    table.check_claims(claim, checked);
    vrex::framework::Builder builder;
    builder.invokeHandler(table.handler());
    app = std::make_unique<vrex::framework::TestApp>(std::move(builder));
  }

  std::shared_ptr<WorkspaceClaim> claim = std::make_shared<WorkspaceClaim>();
  CommandTable table;
  std::unique_ptr<vrex::framework::TestApp> app;
  std::atomic<int> runs{0};
  std::atomic<std::int64_t> given{0};
  std::atomic<bool> held{false};
  std::optional<std::promise<void>> entered;
  std::shared_future<void> release;
  std::atomic<bool> letting_go{false};
};

// A page's claim: none (another client) and the current one act; any other, or one that is no
// claim at all, is refused before the body runs. The claim of a renewal is current, the one
// before it stale.
TEST_F(ClaimedCommands, OnlyTheCurrentClaimOrNoneActsAndARefusedCallNeverRunsItsBody) {
  struct Row {
    const char* args;
    bool acts;
    std::string error_start;
  };
  const Row rows[] = {
      {"{}", true, ""},
      {R"({"claim":1})", true, ""},
      {R"({"claim":0})", false, std::string(kStale)},
      {R"({"claim":2})", false, std::string(kStale)},
      {R"({"claim":"1"})", false, "invalid args `claim` for command `"},
      {R"({"claim":-1})", false, "invalid args `claim` for command `"},
      {R"({"claim":1.5})", false, "invalid args `claim` for command `"},
  };
  for (const char* command : {"act", "act_later"}) {
    for (const Row& row : rows) {
      const int before = runs;
      const auto outcome = app->invoke(command, row.args);
      const std::string what = std::string(command) + " " + row.args;
      ASSERT_TRUE(outcome.answered) << what;
      EXPECT_EQ(outcome.response.ok, row.acts) << what << ": " << outcome.response.body;
      EXPECT_EQ(runs - before, row.acts ? 1 : 0) << what;
      if (!row.acts) {
        EXPECT_TRUE(outcome.response.body.starts_with(row.error_start)) << what << ": " << outcome.response.body;
      }
    }
  }
  // A command that reads is never checked.
  EXPECT_TRUE(app->invoke("read", R"({"claim":9})").response.ok);

  // A leaving with the current claim keeps it for the rest of that page's way out; one without a
  // claim renews it, and the page's claim is stale from then on.
  EXPECT_EQ(app->invoke("leave", R"({"claim":1})").response.body, "1");
  EXPECT_EQ(app->invoke("leave").response.body, "2");
  EXPECT_EQ(app->invoke("act", R"({"claim":1})").response.body, kStale);
  EXPECT_TRUE(app->invoke("act", R"({"claim":2})").response.ok);
  EXPECT_EQ(claim->current(), 2u);
}

// What each body is told of its claim: a synchronous one acts holding it, an asynchronous one was
// checked as it started and holds nothing.
TEST_F(ClaimedCommands, ASynchronousBodyActsHoldingTheClaimSoThatNoEntryRenewsItMeanwhile) {
  ASSERT_TRUE(app->invoke("act_later", R"({"claim":1})").response.ok);
  EXPECT_EQ(given, 1);
  EXPECT_FALSE(held);
  ASSERT_TRUE(app->invoke("act").response.ok);
  EXPECT_EQ(given, -1);
  EXPECT_TRUE(held);

  std::promise<void> releasing;
  release = releasing.get_future().share();
  entered.emplace();
  auto inside = entered->get_future();
  auto acting = std::async(std::launch::async, [this] { return app->invoke("act", R"({"claim":1})"); });
  ASSERT_EQ(inside.wait_for(10s), std::future_status::ready) << "the body did not start";
  auto renewing = std::async(std::launch::async, [this] {
    auto hold = claim->hold(std::nullopt);
    return hold->renew();
  });
  EXPECT_EQ(renewing.wait_for(200ms), std::future_status::timeout) << "renewed while a body acted under the claim";
  releasing.set_value();
  EXPECT_TRUE(acting.get().response.ok);
  EXPECT_EQ(renewing.get(), 2u);
}

// An asynchronous act keeps the claim it started under: a blocking step it comes to after another
// entry renewed the claim never runs, also for a client that sent no claim.
TEST_F(ClaimedCommands, AnActsStepAfterAnotherEntryRenewedTheClaimNeverRuns) {
  for (const bool with_claim : {true, false}) {
    SCOPED_TRACE(with_claim ? "with the page's claim" : "without a claim");
    const ClaimNumber before = claim->current();
    std::promise<void> releasing;
    release = releasing.get_future().share();
    entered.emplace();
    auto inside = entered->get_future();
    const std::string args = with_claim ? R"({"claim":)" + std::to_string(before) + "}" : "{}";
    auto acting = std::async(std::launch::async, [this, args] { return app->invoke("act_in_steps", args); });
    ASSERT_EQ(inside.wait_for(10s), std::future_status::ready) << "the act did not start";
    claim->hold(std::nullopt)->renew();
    releasing.set_value();
    const auto outcome = acting.get();
    EXPECT_EQ(outcome.response.body, kStale);
    EXPECT_EQ(runs, 0);
  }
  // Unrenewed, the step runs.
  std::promise<void> releasing;
  releasing.set_value();
  release = releasing.get_future().share();
  entered.emplace();
  EXPECT_TRUE(app->invoke("act_in_steps", R"({"claim":)" + std::to_string(claim->current()) + "}").response.ok);
  EXPECT_EQ(runs, 1);
}

// An act's claim is checked without waiting for a command that holds the claim (a leaving, a
// readiness request waiting for the projectors); the act's publications, which must not cross a
// renewal, wait for it, unless the body let go of it, after which an entry may renew the claim and
// the body's own steps are refused as another act's would be.
TEST_F(ClaimedCommands, AClaimCheckNeverWaitsForAHolderAndABodyThatLetsGoHoldsNothingUp) {
  table.add("act_then_wait", CommandForm::Sync, [this](CommandCall& call) -> Result<std::string> {
    if (letting_go) call.let_go_of_claim();
    held = call.claim_hold() != nullptr;
    entered->set_value();
    release.wait();
    // After an entry renewed the claim meanwhile, a step of the body is refused.
    return std::string(call.act_claim().check() ? "current" : "renewed");
  });
  const std::string_view checked[] = {"act_then_wait"};
  table.check_claims(claim, checked);
  for (const bool lets_go : {false, true}) {
    SCOPED_TRACE(lets_go ? "a body that lets go" : "a body that holds the claim");
    letting_go = lets_go;
    const ClaimNumber number = claim->current();
    std::promise<void> releasing;
    release = releasing.get_future().share();
    entered.emplace();
    auto inside = entered->get_future();
    auto waiting = std::async(std::launch::async, [this, number] {
      return app->invoke("act_then_wait", R"({"claim":)" + std::to_string(number) + "}");
    });
    ASSERT_EQ(inside.wait_for(10s), std::future_status::ready) << "the body did not start";
    EXPECT_EQ(held, !lets_go);
    const ActClaim act(claim, number);
    auto checking = std::async(std::launch::async, [&act] { return act.check(); });
    // A wait that does not end fails the test, and the body is let go so that nothing hangs.
    const auto ended = [&releasing](auto& future, const char* what) {
      if (future.wait_for(10s) == std::future_status::ready) return true;
      ADD_FAILURE() << what;
      releasing.set_value();
      return false;
    };
    if (!ended(checking, "the check waited for the command that holds the claim")) return;
    EXPECT_TRUE(checking.get().ok());
    auto publishing =
        std::async(std::launch::async, [&act] { return act.while_current([]() -> Result<void> { return {}; }); });
    if (lets_go) {
      if (!ended(publishing, "a publication waited for a body that let go")) return;
      EXPECT_TRUE(publishing.get().ok());
    } else {
      EXPECT_EQ(publishing.wait_for(200ms), std::future_status::timeout) << "published across a holder";
    }
    auto renewing = std::async(std::launch::async, [this] { return claim->hold(std::nullopt)->renew(); });
    if (lets_go) {
      if (!ended(renewing, "an entry waited for a body that let go")) return;
    } else {
      EXPECT_EQ(renewing.wait_for(100ms), std::future_status::timeout) << "renewed across a holder";
    }
    releasing.set_value();
    const auto outcome = waiting.get();
    EXPECT_EQ(renewing.get(), number + 1);
    EXPECT_EQ(outcome.response.body, lets_go ? "renewed" : "current");
    // Held, the publication ran once the holder let go, before the renewal or refused after it.
    if (!lets_go) publishing.get();
    EXPECT_FALSE(act.check().ok()) << "the act's claim is stale after the renewal";
  }
}

TEST(WorkspaceClaimTable, AClaimCheckOfACommandNotInTheTableIsAProgrammingError) {
  CommandTable table;
  table.add("act", CommandForm::Sync, [](CommandCall&) -> Result<std::string> { return std::string("null"); });
  const std::string_view checked[] = {"act", "acts"};
  EXPECT_THROW(table.check_claims(std::make_shared<WorkspaceClaim>(), checked), std::logic_error);
}

TEST(WorkspaceClaimAnswer, TheClaimIsTheLastKeyOfTheAnswer) {
  EXPECT_EQ(with_claim("{}", 3), R"({"claim":3})");
  EXPECT_EQ(with_claim(R"({"active":true,"phase":"idle"})", 12), R"({"active":true,"phase":"idle","claim":12})");
}

}  // namespace
}  // namespace zanthore

#pragma once
// The workspace's claim: which entry of a page holds the program's one workspace (its broker
// session, pipeline session, store, cameras, live preview and projectors). It is a number the
// program owns: every entry gives a new one (set_pipeline_session, which begins a page's entry,
// and an entry or a leaving by a client without a claim), so a page whose workspace another page
// entered since holds a stale one. Every command that acts on the workspace carries its page's
// claim as the extra argument "claim"; one whose claim is not the current one is refused with
// workspace.claim_stale and changes nothing (CommandTable::check_claims). A request without a claim
// (a client other than a page: the JSON-lines CLI, a test) is taken as it always was.
//
// Threads: any. The number is read without a lock, so that checking a claim never waits behind a
// command that holds it. Its lock ("workspace.claim") is taken with no other lock held, for a
// renewal, and held while a synchronous command that carries a claim acts (unless its body lets go
// of it, CommandCall::let_go_of_claim) and while an entry stores its broker session, so that no
// entry renews the claim meanwhile. It never poisons: a holder that fails cannot leave one number
// half-changed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_codes.h"
#include "common/result.h"

namespace zanthore {

using ClaimNumber = std::uint64_t;
inline constexpr std::string_view kClaimArgument = "claim";
// What answers and events carry the claim under.
inline constexpr std::string_view kClaimKey = "claim";

class WorkspaceClaim {
 public:
  // The claim held: nobody renews it while this lives.
  class Hold {
   public:
    ClaimNumber current() const { return owner_->current_.load(); }
    // A new claim: every claim given before is stale from now on.
    ClaimNumber renew() { return owner_->current_.fetch_add(1) + 1; }

   private:
    friend class WorkspaceClaim;
    friend class CommandCall;
    // Lets the claim go before the hold ends; current() and renew() are not to be used after.
    void let_go() { lock_.unlock(); }
    explicit Hold(WorkspaceClaim& owner) : owner_(&owner), lock_(owner.mutex_) {}
    WorkspaceClaim* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  WorkspaceClaim() = default;
  WorkspaceClaim(const WorkspaceClaim&) = delete;
  WorkspaceClaim& operator=(const WorkspaceClaim&) = delete;

  // Held when `claim` is the current one, or absent (a client other than a page); else
  // workspace.claim_stale.
  Result<Hold> hold(std::optional<ClaimNumber> claim);
  // The current claim, read without waiting for a holder; an entry may renew it right after.
  ClaimNumber current() const { return current_.load(); }

 private:
  std::mutex mutex_;
  // 0 is never current: a page may send it for "none". Written only under the lock.
  std::atomic<ClaimNumber> current_{1};
};

// The claim an asynchronous act (a camera's operation, a live preview's start, an auto exposure run)
// started under, kept to the act's end: each step that drives a camera or publishes to the
// projectors begins only while that claim is still the current one, so that the act takes no step
// after another entry (or a leaving by a client without a claim) renewed it. A step already under
// way then (one camera call: an open, a frame) is not cut short; a publication, which is queued
// with the claim held (while_current), never reaches the workspace another entry took. An act of a
// client without a claim keeps the claim current as it started. Default: no claim to keep (an act
// the table does not check); every step runs.
class ActClaim {
 public:
  ActClaim() = default;
  ActClaim(std::shared_ptr<WorkspaceClaim> claim, ClaimNumber number) : claim_(std::move(claim)), number_(number) {}

  // Nothing when the act's claim is still current, else the error `stale_code` (with no params).
  // Never waits: a command that holds the claim meanwhile does not hold the act up.
  Result<void> check(std::string_view stale_code = codes::kWorkspaceClaimStale) const;
  // Runs `step` holding the claim, so that no entry renews it meanwhile, when it is still current;
  // else `stale_code` and the step never runs. Waits for a command that holds the claim. For short
  // steps only (a publication queued, a session taken from its slot): every command that acts on
  // the workspace waits for it.
  Result<void> while_current(const std::function<Result<void>()>& step, std::string_view stale_code = codes::kWorkspaceClaimStale) const;

 private:
  std::shared_ptr<WorkspaceClaim> claim_;
  ClaimNumber number_ = 0;
};

// A record's JSON object text with the claim added as its last key, for the answers that give a
// page its claim.
std::string with_claim(std::string object_text, ClaimNumber claim);

}  // namespace zanthore

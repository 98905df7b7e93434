/*
 * Compares a caller's claim number with the current one, under the lock for a hold or a
 * publication and without it for a plain check, and writes the number into answers.
 */
#include "ipc/workspace_claim.h"

#include <fmt/format.h>

#include "common/error_code.h"

namespace zanthore {

Result<WorkspaceClaim::Hold> WorkspaceClaim::hold(std::optional<ClaimNumber> claim) {
  // Locked before the comparison, so that no renewal fits between it and the returned hold; a
  // refusal unlocks on return.
  Hold held(*this);
  if (claim && *claim != current_) return fail(AppError(codes::kWorkspaceClaimStale).to_envelope());
  return held;
}

Result<void> ActClaim::check(std::string_view stale_code) const {
  if (claim_ && claim_->current() != number_) return fail(AppError(std::string(stale_code)).to_envelope());
  return {};
}

Result<void> ActClaim::while_current(const std::function<Result<void>()>& step, std::string_view stale_code) const {
  if (!claim_) return step();
  // Without a number hold() does not refuse, so `held` has a value and the comparison below can
  // answer with the caller's own code.
  auto held = claim_->hold(std::nullopt);
  if (held->current() != number_) return fail(AppError(std::string(stale_code)).to_envelope());
  return step();
}

std::string with_claim(std::string object_text, ClaimNumber claim) {
  const auto end = object_text.rfind('}');
  if (end == std::string::npos) return object_text;
  // `{}` gets no comma, `{"a":1}` gets one.
  const bool empty = object_text.find_first_not_of(" \t\r\n", object_text.find('{') + 1) == end;
  object_text.insert(end, fmt::format("{}\"{}\":{}", empty ? "" : ",", kClaimKey, claim));
  return object_text;
}

}  // namespace zanthore

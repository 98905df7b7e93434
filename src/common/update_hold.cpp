/*
 * Turns the hold's two flags into results: an error envelope when the tested flag is set, success
 * otherwise, changing neither.
 */
#include "common/update_hold.h"

#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore {

Result<void> UpdateHold::refuse_if_held() const {
  if (held()) return fail(AppError(codes::kAppUpdateInstalling).to_envelope());
  return {};
}

Result<void> UpdateHold::refuse_if_stopped() const {
  if (stopped()) return fail(AppError(codes::kAppUpdateStationHeld).to_envelope());
  return {};
}

}  // namespace zanthore

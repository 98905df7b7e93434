#include "common/update_hold.h"

#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore {

Result<void> UpdateHold::refuse_if_held() const {
  if (held()) return fail(AppError(codes::kAppUpdateInstalling).to_envelope());
  return {};
}

}  // namespace zanthore

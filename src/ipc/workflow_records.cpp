/*
 * Resolves a request's optional wait times: an absent one takes its default, one above 5000 ms
 * becomes 5000, and an explicit 0 stays 0.
 */
#include "ipc/workflow_records.h"

#include <algorithm>

namespace zanthore {

std::uint64_t effective_image_pattern_settle_ms(std::optional<std::uint64_t> requested) {
  return std::min(requested.value_or(kDefaultImagePatternSettleMs), kMaxImageWaitMs);
}

std::uint64_t effective_image_interval_ms(std::optional<std::uint64_t> requested) {
  return std::min(requested.value_or(kDefaultImageIntervalMs), kMaxImageWaitMs);
}

}  // namespace zanthore

#pragma once
// A disk with room to spare for the pipeline's pre-check, whatever the machine's own disk holds:
// fixtures whose subject is not the pre-check must not fail on a full build machine (the check
// keeps a tenth of the volume free, 25 GiB of a 250 GiB disk).

#include <cstdint>
#include <filesystem>
#include <utility>

#include "common/result.h"

namespace zanthore::testing_support {

inline Result<std::pair<std::uint64_t, std::uint64_t>> ample_free_space(const std::filesystem::path&) {
  return std::pair<std::uint64_t, std::uint64_t>{std::uint64_t{1} << 40, std::uint64_t{1} << 41};
}

}  // namespace zanthore::testing_support

/*
 * Finds the running program's file by reading the /proc/self/exe link, and its folder from that
 * path; nothing is kept between calls.
 */
#include "common/exe_path.h"

#include <string>
#include <string_view>
#include <system_error>

#include "common/error_code.h"

namespace zanthore {

Result<std::filesystem::path> current_executable() {
  constexpr std::string_view kDeletedSuffix = " (deleted)";
  std::error_code error;
  const auto link = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(param_text(error));
  std::string text = link.string();
  // The strict size test keeps a bare suffix from shrinking to an empty path; "/opt/app (deleted)"
  // becomes "/opt/app".
  if (text.size() > kDeletedSuffix.size() && text.ends_with(kDeletedSuffix)) {
    text.resize(text.size() - kDeletedSuffix.size());
  }
  return std::filesystem::path(text);
}

std::optional<std::filesystem::path> exe_dir() {
  const auto executable = current_executable();
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  return executable->parent_path();
}

}  // namespace zanthore

#pragma once
// Records of the log command.

#include <array>
#include <optional>
#include <string>

#include "zanthore/ipc_record.h"

namespace zanthore {

// Argument `request` of frontend_log: one entry of the web page's log.
struct FrontendLogRequest {
  std::string level;
  std::string message;
  std::optional<std::string> source;
};

template <>
struct Schema<FrontendLogRequest> {
  static constexpr std::string_view name = "FrontendLogRequest";
  static constexpr std::array fields{
      field<&FrontendLogRequest::level>("level"),
      field<&FrontendLogRequest::message>("message"),
      field<&FrontendLogRequest::source>("source"),
  };
};

}  // namespace zanthore

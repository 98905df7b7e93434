/*
 * Looks up a command's arguments by key in the parsed payload and words the failure texts that
 * take_arg sends to the page.
 */
#include "ipc/ipc_args.h"

#include <fmt/format.h>

namespace zanthore {

const Json* IpcPayload::find(std::string_view key) const {
  if (raw_bytes_ || !arguments_.is_object()) return nullptr;
  const auto it = arguments_.find(key);
  // Points into the payload's own JSON, so it lives no longer than the payload; an explicit null
  // is found, not absent.
  return it == arguments_.end() ? nullptr : &*it;
}

std::string argument_error(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string raw_payload_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace zanthore

#pragma once
// What each message of the rendering application means. route_inbound_publish turns one payload
// from the subscribe topic into an InboundMqttAction and touches nothing; apply_inbound_action
// (one apply_ function per outcome) then makes the outcome's change to the runtime record in one
// hold of "workspace_mqtt.runtime" and tells the worker what is left for it to do: the log line
// to write, whether to answer a pc_ready with an app status, and the payload to hand to the
// controlled-photo handler. Only the MQTT worker applies outcomes, one message at a time; it
// holds no other lock meanwhile.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/app_log.h"
#include "common/named_lock.h"
#include "ipc/mqtt_records.h"

namespace zanthore::mqtt_service {

struct PcReady {
  bool ready = false;
  bool need_response = false;
  std::vector<std::int32_t> projector_ids;
};
struct PatternEnd {
  std::int32_t projector_id = 0;
};
struct GammaBlackOk {};
struct GammaWhiteOk {};
struct ShowPatternExampleOk {
  std::vector<std::int32_t> projector_ids;
  std::int32_t index = 0;
};
struct ShowPatternByIndexOk {
  std::int32_t index = 0;
};
// A step of a remote photo session; its handler reads the payload itself.
struct ControlledPhotoAction {
  std::string payload;
};
struct Ignored {
  std::string action;
};
// A message that could not be understood; the text is an error envelope, or the JSON reader's
// message for one that does not read as JSON (the page words that one as the projector side's
// unreadable message).
struct Invalid {
  std::string error;
};

using InboundMqttAction = std::variant<PcReady, PatternEnd, GammaBlackOk, GammaWhiteOk, ShowPatternExampleOk,
                                       ShowPatternByIndexOk, ControlledPhotoAction, Ignored, Invalid>;

// The most projector ids one message may list (pc_ready, show_pattern_example_ok); a longer list
// makes the message invalid (mqtt.too_many_projector_ids {action, count, limit}).
inline constexpr std::size_t kMaxProjectorIds = 256;

// Never fails: every problem is an Invalid outcome.
InboundMqttAction route_inbound_publish(std::string_view payload);
// The outcome of a message too large to be read, whose payload was dropped unread:
// mqtt.packet_too_large {length}, the packet's remaining length.
Invalid too_large_message(std::uint32_t length);

// The runtime record behind "workspace_mqtt.runtime", and the signal the worker gives after each
// change it makes, so that a waiter for an acknowledgement sees it at once rather than at its next
// poll.
class RuntimeRecord : public NamedMutex<WorkspaceMqttRuntime> {
 public:
  using NamedMutex::NamedMutex;
  std::condition_variable changed;
};

// A line for the program's log.
struct WorkerLogLine {
  LogLevel level = LogLevel::Info;
  std::string message;
  bool operator==(const WorkerLogLine&) const = default;
};

// What the worker must still do after an outcome was applied.
struct InboundFollowUp {
  std::optional<WorkerLogLine> log;
  // Publish a retained app status (ready true, need_response false) and log that it did.
  bool reply_app_status = false;
  // Call the controlled-photo handler with this payload and wait for it.
  std::optional<std::string> controlled_photo_payload;
};

// Each applies its outcome, received on `topic`. A poisoned runtime lock skips the update
// silently; the log line and the reply stay (a pc_ready then counts as unchanged, so it logs
// nothing).
InboundFollowUp apply_pc_ready(RuntimeRecord& runtime, const PcReady& message, std::string_view topic);
InboundFollowUp apply_pattern_end(RuntimeRecord& runtime, const PatternEnd& message, std::string_view topic);
InboundFollowUp apply_gamma_black_ok(RuntimeRecord& runtime, std::string_view topic);
InboundFollowUp apply_gamma_white_ok(RuntimeRecord& runtime, std::string_view topic);
InboundFollowUp apply_show_pattern_example_ok(RuntimeRecord& runtime, const ShowPatternExampleOk& message,
                                              std::string_view topic);
InboundFollowUp apply_show_pattern_by_index_ok(RuntimeRecord& runtime, const ShowPatternByIndexOk& message,
                                               std::string_view topic);
InboundFollowUp apply_controlled_photo_action(ControlledPhotoAction message);
InboundFollowUp apply_ignored(const Ignored& message, std::string_view topic);
InboundFollowUp apply_invalid(RuntimeRecord& runtime, const Invalid& message, std::string_view topic);

// The apply_ function of whatever `action` holds.
InboundFollowUp apply_inbound_action(RuntimeRecord& runtime, InboundMqttAction action, std::string_view topic);

// The record of a session whose connection was lost by itself: not ready, and
// mqtt.connection_lost {error} as the last error until the session is left or entered again.
void mark_connection_lost(RuntimeRecord& runtime, std::string_view error);

// The warning the worker writes when the controlled-photo handler fails.
WorkerLogLine controlled_photo_failed_line(std::string_view topic, std::string_view error);

// "[1, 2]", the form of id lists in log lines.
std::string id_list_text(const std::vector<std::int32_t>& ids);

}  // namespace zanthore::mqtt_service

/*
 * Turns the payload of an inbound MQTT publish into one typed outcome, then applies that outcome
 * to the shared runtime record. route_inbound_publish() only reads the payload and touches no
 * shared state; bad input becomes an Invalid outcome that travels the same way as a good one.
 * apply_inbound_action() picks the handler, which changes the record in a single lock hold and
 * wakes its waiters where there is something to record. What remains to be done, a log line, an
 * app-status reply or a photo command, is handed back to the caller as an InboundFollowUp.
 */
#include "mqtt/mqtt_routing.h"

#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/strict_json.h"
#include "mqtt/mqtt_envelope.h"

namespace zanthore::mqtt_service {

namespace {

using Json = nlohmann::json;

constexpr LogLevel kInfo = LogLevel::Info;
constexpr LogLevel kWarn = LogLevel::Warn;

// How a value fares under the integer rule of projector ids and indexes: a JSON number written as
// an integer that fits a signed 64-bit value, then within the signed 32-bit range.
enum class IntegerCheck { Ok, NotAnInteger, OutOfRange };

// `value` means something only when `check` is Ok; in the other cases it stays 0, which is also a
// valid id or index.
struct CheckedInteger {
  IntegerCheck check;
  std::int32_t value = 0;
};

// Judges the JSON type, not the numeric value, so 3.0 and "3" are both NotAnInteger. 2147483647 is
// Ok, 2147483648 is OutOfRange, and 9223372036854775808, one past the signed 64-bit range, is
// NotAnInteger again. A null pointer, meaning an absent member, counts as NotAnInteger too.
CheckedInteger check_i32(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return {IntegerCheck::NotAnInteger};
  std::int64_t wide = 0;
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    // This test has to come before the cast: 18446744073709551615 would turn into -1 and then pass
    // the 32-bit check as a valid id.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {IntegerCheck::NotAnInteger};
    }
    wide = static_cast<std::int64_t>(unsigned_value);
  } else {
    wide = value->get<std::int64_t>();
  }
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
    return {IntegerCheck::OutOfRange};
  }
  return {IntegerCheck::Ok, static_cast<std::int32_t>(wide)};
}

// Null means that `object` is not an object or lacks the key; a member holding JSON null still
// gives a pointer. The pointer refers into `object` and must not outlive it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Invalid invalid(std::string_view code) { return Invalid{AppError(std::string(code)).to_envelope()}; }

// data.projector_id or data.index by the integer rule, or the outcome naming what was wrong.
std::variant<std::int32_t, Invalid> required_i32(const Json& data, std::string_view key, std::string_view missing_code,
                                                 std::string_view out_of_range_code) {
  const CheckedInteger checked = check_i32(member(data, key));
  switch (checked.check) {
    case IntegerCheck::Ok: return checked.value;
    case IntegerCheck::OutOfRange: return invalid(out_of_range_code);
    case IntegerCheck::NotAnInteger: break;
  }
  // An absent key and a value of the wrong type share the "missing" code.
  return invalid(missing_code);
}

// A version at the top level decides alone, even when it is not a string: {"version": 1.2} leaves
// `actual` empty and is a mismatch, whatever data.version says. data.version is looked at only
// when the top level has none.
std::optional<Invalid> check_pc_ready_version(const Json& message) {
  std::string actual;
  if (const Json* version = member(message, "version")) {
    if (version->is_string()) actual = cut_outside_text(version->get_ref<const std::string&>());
  } else if (const Json* data = member(message, "data"); data && data->is_object()) {
    if (const Json* version = member(*data, "version"); version && version->is_string()) {
      actual = cut_outside_text(version->get_ref<const std::string&>());
    }
  }
  if (actual == PROTOCOL_VERSION) return std::nullopt;
  return Invalid{AppError(codes::kMqttProtocolVersionMismatch)
                     .with_param("action", "pc_ready")
                     .with_param("expected", PROTOCOL_VERSION)
                     .with_param("actual", actual)
                     .to_envelope()};
}

// A list longer than any installation has projectors is refused whole, before it is read.
std::optional<Invalid> check_id_list_length(const Json& ids, std::string_view action) {
  // A list of exactly kMaxProjectorIds entries still passes.
  if (ids.size() <= kMaxProjectorIds) return std::nullopt;
  return Invalid{AppError(codes::kMqttTooManyProjectorIds)
                     .with_param("action", action)
                     .with_param("count", static_cast<std::uint64_t>(ids.size()))
                     .with_param("limit", static_cast<std::uint64_t>(kMaxProjectorIds))
                     .to_envelope()};
}

// Lenient on purpose of content: a flag that is absent or not a boolean keeps the default of
// PcReady. need_response is read from the top level of the message, while ready and projector_ids
// come from data.
InboundMqttAction route_pc_ready(const Json& message, const Json& data) {
  PcReady out;
  if (const Json* ready = member(data, "ready"); ready && ready->is_boolean()) out.ready = ready->get<bool>();
  if (const Json* need = member(message, "need_response"); need && need->is_boolean()) {
    out.need_response = need->get<bool>();
  }
  if (const Json* ids = member(data, "projector_ids"); ids && ids->is_array()) {
    if (auto too_many = check_id_list_length(*ids, "pc_ready")) return std::move(*too_many);
    for (const Json& id : *ids) {
      const CheckedInteger checked = check_i32(&id);
      // Bad entries are dropped and the rest kept: [1, "2", 3.0, 4] gives 1 and 4.
      // route_show_pattern_example_ok() refuses the whole message in that case.
      if (checked.check == IntegerCheck::Ok) out.projector_ids.push_back(checked.value);
    }
  }
  return out;
}

// The ids are checked before the index, and the first bad id names the error: [1, 3000000000, "x"]
// is out of range, ["x", 3000000000] is invalid. An empty list passes, and duplicates are kept in
// order.
InboundMqttAction route_show_pattern_example_ok(const Json& data) {
  const Json* ids = member(data, "projector_ids");
  if (ids == nullptr || !ids->is_array()) return invalid(codes::kMqttShowExampleMissingProjectorIds);
  if (auto too_many = check_id_list_length(*ids, "show_pattern_example_ok")) return std::move(*too_many);
  ShowPatternExampleOk out;
  for (const Json& id : *ids) {
    const CheckedInteger checked = check_i32(&id);
    if (checked.check == IntegerCheck::OutOfRange) return invalid(codes::kMqttShowExampleProjectorIdsOutOfRange);
    if (checked.check == IntegerCheck::NotAnInteger) return invalid(codes::kMqttShowExampleInvalidProjectorIds);
    out.projector_ids.push_back(checked.value);
  }
  auto index = required_i32(data, "index", codes::kMqttShowExampleMissingIndex, codes::kMqttShowExampleIndexOutOfRange);
  if (auto* failed = std::get_if<Invalid>(&index)) return std::move(*failed);
  out.index = std::get<std::int32_t>(index);
  return out;
}

// Raises an acknowledgement counter; it stays at the top once there.
void count(std::uint64_t& counter) {
  // Stopping at the maximum keeps the counter from wrapping to 0, so it never decreases.
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Runs `update` on the record in one hold of its lock, then wakes its waiters; a poisoned lock
// skips it.
template <class Update>
void update_runtime(RuntimeRecord& runtime, Update update) {
  {
    auto record = runtime.lock();
    // This leaves the whole function, so with a poisoned lock the waiters are not notified either.
    if (!record) return;
    update(**record);
  }
  // The inner block has ended and released the lock, so a woken waiter can take it at once.
  runtime.changed.notify_all();
}

InboundFollowUp log_only(LogLevel level, std::string message) {
  InboundFollowUp out;
  out.log = WorkerLogLine{level, std::move(message)};
  return out;
}

// Joins several lambdas into one visitor by inheriting the call operator of each; std::visit then
// picks the one that matches the held type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// The peer's texts are cut where they enter (its action, its version, a key the JSON reader names):
// the outcome carries them into error params, the runtime record, the page and the log.
InboundMqttAction route_inbound_publish(std::string_view payload) {
  // The order of the checks below decides which error a message with several faults reports: JSON
  // syntax, then the pc_ready version, then the data object, then the fields of the action.
  auto parsed = parse_strict_json(payload);
  if (!parsed) return Invalid{cut_outside_text(parsed.error())};
  const Json& message = *parsed;

  const Json* action_value = member(message, "action");
  // An absent or non-string action becomes an empty text, which matches no known action and ends
  // as Invalid or Ignored, depending on data.
  const std::string action =
      action_value && action_value->is_string() ? cut_outside_text(action_value->get_ref<const std::string&>()) : "";

  if (action == "pc_ready") {
    if (auto mismatch = check_pc_ready_version(message)) return std::move(*mismatch);
  }
  // The two gamma acknowledgements are matched before the data check because they carry nothing
  // that is read; {"action": "start_gamma_black_ok"} is complete.
  if (action == "start_gamma_black_ok") return GammaBlackOk{};
  if (action == "start_gamma_white_ok") return GammaWhiteOk{};

  const Json* data = member(message, "data");
  // This applies to unknown actions as well: {"action": "foo"} is Invalid, while {"action": "foo",
  // "data": {}} is Ignored.
  if (data == nullptr || !data->is_object()) {
    return Invalid{AppError(codes::kMqttMissingDataObject).with_param("action", action).to_envelope()};
  }

  if (action == "pc_ready") return route_pc_ready(message, *data);
  if (action == "pattern_end") {
    auto id = required_i32(*data, "projector_id", codes::kMqttPatternEndMissingProjectorId,
                           codes::kMqttPatternEndProjectorOutOfRange);
    if (auto* failed = std::get_if<Invalid>(&id)) return std::move(*failed);
    return PatternEnd{std::get<std::int32_t>(id)};
  }
  if (action == "show_pattern_by_index_ok") {
    auto index =
        required_i32(*data, "index", codes::kMqttShowPatternMissingIndex, codes::kMqttShowPatternIndexOutOfRange);
    if (auto* failed = std::get_if<Invalid>(&index)) return std::move(*failed);
    return ShowPatternByIndexOk{std::get<std::int32_t>(index)};
  }
  if (action == "show_pattern_example_ok") return route_show_pattern_example_ok(*data);
  // The original payload is passed on whole, not the parsed value. By now it is known to be strict
  // JSON with a data object; its fields have not been looked at.
  if (action == "take_photo" || action == "start_photo_capture" || action == "stop_photo_capture") {
    return ControlledPhotoAction{std::string(payload)};
  }
  return Ignored{action};
}

std::string id_list_text(const std::vector<std::int32_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

InboundFollowUp apply_pc_ready(RuntimeRecord& runtime, const PcReady& message, std::string_view topic) {
  bool changed = false;
  bool can_start = false;
  update_runtime(runtime, [&](WorkspaceMqttRuntime& record) {
    // Compared before the fields are overwritten. The order of the ids counts, so [1, 2] after [2,
    // 1] is a change.
    changed = message.ready != record.pc_ready || message.projector_ids != record.projector_ids;
    record.pc_ready = message.ready;
    record.projector_ids = message.projector_ids;
    record.last_error.clear();
    // Raised for a repeated, identical pc_ready too, so a waiter can tell that a new one came in
    // although no other field moved.
    ++record.pc_ready_seq;
    record.refresh_can_start_active_capture();
    // Copied out under the lock, after the refresh, so the log line below shows the state this
    // message produced without locking again.
    can_start = record.can_start_active_capture;
  });
  InboundFollowUp out;
  // Logs changes only, so a repeated pc_ready adds no line. If the lock was poisoned, `changed` is
  // still false and nothing is logged, but a requested reply is still given.
  if (changed) {
    out.log = WorkerLogLine{
        kInfo,
        fmt::format("MqttService: pc_ready changed. ready={}, projectorIds={}, canStartActiveCapture={}, topic='{}'.",
                    message.ready, id_list_text(message.projector_ids), can_start, topic)};
  }
  out.reply_app_status = message.need_response;
  return out;
}

InboundFollowUp apply_pattern_end(RuntimeRecord& runtime, const PatternEnd& message, std::string_view topic) {
  // The id and its counter change in one lock hold, so a waiter that sees the new count also sees
  // the id belonging to it. The handlers below that store values with a count rely on the same
  // rule.
  update_runtime(runtime, [&](WorkspaceMqttRuntime& record) {
    record.last_pattern_end_projector_id = message.projector_id;
    count(record.last_pattern_end_seq);
  });
  return log_only(kInfo, fmt::format("MqttService: received pattern_end. projectorId={}, topic='{}'.",
                                     message.projector_id, topic));
}

InboundFollowUp apply_gamma_black_ok(RuntimeRecord& runtime, std::string_view topic) {
  update_runtime(runtime, [](WorkspaceMqttRuntime& record) { count(record.last_gamma_black_ok_seq); });
  return log_only(kInfo, fmt::format("MqttService: received start_gamma_black_ok. topic='{}'.", topic));
}

InboundFollowUp apply_gamma_white_ok(RuntimeRecord& runtime, std::string_view topic) {
  update_runtime(runtime, [](WorkspaceMqttRuntime& record) { count(record.last_gamma_white_ok_seq); });
  return log_only(kInfo, fmt::format("MqttService: received start_gamma_white_ok. topic='{}'.", topic));
}

InboundFollowUp apply_show_pattern_example_ok(RuntimeRecord& runtime, const ShowPatternExampleOk& message,
                                              std::string_view topic) {
  update_runtime(runtime, [&](WorkspaceMqttRuntime& record) {
    record.last_pattern_example_ok_projector_ids = message.projector_ids;
    record.last_pattern_example_ok_index = message.index;
    count(record.last_pattern_example_ok_seq);
  });
  return log_only(kInfo, fmt::format("MqttService: received show_pattern_example_ok. projectorIds={}, index={}, "
                                     "topic='{}'.",
                                     id_list_text(message.projector_ids), message.index, topic));
}

InboundFollowUp apply_show_pattern_by_index_ok(RuntimeRecord& runtime, const ShowPatternByIndexOk& message,
                                               std::string_view topic) {
  update_runtime(runtime, [&](WorkspaceMqttRuntime& record) {
    record.last_show_pattern_by_index_ok_index = message.index;
    count(record.last_show_pattern_by_index_ok_seq);
  });
  return log_only(kInfo, fmt::format("MqttService: received show_pattern_by_index_ok. index={}, topic='{}'.",
                                     message.index, topic));
}

// Leaves the runtime record alone and moves the payload into the follow-up for the caller to
// handle.
InboundFollowUp apply_controlled_photo_action(ControlledPhotoAction message) {
  InboundFollowUp out;
  out.controlled_photo_payload = std::move(message.payload);
  return out;
}

InboundFollowUp apply_ignored(const Ignored& message, std::string_view topic) {
  return log_only(kInfo, fmt::format("MqttService: ignored mqtt publish. action='{}', topic='{}'.",
                                     entered_text(message.action), topic));
}

// An Invalid outcome of any action withdraws readiness, for example a pattern_end without a
// projector_id. The projector ids and the counters stay as they were. The next accepted pc_ready
// sets the ready flag anew and clears last_error.
InboundFollowUp apply_invalid(RuntimeRecord& runtime, const Invalid& message, std::string_view topic) {
  update_runtime(runtime, [&](WorkspaceMqttRuntime& record) {
    record.pc_ready = false;
    record.last_error = message.error;
    record.refresh_can_start_active_capture();
  });
  return log_only(kWarn, fmt::format("MqttService: failed to parse mqtt publish. topic='{}', error='{}'.", topic,
                                     entered_text(message.error)));
}

// Gives the same outcome type as routing does, built from the length alone, so
// apply_inbound_action() can take it without a payload having been parsed.
Invalid too_large_message(std::uint32_t length) {
  return Invalid{AppError(codes::kMqttPacketTooLarge).with_param("length", length).to_envelope()};
}

// `action` is taken by value so that the photo handler can move the payload out of it. There is no
// catch-all handler: a type added to InboundMqttAction needs its own lambda here before this
// compiles.
InboundFollowUp apply_inbound_action(RuntimeRecord& runtime, InboundMqttAction action, std::string_view topic) {
  return std::visit(
      Overloaded{
          [&](const PcReady& m) { return apply_pc_ready(runtime, m, topic); },
          [&](const PatternEnd& m) { return apply_pattern_end(runtime, m, topic); },
          [&](const GammaBlackOk&) { return apply_gamma_black_ok(runtime, topic); },
          [&](const GammaWhiteOk&) { return apply_gamma_white_ok(runtime, topic); },
          [&](const ShowPatternExampleOk& m) { return apply_show_pattern_example_ok(runtime, m, topic); },
          [&](const ShowPatternByIndexOk& m) { return apply_show_pattern_by_index_ok(runtime, m, topic); },
          [&](ControlledPhotoAction& m) { return apply_controlled_photo_action(std::move(m)); },
          [&](const Ignored& m) { return apply_ignored(m, topic); },
          [&](const Invalid& m) { return apply_invalid(runtime, m, topic); },
      },
      action);
}

// Changes the same fields as apply_invalid() but returns no log line. Waiters are woken here too,
// so they can notice the loss instead of waiting for an acknowledgement.
void mark_connection_lost(RuntimeRecord& runtime, std::string_view error) {
  update_runtime(runtime, [&](WorkspaceMqttRuntime& record) {
    record.pc_ready = false;
    record.last_error = AppError(codes::kMqttConnectionLost).with_param("error", error).to_envelope();
    record.refresh_can_start_active_capture();
  });
}

// Only builds the line; a failed photo handler leaves readiness and last_error untouched.
WorkerLogLine controlled_photo_failed_line(std::string_view topic, std::string_view error) {
  return {kWarn, fmt::format("MqttService: controlled photo handler failed. topic='{}', error='{}'.", topic,
                             outside_text(error))};
}

}  // namespace zanthore::mqtt_service

/*
 * Runs received MQTT payloads through both steps of their handling and checks every effect. The
 * payload is first read into an action; applying that action then changes the shared runtime
 * record under its lock and returns what is left to the worker: a log line, a status reply, or a
 * photo payload to hand on. Most cases are rows of one table that give the record before the
 * message and the change expected from it. The other tests cover repeated messages, overlong
 * texts, photo steps, a poisoned record and the rule for when a capture may start.
 */
#include "mqtt/mqtt_routing.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "common/text_util.h"

namespace zanthore::mqtt_service {
namespace {

// The topic does not choose how a message is handled here. It is passed along and appears in the
// log lines.
constexpr std::string_view kTopic = "vrex/3dmapping/biz/p1/pc2app";
// The ceiling of the sequence counters: a counter that has reached it stays there instead of
// wrapping to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using Change = std::function<void(WorkspaceMqttRuntime&)>;

// Builds the coded errors that have no parameters. Those with parameters are written out in the
// tests.
std::string envelope(std::string code) { return "vrexerr:{\"code\":\"" + code + "\",\"params\":{}}"; }

// Returns an optional so that it compares directly with the log of a follow-up, where an empty one
// means no line.
std::optional<WorkerLogLine> info(std::string message) { return WorkerLogLine{LogLevel::Info, std::move(message)}; }
std::optional<WorkerLogLine> parse_warning(const std::string& error) {
  return WorkerLogLine{LogLevel::Warn, "MqttService: failed to parse mqtt publish. topic='" + std::string(kTopic) +
                                           "', error='" + error + "'."};
}
// `what` must bring its own ending and trailing space, since the topic follows directly:
// "pattern_end. projectorId=2, " gives "received pattern_end. projectorId=2, topic=...".
std::string received(std::string what) {
  return "MqttService: received " + what + "topic='" + std::string(kTopic) + "'.";
}

// A record as the rendering application left it after an accepted pc_ready for projectors 1 and 2.
void ready_for_1_and_2(WorkspaceMqttRuntime& r) {
  r.pc_ready = true;
  // Not zero, so that a row shows whether a message counted: an accepted pc_ready makes it 5, a
  // refused one leaves 4.
  r.pc_ready_seq = 4;
  r.projector_ids = {1, 2};
  r.can_start_active_capture = true;
}

// What an invalid message does to that record.
Change turned_off_by(std::string error) {
  // Three fields change and the rest must stay. The projector ids and the sequence numbers survive
  // an invalid message, whatever its action was. The error is captured by value, because the
  // returned function outlives this call.
  return [error](WorkspaceMqttRuntime& r) {
    r.pc_ready = false;
    r.can_start_active_capture = false;
    r.last_error = error;
  };
}

struct Row {
  const char* name;
  std::string payload;
  Change before;  // the record the message meets
  Change change;  // what the message changes in it
  // Empty when the message must leave no line, which is itself checked.
  std::optional<WorkerLogLine> log;
  // Whether the worker must answer with an app_status. Rows that leave it out expect no answer.
  bool reply = false;
};

// A payload that does not read as JSON, as the runtime record and the log are told of it: the JSON
// reader's own message (the page words it as the projector side's unreadable message).
std::string unreadable(const std::string& payload) { return parse_strict_json(payload).error(); }

TEST(InboundRouting, EachMessageChangesTheRecordAndLeavesTheWorkerItsSteps) {
  // What a capture refused after one garbage message passes on, for the page to word.
  const std::string garbage_error = "key must be a string at line 1 column 1";
  // The strict reader refuses bytes that are not UTF-8, so they never become an action.
  const std::string not_utf8_error = "invalid UTF-8 in a string at line 1 column 15";
  // `actual` is empty both when no version was sent and when it was not text, as with the number
  // 1.2.
  const std::string mismatch_no_actual =
      R"(vrexerr:{"code":"mqtt.protocol_version_mismatch","params":{"action":"pc_ready","actual":"","expected":"1.2"}})";
  const std::string mismatch_1_1 =
      R"(vrexerr:{"code":"mqtt.protocol_version_mismatch","params":{"action":"pc_ready","actual":"1.1","expected":"1.2"}})";
  // The error names the action as it was received. A payload that is not an object has none, so
  // its error carries an empty name.
  const auto missing_data = [](const char* action) {
    return std::string(R"(vrexerr:{"code":"mqtt.missing_data_object","params":{"action":")") + action + "\"}}";
  };
  const Change none = [](WorkspaceMqttRuntime&) {};
  std::string deep = R"({"action":"pc_ready","version":"1.2","data":)";
  // 100,000 lists are opened and none is closed. The reader has to refuse this with an error
  // instead of following it down until the stack runs out.
  for (int i = 0; i < 100000; ++i) deep += '[';
  // Lists of 1, 2, ... n; the limit is kept whole, one more refuses the message.
  const auto ids_up_to = [](std::size_t n) {
    // For n = 3 this gives "[1,2,3]".
    std::string list = "[";
    for (std::size_t i = 1; i <= n; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
    return list + "]";
  };
  // The same ids 1 to n as numbers, for the record that the longest allowed list must leave.
  std::vector<std::int32_t> all_ids(kMaxProjectorIds);
  for (std::size_t i = 0; i < all_ids.size(); ++i) all_ids[i] = static_cast<std::int32_t>(i + 1);
  const auto too_many = [](const char* action) {
    // Count and limit are written out as text, so this also ties the test to a kMaxProjectorIds of
    // 256. Changing the constant means changing these two numbers.
    return std::string(R"(vrexerr:{"code":"mqtt.too_many_projector_ids","params":{"action":")") + action +
           R"(","count":"257","limit":"256"}})";
  };

  // Each row gives a name, the payload, the record before, the change, the log line and the reply.
  // Some rows fix the order of checks: a pc_ready with neither version nor data is refused for its
  // version. An action nobody knows is ignored when it has data, but turns the record off when it
  // has none.
  const std::vector<Row> rows = {
      {"pc_ready, version only inside data",
       R"({"action":"pc_ready","data":{"version":"1.2","ready":true,"projector_ids":[3]}})", none,
       [](WorkspaceMqttRuntime& r) {
         // With no version at the top level, the one inside data counts. The next row shows the
         // limit of that: a top-level version that is not text is refused, although data holds a
         // good one. The sequence goes from 0 to 1.
         r.pc_ready = true, r.pc_ready_seq = 1, r.projector_ids = {3}, r.can_start_active_capture = true;
       },
       info("MqttService: pc_ready changed. ready=true, projectorIds=[3], canStartActiveCapture=true, topic='" +
            std::string(kTopic) + "'.")},
      {"pc_ready, version 1.2 written as a number",
       R"({"action":"pc_ready","version":1.2,"data":{"version":"1.2","ready":true,"projector_ids":[1]}})",
       ready_for_1_and_2, turned_off_by(mismatch_no_actual), parse_warning(mismatch_no_actual)},
      {"pc_ready, another version", R"({"action":"pc_ready","version":"1.1","data":{"ready":true}})", ready_for_1_and_2,
       turned_off_by(mismatch_1_1), parse_warning(mismatch_1_1)},
      {"pc_ready, projector ids filtered",
       R"({"action":"pc_ready","version":"1.2","data":{"ready":true,"projector_ids":[1,"x",2.5,3000000000,4,-7]}})",
       none,
       [](WorkspaceMqttRuntime& r) {
         // pc_ready drops the ids it cannot use and keeps the rest in order: "x" is text, 2.5 is
         // no integer and 3000000000 is above 2147483647. The negative -7 fits and stays.
         // show_pattern_example_ok is stricter, and one bad id there refuses the message.
         r.pc_ready = true, r.pc_ready_seq = 1, r.projector_ids = {1, 4, -7}, r.can_start_active_capture = true;
       },
       info("MqttService: pc_ready changed. ready=true, projectorIds=[1, 4, -7], canStartActiveCapture=true, topic='" +
            std::string(kTopic) + "'.")},
      {"pc_ready with as many ids as allowed",
       R"({"action":"pc_ready","version":"1.2","data":{"ready":true,"projector_ids":)" + ids_up_to(kMaxProjectorIds) +
           "}}",
       none,
       [&](WorkspaceMqttRuntime& r) {
         // `all_ids` is captured by reference; it is declared before the rows and outlives them.
         // The full 256 ids are kept, and the log line lists all of them too.
         r.pc_ready = true, r.pc_ready_seq = 1, r.projector_ids = all_ids, r.can_start_active_capture = true;
       },
       info("MqttService: pc_ready changed. ready=true, projectorIds=" + id_list_text(all_ids) +
            ", canStartActiveCapture=true, topic='" + std::string(kTopic) + "'.")},
      {"pc_ready with one id too many",
       R"({"action":"pc_ready","version":"1.2","data":{"ready":true,"projector_ids":)" +
           ids_up_to(kMaxProjectorIds + 1) + "}}",
       ready_for_1_and_2, turned_off_by(too_many("pc_ready")), parse_warning(too_many("pc_ready"))},
      {"example_ok with one id too many",
       R"({"action":"show_pattern_example_ok","data":{"index":0,"projector_ids":)" + ids_up_to(kMaxProjectorIds + 1) +
           "}}",
       ready_for_1_and_2, turned_off_by(too_many("show_pattern_example_ok")),
       parse_warning(too_many("show_pattern_example_ok"))},
      {"pc_ready without data", R"({"action":"pc_ready","version":"1.2"})", ready_for_1_and_2,
       turned_off_by(missing_data("pc_ready")), parse_warning(missing_data("pc_ready"))},
      {"pc_ready without any version", R"({"action":"pc_ready"})", ready_for_1_and_2, turned_off_by(mismatch_no_actual),
       parse_warning(mismatch_no_actual)},
      {"pc_ready, ready absent, clears an error, answers",
       R"({"action":"pc_ready","version":"1.2","need_response":true,"data":{"projector_ids":[1,2]}})",
       [](WorkspaceMqttRuntime& r) {
         // Starts with a standing error and capture off. The message is valid, so the error is
         // cleared and the sequence goes from 4 to 5, but an absent ready counts as false and
         // capture stays off. The line is logged because ready went from true to false. In the row
         // after it nothing but the sequence changes, so there is no line, and "yes" does not ask
         // for an answer.
         ready_for_1_and_2(r);
         r.last_error = "earlier";
         r.can_start_active_capture = false;
       },
       [](WorkspaceMqttRuntime& r) { r.pc_ready = false, r.pc_ready_seq = 5, r.last_error.clear(); },
       info("MqttService: pc_ready changed. ready=false, projectorIds=[1, 2], canStartActiveCapture=false, topic='" +
            std::string(kTopic) + "'."),
       true},
      {"pc_ready, need_response not a boolean",
       R"({"action":"pc_ready","version":"1.2","need_response":"yes","data":{"ready":true,"projector_ids":[1,2]}})",
       ready_for_1_and_2, [](WorkspaceMqttRuntime& r) { r.pc_ready_seq = 5; }, std::nullopt, false},
      {"gamma black ok without data", R"({"action":"start_gamma_black_ok"})", ready_for_1_and_2,
       [](WorkspaceMqttRuntime& r) { r.last_gamma_black_ok_seq = 1; }, info(received("start_gamma_black_ok. "))},
      {"gamma white ok, counter saturated", R"({"action":"start_gamma_white_ok","data":5})",
       [](WorkspaceMqttRuntime& r) { r.last_gamma_white_ok_seq = kMax; }, none,
       info(received("start_gamma_white_ok. "))},
      {"gamma black ok one below the top", R"({"action":"start_gamma_black_ok"})",
       [](WorkspaceMqttRuntime& r) { r.last_gamma_black_ok_seq = kMax - 1; },
       [](WorkspaceMqttRuntime& r) { r.last_gamma_black_ok_seq = kMax; }, info(received("start_gamma_black_ok. "))},
      {"pattern_end -3", R"({"action":"pattern_end","data":{"projector_id":-3}})", ready_for_1_and_2,
       [](WorkspaceMqttRuntime& r) { r.last_pattern_end_projector_id = -3, r.last_pattern_end_seq = 1; },
       info(received("pattern_end. projectorId=-3, "))},
      {"pattern_end 2147483648", R"({"action":"pattern_end","data":{"projector_id":2147483648}})", ready_for_1_and_2,
       turned_off_by(envelope("mqtt.pattern_end_projector_out_of_range")),
       parse_warning(envelope("mqtt.pattern_end_projector_out_of_range"))},
      {"pattern_end 1.0", R"({"action":"pattern_end","data":{"projector_id":1.0}})", ready_for_1_and_2,
       turned_off_by(envelope("mqtt.pattern_end_missing_projector_id")),
       parse_warning(envelope("mqtt.pattern_end_missing_projector_id"))},
      {"pattern_end \"1\"", R"({"action":"pattern_end","data":{"projector_id":"1"}})", ready_for_1_and_2,
       turned_off_by(envelope("mqtt.pattern_end_missing_projector_id")),
       parse_warning(envelope("mqtt.pattern_end_missing_projector_id"))},
      {"pattern_end above signed 64 bits", R"({"action":"pattern_end","data":{"projector_id":9223372036854775808}})",
       ready_for_1_and_2, turned_off_by(envelope("mqtt.pattern_end_missing_projector_id")),
       parse_warning(envelope("mqtt.pattern_end_missing_projector_id"))},
      {"show_pattern_by_index_ok", R"({"action":"show_pattern_by_index_ok","data":{"index":23}})", none,
       [](WorkspaceMqttRuntime& r) {
         // 23 is stored and the sequence goes from 0 to 1. The index must fit a signed 32-bit
         // number: -2147483649, one below the lowest, is refused in a later row with an error
         // other than the one for a missing index.
         r.last_show_pattern_by_index_ok_index = 23, r.last_show_pattern_by_index_ok_seq = 1;
       },
       info(received("show_pattern_by_index_ok. index=23, "))},
      {"show_pattern_by_index_ok without index", R"({"action":"show_pattern_by_index_ok","data":{}})",
       ready_for_1_and_2, turned_off_by(envelope("mqtt.show_pattern_missing_index")),
       parse_warning(envelope("mqtt.show_pattern_missing_index"))},
      {"show_pattern_by_index_ok index -2147483649",
       R"({"action":"show_pattern_by_index_ok","data":{"index":-2147483649}})", ready_for_1_and_2,
       turned_off_by(envelope("mqtt.show_pattern_index_out_of_range")),
       parse_warning(envelope("mqtt.show_pattern_index_out_of_range"))},
      {"example_ok with [] and index 0",
       R"({"action":"show_pattern_example_ok","data":{"projector_ids":[],"index":0}})",
       [](WorkspaceMqttRuntime& r) { r.last_pattern_example_ok_projector_ids = {9}; },
       [](WorkspaceMqttRuntime& r) {
         // An empty list is a valid answer and replaces the earlier {9} rather than leaving it.
         // Index 0 is a real index, not a sign that it is missing.
         r.last_pattern_example_ok_projector_ids.clear(), r.last_pattern_example_ok_index = 0,
                                                          r.last_pattern_example_ok_seq = 1;
       },
       info(received("show_pattern_example_ok. projectorIds=[], index=0, "))},
      {"example_ok with ids", R"({"action":"show_pattern_example_ok","data":{"projector_ids":[2,1],"index":7}})", none,
       [](WorkspaceMqttRuntime& r) {
         // The ids keep the order they were sent in. Among bad ids the first one decides the
         // error: in [1,3000000000,2.5] it is the range, in [1,"2",3000000000] the type.
         r.last_pattern_example_ok_projector_ids = {2, 1}, r.last_pattern_example_ok_index = 7,
         r.last_pattern_example_ok_seq = 1;
       },
       info(received("show_pattern_example_ok. projectorIds=[2, 1], index=7, "))},
      {"example_ok ids not an array", R"({"action":"show_pattern_example_ok","data":{"projector_ids":1,"index":0}})",
       ready_for_1_and_2, turned_off_by(envelope("mqtt.show_example_missing_projector_ids")),
       parse_warning(envelope("mqtt.show_example_missing_projector_ids"))},
      {"example_ok: the first bad id decides (out of range)",
       R"({"action":"show_pattern_example_ok","data":{"projector_ids":[1,3000000000,2.5],"index":0}})",
       ready_for_1_and_2, turned_off_by(envelope("mqtt.show_example_projector_ids_out_of_range")),
       parse_warning(envelope("mqtt.show_example_projector_ids_out_of_range"))},
      {"example_ok: the first bad id decides (not an integer)",
       R"({"action":"show_pattern_example_ok","data":{"projector_ids":[1,"2",3000000000],"index":0}})",
       ready_for_1_and_2, turned_off_by(envelope("mqtt.show_example_invalid_projector_ids")),
       parse_warning(envelope("mqtt.show_example_invalid_projector_ids"))},
      {"example_ok without index", R"({"action":"show_pattern_example_ok","data":{"projector_ids":[1]}})",
       ready_for_1_and_2, turned_off_by(envelope("mqtt.show_example_missing_index")),
       parse_warning(envelope("mqtt.show_example_missing_index"))},
      {"example_ok index out of range",
       R"({"action":"show_pattern_example_ok","data":{"projector_ids":[1],"index":4294967296}})", ready_for_1_and_2,
       turned_off_by(envelope("mqtt.show_example_index_out_of_range")),
       parse_warning(envelope("mqtt.show_example_index_out_of_range"))},
      {"unknown action with data", R"({"action":"app_status","data":{"devices":[]}})", ready_for_1_and_2, none,
       info("MqttService: ignored mqtt publish. action='app_status', topic='" + std::string(kTopic) + "'.")},
      {"unknown action without data (a heartbeat)", R"({"action":"heartbeat"})", ready_for_1_and_2,
       turned_off_by(missing_data("heartbeat")), parse_warning(missing_data("heartbeat"))},
      {"action names are case-sensitive", R"({"action":"PC_READY","version":"1.2","data":{"ready":true}})",
       ready_for_1_and_2, none,
       info("MqttService: ignored mqtt publish. action='PC_READY', topic='" + std::string(kTopic) + "'.")},
      {"not an object", "[1,2]", ready_for_1_and_2, turned_off_by(missing_data("")), parse_warning(missing_data(""))},
      {"empty payload", "", ready_for_1_and_2, turned_off_by(unreadable("")), parse_warning(unreadable(""))},
      {"a key written twice", R"({"action":"pattern_end","action":"pc_ready","data":{}})", ready_for_1_and_2,
       turned_off_by(unreadable(R"({"action":"pattern_end","action":"pc_ready","data":{}})")),
       parse_warning(unreadable(R"({"action":"pattern_end","action":"pc_ready","data":{}})"))},
      {"invalid UTF-8 in an action without data", "{\"action\":\"caf\xff\"}", ready_for_1_and_2,
       turned_off_by(not_utf8_error), parse_warning(not_utf8_error)},
      {"invalid UTF-8 in an action with data", "{\"action\":\"caf\xff\",\"data\":{}}", ready_for_1_and_2,
       turned_off_by(not_utf8_error), parse_warning(not_utf8_error)},
      {"garbage", "{garbage}", ready_for_1_and_2, turned_off_by(garbage_error), parse_warning(garbage_error)},
      {"payload abc", "abc", ready_for_1_and_2, turned_off_by(unreadable("abc")), parse_warning(unreadable("abc"))},
      {"nesting without end", deep, ready_for_1_and_2, turned_off_by(unreadable(deep)),
       parse_warning(unreadable(deep))},
  };

  for (const Row& row : rows) {
    WorkspaceMqttRuntime start;
    row.before(start);
    // The record is created with a copy of `start`, which stays unchanged as the basis for the
    // expected result.
    RuntimeRecord runtime("workspace_mqtt.runtime", start);
    const InboundFollowUp follow_up = apply_inbound_action(runtime, route_inbound_publish(row.payload), kTopic);

    // The expectation starts from the record before the message, so a field the row does not
    // mention must have kept its value.
    WorkspaceMqttRuntime expected = start;
    row.change(expected);
    // The whole record is compared through its JSON form, which catches an unexpected change in a
    // field it carries.
    EXPECT_EQ(to_json(*runtime.lock().value()), to_json(expected)) << row.name;
    EXPECT_EQ(follow_up.log, row.log) << row.name << (follow_up.log ? "\n  got: " + follow_up.log->message : "");
    EXPECT_EQ(follow_up.reply_app_status, row.reply) << row.name;
    // No payload in the table is a photo step, so nothing may be handed to the photo handler.
    EXPECT_FALSE(follow_up.controlled_photo_payload.has_value()) << row.name;
  }
}

TEST(InboundRouting, PcReadyTwiceCountsTwiceLogsOneChangeAndAnswersBoth) {
  const std::string payload =
      R"({"action":"pc_ready","version":"1.2","need_response":true,"data":{"ready":true,"projector_ids":[1,2]}})";
  RuntimeRecord runtime("workspace_mqtt.runtime");
  const InboundFollowUp first = apply_inbound_action(runtime, route_inbound_publish(payload), kTopic);
  {
    // The lock is held only inside this block. The second message needs it for its own update, so
    // it must be free again by then.
    auto record = runtime.lock();
    ASSERT_TRUE(record.ok());
    WorkspaceMqttRuntime expected;
    ready_for_1_and_2(expected);
    // The helper sets 4, but this record began empty and has met one message.
    expected.pc_ready_seq = 1;
    EXPECT_EQ(to_json(**record), to_json(expected));
  }
  EXPECT_EQ(first.log,
            info("MqttService: pc_ready changed. ready=true, projectorIds=[1, 2], canStartActiveCapture=true, "
                 "topic='" +
                 std::string(kTopic) + "'."));
  EXPECT_TRUE(first.reply_app_status);

  const InboundFollowUp second = apply_inbound_action(runtime, route_inbound_publish(payload), kTopic);
  EXPECT_EQ(runtime.lock().value()->pc_ready_seq, 2u);
  // The same ready state and ids arrive again, so no change is logged. The message still counts
  // and still asks for its answer.
  EXPECT_FALSE(second.log.has_value());
  EXPECT_TRUE(second.reply_app_status);
}

// A peer's text is cut where it enters: an action, a pc_ready version or a key written twice of
// 16,000 control characters (six bytes each once written) leaves a last error of a few KiB for the
// page to poll, show and log, and a log line no longer, each saying how much was left out: the line
// carries the error as it stands, with the count of its cut, and so does the line of an ignored
// action.
TEST(InboundRouting, APeersTextEntersCutSoTheLastErrorAndTheLineAreBounded) {
  const std::string controls = nlohmann::json(std::string(16'000, '\x01')).dump();
  struct Case {
    const char* name;
    std::string payload;
    std::string code;  // of the envelope; empty for the JSON reader's own message
  };
  // The first two reach the error through a field of a readable message. In the third the strict
  // reader refuses the repeated key, and its message quotes that key.
  const Case cases[] = {
      {"an action without data", R"({"action":)" + controls + "}", "mqtt.missing_data_object"},
      {"a pc_ready's version", R"({"action":"pc_ready","version":)" + controls + R"(,"data":{}})",
       "mqtt.protocol_version_mismatch"},
      {"a key written twice", "{" + controls + ":1," + controls + ":2}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeRecord runtime("workspace_mqtt.runtime");
    const InboundFollowUp follow_up = apply_inbound_action(runtime, route_inbound_publish(c.payload), kTopic);
    const std::string last_error = runtime.lock().value()->last_error;
    EXPECT_LE(last_error.size(), 4u * 1024) << last_error.substr(0, 200);
    // The cut is marked with the number of bytes left out, so a shortened text can be told from a
    // complete one.
    EXPECT_NE(last_error.find(" bytes cut]"), std::string::npos) << last_error.substr(0, 200);
    if (!c.code.empty()) {
      EXPECT_NE(last_error.find(c.code), std::string::npos) << last_error.substr(0, 200);
    }
    ASSERT_TRUE(follow_up.log);
    // The extra 256 bytes leave room for the fixed wording and the topic around the error.
    EXPECT_LE(follow_up.log->message.size(), kMaxLogOutsideTextBytes + 256);
    // The line holds the stored error whole, with control characters escaped. It must not be cut a
    // second time, or the count at its end would be lost.
    EXPECT_NE(follow_up.log->message.find(escape_control_characters(last_error)), std::string::npos)
        << follow_up.log->message.substr(follow_up.log->message.size() - 100);
  }
  RuntimeRecord runtime("workspace_mqtt.runtime");
  // The data member is needed: without it the unknown action would be refused for missing data
  // instead of being ignored with a line.
  const InboundFollowUp ignored = apply_inbound_action(
      runtime, route_inbound_publish(R"({"action":")" + std::string(16'000, 'a') + R"(","data":{}})"), kTopic);
  ASSERT_TRUE(ignored.log);
  // Each 'a' is one byte and needs no escape, so 16,000 less the 14,976 cut leaves 1,024, the
  // value kMaxLogOutsideTextBytes must have. The closing quote shows that nothing follows the
  // mark.
  EXPECT_NE(ignored.log->message.find(std::string(kMaxLogOutsideTextBytes, 'a') + " … [14976 bytes cut]'"),
            std::string::npos)
      << ignored.log->message.substr(ignored.log->message.size() - 100);
}

TEST(InboundRouting, PhotoStepsGoToTheHandlerWithThePayloadAsReceived) {
  for (const char* action : {"take_photo", "start_photo_capture", "stop_photo_capture"}) {
    // The uneven spaces are there on purpose for the comparison: a payload that had been parsed
    // and written again would come out without them.
    const std::string payload = std::string(R"({ "msgId":"r-1", "action":")") + action + R"(", "data":{"x":[1]} })";
    WorkspaceMqttRuntime start;
    ready_for_1_and_2(start);
    RuntimeRecord runtime("workspace_mqtt.runtime", start);
    const InboundFollowUp follow_up = apply_inbound_action(runtime, route_inbound_publish(payload), kTopic);
    EXPECT_EQ(follow_up.controlled_photo_payload, payload) << action;
    // Routing neither logs a photo step nor answers it, and the record stays as it was. All that
    // follows is left to the handler.
    EXPECT_FALSE(follow_up.log.has_value());
    EXPECT_FALSE(follow_up.reply_app_status);
    EXPECT_EQ(to_json(*runtime.lock().value()), to_json(start));
  }
  // The line for a handler that fails. It is built from the topic and the error alone, without the
  // record.
  EXPECT_EQ(controlled_photo_failed_line(kTopic, "camera.busy"),
            (WorkerLogLine{LogLevel::Warn, "MqttService: controlled photo handler failed. topic='" +
                                               std::string(kTopic) + "', error='camera.busy'."}));
}

TEST(InboundRouting, PoisonedRuntimeSkipsTheUpdateButKeepsTheLineAndTheReply) {
  RuntimeRecord runtime("workspace_mqtt.runtime");
  runtime.poison_for_testing();
  const InboundFollowUp ended = apply_inbound_action(
      runtime, route_inbound_publish(R"({"action":"pattern_end","data":{"projector_id":2}})"), kTopic);
  // The line is made from the message itself, so it does not depend on the record that could not
  // be locked.
  EXPECT_EQ(ended.log, info(received("pattern_end. projectorId=2, ")));
  const InboundFollowUp invalid = apply_inbound_action(runtime, route_inbound_publish("abc"), kTopic);
  EXPECT_EQ(invalid.log->level, LogLevel::Warn);
  // A pc_ready counts as unchanged: no line, but the answer still goes out.
  const InboundFollowUp ready = apply_inbound_action(
      runtime,
      route_inbound_publish(
          R"({"action":"pc_ready","version":"1.2","need_response":true,"data":{"ready":true,"projector_ids":[1]}})"),
      kTopic);
  // Whether a pc_ready is news is found by comparing it with the record. With the record out of
  // reach there is no difference to report.
  EXPECT_FALSE(ready.log.has_value());
  EXPECT_TRUE(ready.reply_app_status);
  // A normal lock would refuse here. Reading past the poison shows a record still at its defaults,
  // so none of the three messages wrote to it.
  auto record = runtime.lock_ignoring_poison();
  EXPECT_EQ(to_json(*record), to_json(WorkspaceMqttRuntime{}));
}

TEST(RuntimeRecord, CanStartActiveCaptureNeedsReadyProjectorsAndNoStandingError) {
  struct Case {
    bool ready;
    std::vector<std::int32_t> ids;
    std::string error;
    bool expected;
  };
  // Capture needs all three: ready, at least one projector and no standing error. An error of
  // blanks alone counts as none, including E3 80 80, the UTF-8 form of the wide space U+3000. " x
  // " has a visible character and blocks capture.
  const Case cases[] = {
      {true, {1}, "", true},   {true, {1}, "   \t\n", true}, {true, {1}, "\xE3\x80\x80", true},
      {false, {1}, "", false}, {true, {}, "", false},        {true, {1}, " x ", false},
  };
  for (const Case& c : cases) {
    WorkspaceMqttRuntime record;
    record.pc_ready = c.ready;
    record.projector_ids = c.ids;
    record.last_error = c.error;
    // Starts from the opposite of the expected value, so a refresh that left the field alone would
    // fail in every case.
    record.can_start_active_capture = !c.expected;
    record.refresh_can_start_active_capture();
    EXPECT_EQ(record.can_start_active_capture, c.expected) << "ready=" << c.ready << " error='" << c.error << "'";
  }
}

}  // namespace
}  // namespace zanthore::mqtt_service

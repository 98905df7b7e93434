/*
 * Compares the JSON texts sent over MQTT as whole strings, so member order, spacing and escaping
 * count as much as the values. A message is first built as a Json object, either around a caller's
 * data or from a device list, and message_text then turns it into text. A generated msgId cannot
 * be known beforehand, so its prefix is checked and the id is then spliced into the expected text
 * or taken out of the message. Only the id sequence is shared state, and the test that counts it
 * needs a process of its own.
 */
#include "mqtt/mqtt_envelope.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/app_log.h"
#include "vrex_testing/FreshProcess.h"

namespace zanthore::mqtt_service {
namespace {

using Json = nlohmann::json;

// The sequence is process-wide, so this runs in a process of its own: nothing has generated an id
// before it.
TEST(MessageId, FirstOfTheProcessEndsInZeroAndTwoInOneMillisecondDiffer) {
  if (!vrex::testing::inAFreshProcess()) return;
  const std::uint64_t before_ms = now_epoch_ms();
  const std::string first = generate_message_id();
  const std::string second = generate_message_id();
  const std::uint64_t after_ms = now_epoch_ms();

  // Group 1 is the millisecond time and group 2 the sequence number. Neither may have leading
  // zeros: "0" and "10" match, "007" does not.
  const std::regex form("pc-camera-(0|[1-9][0-9]*)-(0|[1-9][0-9]*)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(first, parts, form)) << first;
  EXPECT_EQ(parts[2].str(), "0");
  const std::uint64_t first_ms = std::stoull(parts[1].str());
  EXPECT_GE(first_ms, before_ms);
  EXPECT_LE(first_ms, after_ms);

  // This match overwrites `parts`, so the time of the first id had to be read out before it.
  ASSERT_TRUE(std::regex_match(second, parts, form)) << second;
  EXPECT_EQ(parts[2].str(), "1");
  EXPECT_NE(first, second);
  // The counter holds the number the next id will get: after 0 and 1 were handed out it stands at
  // 2.
  EXPECT_EQ(MESSAGE_SEQUENCE.load(), 2u);
}

TEST(Envelope, IsCompactWithMembersInByteOrderAtEveryLevel) {
  // Members are out of order at three depths, one of them inside a list. Byte order puts "B"
  // (0x42) before "a" (0x61).
  const Json data = Json::parse(R"({"z":1,"a":{"y":[{"b":2,"a":"Ä"}],"x":"q\n"},"B":null})");
  const Json envelope = build_envelope(std::string("reply-7"), "show_pattern_example", "Gige-0A1B2C", data);
  EXPECT_EQ(message_text(envelope),
            R"({"action":"show_pattern_example","data":{"B":null,"a":{"x":"q\n","y":[{"a":"Ä","b":2}]},"z":1},)"
            R"("msgId":"reply-7","platform_id":"Gige-0A1B2C","version":"1.2"})");
}

TEST(Envelope, CarriesAnyDataValueUnchangedAndGeneratesTheIdWhenNoneIsGiven) {
  // Each text is already compact, so it can be spliced unchanged into the expected message.
  for (const char* data : {"null", "5", "-2.5", "\"text\"", "[3,1,[2]]", "{}", "true"}) {
    const Json envelope = build_envelope(std::nullopt, "start_gamma_black", "p", Json::parse(data));
    const std::string id = envelope.at("msgId").get<std::string>();
    EXPECT_TRUE(id.starts_with("pc-camera-")) << id;
    EXPECT_EQ(message_text(envelope), std::string(R"({"action":"start_gamma_black","data":)") + data + R"(,"msgId":")" +
                                          id + R"(","platform_id":"p","version":"1.2"})");
  }
}

SamplingDevice device(std::string id, std::string name, bool ready, bool init_ready, std::string mode) {
  SamplingDevice out;
  out.device_id = std::move(id);
  out.device_name = std::move(name);
  out.ready = ready;
  out.init_ready = init_ready;
  out.capture_mode = std::move(mode);
  // No expected text contains this value: the reported app_version has to come from the argument
  // of build_app_status.
  out.app_version = "device-own-version";
  return out;
}

// The message text with its generated msgId checked and then left out.
std::string without_id(Json message) {
  // The message came in by value, so erasing its id leaves the caller's copy whole for later
  // checks.
  EXPECT_TRUE(message.at("msgId").get<std::string>().starts_with("pc-camera-"));
  message.erase("msgId");
  return message_text(message);
}

TEST(AppStatus, ReadyTrueReportsEachDeviceAsRegistered) {
  // The second name is only blanks, so cam-2 is reported under its device_id. Its ready flag stays
  // false although init_ready is true.
  const std::vector<SamplingDevice> devices = {device("cam-1", "Front", true, true, "pc_photo"),
                                               device("cam-2", " \t ", false, true, "idle")};
  const Json message = build_app_status("Gige-01", "0.1.17", true, true, devices);
  EXPECT_EQ(without_id(message),
            R"({"action":"app_status","data":{"devices":[)"
            R"({"app_version":"0.1.17","capture_mode":"pc_photo","device_id":"cam-1","device_name":"Front",)"
            R"("device_type":2,"init_ready":true,"ready":true},)"
            R"({"app_version":"0.1.17","capture_mode":"idle","device_id":"cam-2","device_name":"cam-2",)"
            R"("device_type":2,"init_ready":true,"ready":false}]},)"
            R"("need_response":true,"platform_id":"Gige-01","version":"1.2"})");
  // The full text puts msgId between data and need_response.
  EXPECT_NE(message_text(message).find(R"(]},"msgId":"pc-camera-)"), std::string::npos);
}

TEST(AppStatus, ReadyFalseReportsEveryDeviceIdleAndUnprepared) {
  // The device itself is ready, prepared and in pc_photo, so the false flags and "idle" can only
  // come from the false passed as ready.
  const std::vector<SamplingDevice> devices = {device("cam-1", "Front", true, true, "pc_photo")};
  EXPECT_EQ(without_id(build_app_status("Gige-01", "2.0.0", false, false, devices)),
            R"({"action":"app_status","data":{"devices":[)"
            R"({"app_version":"2.0.0","capture_mode":"idle","device_id":"cam-1","device_name":"Front",)"
            R"("device_type":2,"init_ready":false,"ready":false}]},)"
            R"("need_response":false,"platform_id":"Gige-01","version":"1.2"})");
}

TEST(AppStatus, EmptyRegistryGivesAnEmptyDeviceList) {
  EXPECT_EQ(without_id(build_app_status("p", "v", true, false, {})),
            R"({"action":"app_status","data":{"devices":[]},"need_response":false,"platform_id":"p","version":"1.2"})");
}

TEST(MessageText, InvalidUtf8InACallersTextIsReplacedNotThrown) {
  // 0xFF occurs nowhere in valid UTF-8. It becomes U+FFFD, so one byte turns into the three bytes
  // EF BF BD.
  const Json envelope = build_envelope(std::string("m"), "a", "p", Json{{"name", std::string("cam\xff")}});
  EXPECT_EQ(message_text(envelope),
            "{\"action\":\"a\",\"data\":{\"name\":\"cam\xEF\xBF\xBD\"},\"msgId\":\"m\",\"platform_id\":\"p\","
            "\"version\":\"1.2\"}");
}

}  // namespace
}  // namespace zanthore::mqtt_service

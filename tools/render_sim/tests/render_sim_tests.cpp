// render-sim's answers and switches, driven with mosquitto_pub and read with mosquitto_sub through
// Debian's mosquitto; the scene file after each projector action.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "render_sim.h"
#include "vrex_testing/MosquittoBroker.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The fixture hands this pair to the simulator and to both mosquitto command-line clients, and the
// broker must accept it; the last test keeps the user but changes the password and expects the
// connection to fail.
constexpr char kUser[] = "vrex-user";
constexpr char kPassword[] = "vrex-secret";

// Runs one simulator per case against a real broker and talks to it from outside, through
// mosquitto_pub and mosquitto_sub child processes, so the wire format is checked by a second
// client.
class RenderSimTable : public ::testing::Test {
protected:
    // One broker serves every test of the suite, while googletest builds a new fixture object, and
    // with it a new dir_, for each test. Anything the broker logged earlier is therefore still in
    // its log when a later exchange starts.
    static void SetUpTestSuite() { broker_ = new MosquittoBroker(); }
    static void TearDownTestSuite() {
        delete broker_;
        broker_ = nullptr;
    }

    // The project name goes into both file names, so simulators that run one after another in the
    // same dir_ need different names to keep their records and scenes apart.
    render_sim::Options options(const std::string& project) {
        render_sim::Options o;
        o.port = broker_->port();
        o.username = kUser;
        o.password = kPassword;
        o.business_user = "tester";
        o.project = project;
        o.record_file = dir_.path() / (project + ".jsonl");
        o.scene_file = dir_.path() / (project + ".scene.json");
        return o;
    }

    // Publishes `payload` on the simulator's app2pc with mosquitto_pub and collects what it answers
    // on pc2app within `wait` (at most `count` messages).
    std::vector<std::string> exchange(const render_sim::Options& o, const std::string& payload, int count,
                                      std::chrono::seconds wait) {
        // Each child writes its output into its working folder, so the two need folders of their own.
        const std::size_t mark = broker_->logText().size();
        const auto listen_dir = dir_.path() / "listener";
        std::filesystem::create_directories(listen_dir);
        auto listener = std::async(std::launch::async, [&] {
            // mosquitto_sub ends after `count` messages (-C) or after `wait` seconds (-W),
            // whichever comes first. The call blocks until then, which is why it runs on its own
            // thread while the request is published below.
            return runChild(
                *findProgram("mosquitto_sub"),
                {"-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-u", kUser, "-P", kPassword, "-q", "1",
                 "-t", render_sim::publish_topic(o), "-C", std::to_string(count), "-W", std::to_string(wait.count())},
                listen_dir);
        });
        // Publish only once the listener's subscription stands.
        for (int i = 0; i < 250 && broker_->logSince(mark).find("Sending SUBACK") == std::string::npos; ++i) {
            // At most 250 polls of 20 ms, about 5 s. Only log text after `mark` counts, so a
            // SUBACK from an earlier client is not taken for the listener's. Without this wait the
            // answer could be published before the listener subscribes, and as answers are not
            // retained it would be lost. When the limit passes, the request is sent all the same
            // and the caller sees too few answers.
            std::this_thread::sleep_for(20ms);
        }
        const ChildResult sent = runChild(*findProgram("mosquitto_pub"),
                                          {"-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-u", kUser, "-P",
                                           kPassword, "-q", "1", "-t", render_sim::subscribe_topic(o), "-m", payload},
                                          dir_.path());
        EXPECT_EQ(sent.exit_code, 0) << sent.output;
        std::vector<std::string> lines;
        // Blocks until the listener has its `count` messages or its time is up, so asking for more
        // messages than arrive costs the full `wait`.
        const ChildResult heard = listener.get();
        // Kept for the callers' failure messages, as the returned lines no longer show the exit
        // code or the timeout notice.
        last_output_ = heard.output + " (exit " + std::to_string(heard.exit_code) + ")";
        std::stringstream in(heard.output);
        for (std::string line; std::getline(in, line);) {
            // Each output line is taken as one message, which holds as long as payloads contain no
            // line break. The client's own "Timed out" notice is dropped, or it would count as an
            // answer.
            if (!line.empty() && line.find("Timed out") == std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    // Json::parse throws on broken text, which fails the test.
    Json scene_file(const render_sim::Options& o) { return Json::parse(readFile(*o.scene_file)); }

    static MosquittoBroker* broker_;
    TempDir dir_;
    std::string last_output_;
};
MosquittoBroker* RenderSimTable::broker_ = nullptr;

std::string request(const std::string& action, const Json& data, std::optional<bool> need_response = std::nullopt) {
    Json message = {
        {"msgId", "pc-camera-1-0"}, {"action", action}, {"version", "1.2"}, {"platform_id", "p"}, {"data", data}};
    // Left out altogether when unset, so a request without the field differs from one that carries
    // false.
    if (need_response) message["need_response"] = *need_response;
    return message.dump();
}

// One row of the table: an optional switch, the request to send, and what must be seen on the
// topic and in the scene file afterwards.
struct Case {
    const char* name;
    std::string action;  // the switch's action; empty: none
    std::string switch_name, switch_value;
    std::string payload;
    int answers;  // messages expected on pc2app
    std::function<void(const std::vector<Json>&)> check_answers;
    Json scene;  // expected scene file afterwards; null: not looked at
};

TEST_F(RenderSimTable, AnswersSwitchesAndScene) {
    // All four keys are present, with null for those that do not apply. Scenes are compared as
    // whole objects, so a missing or extra key fails too.
    const Json idle = {{"state", "idle"}, {"brightness", nullptr}, {"projector_id", nullptr}, {"index", nullptr}};
    const std::vector<Case> cases = {
        {"app_status asks", "", "", "", request("app_status", {{"devices", Json::array()}}, true), 1,
         [](const auto& a) {
             EXPECT_EQ(a[0]["action"], "pc_ready");
             EXPECT_EQ(a[0]["version"], "1.2");
             EXPECT_EQ(a[0]["data"]["ready"], true);
             EXPECT_EQ(a[0]["data"]["projector_ids"], Json::array({1, 2}));
             EXPECT_TRUE(a[0]["msgId"].is_string());
             EXPECT_TRUE(a[0]["platform_id"].is_string());
         },
         idle},
        {"app_status without need_response", "", "", "", request("app_status", {{"devices", Json::array()}}, false), 0,
         nullptr, idle},
        {"gamma black",
         "",
         "",
         "",
         request("start_gamma_black", {{"device_id", "cam"}}),
         1,
         [](const auto& a) { EXPECT_EQ(a[0]["action"], "start_gamma_black_ok"); },
         {{"state", "black"}, {"brightness", nullptr}, {"projector_id", nullptr}, {"index", nullptr}}},
        {"gamma white",
         "",
         "",
         "",
         request("start_gamma_white", {{"brightness", 0.5}, {"device_id", "cam"}}),
         1,
         [](const auto& a) { EXPECT_EQ(a[0]["action"], "start_gamma_white_ok"); },
         {{"state", "white"}, {"brightness", 0.5}, {"projector_id", nullptr}, {"index", nullptr}}},
        {"pattern by index",
         "",
         "",
         "",
         request("show_pattern_by_index", {{"brightness", 1.0}, {"index", 3}, {"projector_id", 2}}),
         1,
         [](const auto& a) {
             EXPECT_EQ(a[0]["action"], "show_pattern_by_index_ok");
             EXPECT_EQ(a[0]["data"]["index"], 3);
         },
         {{"state", "pattern"}, {"brightness", 1.0}, {"projector_id", 2}, {"index", 3}}},
        {"start pattern", "", "", "",
         request("start_pattern", {{"brightness", 1.0},
                                   {"delay", 0},
                                   {"device_id", "cam"},
                                   {"fps", 48.0},
                                   {"location_id", "l"},
                                   {"projector_id", 1}}),
         1,
         [](const auto& a) {
             EXPECT_EQ(a[0]["action"], "pattern_end");
             EXPECT_EQ(a[0]["data"]["projector_id"], 1);
         },
         idle},
        {"pattern example",
         "",
         "",
         "",
         request("show_pattern_example", {{"projector_ids", {1, 2}}}),
         1,
         [](const auto& a) {
             EXPECT_EQ(a[0]["action"], "show_pattern_example_ok");
             EXPECT_EQ(a[0]["data"]["projector_ids"], Json::array({1, 2}));
             // The request names no index; the answer and the scene are both expected to use 0.
             EXPECT_EQ(a[0]["data"]["index"], 0);
         },
         {{"state", "pattern"}, {"brightness", nullptr}, {"projector_id", nullptr}, {"index", 0}}},
        {"end gamma only recorded", "", "", "", request("end_gamma_black", {{"device_id", "cam"}}), 0, nullptr, idle},
        {"silent",
         "start_gamma_black",
         "silent",
         "",
         request("start_gamma_black", Json::object()),
         0,
         nullptr,
         {{"state", "black"}, {"brightness", nullptr}, {"projector_id", nullptr}, {"index", nullptr}}},
        {"duplicate", "start_gamma_white", "duplicate", "", request("start_gamma_white", {{"brightness", 1}}), 2,
         [](const auto& a) {
             EXPECT_EQ(a[0]["action"], "start_gamma_white_ok");
             // Compares the whole envelopes, msgId included: the duplicate is the same message
             // again, not a second answer with a new id.
             EXPECT_EQ(a[1], a[0]);
         },
         nullptr},
        {"wrong index", "show_pattern_by_index", "wrong-index", "",
         request("show_pattern_by_index", {{"index", 3}, {"projector_id", 1}}), 1,
         [](const auto& a) { EXPECT_EQ(a[0]["data"]["index"], 4); }, nullptr},
        {"never pattern_end", "start_pattern", "never-pattern-end", "",
         request("start_pattern", {{"fps", 48.0}, {"projector_id", 1}}), 0, nullptr, idle},
        {"pc_ready not ready", "app_status", "not-ready", "", request("app_status", Json::object(), true), 1,
         [](const auto& a) { EXPECT_EQ(a[0]["data"]["ready"], false); }, nullptr},
        {"wrong version", "app_status", "version", "1.1", request("app_status", Json::object(), true), 1,
         [](const auto& a) { EXPECT_EQ(a[0]["version"], "1.1"); }, nullptr},
        {"delay", "start_gamma_black", "delay", "1200", request("start_gamma_black", Json::object()), 1,
         [](const auto& a) { EXPECT_EQ(a[0]["action"], "start_gamma_black_ok"); }, nullptr},
    };
    // Numbers the cases p0, p1 and so on, giving each its own project and files.
    int project = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options("p" + std::to_string(project++));
        render_sim::RenderSim sim(o);
        ASSERT_EQ(sim.start(), std::nullopt);
        if (!c.action.empty()) {
            render_sim::Switches switches;
            ASSERT_TRUE(render_sim::apply_switch(switches, c.switch_name, c.switch_value));
            // Set before the request goes out and keyed by the inbound action, not by the action
            // of the answer.
            sim.set_switches(c.action, switches);
        }
        const auto started = std::chrono::steady_clock::now();
        // Listens for one message more than expected so that a surplus answer is noticed: with one
        // expected, the count is 2 and the listener stays for its 4 s. With none expected, it
        // waits 3 s for a single message that must not come.
        const auto lines = exchange(o, c.payload, c.answers == 0 ? 1 : c.answers + 1, c.answers == 0 ? 3s : 4s);
        std::vector<Json> answers;
        for (const auto& line : lines) answers.push_back(Json::parse(line));
        // Must come before check_answers, which indexes a[0] and a[1] unchecked. A failed ASSERT
        // leaves the whole test, so later cases do not run.
        ASSERT_EQ(static_cast<int>(answers.size()), c.answers) << last_output_;
        // A nullptr in the table makes an empty std::function, which would throw if called.
        if (c.check_answers) c.check_answers(answers);
        if (c.switch_name == "delay") {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
        }
        if (!c.scene.is_null()) {
            EXPECT_EQ(scene_file(o), c.scene);
        }
        // Every message received is recorded as one JSON line.
        const auto record = readFile(*o.record_file);
        // dump() yields the action with its quotes, such as "app_status", so only the complete
        // JSON string matches. This also covers the cases without an answer, where the record
        // shows that the request arrived.
        EXPECT_NE(record.find(Json::parse(c.payload)["action"].dump()), std::string::npos) << record;
    }
}

// Kept out of the table because the loop there parses every answer, and a broken one would throw.
TEST_F(RenderSimTable, MalformedOnceThenWellFormed) {
    auto o = options("malformed");
    render_sim::RenderSim sim(o);
    ASSERT_EQ(sim.start(), std::nullopt);
    render_sim::Switches switches;
    ASSERT_TRUE(render_sim::apply_switch(switches, "malformed", ""));
    // Set once and not touched again: the second exchange uses the same simulator, so its good
    // answer shows that the switch cleared itself.
    sim.set_switches("start_gamma_black", switches);
    auto first = exchange(o, request("start_gamma_black", Json::object()), 1, 4s);
    ASSERT_EQ(first.size(), 1u) << last_output_;
    // With exceptions turned off, parse returns a discarded value for invalid JSON instead of
    // throwing.
    EXPECT_TRUE(Json::parse(first[0], nullptr, false).is_discarded()) << first[0];
    auto second = exchange(o, request("start_gamma_black", Json::object()), 1, 4s);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(Json::parse(second[0])["action"], "start_gamma_black_ok");
}

// An empty value is refused for "delay" and "version", which need one, though the table above
// passes an empty value to turn on flags such as "silent". "12x" checks that trailing characters
// are not ignored.
TEST(RenderSimSwitches, BadNamesAndValuesAreRefused) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"loud", ""}, {"delay", ""}, {"delay", "-5"}, {"delay", "12x"}, {"silent", "maybe"}, {"version", ""}};
    for (const auto& [name, value] : bad) {
        render_sim::Switches switches;
        EXPECT_FALSE(render_sim::apply_switch(switches, name, value)) << name << " " << value;
    }
}

// Uses its own broker because it is outside the fixture. Both ways of failing must come back as an
// error text from start(): a login with a wrong password, then a different port.
TEST(RenderSimStart, RefusedOrMissingBrokerIsAnError) {
    MosquittoBroker broker;
    render_sim::Options o;
    o.port = broker.port();
    o.username = kUser;
    o.password = "wrong";
    render_sim::RenderSim refused(o);
    EXPECT_NE(refused.start(3000ms), std::nullopt);
    // RenderSim takes its Options by value, so changing `o` here does not affect `refused`, which
    // is still alive.
    o.port = freeLoopbackPort();
    render_sim::RenderSim missing(o);
    EXPECT_NE(missing.start(2000ms), std::nullopt);
}

}  // namespace

/*
 * Plays the rendering side of an MQTT conversation: it answers requests arriving on one topic by
 * publishing on another, and can drive a photo session itself. The network thread stores each
 * message in a history and a queue; a second thread takes the queue in order, updates the scene
 * and answers under the switches set for that action. Callers wait on the history through the same
 * mutex and condition variable. start() must succeed before anything is published, and stop() ends
 * both threads before the client is destroyed.
 */
#include "render_sim.h"

#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <thread>

namespace render_sim {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The number of patterns one start_pattern request plays, with indexes 0 to 23.
constexpr int kPatternCount = 24;
// The version put in envelopes unless a version switch replaces it for an answer.
constexpr char kVersion[] = "1.2";

// Ends with a slash, so the callers add just the last part of the topic.
std::string topic_base(const Options& options) {
    return "vrex/3dmapping/" + options.business_user + "/" + options.project + "/";
}

// Joins the prefix, the time in milliseconds and a counter. The counter keeps two ids of the same
// millisecond apart, as in "c-5000-0" and "c-5000-1", and it is atomic because several threads
// make ids.
std::string make_id(const std::string& prefix) {
    static std::atomic<std::uint64_t> sequence{0};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return prefix + "-" + std::to_string(ms.count()) + "-" + std::to_string(sequence++);
}

// Gives null when "data" is missing, is not an object or lacks the key, so callers need no checks
// of their own. The pointer leads into the message and is valid only as long as that message is.
const Json* data_member(const Json& message, const char* key) {
    if (!message.contains("data") || !message["data"].is_object()) return nullptr;
    const Json& data = message["data"];
    return data.contains(key) ? &data[key] : nullptr;
}

// The fallback covers a missing member. A member that is present but null is returned as null.
Json json_or(const Json* value, Json fallback) { return value ? *value : fallback; }

}  // namespace

std::string subscribe_topic(const Options& options) { return topic_base(options) + "app2pc"; }
std::string publish_topic(const Options& options) { return topic_base(options) + "pc2app"; }

// Changes one switch by its name and leaves the others alone. On a false result nothing has been
// changed, so the caller can drop the command.
bool apply_switch(Switches& switches, const std::string& name, const std::string& value) {
    // A switch named without a value is turned on. Other values must be one of the words listed
    // here or their opposites, so "silent maybe" is refused instead of being read as off; delay
    // and version are left out because they take values of their own.
    const bool on = value.empty() || value == "1" || value == "true" || value == "on";
    if (!value.empty() && name != "delay" && name != "version" && !on && value != "0" && value != "false" &&
        value != "off") {
        return false;
    }
    if (name == "silent") switches.silent = on;
    else if (name == "duplicate") switches.duplicate = on;
    else if (name == "wrong-index") switches.wrong_index = on;
    else if (name == "never-pattern-end") switches.never_pattern_end = on;
    else if (name == "not-ready") switches.not_ready = on;
    else if (name == "malformed") switches.malformed_once = on;
    else if (name == "version") {
        if (value.empty()) return false;
        switches.version = value;
    } else if (name == "delay") {
        try {
            std::size_t used = 0;
            const int ms = std::stoi(value, &used);
            // Accepts whole milliseconds from 0 to 600000, which is ten minutes. "500ms" fails
            // because 3 of its 5 characters were used, and an empty value makes std::stoi throw.
            if (used != value.size() || ms < 0 || ms > 600000) return false;
            switches.delay_ms = ms;
        } catch (const std::exception&) {
            return false;
        }
    } else {
        return false;
    }
    return true;
}

// State shared by the network thread, the answering thread and the callers. Once the threads run,
// the mutex guards the flags, the history, the switches, the scene and the queue; it is not
// recursive, so a method that locks it must not be called with it held.
struct RenderSim::Impl {
    Options options;
    mosquitto* client = nullptr;

    // Mutable, because const methods such as received() and wait_for() lock and wait too.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool connected = false;
    bool subscribed = false;
    // Stays -1 until the broker has answered; 0 means accepted and a positive code means refused,
    // which start() uses to give up early.
    int connect_code = -1;
    // Only ever grows, so a position taken from its size stays valid. await_reply() depends on
    // that.
    std::vector<Json> received;
    std::map<std::string, Switches> switches;
    Json scene = {{"state", "idle"}, {"brightness", nullptr}, {"projector_id", nullptr}, {"index", nullptr}};
    // Set by the network thread when a cancel arrives, and cleared at the start of each photo run.
    bool cancel_photo = false;

    // Answers run on their own thread so that delays and pattern playback never stall the network.
    std::deque<Json> pending;
    bool stopping = false;
    std::thread answerer;

    explicit Impl(Options o) : options(std::move(o)) {}

    // The library calls back through plain functions, so the object comes in as the user pointer
    // given to mosquitto_new.
    static void on_connect(mosquitto*, void* self, int code) {
        auto* impl = static_cast<Impl*>(self);
        {
            std::lock_guard lock(impl->mutex);
            impl->connect_code = code;
            impl->connected = code == 0;
        }
        // Subscribing here and not in start() renews the subscription after a reconnect, since a
        // clean session does not keep it.
        if (code == 0) mosquitto_subscribe(impl->client, nullptr, subscribe_topic(impl->options).c_str(), 1);
        impl->changed.notify_all();
    }
    // start() waits for this and not just for the connection, because messages sent before the
    // subscription stands would not arrive.
    static void on_subscribe(mosquitto*, void* self, int, int, const int*) {
        auto* impl = static_cast<Impl*>(self);
        {
            std::lock_guard lock(impl->mutex);
            impl->subscribed = true;
        }
        impl->changed.notify_all();
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* message) {
        static_cast<Impl*>(self)->receive(message);
    }

    // Runs on the network thread. The text is copied because the library frees the message once
    // the callback returns, and the payload's length comes from the message, not from a
    // terminator.
    void receive(const mosquitto_message* message) {
        const std::string text(static_cast<const char*>(message->payload),
                               static_cast<std::size_t>(message->payloadlen));
        Json parsed = Json::parse(text, nullptr, false);
        // Wraps text that is not a JSON object, so that it is kept in the history and later
        // lookups by key, which need an object, still work.
        if (parsed.is_discarded() || !parsed.is_object()) parsed = Json{{"raw", text}};
        parsed["_topic"] = message->topic;
        parsed["_retained"] = message->retain;
        // Writes the file before the message enters the history, so whoever sees it through
        // wait_for() finds it already written.
        record(parsed);
        {
            std::lock_guard lock(mutex);
            received.push_back(parsed);
            // The cancel is noticed here and not in handle(), because the answering thread may be
            // busy with a delay or a pattern playback and would get to it too late.
            if (parsed.value("action", "") == "cancel_capture" &&
                json_or(data_member(parsed, "capture_type"), "") == Json("controlled_photo")) {
                cancel_photo = true;
            }
            pending.push_back(parsed);
        }
        changed.notify_all();
    }

    // Appends one line per message and opens the file anew each time, so the line is written out
    // when the stream closes. Raw text may hold bytes that are not valid UTF-8; they are replaced,
    // since dump() would throw on them by default.
    void record(const Json& message) {
        if (!options.record_file) return;
        std::ofstream out(*options.record_file, std::ios::app);
        out << message.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }

    void write_scene(Json next) {
        {
            std::lock_guard lock(mutex);
            scene = next;
        }
        if (!options.scene_file) return;
        // Written beside the file and renamed over it, so a reader never sees half a scene.
        const auto temporary = options.scene_file->string() + ".tmp." + std::to_string(::getpid());
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << next.dump() << '\n';
        }
        std::error_code ignored;
        std::filesystem::rename(temporary, *options.scene_file, ignored);
    }

    // Returns a copy, so an answer keeps its switches even if they change while it waits. The
    // malformed flag is taken along and cleared in the same locked step, so it spoils just the
    // next message of this action, and is used up even when that one gets no answer.
    Switches switches_of(const std::string& action) {
        std::lock_guard lock(mutex);
        auto found = switches.find(action);
        if (found == switches.end()) return {};
        Switches copy = found->second;
        found->second.malformed_once = false;
        return copy;
    }

    // Publishes with quality of service 1 and without the retain flag, so a later subscriber does
    // not get old answers.
    void send(const std::string& payload) {
        const std::string topic = publish_topic(options);
        mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }

    // Builds the JSON text around the data. A missing msg_id gets a new one, and need_response is
    // left out altogether unless the caller gives it.
    std::string envelope(const std::string& action, const Json& data, const std::optional<std::string>& msg_id,
                         const std::string& version, const std::optional<bool>& need_response) {
        Json message = {{"msgId", msg_id.value_or(make_id("render-sim"))},
                        {"action", action},
                        {"version", version},
                        {"platform_id", options.platform_id},
                        {"data", data}};
        if (need_response) message["need_response"] = *need_response;
        return message.dump();
    }

    // Sends an answer of the inbound `request` under its switches.
    void answer(const Switches& sw, const std::string& action, const Json& data,
                const std::optional<bool>& need_response = std::nullopt) {
        if (sw.silent) return;
        // Sleeps on the answering thread, so messages queued behind this one wait as well.
        if (sw.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sw.delay_ms));
        // An answer gets a msgId of its own, not the one of the request.
        const std::string text = envelope(action, data, std::nullopt, sw.version.value_or(kVersion), need_response);
        // Half of the text lacks the closing brace, so it can't be parsed. With duplicate set as
        // well, the second copy goes out whole and with the same msgId.
        send(sw.malformed_once ? text.substr(0, text.size() / 2) : text);
        if (sw.duplicate) send(text);
    }

    // Turns one queued message into a scene change and an answer. It runs on the answering thread
    // without the lock, because the helpers it calls take the lock themselves.
    void handle(const Json& message) {
        const std::string action = message.value("action", "");
        const Switches sw = switches_of(action);
        const Json brightness = json_or(data_member(message, "brightness"), nullptr);
        const Json projector = json_or(data_member(message, "projector_id"), nullptr);
        if (action == "app_status") {
            // The status message is answered only if it asks for a response; the answer then asks
            // for one in turn.
            if (message.value("need_response", false) != true) return;
            answer(sw, "pc_ready", {{"ready", !sw.not_ready}, {"projector_ids", options.projector_ids}}, true);
        } else if (action == "start_gamma_black") {
            write_scene({{"state", "black"}, {"brightness", nullptr}, {"projector_id", projector}, {"index", nullptr}});
            answer(sw, "start_gamma_black_ok", Json::object());
        } else if (action == "start_gamma_white") {
            write_scene(
                {{"state", "white"}, {"brightness", brightness}, {"projector_id", projector}, {"index", nullptr}});
            answer(sw, "start_gamma_white_ok", Json::object());
        } else if (action == "show_pattern_by_index") {
            const Json index = json_or(data_member(message, "index"), nullptr);
            write_scene(
                {{"state", "pattern"}, {"brightness", brightness}, {"projector_id", projector}, {"index", index}});
            // The scene already shows the true index; just the answer is altered. For index 5 the
            // answer says 6. An index that is not an integer is sent back as it came.
            Json answered = index;
            if (sw.wrong_index && index.is_number_integer()) answered = index.get<std::int64_t>() + 1;
            answer(sw, "show_pattern_by_index_ok", {{"index", answered}});
        } else if (action == "start_pattern") {
            const Json fps = json_or(data_member(message, "fps"), 16.0);
            // Falls back to 16 when the rate is not a number or not above zero, which also keeps
            // the division below sound. At 16 a pattern stays for 62.5 ms, and the 24 of them take
            // 1.5 seconds.
            const double rate = fps.is_number() && fps.get<double>() > 0 ? fps.get<double>() : 16.0;
            for (int index = 0; index < kPatternCount; ++index) {
                write_scene(
                    {{"state", "pattern"}, {"brightness", brightness}, {"projector_id", projector}, {"index", index}});
                std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / rate));
            }
            // Goes back to idle before the end is announced, so a receiver of pattern_end finds
            // the scene already idle.
            write_scene({{"state", "idle"}, {"brightness", nullptr}, {"projector_id", nullptr}, {"index", nullptr}});
            if (!sw.never_pattern_end) answer(sw, "pattern_end", {{"projector_id", projector}});
        } else if (action == "show_pattern_example") {
            write_scene({{"state", "pattern"}, {"brightness", brightness}, {"projector_id", projector}, {"index", 0}});
            answer(sw, "show_pattern_example_ok", {{"projector_ids", options.projector_ids}, {"index", 0}});
        }
        // end_gamma_*, capture_completed, upload_completed, cancel_capture and the replies of a photo
        // session are only recorded.
    }

    // Takes messages one at a time in order of arrival, so answers keep that order.
    void answer_loop() {
        while (true) {
            Json next;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !pending.empty(); });
                // Stopping wins over waiting messages: those still in the queue get no answer.
                if (stopping) return;
                next = std::move(pending.front());
                pending.pop_front();
            }
            // Called after the lock is released, since handle() locks the mutex again and may
            // sleep for long.
            handle(next);
        }
    }

    // The first message after position `from` of `action` with msgId `msg_id`.
    std::optional<Json> await_reply(const std::string& action, const std::string& msg_id, std::size_t from,
                                    std::chrono::milliseconds timeout, bool& cancelled) {
        std::unique_lock lock(mutex);
        std::optional<Json> found;
        // Looks through the history first, so a reply that came before the wait began is found at
        // once. It also ends on a cancel or a stop; after a stop the result is empty, just as
        // after a time-out.
        changed.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < received.size(); ++i) {
                if (received[i].value("action", "") == action && received[i].value("msgId", "") == msg_id) {
                    found = received[i];
                    return true;
                }
            }
            return cancel_photo || stopping;
        });
        // Reported even when a reply was found, so the caller can let the cancel go first.
        cancelled = cancel_photo;
        return found;
    }
};

RenderSim::RenderSim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Both threads use the object and must end before it goes. stop() may already have been called,
// and a second call finds nothing left to do.
RenderSim::~RenderSim() { stop(); }

// Returns an error text on failure and nothing on success. The time-out covers the wait for the
// subscription, not the connect call before it.
std::optional<std::string> RenderSim::start(std::chrono::milliseconds timeout) {
    mosquitto_lib_init();
    Impl& impl = *impl_;
    // The id has to be unique because a broker drops the older of two clients with the same one.
    const std::string client_id = "render-sim-" + std::to_string(::getpid()) + "-" + make_id("c");
    impl.client = mosquitto_new(client_id.c_str(), true, &impl);
    if (impl.client == nullptr) return "cannot create the MQTT client";
    mosquitto_int_option(impl.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!impl.options.username.empty()) {
        mosquitto_username_pw_set(impl.client, impl.options.username.c_str(), impl.options.password.c_str());
    }
    mosquitto_connect_callback_set(impl.client, &Impl::on_connect);
    mosquitto_subscribe_callback_set(impl.client, &Impl::on_subscribe);
    mosquitto_message_callback_set(impl.client, &Impl::on_message);
    // Writes the idle scene before connecting, so a reader of the scene file need not wait for the
    // first message.
    impl.write_scene(impl.scene);
    impl.answerer = std::thread([&impl] { impl.answer_loop(); });
    if (const int rc = mosquitto_connect(impl.client, impl.options.host.c_str(), impl.options.port, 20);
        rc != MOSQ_ERR_SUCCESS) {
        // The answering thread already runs, so this way out has to end it as well.
        stop();
        return std::string("connect failed: ") + mosquitto_strerror(rc);
    }
    mosquitto_loop_start(impl.client);
    std::unique_lock lock(impl.mutex);
    // A refusal ends the wait early; a connection without a subscription keeps waiting until the
    // time-out.
    const bool ready = impl.changed.wait_for(lock, timeout, [&] { return impl.subscribed || impl.connect_code > 0; });
    if (!ready || !impl.subscribed) {
        const int code = impl.connect_code;
        // stop() locks the same mutex and waits for threads that need it, so holding it here would
        // block for good. The code is read first, while the lock still guards it.
        lock.unlock();
        stop();
        return code > 0 ? std::string("broker refused: ") + mosquitto_connack_string(code)
                        : std::string("no connection within the time-out");
    }
    return std::nullopt;
}

// Can be called more than once, and also without a start. It waits for the answer in progress, so
// a long delay switch holds it up.
void RenderSim::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        // Set under the lock, or a thread that has just tested the flag and is about to sleep
        // could miss the wake-up.
        impl.stopping = true;
    }
    impl.changed.notify_all();
    // Joined before the client is destroyed, because answers are published through that client.
    if (impl.answerer.joinable()) impl.answerer.join();
    if (impl.client != nullptr) {
        mosquitto_disconnect(impl.client);
        mosquitto_loop_stop(impl.client, true);
        mosquitto_destroy(impl.client);
        // Marks the client as gone, so a second call skips this block.
        impl.client = nullptr;
    }
}

// Replaces the whole set for the action, so switches set earlier and not repeated are lost.
void RenderSim::set_switches(const std::string& action, Switches switches) {
    std::lock_guard lock(impl_->mutex);
    impl_->switches[action] = std::move(switches);
}

void RenderSim::clear_switches() {
    std::lock_guard lock(impl_->mutex);
    impl_->switches.clear();
}

std::vector<nlohmann::json> RenderSim::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Counts from the start of the history, so messages that came before the call match too. With skip
// 0 it gives the first message of the action, and with skip 1 the second. An empty result means
// the time ran out.
std::optional<nlohmann::json> RenderSim::wait_for(const std::string& action, std::chrono::milliseconds timeout,
                                                  std::size_t skip) const {
    std::unique_lock lock(impl_->mutex);
    std::optional<Json> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& message : impl_->received) {
            if (message.value("action", "") != action) continue;
            if (seen++ == skip) {
                found = message;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Returns the msgId, so the caller can look for the reply that carries it.
std::string RenderSim::publish(const std::string& action, const nlohmann::json& data,
                               const std::optional<bool>& need_response) {
    const std::string id = make_id("render-sim");
    impl_->send(impl_->envelope(action, data, id, kVersion, need_response));
    return id;
}

// Sends the text as it is, without an envelope, so a test can also send malformed messages.
void RenderSim::publish_raw(const std::string& payload) { impl_->send(payload); }

nlohmann::json RenderSim::scene() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->scene;
}

// Drives one session: a start request, a photo per projector and index, then a stop request. Each
// step waits for its reply before the next. On failure the result holds the error and the replies
// received until then.
PhotoRunResult RenderSim::run_controlled_photo(const PhotoRun& run) {
    Impl& impl = *impl_;
    PhotoRunResult result;
    {
        std::lock_guard lock(impl.mutex);
        // Drops a cancel left from before, which would otherwise end this run at its first
        // request.
        impl.cancel_photo = false;
    }
    const auto projectors = run.projector_ids.empty() ? impl.options.projector_ids : run.projector_ids;
    // Publishes one request and waits for its reply by msgId.
    auto request = [&](const std::string& action, const Json& data, bool twice = false) -> std::optional<Json> {
        std::size_t from = 0;
        {
            std::lock_guard lock(impl.mutex);
            // Taken before sending, so a quick reply can't slip in ahead of the position. Older
            // messages are skipped.
            from = impl.received.size();
        }
        const std::string id = make_id("render-sim");
        const std::string text = impl.envelope(action, data, id, kVersion, std::nullopt);
        impl.send(text);
        // The repeat is the same text with the same msgId, as if it had been delivered twice, and
        // one reply is enough to go on.
        if (twice) impl.send(text);
        bool cancelled = false;
        auto reply = impl.await_reply(action + "_ok", id, from, run.reply_timeout, cancelled);
        // Checked before the reply, so a cancel ends the run even if the reply came at the same
        // time.
        if (cancelled) {
            result.error = "cancelled";
            return std::nullopt;
        }
        if (!reply) {
            result.error = action + "_ok timed out";
            return std::nullopt;
        }
        result.replies.push_back(*reply);
        return reply;
    };

    auto start = request("start_photo_capture", {{"device_ids", run.device_ids},
                                                 {"projector_count", static_cast<std::int64_t>(projectors.size())},
                                                 {"photo_count", run.photo_count}});
    if (!start) return result;
    // Only status 1 is a refusal; a reply without a status counts as 0 and the run goes on.
    if (json_or(data_member(*start, "status"), 0) == Json(1)) {
        result.error = "start refused";
        return result;
    }
    int taken = 0;
    // With a photo count of 24 the indexes are 0 to 23; extra_index adds 24, one more than was
    // announced in the start request.
    const int indexes = run.photo_count + (run.extra_index ? 1 : 0);
    for (const std::int32_t projector : projectors) {
        for (int index = 0; index < indexes; ++index) {
            // The count runs across all projectors, and the jump leaves both loops but still sends
            // the stop request. With stop_after 5, five photos are taken and the session is then
            // ended.
            if (run.stop_after && taken >= *run.stop_after) goto stop;
            // The pattern has to be on show before the photo of it is asked for.
            impl.write_scene(
                {{"state", "pattern"}, {"brightness", nullptr}, {"projector_id", projector}, {"index", index}});
            if (!request("take_photo", {{"device_ids", run.device_ids}, {"projector_id", projector}, {"index", index}},
                         run.repeat_take_photo)) {
                // A failed or cancelled photo ends the run here, without a stop request, and the
                // scene keeps the last pattern.
                return result;
            }
            ++taken;
        }
    }
stop:
    impl.write_scene({{"state", "idle"}, {"brightness", nullptr}, {"projector_id", nullptr}, {"index", nullptr}});
    // The float form is written as 0.0 in the JSON, which lets a receiver be tested with a number
    // that is not an integer.
    Json stop_data = {{"status", run.status_as_float ? Json(0.0) : Json(0)}};
    if (!run.omit_complete) stop_data["complete"] = true;
    if (!request("stop_photo_capture", stop_data)) return result;
    // Set only after the stop request has been answered, so a true value means the whole exchange
    // went through.
    result.ok = true;
    return result;
}

}  // namespace render_sim

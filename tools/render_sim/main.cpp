// render-sim: the rendering application's stand-in as a program. Connects, answers on its own and
// reads commands, one per line, on standard input:
//   switch ACTION NAME [VALUE]   set a switch for an inbound action (see render_sim.h)
//   clear                        clear every switch
//   publish ACTION JSON          publish an envelope with that data on pc2app
//   photo JSON                   run the controlled-photo driver; its result is printed as one line
//   quit                         disconnect and end (so does the end of the input)
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "render_sim.h"

namespace {

const char kUsage[] =
    "usage: render-sim [--host H] [--port P] [--username U] [--password W] [--business-user B] [--project P]\n"
    "                  [--projectors 1,2] [--record FILE] [--scene-file FILE]\n";

// Takes a whole decimal number from 1 to 65535. Comparing the used length with the text's refuses
// leftovers: "80x" uses 2 of 3 characters and fails. Text without a number and numbers too large
// for long make std::stol throw, which counts as a failure too. The port keeps its old value
// unless the result is true.
bool parse_port(const std::string& text, std::uint16_t& port) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used != text.size() || value < 1 || value > 65535) return false;
        port = static_cast<std::uint16_t>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Reads a list such as "1,2" into {1, 2}. An empty text gives no ids and fails, and so does
// "1,,2", since std::stol throws on the empty part. The list is cleared first, so after a failure
// it may hold the ids read so far.
bool parse_projectors(const std::string& text, std::vector<std::int32_t>& ids) {
    ids.clear();
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        try {
            std::size_t used = 0;
            const long value = std::stol(part, &used);
            // Checks the 32-bit range before the cast, which would otherwise change the value
            // silently.
            if (used != part.size() || value < -2147483648L || value > 2147483647L) return false;
            ids.push_back(static_cast<std::int32_t>(value));
        } catch (const std::exception&) {
            return false;
        }
    }
    return !ids.empty();
}

// Fills in a default for each key that is missing; a key with the wrong type throws, and the
// caller turns that into a message. An empty projector list stays empty here and is replaced by
// the configured one when the run starts.
render_sim::PhotoRun photo_run_from(const nlohmann::json& spec) {
    render_sim::PhotoRun run;
    run.device_ids = spec.value("device_ids", std::vector<std::string>{});
    run.projector_ids = spec.value("projector_ids", std::vector<std::int32_t>{});
    run.photo_count = spec.value("photo_count", 24);
    run.reply_timeout = std::chrono::milliseconds(spec.value("timeout_ms", 15000));
    run.repeat_take_photo = spec.value("repeat_take_photo", false);
    run.extra_index = spec.value("extra_index", false);
    run.omit_complete = spec.value("omit_complete", false);
    run.status_as_float = spec.value("status_float", false);
    if (spec.contains("stop_after")) run.stop_after = spec["stop_after"].get<int>();
    return run;
}

}  // namespace

// Ends with 0 after a normal run, 1 when the connection fails and 2 for bad arguments.
int main(int argc, char** argv) {
    render_sim::Options options;
    // The environment is read before the arguments, so --scene-file overrides it.
    if (const char* scene = std::getenv("VREX_SIM_SCENE"); scene != nullptr && *scene != '\0')
        options.scene_file = scene;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Help is handled before the check for a value, because it is the one flag that takes
        // none.
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "render-sim: " << flag << " needs a value\n" << kUsage;
            return 2;
        }
        // Moves past the value, so the loop goes on with the next flag.
        const std::string value = argv[++i];
        bool ok = true;
        if (flag == "--host") options.host = value;
        else if (flag == "--port") ok = parse_port(value, options.port);
        else if (flag == "--username") options.username = value;
        else if (flag == "--password") options.password = value;
        else if (flag == "--business-user") options.business_user = value;
        else if (flag == "--project") options.project = value;
        else if (flag == "--projectors") ok = parse_projectors(value, options.projector_ids);
        else if (flag == "--record") options.record_file = value;
        else if (flag == "--scene-file") options.scene_file = value;
        else ok = false;
        if (!ok) {
            std::cerr << "render-sim: bad argument " << flag << " '" << value << "'\n" << kUsage;
            return 2;
        }
    }

    render_sim::RenderSim sim(options);
    if (auto error = sim.start()) {
        std::cerr << "render-sim: " << *error << "\n";
        return 1;
    }
    std::cout << "render-sim: listening on " << render_sim::subscribe_topic(options) << ", answering on "
              << render_sim::publish_topic(options) << std::endl;

    // Lives outside the loop because a photo run goes on while commands are read. It must be
    // joined before it is destroyed or given a new thread, or the program is terminated.
    std::thread photo;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::stringstream in(line);
        std::string command;
        in >> command;
        std::string rest;
        // Skips the blanks after the command and keeps the rest of the line whole, so JSON with
        // spaces in it survives.
        std::getline(in >> std::ws, rest);
        if (command.empty()) continue;
        if (command == "quit") break;
        if (command == "clear") {
            sim.clear_switches();
        } else if (command == "switch") {
            std::stringstream args(rest);
            std::string action, name, value;
            args >> action >> name >> value;
            // Starts from default switches and replaces what the action had. After "switch
            // start_pattern delay 500", the line "switch start_pattern silent" leaves silent alone
            // set.
            render_sim::Switches switches;
            if (action.empty() || !render_sim::apply_switch(switches, name, value)) {
                std::cerr << "render-sim: bad switch '" << rest << "'\n";
                continue;
            }
            sim.set_switches(action, switches);
        } else if (command == "publish") {
            std::stringstream args(rest);
            std::string action;
            args >> action;
            std::string data_text;
            std::getline(args >> std::ws, data_text);
            // Parses without exceptions, so bad JSON becomes a discarded value and a message. A
            // missing text counts as an empty object.
            const auto data = nlohmann::json::parse(data_text.empty() ? "{}" : data_text, nullptr, false);
            if (action.empty() || data.is_discarded()) {
                std::cerr << "render-sim: bad publish '" << rest << "'\n";
                continue;
            }
            // Prints the msgId too, so a reader of the output can match a reply to it.
            std::cout << "published " << action << " " << sim.publish(action, data) << std::endl;
        } else if (command == "photo") {
            const auto spec = nlohmann::json::parse(rest.empty() ? "{}" : rest, nullptr, false);
            if (!spec.is_object()) {
                std::cerr << "render-sim: bad photo '" << rest << "'\n";
                continue;
            }
            render_sim::PhotoRun run;
            try {
                run = photo_run_from(spec);
            } catch (const std::exception& error) {
                std::cerr << "render-sim: bad photo '" << rest << "': " << error.what() << "\n";
                continue;
            }
            // One photo run at a time: a second command waits here until the first is done, and no
            // further line is read meanwhile.
            if (photo.joinable()) photo.join();
            // The run is copied because the variable ends with this pass of the loop; the
            // simulator outlives the thread, which is joined before main returns.
            photo = std::thread([&sim, run] {
                const auto result = sim.run_controlled_photo(run);
                std::cout
                    << nlohmann::json{{"photo", result.ok}, {"error", result.error}, {"replies", result.replies}}.dump()
                    << std::endl;
            });
        } else {
            std::cerr << "render-sim: unknown command '" << command << "'\n";
        }
    }
    // Stopping comes before the join because it wakes a photo run that is waiting for a reply,
    // which would otherwise last until its time-out.
    sim.stop();
    if (photo.joinable()) photo.join();
    return 0;
}

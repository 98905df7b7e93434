// Reading a scenario document into camera descriptions.
//
// {"cameras": [{"serial": "SN1", "transport": "gige", "pixel_formats": ["Mono8", "BGR8"],
//               "width": {"value": 640, "min": 16, "max": 2048, "inc": 16}, "gain": 3.5, ...}]}
#include <cmath>
#include <set>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "SimModel.h"
#include "vrex_mvs/MvsApi.h"

namespace vrex::mvs {
namespace {

using nlohmann::json;

// Turns scenario text into checked CameraSpec values and translates pixel format names, codes and
// sizes through one table. parseScenario parses the JSON and hands each array element to
// parseCamera, which starts from the CameraSpec defaults and overwrites what the document names. A
// broken rule throws, so the caller receives the whole list of cameras or an exception, not a
// partial list. No state outlives a call apart from constant tables, so parsing needs no simulator
// lock.
struct PixelFormatName {
    const char* name;
    std::uint32_t code;
    int bytes;
};

// The three lookups at the end of the file search this table, so a new format needs a row here.
// fillFrame in Simulator.cpp picks the channel order by code and needs a matching case for a new
// colour format.
constexpr PixelFormatName kPixelFormats[] = {
    {"Mono8", MVS_PIXEL_MONO8, 1},         {"BayerRG8", MVS_PIXEL_BAYER_RG8, 1},
    {"RGB8Packed", MVS_PIXEL_RGB8, 3},     {"BGR8", MVS_PIXEL_BGR8, 3},
    {"RGBA8Packed", MVS_PIXEL_RGBA8, 4},   {"BGRA8Packed", MVS_PIXEL_BGRA8, 4},
};

// At the limit the largest picture is 16384 x 16384 x 4 = 1,073,741,824 bytes, which still fits
// the 32-bit frame_length of a frame.
constexpr std::int64_t kMaxFrameSide = 16384;
// Beyond it a number no longer converts exactly into a node's 64-bit integer.
constexpr double kMaxIntegerNode = 9007199254740992.0;

// Being noreturn lets functions with a result end in a call to this without a return statement
// after it.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw std::runtime_error("scenario: " + where + ": " + what);
}

std::uint32_t parseTransport(const json& value, const std::string& where) {
    // A number is taken as the transport code itself, so a scenario can name a transport that has
    // no word below. A negative or fractional number is not unsigned and ends in the error.
    if (value.is_number_unsigned()) return value.get<std::uint32_t>();
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        if (text == "gige") return MVS_TRANSPORT_GIGE;
        if (text == "usb") return MVS_TRANSPORT_USB;
        if (text == "cameralink") return MVS_TRANSPORT_CAMERALINK;
    }
    fail(where, "'transport' must be \"gige\", \"usb\", \"cameralink\" or a non-negative number");
}

std::uint32_t parseAutoMode(const json& value, const std::string& where, const char* key) {
    if (value.is_number_unsigned() && value.get<std::uint32_t>() <= 2) return value.get<std::uint32_t>();
    // True selects continuous adjustment (2), not a single run (1).
    if (value.is_boolean()) return value.get<bool>() ? 2 : 0;
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        if (text == "Off") return 0;
        if (text == "Once") return 1;
        if (text == "Continuous") return 2;
    }
    fail(where, std::string("'") + key + "' must be 0, 1, 2, true, false, \"Off\", \"Once\" or \"Continuous\"");
}

// Overlays one JSON member on a node that already holds its defaults. A bare number replaces the
// value alone: "width": 640 keeps min 16, max 4096 and inc 16. An object replaces just the members
// it names. The range checks wait until all members are in, so their order in the document does
// not matter. Value is given by the caller because it cannot be deduced from the arguments.
template <typename Node, typename Value>
void parseNode(const json& camera, const char* key, Node& node, const std::string& where) {
    if (!camera.contains(key)) return;
    const json& value = camera.at(key);
    const std::string field = where + ": '" + key + "'";
    auto number = [&](const json& v, const char* part) -> Value {
        if (!v.is_number()) fail(field, std::string(part) + " must be a number");
        const double d = v.get<double>();
        if (!std::isfinite(d)) fail(field, std::string(part) + " must be finite");
        // Converting a double that the integer type cannot hold is undefined behaviour, so the
        // range is tested before the cast.
        if (std::is_integral_v<Value> && std::fabs(d) > kMaxIntegerNode)
            fail(field, std::string(part) + " is out of range");
        // For an integer node the cast drops the fraction: 640.9 becomes 640.
        return static_cast<Value>(d);
    };
    if (value.is_number()) {
        node.value = number(value, "the value");
    } else if (value.is_object()) {
        for (const auto& [part, v] : value.items()) {
            if (part == "value") node.value = number(v, "value");
            else if (part == "min") node.min = number(v, "min");
            else if (part == "max") node.max = number(v, "max");
            else if (part == "inc") node.increment = number(v, "inc");
            else fail(field, "unknown member '" + part + "'");
        }
    } else {
        fail(field, "must be a number or an object with value, min, max, inc");
    }
    // These checks see defaults and document values together. {"max": 1000} for the width fails,
    // because the default value 1280 then lies above the maximum; the scenario has to give a value
    // as well.
    if (node.min > node.max) fail(field, "min exceeds max");
    if (node.value < node.min || node.value > node.max) fail(field, "value lies outside [min, max]");
    // Zero passes here because it means "any value in range" for a float node; parseCamera asks
    // for at least 1 on width and height.
    if (node.increment < 0) fail(field, "inc must not be negative");
}

// Unlike a node, a region has no defaults to fall back on: all four members are required. It is
// not compared with the camera's size, because the width and height can change later; fillFrame
// clips it to each frame.
LitRegion parseLitRegion(const json& value, const std::string& where) {
    const std::string field = where + ": 'lit_region'";
    if (!value.is_object()) fail(field, "must be an object with x, y, width, height");
    LitRegion region;
    const std::pair<const char*, std::int64_t*> parts[] = {
        {"x", &region.x}, {"y", &region.y}, {"width", &region.width}, {"height", &region.height}};
    // Unknown members are looked for first, so a misspelt "widht" is reported by its own name and
    // not as a missing "width".
    for (const auto& [key, v] : value.items()) {
        bool known = false;
        for (const auto& [name, target] : parts) known = known || key == name;
        if (!known) fail(field, "unknown member '" + key + "'");
    }
    for (const auto& [name, target] : parts) {
        // 10.0 is refused as well, since the JSON library stores it as a floating-point number.
        if (!value.contains(name) || !value.at(name).is_number_integer()) fail(field, std::string("'") + name + "' must be an integer");
        *target = value.at(name).get<std::int64_t>();
        // The bounds keep x + width at 131072 or less and non-negative, so the sums and unsigned
        // conversions in fillFrame cannot overflow or wrap.
        if (*target < 0 || *target > 65536) fail(field, std::string("'") + name + "' must lie in [0, 65536]");
    }
    return region;
}

// Builds one camera; index is its zero-based place in the array and appears in each error. Members
// are read in an order where later defaults depend on earlier results: transport before the packet
// size, serial before name and reported_serial.
CameraSpec parseCamera(const json& camera, std::size_t index) {
    const std::string where = "camera " + std::to_string(index);
    if (!camera.is_object()) fail(where, "must be an object");
    // A member must be listed here as well as read below, otherwise a scenario that uses it is
    // refused. Refusing strangers keeps a typing error from silently leaving a default in place.
    static const std::set<std::string> known = {
        "name", "serial", "reported_serial", "serial_readable", "model", "transport", "present",
        "pixel_formats", "pixel_format", "width", "height", "exposure_us", "gain", "frame_rate",
        "frame_rate_enable", "exposure_auto", "gain_auto", "free_run_fps", "resulting_fps_lag_reads",
        "optimal_packet_size", "scene_level", "frame_length_delta", "lit_region", "projector_level"};
    for (const auto& [key, value] : camera.items()) {
        if (known.count(key) == 0) fail(where, "unknown member '" + key + "'");
    }

    auto text = [&](const char* key, const std::string& fallback) {
        if (!camera.contains(key)) return fallback;
        if (!camera.at(key).is_string()) fail(where, std::string("'") + key + "' must be a string");
        const auto value = camera.at(key).get<std::string>();
        // A text of exactly MVS_TEXT_SIZE bytes is refused too, which leaves one byte for a
        // terminating zero in a field of that size.
        if (value.size() >= MVS_TEXT_SIZE) fail(where, std::string("'") + key + "' is longer than 63 bytes");
        return value;
    };
    auto flag = [&](const char* key, bool fallback) {
        if (!camera.contains(key)) return fallback;
        if (!camera.at(key).is_boolean()) fail(where, std::string("'") + key + "' must be true or false");
        return camera.at(key).get<bool>();
    };
    auto integer = [&](const char* key, long long fallback) {
        if (!camera.contains(key)) return fallback;
        if (!camera.at(key).is_number_integer()) fail(where, std::string("'") + key + "' must be an integer");
        return camera.at(key).get<long long>();
    };

    CameraSpec spec;
    if (!camera.contains("transport")) fail(where, "'transport' is missing");
    spec.transport = parseTransport(camera.at("transport"), where);
    spec.serial = text("serial", "");
    // With just "serial": "SN1", the name and the reported serial both become SN1.
    spec.name = text("name", spec.serial);
    if (spec.name.empty()) fail(where, "needs a non-empty 'name' or 'serial'");
    // Control commands are split at white space, so a name containing a blank could not be
    // addressed.
    if (spec.name.find_first_of(" \t\r\n") != std::string::npos) fail(where, "'name' must not contain white space");
    spec.reported_serial = text("reported_serial", spec.serial);
    spec.serial_readable = flag("serial_readable", true);
    spec.model = text("model", spec.model);
    spec.present = flag("present", true);
    spec.frame_rate_enable = flag("frame_rate_enable", false);
    spec.optimal_packet_size = static_cast<int>(
        integer("optimal_packet_size", spec.transport == MVS_TRANSPORT_GIGE ? 8164 : 0));
    spec.resulting_fps_lag_reads = static_cast<int>(integer("resulting_fps_lag_reads", 0));
    if (spec.resulting_fps_lag_reads < 0) fail(where, "'resulting_fps_lag_reads' must not be negative");
    spec.frame_length_delta = integer("frame_length_delta", 0);
    if (camera.contains("exposure_auto")) spec.exposure_auto = parseAutoMode(camera.at("exposure_auto"), where, "exposure_auto");
    if (camera.contains("gain_auto")) spec.gain_auto = parseAutoMode(camera.at("gain_auto"), where, "gain_auto");
    // Zero is refused for all three. The free-running rate ends up as a divisor when the frame
    // period is computed. A dark scene can still be set at run time with the "scene" command,
    // which accepts 0.
    for (const char* key : {"free_run_fps", "scene_level", "projector_level"}) {
        if (!camera.contains(key)) continue;
        const json& v = camera.at(key);
        if (!v.is_number() || !(v.get<double>() > 0) || !std::isfinite(v.get<double>())) {
            fail(where, std::string("'") + key + "' must be a positive number");
        }
        if (std::string(key) == "free_run_fps") spec.free_run_fps = v.get<float>();
        else if (std::string(key) == "scene_level") spec.scene_level = v.get<double>();
        else spec.projector_level = v.get<double>();
    }
    if (camera.contains("lit_region")) spec.lit_region = parseLitRegion(camera.at("lit_region"), where);

    parseNode<IntNode, std::int64_t>(camera, "width", spec.width, where);
    parseNode<IntNode, std::int64_t>(camera, "height", spec.height, where);
    // parseNode has already kept the value at or above the minimum, so a minimum of 1 also rules
    // out an empty picture at power-on.
    if (spec.width.min < 1 || spec.height.min < 1) fail(where, "'width' and 'height' need a minimum of at least 1");
    // As the USB simulator: a frame of any size the scenario names would be allocated.
    if (spec.width.max > kMaxFrameSide || spec.height.max > kMaxFrameSide) {
        fail(where, "'width' and 'height' need a maximum of at most " + std::to_string(kMaxFrameSide));
    }
    if (spec.width.increment < 1 || spec.height.increment < 1) fail(where, "'width' and 'height' need an inc of at least 1");
    parseNode<FloatNode, float>(camera, "exposure_us", spec.exposure_us, where);
    parseNode<FloatNode, float>(camera, "gain", spec.gain_db, where);
    parseNode<FloatNode, float>(camera, "frame_rate", spec.frame_rate, where);

    if (camera.contains("pixel_formats")) {
        const json& list = camera.at("pixel_formats");
        if (!list.is_array() || list.empty()) fail(where, "'pixel_formats' must be a non-empty array of names");
        for (const auto& entry : list) {
            // Zero stands for "no such format", both for a non-string entry and for an unknown
            // name, so no row of the table may use 0 as its code.
            const auto code = entry.is_string() ? pixelFormatFromName(entry.get<std::string>()) : 0;
            if (code == 0) fail(where, "unknown pixel format " + entry.dump());
            spec.pixel_formats.push_back(code);
        }
    } else {
        spec.pixel_formats = {MVS_PIXEL_MONO8, MVS_PIXEL_BGR8, MVS_PIXEL_RGB8};
    }
    // The order of the list matters: its first entry is the power-on format unless "pixel_format"
    // picks another.
    spec.pixel_format = spec.pixel_formats.front();
    if (camera.contains("pixel_format")) {
        const auto code = camera.at("pixel_format").is_string()
                              ? pixelFormatFromName(camera.at("pixel_format").get<std::string>())
                              : 0;
        bool listed = false;
        for (auto f : spec.pixel_formats) listed = listed || f == code;
        // An unknown name or a non-string gives code 0, which the list does not contain, so both
        // end in this error.
        if (!listed) fail(where, "'pixel_format' must be one of 'pixel_formats'");
        spec.pixel_format = code;
    }
    return spec;
}

}  // namespace

// The comparison is exact and case-sensitive: "Mono8" is found, "mono8" gives 0.
std::uint32_t pixelFormatFromName(const std::string& name) {
    for (const auto& f : kPixelFormats) {
        if (name == f.name) return f.code;
    }
    return 0;
}

std::string pixelFormatName(std::uint32_t code) {
    for (const auto& f : kPixelFormats) {
        if (code == f.code) return f.name;
    }
    return "unknown";
}

int bytesPerPixel(std::uint32_t code) {
    for (const auto& f : kPixelFormats) {
        if (code == f.code) return f.bytes;
    }
    return 0;
}

// An empty "cameras" array is valid and gives an empty list. Syntax errors are rethrown as
// std::runtime_error, the type that the other checks use.
std::vector<CameraSpec> parseScenario(const std::string& json_text) {
    json document;
    try {
        document = json::parse(json_text);
    } catch (const json::parse_error& e) {
        throw std::runtime_error(std::string("scenario: not valid JSON: ") + e.what());
    }
    if (!document.is_object() || !document.contains("cameras") || !document.at("cameras").is_array()) {
        throw std::runtime_error("scenario: the document must be an object with a 'cameras' array");
    }
    std::vector<CameraSpec> cameras;
    std::set<std::string> names;
    for (const auto& camera : document.at("cameras")) {
        // The size is read before the new element is added, so it equals the index of the camera
        // being parsed.
        cameras.push_back(parseCamera(camera, cameras.size()));
        // Handles and commands find a camera by name and take the first match, so a second camera
        // of the same name could not be reached. Two cameras may share a serial if their names
        // differ.
        if (!names.insert(cameras.back().name).second) {
            fail("camera " + std::to_string(cameras.size() - 1), "name '" + cameras.back().name + "' is used twice");
        }
    }
    return cameras;
}

}  // namespace vrex::mvs

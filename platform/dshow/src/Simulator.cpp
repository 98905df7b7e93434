// The simulated devices: scenario documents, the device registry, steering commands, the control
// file and fault injection.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Internal.h"
#include "vrex_scenario/ScenarioFile.h"

namespace dshow::detail {
namespace {

using nlohmann::json;

// Turns a JSON scenario into a registry of simulated devices and lets text commands, read from a
// polled control file or passed in directly, change them while they are in use. Parsing builds a
// complete list before the registry is touched, and enumeration then returns shared pointers to
// the devices that are plugged in. Faults sit in a separate list that is looked up by call name
// and used up as calls match. The registry, the control file position and the fault list have a
// mutex each, and every device guards its own runtime state. Polling must come before the registry
// lock, because commands take that lock themselves.
struct Fault {
    std::string call;
    HRESULT result;
    int count;  // -1: every call
    int skip;
};

// Lock order: g_control_mutex, then g_registry_mutex, then a device's mutex; g_fault_mutex is a leaf.
std::mutex g_fault_mutex;
// Kept in injection order. The first entry with a matching name decides a call, so several entries
// for one call take effect one after another.
std::vector<Fault> g_faults;

// Guards g_devices and g_environment_read. The mutable state inside a device needs that device's
// own mutex as well.
std::mutex g_registry_mutex;
std::vector<std::shared_ptr<SimDevice>> g_devices;
// Also set by loadScenario, so that a scenario loaded in code is not replaced by the one from the
// environment.
bool g_environment_read = false;

// Guards the two fields below and stays held while the lines that were read are carried out. It is
// not recursive, so nothing reached from sim::command may call pollControl.
std::mutex g_control_mutex;
// Byte position up to which the control file has been consumed.
std::uintmax_t g_control_offset = 0;
// Tail of the last read that has no line break yet; the next read is appended to it.
std::string g_control_partial;

// REFERENCE_TIME counts units of 100 ns.
constexpr REFERENCE_TIME kUnitsPerSecond = 10'000'000;

// Finds the first fault armed under exactly this key and uses up one step of it. With skip 1 and
// count 2, the first call passes, the second and third fail, and the entry is then gone, so the
// fourth passes.
HRESULT matchFault(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
        if (it->call != key) continue;
        // A skipped call returns at once, so later entries with the same key are neither consulted
        // nor used up by it.
        if (it->skip > 0) {
            --it->skip;
            return S_OK;
        }
        // Copied first, because the erase below invalidates the iterator.
        const HRESULT result = it->result;
        // A count that is not positive is never reduced, so such an entry stays, and hides later
        // ones with the same key, until clearFaults.
        if (it->count > 0 && --it->count == 0) g_faults.erase(it);
        return result;
    }
    return S_OK;
}

// Rejects unknown keys so that a misspelt setting is reported instead of silently falling back to
// its default.
void requireKeys(const json& object, std::initializer_list<const char*> allowed, const std::string& where) {
    if (!object.is_object()) throw std::invalid_argument(where + " must be an object");
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* name : allowed) known = known || key == name;
        if (!known) throw std::invalid_argument(where + " has an unknown key \"" + key + "\"");
    }
}

// The fallback covers an absent key only. A key that is present with null or another unsuitable
// type throws, so callers that accept null test for it beforehand.
template <typename T>
T read(const json& object, const char* key, T fallback, const std::string& where) {
    if (!object.contains(key)) return fallback;
    try {
        return object.at(key).get<T>();
    } catch (const json::exception&) {
        throw std::invalid_argument(where + "." + key + " has the wrong type");
    }
}

// The range check runs on the 64-bit value, before the cast to LONG could cut it down. The
// fallback is not checked against the range.
LONG readLong(const json& object, const char* key, LONG fallback, LONG low, LONG high, const std::string& where) {
    if (!object.contains(key)) return fallback;
    const json& value = object.at(key);
    if (!value.is_number_integer()) throw std::invalid_argument(where + "." + key + " must be an integer");
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high) {
        throw std::invalid_argument(where + "." + key + " must lie in " + std::to_string(low) + ".." +
                                    std::to_string(high));
    }
    return static_cast<LONG>(number);
}

// Builds one format and throws std::invalid_argument on the first bad setting. The sign of the
// height carries the row order: 480 lines become -480 unless bottom_up is set.
VideoFormat parseFormat(const json& object, const std::string& where) {
    requireKeys(object, {"width", "height", "fps", "min_fps", "bottom_up", "subtype"}, where);
    if (!object.contains("width") || !object.contains("height")) {
        throw std::invalid_argument(where + " needs a width and a height");
    }
    VideoFormat format;
    format.width = readLong(object, "width", 0, 1, 16384, where);
    const LONG height = readLong(object, "height", 0, 1, 16384, where);
    format.height = read<bool>(object, "bottom_up", false, where) ? height : -height;
    const double fps = read<double>(object, "fps", 30.0, where);
    if (!(fps > 0.0 && fps <= 1000.0)) throw std::invalid_argument(where + ".fps must lie in (0, 1000]");
    // The fraction is dropped: 30 fps gives 10,000,000 / 30 = 333,333 units.
    format.avg_time_per_frame = static_cast<REFERENCE_TIME>(static_cast<double>(kUnitsPerSecond) / fps);
    const double min_fps = read<double>(object, "min_fps", 1.0, where);
    // The default of 1.0 is checked too, so a format slower than 1 fps has to state its own
    // min_fps.
    if (!(min_fps > 0.0 && min_fps <= fps)) throw std::invalid_argument(where + ".min_fps must lie in (0, fps]");
    // The lowest rate gives the longest interval: min_fps 1 becomes 10,000,000 units.
    format.max_time_per_frame = static_cast<REFERENCE_TIME>(static_cast<double>(kUnitsPerSecond) / min_fps);
    const auto subtype = read<std::string>(object, "subtype", "RGB24", where);
    if (subtype == "RGB24") {
        format.subtype = MEDIASUBTYPE_RGB24;
    } else if (subtype == "YUY2") {
        format.subtype = MEDIASUBTYPE_YUY2;
        // YUY2 stores two neighbouring pixels together in four bytes, so a row cannot hold an odd
        // number of them.
        if (format.width % 2 != 0) throw std::invalid_argument(where + ".width must be even for YUY2");
        // Overrides whatever bottom_up chose above.
        format.height = -height;  // packed YUV rows always come top row first
    } else {
        throw std::invalid_argument(where + ".subtype must be \"RGB24\" or \"YUY2\"");
    }
    return format;
}

// An absent or null entry means that the device does not have this control, which differs from a
// control with an empty range.
std::optional<ControlRange> parseControl(const json& device, const char* key, const std::string& where) {
    if (!device.contains(key) || device.at(key).is_null()) return std::nullopt;
    const std::string here = where + "." + key;
    const json& object = device.at(key);
    requireKeys(object, {"min", "max", "step", "default", "auto"}, here);
    ControlRange range;
    range.min = readLong(object, "min", 0, -100000, 100000, here);
    range.max = readLong(object, "max", 0, -100000, 100000, here);
    range.step = readLong(object, "step", 1, 0, 100000, here);
    // Without an explicit default the control starts at its minimum, so min -5 and max 10 give -5.
    range.default_value = readLong(object, "default", range.min, -100000, 100000, here);
    range.supports_auto = read<bool>(object, "auto", false, here);
    // Checked after all values are read, because an omitted max is 0: a lone min of 5 is refused
    // here.
    if (range.min > range.max || range.default_value < range.min || range.default_value > range.max) {
        throw std::invalid_argument(here + " needs min <= default <= max");
    }
    return range;
}

TimestampMode parseTimestamps(const std::string& text, const std::string& where) {
    if (text == "normal") return TimestampMode::Normal;
    if (text == "none") return TimestampMode::None;
    if (text == "repeat") return TimestampMode::Repeat;
    throw std::invalid_argument(where + " must be \"normal\", \"none\" or \"repeat\"");
}

// Builds one device and throws on the first bad setting. The index goes into the message, as in
// "devices[2].formats[0].width", to point at the faulty entry.
std::shared_ptr<SimDevice> parseDevice(const json& object, std::size_t index) {
    const std::string where = "devices[" + std::to_string(index) + "]";
    requireKeys(object,
                {"id", "name", "path", "property_bag", "plugged", "formats", "stream_config", "gain", "exposure",
                 "manual", "stall", "timestamps", "sample_bytes"},
                where);
    auto device = std::make_shared<SimDevice>();
    // A null name is treated like an absent one and leaves the optional empty.
    if (object.contains("name") && !object.at("name").is_null()) {
        device->name = read<std::string>(object, "name", "", where);
    }
    // The id falls back to the name, so two devices that share a name need explicit ids to get
    // past the duplicate check in parseScenario.
    device->id = read<std::string>(object, "id", device->name.value_or(""), where);
    if (device->id.empty()) throw std::invalid_argument(where + " needs an id or a name");
    // Each odd form of path is kept as a kind of its own. For an integer only the kind is stored,
    // not the value; anything else must be a string or read throws.
    if (!object.contains("path")) {
        device->path_kind = SimDevice::PathKind::Missing;
    } else if (object.at("path").is_null()) {
        device->path_kind = SimDevice::PathKind::NullText;
    } else if (object.at("path").is_number_integer()) {
        device->path_kind = SimDevice::PathKind::Number;
    } else {
        device->path_kind = SimDevice::PathKind::Text;
        device->path = read<std::string>(object, "path", "", where);
    }
    device->property_bag = read<bool>(object, "property_bag", true, where);
    device->plugged = read<bool>(object, "plugged", true, where);
    // powerOn takes the first format, so an empty list must not get past this point.
    if (!object.contains("formats") || !object.at("formats").is_array() || object.at("formats").empty()) {
        throw std::invalid_argument(where + ".formats must be a non-empty array");
    }
    for (std::size_t i = 0; i < object.at("formats").size(); ++i) {
        device->formats.push_back(parseFormat(object.at("formats")[i], where + ".formats[" + std::to_string(i) + "]"));
    }
    device->stream_config = read<bool>(object, "stream_config", true, where);
    device->gain = parseControl(object, "gain", where);
    device->exposure = parseControl(object, "exposure", where);
    device->manual = read<bool>(object, "manual", false, where);
    device->stall = read<bool>(object, "stall", false, where);
    device->timestamps = parseTimestamps(read<std::string>(object, "timestamps", "normal", where), where + ".timestamps");
    // Null leaves the override unset, while 0 is a valid override of zero bytes.
    if (object.contains("sample_bytes") && !object.at("sample_bytes").is_null()) {
        device->sample_bytes = readLong(object, "sample_bytes", 0, 0, 0x7FFFFFFF, where);
    }
    // Has to follow formats, gain and exposure, from which it takes its values. No lock is needed,
    // since no other thread can reach the device yet.
    device->powerOn();
    return device;
}

// Returns the complete list or throws std::invalid_argument, so a caller never receives half a
// scenario.
std::vector<std::shared_ptr<SimDevice>> parseScenario(const std::string& text) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error& e) {
        throw std::invalid_argument(std::string("scenario is not valid JSON: ") + e.what());
    }
    requireKeys(document, {"devices"}, "scenario");
    if (!document.contains("devices") || !document.at("devices").is_array()) {
        throw std::invalid_argument("scenario needs a \"devices\" array");
    }
    std::vector<std::shared_ptr<SimDevice>> devices;
    for (std::size_t i = 0; i < document.at("devices").size(); ++i) {
        auto device = parseDevice(document.at("devices")[i], i);
        for (const auto& other : devices) {
            // findDevice returns the first match, so a second device with the same id could never
            // be steered.
            if (other->id == device->id) throw std::invalid_argument("device id \"" + device->id + "\" is used twice");
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

// Reads VREX_DSHOW_SCENARIO once. Called with g_registry_mutex held.
void readEnvironmentScenarioLocked() {
    if (g_environment_read) return;
    // Set before the attempt, so a missing variable or a broken file is not tried again on each
    // look-up. Only reset allows another read.
    g_environment_read = true;
    const char* path = std::getenv(sim::kScenarioVariable);
    if (path == nullptr || *path == '\0') return;
    std::string text;
    try {
        text = vrex::scenario::readScenarioFile(path);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "dshow: %s\n", e.what());
        return;
    }
    try {
        // If parsing throws, the assignment does not happen and g_devices keeps what it had.
        g_devices = parseScenario(text);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "dshow: scenario %s: %s\n", path, e.what());
    }
}

// Loads the environment scenario if needed, so a command can name a device before anything has
// been enumerated. The registry lock is released on return; the shared pointer keeps the device
// alive if the registry is replaced meanwhile.
std::shared_ptr<SimDevice> findDevice(const std::string& id) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    readEnvironmentScenarioLocked();
    for (const auto& device : g_devices) {
        if (device->id == id) return device;
    }
    return nullptr;
}

// Carriage returns count as blanks, so control files with Windows line ends work.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Restores the format and both controls only. The stall, timestamps and sample_bytes settings are
// left alone and so survive an unplug and replug.
void SimDevice::powerOn() {
    current = formats.front();
    gain_state = ControlState{gain ? gain->default_value : 0, 2};
    exposure_state = ControlState{exposure ? exposure->default_value : 0, 2};
}

int VideoFormat::bytesPerPixel() const { return subtype == MEDIASUBTYPE_YUY2 ? 2 : 3; }

// The height is widened before it is negated, because the lowest LONG has no positive counterpart.
// An RGB24 format of 640 by -480 gives 640 * 480 * 3 = 921,600 bytes.
std::uint64_t VideoFormat::imageBytes() const {
    const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
    return static_cast<std::uint64_t>(width) * rows * static_cast<std::uint64_t>(bytesPerPixel());
}

// Frame intervals are left out, so two formats that differ only in rate compare as equal.
bool VideoFormat::sameGeometry(const VideoFormat& other) const {
    return subtype == other.subtype && width == other.width && height == other.height;
}

// Overwrites the record without freeing a format block it may already hold, so pass one that owns
// none. The new block comes from CoTaskMemAlloc and belongs to whoever owns the record.
void fillMediaType(const VideoFormat& format, AM_MEDIA_TYPE& type) {
    type = AM_MEDIA_TYPE{};
    type.majortype = MEDIATYPE_Video;
    type.subtype = format.subtype;
    type.bFixedSizeSamples = TRUE;
    // The largest format a scenario can describe, 16384 by 16384 in RGB24, takes 805,306,368 bytes
    // and fits in 32 bits.
    type.lSampleSize = static_cast<ULONG>(format.imageBytes());
    type.formattype = FORMAT_VideoInfo;
    auto* info = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    // Leaves pbFormat null and cbFormat 0, a record that readMediaType turns down.
    if (info == nullptr) return;
    *info = VIDEOINFOHEADER{};
    info->AvgTimePerFrame = format.avg_time_per_frame;
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->bmiHeader.biWidth = format.width;
    info->bmiHeader.biHeight = format.height;
    info->bmiHeader.biPlanes = 1;
    info->bmiHeader.biBitCount = static_cast<WORD>(format.bytesPerPixel() * 8);
    info->bmiHeader.biSizeImage = static_cast<DWORD>(format.imageBytes());
    type.cbFormat = sizeof(VIDEOINFOHEADER);
    type.pbFormat = reinterpret_cast<BYTE*>(info);
}

// The block's size is checked before it is read as a VIDEOINFOHEADER. max_time_per_frame is not
// touched, and the other fields may already be overwritten when the result is false because of a
// bad width or height.
bool readMediaType(const AM_MEDIA_TYPE& type, VideoFormat& format) {
    if (!(type.formattype == FORMAT_VideoInfo) || type.pbFormat == nullptr || type.cbFormat < sizeof(VIDEOINFOHEADER)) {
        return false;
    }
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
    format.subtype = type.subtype;
    format.width = info->bmiHeader.biWidth;
    format.height = info->bmiHeader.biHeight;
    format.avg_time_per_frame = info->AvgTimePerFrame;
    return format.width > 0 && format.height != 0;
}

HRESULT fault(std::string_view call) { return matchFault(std::string(call)); }

// The narrower key "call(variant)" goes first. If it fires, the plain entry is not used up; if it
// is unarmed or still skipping, the plain name gets its turn.
HRESULT fault(std::string_view call, std::string_view variant) {
    const HRESULT specific = matchFault(std::string(call) + "(" + std::string(variant) + ")");
    if (specific != S_OK) return specific;
    return matchFault(std::string(call));
}

std::vector<std::shared_ptr<SimDevice>> pluggedDevices() {
    // Must run before the lock below: commands look devices up under the same mutex, which would
    // deadlock.
    pollControl();
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    readEnvironmentScenarioLocked();
    std::vector<std::shared_ptr<SimDevice>> plugged;
    for (const auto& device : g_devices) {
        std::lock_guard<std::mutex> device_lock(device->mutex);
        // The caller gets shared pointers and no lock, so a device may be unplugged right after
        // this check.
        if (device->plugged) plugged.push_back(device);
    }
    return plugged;
}

// Carries out the lines added since the last call. If the file ends in "unpl", that piece is kept,
// and a later "ug cam" with a line break completes it to "unplug cam".
void pollControl() {
    const char* path = std::getenv(sim::kControlVariable);
    if (path == nullptr || *path == '\0') return;
    std::lock_guard<std::mutex> lock(g_control_mutex);
    // Binary mode keeps stream positions equal to byte counts, which the stored offset relies on.
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    file.seekg(0, std::ios::end);
    const auto end = static_cast<std::uintmax_t>(file.tellg());
    if (end < g_control_offset) g_control_offset = 0;  // the file was replaced
    if (end == g_control_offset) return;
    file.seekg(static_cast<std::streamoff>(g_control_offset));
    std::string chunk(static_cast<std::size_t>(end - g_control_offset), '\0');
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    g_control_offset = end;
    g_control_partial += chunk;
    std::size_t newline;
    while ((newline = g_control_partial.find('\n')) != std::string::npos) {
        const std::string line = trim(g_control_partial.substr(0, newline));
        // The line is removed before it is carried out, so it runs once even if it fails.
        g_control_partial.erase(0, newline + 1);
        if (line.empty() || line[0] == '#') continue;
        std::string error;
        // A bad line is reported and the loop goes on with the next one.
        if (!sim::command(line, &error)) std::fprintf(stderr, "dshow: control: %s\n", error.c_str());
    }
}

}  // namespace dshow::detail

namespace dshow::sim {

using namespace dshow::detail;

// Parses before taking the lock, so an invalid scenario throws and leaves the current devices in
// place. Armed faults and the control file position are kept.
void loadScenario(const std::string& json_text) {
    auto devices = parseScenario(json_text);
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_environment_read = true;
    g_devices = std::move(devices);
}

// Afterwards the environment scenario is read again on the next look-up, and the control file is
// replayed from its beginning. The locks are taken one after another, never nested, since holding
// the registry lock while taking the control lock would break the lock order.
void reset() {
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        g_devices.clear();
        g_environment_read = false;
    }
    {
        std::lock_guard<std::mutex> lock(g_control_mutex);
        g_control_offset = 0;
        g_control_partial.clear();
    }
    clearFaults();
}

// The name has to equal the key that fault builds, including any "(variant)" part. A new entry
// goes behind those already armed for the same call.
void injectFault(const std::string& call, HRESULT result, int count, int skip) {
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    g_faults.push_back(Fault{call, result, count, skip});
}

void clearFaults() {
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    g_faults.clear();
}

// Carries out one command line. On failure it returns false and, if error is not null, stores a
// message that ends with the line itself.
bool command(const std::string& line, std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error != nullptr) *error = message + ": " + line;
        return false;
    };
    std::istringstream words(trim(line));
    std::string verb;
    words >> verb;
    if (verb == "clear-faults") {
        clearFaults();
        return true;
    }
    if (verb == "fault") {
        std::string code_text;
        int count = 0;
        if (!(words >> code_text >> count)) return fail("fault needs <hresult> <count> <call>");
        std::string call;
        // The call name is the rest of the line, so it may contain blanks.
        std::getline(words, call);
        call = trim(call);
        char* end = nullptr;
        const unsigned long code = std::strtoul(code_text.c_str(), &end, 16);
        // Requires at least one hexadecimal digit and nothing after the number. Where unsigned
        // long has 64 bits, the last test catches codes too large for an HRESULT.
        if (call.empty() || end == code_text.c_str() || *end != '\0' || code > 0xFFFFFFFFul) {
            return fail("fault needs <hresult> <count> <call>");
        }
        // The cast through 32 unsigned bits keeps the bit pattern, so 80004005 becomes the
        // negative E_FAIL.
        injectFault(call, static_cast<HRESULT>(static_cast<std::uint32_t>(code)), count);
        return true;
    }
    std::string setting;
    // These verbs carry a setting ahead of the id, and the id is the rest of the line: "timestamps
    // none cam 1" gives "none" and "cam 1".
    if (verb == "stall" || verb == "timestamps" || verb == "sample-bytes") words >> setting;
    std::string id;
    std::getline(words, id);
    id = trim(id);
    if (id.empty()) return fail("missing device id");
    // The look-up comes before the verb is judged, so an unknown verb is reported as such only
    // when the rest of the line names an existing device.
    const auto device = findDevice(id);
    if (!device) return fail("no device with id '" + id + "'");
    std::lock_guard<std::mutex> lock(device->mutex);
    if (verb == "unplug") {
        // The generation changes on unplugging, so filters bound before are dead at once and stay
        // so after a replug. A second unplug in a row changes nothing.
        if (device->plugged) ++device->generation;
        device->plugged = false;
    } else if (verb == "replug") {
        if (!device->plugged) {
            device->plugged = true;
            device->powerOn();
        }
    } else if (verb == "stall" && (setting == "on" || setting == "off")) {
        device->stall = setting == "on";
    } else if (verb == "timestamps") {
        // Turns the parser's exception into the false result that this function promises.
        try {
            device->timestamps = parseTimestamps(setting, "timestamps");
        } catch (const std::invalid_argument& e) {
            return fail(e.what());
        }
    } else if (verb == "sample-bytes") {
        if (setting == "full") {
            // An empty optional removes the override, whereas the number 0 sets one.
            device->sample_bytes.reset();
        } else {
            char* end = nullptr;
            const long bytes = std::strtol(setting.c_str(), &end, 10);
            if (setting.empty() || *end != '\0' || bytes < 0 || bytes > 0x7FFFFFFF) return fail("bad byte count");
            device->sample_bytes = static_cast<LONG>(bytes);
        }
    } else {
        return fail("unknown command");
    }
    return true;
}

}  // namespace dshow::sim

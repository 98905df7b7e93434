// The simulator behind our MVS layer: the cameras of the scenario, the handles opened on them, the
// frames they deliver, the faults injected into them and the control channel that steers them.
//
// One lock (Simulator::mutex) guards all of it; MV_CC_GetImageBuffer waits on the condition
// variable with the lock released, so other calls and control commands go on meanwhile. The control
// thread only takes that lock through execute().
#include "Simulator.h"
#include "vrex_mvs/MvsSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vrex_scenario/ScenarioFile.h"

namespace vrex::mvs {

// Runs the simulated cameras and lends out their frames. The constructor loads a scenario and
// starts the control thread if the environment names them; command lines from that thread and from
// VrexMvsSim_Command both end in execute. An image request passes accessLocked, which counts it,
// applies injected faults and checks the handle, then waits until a frame is due and has fillFrame
// paint it. Handles and buffers refer to cameras by name, and a generation number tells a handle
// from before an unplug or load from a live one. Methods ending in Locked expect the caller to
// hold the mutex.
constexpr const char* kScenarioVariable = "VREX_MVS_SCENARIO";
constexpr const char* kControlVariable = "VREX_MVS_CONTROL";
constexpr const char* kSceneVariable = "VREX_SIM_SCENE";
// Returned pixel memory is kept for up to this many buffers, so steady streaming reuses
// allocations; beyond that it is freed.
constexpr std::size_t kSparePixelBuffers = 4;

// Resets the live values to the scenario's. It leaves the generation, frame counters, write log,
// call counts and armed faults alone, so these survive a replug. The spec has to be filled in
// before the call.
void Camera::powerOn() {
    width = spec.width;
    height = spec.height;
    exposure_us = spec.exposure_us;
    gain_db = spec.gain_db;
    frame_rate = spec.frame_rate;
    frame_rate_enable = spec.frame_rate_enable;
    exposure_auto = spec.exposure_auto;
    gain_auto = spec.gain_auto;
    pixel_format = spec.pixel_format;
    scene_level = spec.scene_level;
    grabbing = false;
    owner_handle = 0;
    buffer_count = 8;
    resulting_lag_left = 0;
    // This comes last because effectiveFrameRate reads the rate and exposure set above. With the
    // default nodes it gives min(30, 1000000 / 10000) = 30.
    resulting_fps_reported = static_cast<float>(effectiveFrameRate());
}

// The exposure caps the rate, since a frame cannot be shorter than its exposure: 50000 us allows
// at most 20 frames per second, even if 30 are asked for.
double Camera::effectiveFrameRate() const {
    double rate = frame_rate_enable ? frame_rate.value : spec.free_run_fps;
    if (exposure_us.value > 0) rate = std::min(rate, 1e6 / exposure_us.value);
    // The result is used as a divisor for the frame period. An enabled rate node that holds 0
    // therefore falls back to the free-running rate, which the scenario parser keeps positive.
    return rate > 0 ? rate : spec.free_run_fps;
}

namespace {

std::string hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// Base 0 lets the prefix choose the notation: 0x10 is 16, 10 is ten and 010 is octal 8.
std::uint32_t parseCode(const std::string& text) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // A failed conversion leaves used at 0 and a trailing letter leaves it short ("12x" uses 2 of
    // 3 characters), so one comparison catches both. The second test matters where unsigned long
    // has 64 bits.
    if (used != text.size() || value > 0xFFFFFFFFul) throw std::runtime_error("bad code '" + text + "'");
    return static_cast<std::uint32_t>(value);
}

// Always decimal, and at least 1, because a fault with a count of 0 is not armed.
int parseCount(const std::string& text) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 1) throw std::runtime_error("bad count '" + text + "'");
    return value;
}

// Cuts a long reason to the buffer and always terminates it. A caller that wants no text may pass
// null or a size of 0.
void copyError(const std::string& reason, char* error, std::size_t error_size) {
    if (error == nullptr || error_size == 0) return;
    std::snprintf(error, error_size, "%s", reason.c_str());
}

}  // namespace

// Built on first use, which is when the environment variables are read; setting them later has no
// effect. The language makes concurrent first calls wait for the one construction.
Simulator& Simulator::instance() {
    static Simulator simulator;
    return simulator;
}

namespace {

std::string sceneFilePath() {
    const char* path = std::getenv(kSceneVariable);
    return path != nullptr ? path : "";
}

}  // namespace

// loadLocked runs without the lock here because no other thread can reach the object yet; the
// control thread starts after the load. A scenario that cannot be read or parsed is reported and
// leaves the simulator running without cameras.
Simulator::Simulator() : scene_link_(sceneFilePath()) {
    if (const char* path = std::getenv(kScenarioVariable); path != nullptr && *path != '\0') {
        try {
            loadLocked(parseScenario(vrex::scenario::readScenarioFile(path)));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "MVS simulator: %s; no cameras\n", e.what());
        }
    }
    if (const char* path = std::getenv(kControlVariable); path != nullptr && *path != '\0') {
        startControl(path);
    }
}

Simulator::~Simulator() {
    // The order matters: the flag ends the loop within one poll timeout, the join waits for it,
    // and then the descriptor is closed. Closing it sooner would leave the thread polling a
    // descriptor that may already be reused.
    stop_control_ = true;
    if (control_thread_.joinable()) control_thread_.join();
    if (control_fd_ >= 0) ::close(control_fd_);
}

// Replaces all cameras. Buffers already lent out stay in buffers_, so their users can still read
// and return them. Camera pointers obtained earlier dangle after this, which is why they must not
// be kept across a release of the lock.
void Simulator::loadLocked(std::vector<CameraSpec> specs) {
    cameras_.clear();
    for (auto& spec : specs) {
        auto camera = std::make_unique<Camera>();
        camera->spec = std::move(spec);
        camera->present = camera->spec.present;
        camera->powerOn();
        cameras_.push_back(std::move(camera));
    }
    // Handles on cameras of the old scenario are dead now.
    for (auto& [id, handle] : handles_) handle.generation = 0;
    // Waiting image calls must wake to find their handle dead; otherwise they would sleep on until
    // a frame time or their deadline.
    frame_ready_.notify_all();
}

Camera* Simulator::findCameraLocked(const std::string& name) {
    for (auto& camera : cameras_) {
        if (camera->spec.name == name) return camera.get();
    }
    return nullptr;
}

// ----- control ---------------------------------------------------------------------------------

void Simulator::startControl(const std::string& path) {
    struct stat st {};
    // Any failure of stat counts as "not there yet". If the real cause is something else, such as
    // an unreachable directory, mkfifo fails too and its reason is printed.
    if (::stat(path.c_str(), &st) != 0) {
        if (::mkfifo(path.c_str(), 0600) != 0) {
            std::fprintf(stderr, "MVS simulator: cannot create control FIFO %s: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
    } else if (!S_ISFIFO(st.st_mode)) {
        std::fprintf(stderr, "MVS simulator: control path %s is not a FIFO\n", path.c_str());
        return;
    } else if (st.st_uid != ::geteuid()) {
        // Its commands write files (dump) and replace cameras: only our own user may give them.
        std::fprintf(stderr, "MVS simulator: control FIFO %s belongs to another user\n", path.c_str());
        return;
    }
    // Opened for reading and writing so that the FIFO never reports end of file between writers.
    control_fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control_fd_ < 0) {
        std::fprintf(stderr, "MVS simulator: cannot open control FIFO %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    // Started last, because the loop uses control_fd_ without the lock. On the earlier returns no
    // thread exists, and the simulator works on without a control FIFO.
    control_thread_ = std::thread([this] { controlLoop(); });
}

// Bytes arrive in arbitrary pieces, so pending keeps an unfinished line for the next read. "stall
// SN1\nunst" runs one command and holds "unst" until the rest follows.
void Simulator::controlLoop() {
    std::string pending;
    char chunk[4096];
    while (!stop_control_) {
        pollfd pfd{control_fd_, POLLIN, 0};
        // The 50 ms timeout is what lets the loop notice stop_control_ when nobody writes.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = ::read(control_fd_, chunk, sizeof chunk);
        if (n <= 0) continue;
        pending.append(chunk, static_cast<std::size_t>(n));
        // Limits the memory an endless line can take. When a newline is present nothing is
        // dropped, because the loop below then shortens the text.
        if (pending.size() > 65536 && pending.find('\n') == std::string::npos) {
            std::fprintf(stderr, "MVS simulator: control: line too long, dropped\n");
            pending.clear();
        }
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            try {
                execute(line);
            } catch (const std::exception& e) {
                // The error has to stop here: an exception that leaves a thread's function ends
                // the whole program. The following lines are still executed.
                std::fprintf(stderr, "MVS simulator: control: %s\n", e.what());
            }
        }
    }
}

// Runs one command line and reports a bad one by throwing. "dump" and "load" are handled before
// the lock is taken: dumpState locks the mutex itself, which is not recursive, and reading a file
// should not hold up image calls.
void Simulator::execute(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    // Words are separated by white space without any quoting, so a path or name in a command
    // cannot contain a blank.
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) throw std::runtime_error("empty command");
    const std::string& verb = words[0];
    // The limits count the verb too: need(4, 5) means a verb with three or four arguments.
    auto need = [&](std::size_t min, std::size_t max) {
        if (words.size() < min || words.size() > max) throw std::runtime_error("wrong number of words in '" + line + "'");
    };

    if (verb == "dump") {
        need(2, 2);
        const std::string text = dumpState();
        const std::string temp = words[1] + ".tmp";
        {
            // The inner scope closes the stream before the rename moves the file to its final
            // name, so a program polling that name does not catch the dump while it is being
            // written.
            std::ofstream out(temp, std::ios::trunc);
            if (!out) throw std::runtime_error("cannot write " + temp);
            out << text;
        }
        std::filesystem::rename(temp, words[1]);
        return;
    }
    if (verb == "load") {
        need(2, 2);
        // A bad file throws before any camera is touched, so the running scenario stays as it was.
        auto specs = parseScenario(vrex::scenario::readScenarioFile(words[1]));
        std::lock_guard<std::mutex> lock(mutex);
        loadLocked(std::move(specs));
        return;
    }

    std::lock_guard<std::mutex> lock(mutex);
    // "fail SN1 MV_CC_GetImageBuffer 3" makes the next three such calls fail, while "unplug-on"
    // with 3 lets two pass and unplugs on the third. The operation may carry a node, written as
    // operation:node.
    if (verb == "fail" || verb == "unplug-on") {
        need(4, 5);
        const int count = parseCount(words[3]);
        const bool unplug = verb == "unplug-on";
        const std::uint32_t code = words.size() == 5 ? parseCode(words[4]) : unplug ? MVS_E_DEVICE_GONE : MVS_E_FAILED;
        Fault* fault;
        if (words[1] == "*") {
            if (unplug) throw std::runtime_error("unplug-on needs a camera");
            // These faults reach calls that have no camera behind them; enterCallLocked looks in a
            // camera's own map whenever there is one. Unlike camera faults, they survive a load.
            fault = &global_faults_[words[2]];
        } else {
            Camera* camera = findCameraLocked(words[1]);
            if (camera == nullptr) throw std::runtime_error("no camera named '" + words[1] + "'");
            // The operation is not checked against a list, so a misspelt one is accepted and
            // simply does not fire.
            fault = &camera->faults[words[2]];
        }
        // Each verb sets its own half of the fault, so a failure count and an unplug countdown can
        // be armed together. Repeating a command replaces the old count and does not add to it.
        if (unplug) {
            fault->unplug_countdown = count;
            fault->unplug_code = code;
        } else {
            fault->fail_remaining = count;
            fault->fail_code = code;
        }
        return;
    }

    need(2, 3);
    Camera* camera = findCameraLocked(words[1]);
    if (camera == nullptr) throw std::runtime_error("no camera named '" + words[1] + "'");
    if (verb == "unplug") {
        unplugLocked(*camera, words.size() == 3 ? parseCode(words[2]) : MVS_E_DEVICE_GONE);
    } else if (verb == "replug") {
        need(2, 2);
        // Replugging a camera that is present changes nothing and leaves no log entry, so its
        // settings and streaming go on.
        if (camera->present) return;
        camera->present = true;
        camera->stalled = false;
        // The generation stays as the unplug left it, so handles from before the unplug remain
        // dead and the camera has to be opened again.
        camera->powerOn();
        camera->write_log.push_back("#replug");
    } else if (verb == "stall" || verb == "unstall") {
        need(2, 2);
        camera->stalled = verb == "stall";
        // Frame times restart from now, so a stall is not made up as lost frames. Ten seconds at
        // 30 frames per second would otherwise show as a backlog of 300.
        camera->next_frame_due = Clock::now();
        frame_ready_.notify_all();
    } else if (verb == "scene") {
        need(3, 3);
        char* end = nullptr;
        const double level = std::strtod(words[2].c_str(), &end);
        // strtod also accepts words such as "nan" and "inf"; the negated comparison refuses the
        // first and isfinite the second. Zero is allowed and gives a dark scene.
        if (end == words[2].c_str() || *end != '\0' || !(level >= 0) || !std::isfinite(level)) throw std::runtime_error("bad scene level '" + words[2] + "'");
        // Holds until the next replug, when powerOn restores the scenario's level.
        camera->scene_level = level;
    } else if (verb == "clear-log") {
        need(2, 2);
        camera->write_log.clear();
    } else {
        throw std::runtime_error("unknown command '" + verb + "'");
    }
}

// A second unplug does nothing, so the code of the first is the one that readers get. Handles stay
// in the table marked open; raising the generation is what makes them dead.
void Simulator::unplugLocked(Camera& camera, std::uint32_t code) {
    if (!camera.present) return;
    camera.present = false;
    camera.generation++;
    camera.unplug_code = code;
    camera.grabbing = false;
    camera.owner_handle = 0;
    camera.write_log.push_back("#unplug");
    frame_ready_.notify_all();
}

// Takes the lock itself, so the caller must not hold it.
std::string Simulator::dumpState() {
    using nlohmann::json;
    std::lock_guard<std::mutex> lock(mutex);
    json state;
    std::map<std::string, int> open_per_camera, buffers_per_camera;
    int open_total = 0;
    for (const auto& [id, handle] : handles_) {
        if (handle.open) {
            ++open_total;
            ++open_per_camera[handle.camera];
        }
    }
    // Buffers are counted by camera name. One lent out before a load still counts for a camera of
    // the same name in the new scenario.
    for (const auto& [pointer, buffer] : buffers_) ++buffers_per_camera[buffer.camera];
    state["handles"] = handles_.size();
    state["open_handles"] = open_total;
    state["outstanding_buffers"] = buffers_.size();
    state["calls"] = global_calls_;
    state["cameras"] = json::array();
    for (const auto& camera : cameras_) {
        json c;
        c["name"] = camera->spec.name;
        c["serial"] = camera->spec.serial;
        c["present"] = camera->present;
        c["stalled"] = camera->stalled;
        c["grabbing"] = camera->grabbing;
        // Indexing the local map creates a 0 entry for a camera without open handles, so each
        // camera reports a number.
        c["open_handles"] = open_per_camera[camera->spec.name];
        c["outstanding_buffers"] = buffers_per_camera[camera->spec.name];
        c["frames_delivered"] = camera->frames_delivered;
        c["buffer_count"] = camera->buffer_count;
        // The JSON library turns a list of pairs that start with a string into an object.
        // ResultingFrameRate shows the rate in force now, not the lagging value in
        // resulting_fps_reported.
        c["nodes"] = {
            {"Width", camera->width.value},
            {"Height", camera->height.value},
            {"ExposureTime", camera->exposure_us.value},
            {"ExposureAuto", camera->exposure_auto},
            {"Gain", camera->gain_db.value},
            {"GainAuto", camera->gain_auto},
            {"AcquisitionFrameRate", camera->frame_rate.value},
            {"AcquisitionFrameRateEnable", camera->frame_rate_enable},
            {"ResultingFrameRate", camera->effectiveFrameRate()},
            {"PixelFormat", pixelFormatName(camera->pixel_format)},
        };
        c["write_log"] = camera->write_log;
        c["calls"] = camera->calls;
        state["cameras"].push_back(std::move(c));
    }
    return state.dump(2);
}

// ----- calls -----------------------------------------------------------------------------------

std::uint32_t Simulator::enterCallLocked(Camera* camera, const char* op, const char* node) {
    // Counted before any fault is looked up, so calls that are made to fail are included.
    ++global_calls_[op];
    std::vector<std::string> keys;
    // The key with the node comes first, so a fault on one node takes precedence over a fault on
    // the whole operation.
    if (node != nullptr) keys.push_back(std::string(op) + ":" + node);
    keys.emplace_back(op);
    if (camera != nullptr) {
        for (const auto& key : keys) ++camera->calls[key];
    }
    auto& faults = camera != nullptr ? camera->faults : global_faults_;
    for (const auto& key : keys) {
        auto it = faults.find(key);
        if (it == faults.end()) continue;
        Fault& fault = it->second;
        // The countdown moves just for an armed fault with a camera to unplug, because the
        // decrement stands last in the condition. A count of 1 unplugs on the very next call.
        if (fault.unplug_countdown > 0 && camera != nullptr && --fault.unplug_countdown == 0) {
            unplugLocked(*camera, fault.unplug_code);
            return fault.unplug_code;
        }
        // Returning at the first match uses up one count of that fault alone; a fault under the
        // plain operation name keeps its count for a later call.
        if (fault.fail_remaining > 0) {
            --fault.fail_remaining;
            return fault.fail_code;
        }
    }
    return MVS_OK;
}

Simulator::Access Simulator::accessLocked(void* handle_pointer, const char* op, const char* node, bool need_open) {
    Access access;
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle_pointer));
    // The pointer serves as a table key and is not dereferenced, so a stale or invented handle is
    // answered with an error code. Such a call is counted globally but uses up no fault.
    if (handle_pointer == nullptr || it == handles_.end()) {
        ++global_calls_[op];
        access.code = MVS_E_HANDLE;
        return access;
    }
    access.handle = &it->second;
    // Null when a load has removed the camera. The handle and camera remain set in the result even
    // when the code reports an error, and getImageBuffer relies on that.
    access.camera = findCameraLocked(access.handle->camera);
    // Injected faults come before the state checks, so a test sees its chosen code even on a
    // handle that is closed or dead.
    if (const std::uint32_t injected = enterCallLocked(access.camera, op, node); injected != MVS_OK) {
        access.code = injected;
        return access;
    }
    // Without need_open a success says nothing about the camera, which may be null or unplugged;
    // the caller has to check that itself.
    if (need_open) {
        if (!access.handle->open) access.code = MVS_E_CALL_ORDER;
        else if (!aliveLocked(*access.handle)) access.code = MVS_E_DEVICE_GONE;
    }
    return access;
}

// The generation matters after a replug. A handle opened at generation 1 sees the camera go to 2
// at the unplug; the camera is present again later, but still at 2, so the handle stays dead.
bool Simulator::aliveLocked(const Handle& handle) {
    if (!handle.open) return false;
    Camera* camera = findCameraLocked(handle.camera);
    return camera != nullptr && camera->present && camera->generation == handle.generation;
}

// Refused writes are logged as well: "Width=640" for an accepted one, and the same with "refused"
// and the hexadecimal code for the other.
void Simulator::logWrite(Camera& camera, const std::string& node, const std::string& value, std::uint32_t code) {
    camera.write_log.push_back(node + "=" + value + (code == MVS_OK ? "" : " refused " + hex(code)));
}

// ----- frames ----------------------------------------------------------------------------------

namespace {

// The tint of colour frames: red a sixteenth above the grey level, blue as far below as keeps the
// grey (0.299 red + 0.587 green + 0.114 blue) equal to the level.
constexpr double kRedFactor = 1.0625;
// Works out to about 0.836. For a level of 100, red becomes 106 and blue 84, and 0.299 x 106 +
// 0.587 x 100 + 0.114 x 84 is 99.97, again 100 after rounding.
constexpr double kBlueFactor = 1.0 - (kRedFactor - 1.0) * 0.299 / 0.114;

}  // namespace

// Paints one frame from the camera's current node values and describes it in info. The lock must
// be held, and the caller must already have advanced the frame counter, because its value is
// written into the picture.
void Simulator::fillFrame(Camera& camera, std::vector<unsigned char>& pixels, MvsFrameInfo& info) {
    const auto width = static_cast<std::size_t>(camera.width.value);
    const auto height = static_cast<std::size_t>(camera.height.value);
    const int bytes = bytesPerPixel(camera.pixel_format);
    // Exposure counts in milliseconds, and 20 dB of gain multiply the signal by ten. The default
    // 10 ms at 0 dB turns scene level 10 into grey 100; at 20 dB the result, 1000, is cut to 255.
    const double exposure_gain = (camera.exposure_us.value / 1000.0) * std::pow(10.0, camera.gain_db.value / 20.0);

    const std::int64_t full = static_cast<std::int64_t>(width * height) * bytes;
    // A 640 x 480 Mono8 picture has 307200 bytes; a delta of -1000 delivers 306200. A delta below
    // minus the full size gives an empty frame, not a negative length.
    const std::int64_t length = std::max<std::int64_t>(0, full + camera.spec.frame_length_delta);
    // Overwrites the whole vector, which may be a reused one, so nothing of an older frame remains
    // and the bytes past a full picture are zero.
    pixels.assign(static_cast<std::size_t>(length), 0);
    const std::size_t filled = std::min<std::size_t>(pixels.size(), static_cast<std::size_t>(full));

    // Writes columns [begin, end) of an even and an odd row at the scene level `level`. The sensor
    // answers light × exposure × gain in every format until a channel reaches 255. Colour frames
    // see the scene slightly warm (red a sixteenth above the level, blue below it, weighted so that
    // the grey of a pixel is the level), so a consumer can tell the channel order while the grey
    // follows the light as in Mono8.
    auto paint = [&](std::vector<unsigned char>& even_row, std::vector<unsigned char>& odd_row, std::size_t begin,
                     std::size_t end, double level) {
        const double light = level * exposure_gain;
        auto channel = [&](double factor) {
            return static_cast<unsigned char>(std::clamp(std::lround(light * factor), 0L, 255L));
        };
        const unsigned char grey = channel(1.0);
        const unsigned char red = channel(kRedFactor);
        const unsigned char blue = channel(kBlueFactor);
        if (camera.pixel_format == MVS_PIXEL_BAYER_RG8) {
            for (std::size_t x = begin; x < end; ++x) {
                // The colour follows the absolute column, not the distance from begin, so a lit
                // region that starts at an odd column keeps the mosaic in step with the rest.
                even_row[x] = x % 2 == 0 ? red : grey;
                odd_row[x] = x % 2 == 0 ? grey : blue;
            }
            return;
        }
        // The copy below takes only the first bytes of this: one for Mono8, three for the RGB and
        // BGR formats, and all four with an opaque last byte for the others.
        unsigned char pixel[4] = {grey, grey, grey, 255};
        switch (camera.pixel_format) {
            case MVS_PIXEL_RGB8:
            case MVS_PIXEL_RGBA8:
                pixel[0] = red, pixel[2] = blue;
                break;
            case MVS_PIXEL_BGR8:
            case MVS_PIXEL_BGRA8:
                pixel[0] = blue, pixel[2] = red;
                break;
            default:
                break;
        }
        const auto step = static_cast<std::size_t>(bytes);
        for (std::size_t x = begin; x < end; ++x) {
            std::memcpy(even_row.data() + x * step, pixel, step);
            std::memcpy(odd_row.data() + x * step, pixel, step);
        }
    };

    // Built a row at a time: a few row patterns, then copied row by row, so a large frame costs
    // little more than the copies (the simulator must not be what a measurement measures).
    const std::size_t row_bytes = width * static_cast<std::size_t>(bytes);
    std::vector<unsigned char> even_row(row_bytes), odd_row(row_bytes);
    paint(even_row, odd_row, 0, width, camera.scene_level);

    // Rows [lit_top, lit_bottom) carry the projectors' light in columns [lit_left, lit_right).
    std::size_t lit_top = 0, lit_bottom = 0;
    // Without a lit region these stay empty, and the equal row limits above keep the copy loop
    // from choosing them.
    std::vector<unsigned char> lit_even_row, lit_odd_row;
    if (const auto& region = camera.spec.lit_region) {
        // Clips the region to the current frame: x 600 with width 100 on a 640-pixel picture
        // lights columns 600 to 639. A region wholly outside gives left equal to right and paints
        // nothing.
        const std::size_t left = std::min(width, static_cast<std::size_t>(region->x));
        const std::size_t right = std::min(width, static_cast<std::size_t>(region->x + region->width));
        lit_top = std::min(height, static_cast<std::size_t>(region->y));
        lit_bottom = std::min(height, static_cast<std::size_t>(region->y + region->height));
        // Starts from the unlit rows, so the columns beside the region keep the plain scene.
        lit_even_row = even_row;
        lit_odd_row = odd_row;
        // Only a camera with a lit region looks at the scene file. Pattern index 11 at projector
        // level 10 adds 10 x 12 / 24 = 5, so with scene level 10 and the default exposure the
        // region shows 150 instead of 100.
        const double light = scene_link_.current().level(camera.spec.projector_level);
        paint(lit_even_row, lit_odd_row, left, right, camera.scene_level + light);
    }
    // Testing row_bytes keeps an unknown pixel format, which has 0 bytes per pixel, from looping
    // without progress. For a shortened frame the last copy may end in the middle of a row.
    for (std::size_t offset = 0, row = 0; row_bytes > 0 && offset < filled; offset += row_bytes, ++row) {
        const bool lit = row >= lit_top && row < lit_bottom;
        const auto& pattern = lit ? (row % 2 == 0 ? lit_even_row : lit_odd_row) : (row % 2 == 0 ? even_row : odd_row);
        std::memcpy(pixels.data() + offset, pattern.data(), std::min(row_bytes, filled - offset));
    }
    const std::uint64_t number = camera.frame_counter;
    // The first eight bytes carry the frame number, lowest byte first, in place of picture data.
    // Frame 300 begins with 44, 1 and then zeros.
    for (std::size_t i = 0; i < 8 && i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(number >> (8 * i));

    info.width = static_cast<std::uint32_t>(width);
    info.height = static_cast<std::uint32_t>(height);
    info.pixel_type = camera.pixel_format;
    // The real size of the data, including the length delta, so it can differ from width x height
    // x bytes per pixel.
    info.frame_length = static_cast<std::uint32_t>(pixels.size());
    info.frame_number = number;
    // Comes from the steady clock, so differences between frames are meaningful but the value is
    // not a time of day.
    info.device_timestamp_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

int Simulator::getImageBuffer(void* handle_pointer, MvsFrameOut* frame, std::uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // Done once, before the loop, so one call counts once and uses up one fault, however often the
    // wait wakes.
    Access access = accessLocked(handle_pointer, "MV_CC_GetImageBuffer", nullptr, true);
    if (access.code != MVS_OK) {
        // A read on a camera that was unplugged gives the code the unplug named.
        const bool unplugged = access.handle != nullptr && access.handle->open && !aliveLocked(*access.handle) &&
                               access.camera != nullptr && access.camera->unplug_code != MVS_OK;
        return static_cast<int>(unplugged ? access.camera->unplug_code : access.code);
    }
    if (frame == nullptr) return static_cast<int>(MVS_E_PARAMETER);
    // The id and the name are copied because the handle entry and the camera may be gone after a
    // wait; the loop looks both up again each time round.
    const std::uint64_t handle_id = reinterpret_cast<std::uintptr_t>(handle_pointer);
    const std::string camera_name = access.handle->camera;
    // Fixed before the loop, so waking early does not extend the total wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

    for (;;) {
        // The handle and camera may have changed while the lock was released.
        auto it = handles_.find(handle_id);
        if (it == handles_.end()) return static_cast<int>(MVS_E_HANDLE);
        Camera* camera = findCameraLocked(camera_name);
        if (camera == nullptr) return static_cast<int>(MVS_E_DEVICE_GONE);
        if (!aliveLocked(it->second)) return static_cast<int>(camera->unplug_code ? camera->unplug_code : MVS_E_DEVICE_GONE);
        if (!camera->grabbing) return static_cast<int>(MVS_E_CALL_ORDER);

        const auto now = Clock::now();
        if (!camera->stalled && camera->next_frame_due <= now) {
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / camera->effectiveFrameRate()));
            // Frames the buffers could not hold are lost; the counter still counts them.
            const auto backlog = (now - camera->next_frame_due) / period;
            // With 8 buffers, a 100 ms period and the oldest frame due 1000 ms ago, the backlog is
            // 10 and 10 - 8 + 1 = 3 frames are lost. The oldest remaining one is then 700 ms late,
            // and this call and the next seven can each deliver at once.
            if (backlog >= camera->buffer_count) {
                const auto dropped = backlog - camera->buffer_count + 1;
                camera->frame_counter += static_cast<std::uint64_t>(dropped);
                camera->next_frame_due += period * dropped;
            }
            // Advancing from the due time and not from now keeps the rate from drifting when the
            // reader is late.
            camera->next_frame_due += period;
            ++camera->frame_counter;
            ++camera->frames_delivered;

            Buffer buffer;
            buffer.camera = camera_name;
            if (!spare_pixels_.empty()) {
                buffer.pixels = std::move(spare_pixels_.back());
                spare_pixels_.pop_back();
            }
            fillFrame(*camera, buffer.pixels, frame->info);
            // An empty vector may have a null data pointer. Reserving one byte gives even an empty
            // frame an address of its own, which is needed as its key in buffers_.
            if (buffer.pixels.empty()) buffer.pixels.reserve(1);
            frame->buffer = buffer.pixels.data();
            frame->ticket = frame->buffer;
            // Moving a vector hands over its storage, so the address already given to the caller
            // stays valid until the frame is returned.
            buffers_[reinterpret_cast<std::uintptr_t>(frame->buffer)] = std::move(buffer);
            return MVS_OK;
        }
        // Tested after looking for a frame, so a timeout of 0 still delivers one that is already
        // due.
        if (now >= deadline) return static_cast<int>(MVS_E_NO_DATA);
        // A stalled camera has no next frame to wait for, so the call sleeps until its deadline
        // unless a command notifies it.
        const auto wake = camera->stalled ? deadline : std::min(deadline, camera->next_frame_due);
        frame_ready_.wait_until(lock, wake);
    }
}

// Does not go through accessLocked: injected faults do not apply, the handle need not be open, and
// the call is counted globally only.
int Simulator::freeImageBuffer(void* handle_pointer, MvsFrameOut* frame) {
    std::lock_guard<std::mutex> lock(mutex);
    auto handle = handles_.find(reinterpret_cast<std::uintptr_t>(handle_pointer));
    ++global_calls_["MV_CC_FreeImageBuffer"];
    if (handle_pointer == nullptr || handle == handles_.end()) return static_cast<int>(MVS_E_HANDLE);
    if (frame == nullptr) return static_cast<int>(MVS_E_PARAMETER);
    // The memory goes back even when the camera is gone meanwhile.
    auto it = buffers_.find(reinterpret_cast<std::uintptr_t>(frame->ticket));
    // Returning the same frame twice ends here, because the first return clears the ticket.
    if (it == buffers_.end()) return static_cast<int>(MVS_E_PARAMETER);
    if (spare_pixels_.size() < kSparePixelBuffers) spare_pixels_.push_back(std::move(it->second.pixels));
    buffers_.erase(it);
    frame->buffer = nullptr;
    frame->ticket = nullptr;
    return MVS_OK;
}

// ----- C interface of the control side ----------------------------------------------------------

}  // namespace vrex::mvs

using vrex::mvs::Simulator;

// Gives a program the same commands as the FIFO, but hands the reason for a failure to the caller.
// Exceptions are caught here because they must not pass into C code. The first call builds the
// simulator.
extern "C" int VrexMvsSim_Command(const char* line, char* error, size_t error_size) {
    if (line == nullptr) {
        vrex::mvs::copyError("no command", error, error_size);
        return -1;
    }
    try {
        Simulator::instance().execute(line);
        return 0;
    } catch (const std::exception& e) {
        vrex::mvs::copyError(e.what(), error, error_size);
        return -1;
    }
}

extern "C" int VrexMvsSim_LoadScenarioText(const char* json, char* error, size_t error_size) {
    if (json == nullptr) {
        vrex::mvs::copyError("no scenario", error, error_size);
        return -1;
    }
    try {
        // Parsed before the lock is taken, so a faulty document leaves the present cameras in
        // place.
        auto specs = vrex::mvs::parseScenario(json);
        auto& simulator = Simulator::instance();
        std::lock_guard<std::mutex> lock(simulator.mutex);
        simulator.loadLocked(std::move(specs));
        return 0;
    } catch (const std::exception& e) {
        vrex::mvs::copyError(e.what(), error, error_size);
        return -1;
    }
}

// Returns the full length of the text even if the buffer was too small. A result of buffer_size or
// more means the copy was cut, and a buffer one byte larger than the result would have held it.
extern "C" int VrexMvsSim_DumpState(char* buffer, size_t buffer_size) {
    if (buffer == nullptr || buffer_size == 0) return -1;
    const std::string text = Simulator::instance().dumpState();
    std::snprintf(buffer, buffer_size, "%s", text.c_str());
    return static_cast<int>(text.size());
}

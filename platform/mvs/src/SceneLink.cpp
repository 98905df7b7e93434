// Reading render-sim's scene file: {"state": "idle"|"black"|"white"|"pattern", "brightness",
// "projector_id", "index"}, replaced atomically by its writer.
#include "SceneLink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace vrex::mvs {
namespace {

// A scene document is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kMaxSceneBytes = 4096;
// The patterns of one sequence; pattern i adds (i + 1) / 24 of the projector's full light.
constexpr double kPatternCount = 24.0;
// Longer than the file system's timestamp tick.
constexpr long long kRacyWindowNs = 50'000'000;

bool changedJustBefore(const timespec& modified) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long age =
        (static_cast<long long>(now.tv_sec) - modified.tv_sec) * 1'000'000'000LL + (now.tv_nsec - modified.tv_nsec);
    return age < kRacyWindowNs;
}

}  // namespace

double ProjectorLight::level(double projector_level) const {
    switch (kind) {
        case Kind::White: return projector_level * brightness;
        case Kind::Pattern: return projector_level * (static_cast<double>(index) + 1.0) / kPatternCount;
        default: return 0.0;
    }
}

ProjectorLight parseSceneText(const std::string& text) {
    using nlohmann::json;
    ProjectorLight light;
    const json scene = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!scene.is_object()) return light;
    const auto state = scene.find("state");
    if (state == scene.end() || !state->is_string()) return light;

    if (*state == "black") {
        light.kind = ProjectorLight::Kind::Black;
    } else if (*state == "white") {
        const auto brightness = scene.find("brightness");
        if (brightness != scene.end() && !brightness->is_null()) {
            if (!brightness->is_number()) return light;
            const double value = brightness->get<double>();
            if (!std::isfinite(value) || value < 0) return light;
            light.brightness = value;
        }
        light.kind = ProjectorLight::Kind::White;
    } else if (*state == "pattern") {
        const auto index = scene.find("index");
        // JSON text gives a non-negative integer as unsigned; a negative one names no pattern.
        if (index == scene.end() || !index->is_number_unsigned()) return light;
        light.index = index->get<std::uint64_t>();
        light.kind = ProjectorLight::Kind::Pattern;
    }
    // "idle" and every other state: no light.
    return light;
}

bool SceneLink::FileKey::operator==(const FileKey& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

SceneLink::SceneLink(std::string path) : path_(std::move(path)) {}

const ProjectorLight& SceneLink::current() {
    if (path_.empty()) return light_;
    auto key_of = [](const struct stat& st) { return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; };
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        read_key_.reset();
        light_ = {};
        return light_;
    }
    if (read_key_ && *read_key_ == key_of(st) && !read_was_racy_) return light_;

    light_ = {};
    read_key_.reset();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return light_;
    // The key of what is read, which may be a newer file than the one just looked at.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text(kMaxSceneBytes + 1, '\0');
        std::size_t used = 0;
        while (used < text.size()) {
            const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        text.resize(used);
        if (used <= kMaxSceneBytes) light_ = parseSceneText(text);
        read_key_ = key_of(st);
        read_was_racy_ = changedJustBefore(st.st_mtim);
    }
    ::close(fd);
    return light_;
}

}  // namespace vrex::mvs

// The projector state that render-sim writes into its scene file, as the simulated cameras see it.
// A camera with a lit region adds the projector's light there; the file is read again only when it
// was replaced or written (inode, size or modification time changed), so a frame costs one stat().
// File times tick coarsely, so a file read within moments of its last change is read again until
// a read comes late enough that a later write would show in the time.
// Not thread-safe: the simulator calls it under its lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace vrex::mvs {

// What the projectors throw onto the scene. Anything the file does not say clearly is no light.
struct ProjectorLight {
    enum class Kind { None, Black, White, Pattern };
    Kind kind = Kind::None;
    double brightness = 1.0;  // white only; a scene without one is full brightness
    std::uint64_t index = 0;  // pattern only

    // Light added to a camera's scene level (grey per ms at 0 dB) by a projector of `projector_level`.
    double level(double projector_level) const;
};

// Parses one scene document; malformed, partial or unknown content gives Kind::None.
ProjectorLight parseSceneText(const std::string& text);

class SceneLink {
public:
    // An empty path links nothing: every camera sees no projector light.
    explicit SceneLink(std::string path = {});

    // The projector light as the file holds it now.
    const ProjectorLight& current();

private:
    struct FileKey {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const FileKey& other) const;
    };

    std::string path_;
    std::optional<FileKey> read_key_;  // the file version behind light_; none when it was missing
    bool read_was_racy_ = false;       // read so soon after its change that the key may not move
    ProjectorLight light_;
};

}  // namespace vrex::mvs

// Paths at which no regular file stands, for tests that an output named there is refused at once
// and left as it was: a FIFO without a reader, a folder, and a link to a file that holds "kept".
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

struct NonRegularOutputs {
    std::filesystem::path fifo;
    std::filesystem::path folder;
    std::filesystem::path link;
    std::filesystem::path target;  // what the link names
};

// Made in `dir`, each named with `extension` (".ppm", ".mp4", ...).
inline NonRegularOutputs makeNonRegularOutputs(const std::filesystem::path& dir, const std::string& extension) {
    NonRegularOutputs made{dir / ("fifo" + extension), dir / ("folder" + extension), dir / ("link" + extension),
                           dir / "target.txt"};
    ::mkfifo(made.fifo.c_str(), 0600);
    std::filesystem::create_directory(made.folder);
    std::ofstream(made.target) << "kept";
    std::filesystem::create_symlink(made.target, made.link);
    return made;
}

// Reading a camera simulator's scenario file. The file is named from outside (an environment
// variable, a control command), so it is read only when it is a regular file (a link to one
// counts) and only up to a bound: a FIFO would hold the first SDK call for good, and a link to a
// device such as /dev/zero would fill the memory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vrex::scenario {

inline constexpr std::size_t kMaxScenarioBytes = std::size_t{4} << 20;

// The whole file, or std::runtime_error "cannot read scenario file <path>: <why>".
inline std::string readScenarioFile(const std::string& path) {
    const auto refusal = [&path](const std::string& why) {
        return std::runtime_error("cannot read scenario file " + path + ": " + why);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw refusal(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw refusal(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw refusal("not a regular file");
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw refusal(std::strerror(errno));
        if (got == 0) return text;
        if (text.size() + static_cast<std::size_t>(got) > kMaxScenarioBytes) {
            throw refusal("larger than " + std::to_string(kMaxScenarioBytes) + " bytes");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace vrex::scenario

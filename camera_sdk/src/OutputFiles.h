// The files the encoders write. Who may read them is the caller's choice, made with its umask and
// the folders it records into: new files are created 0666 less the umask, and a file that is there
// already keeps its mode. An output is written only through a descriptor opened without following
// a link and without waiting, and only when that descriptor is a regular file: a link put at the
// path would send the frames elsewhere, and a FIFO would hold the writing thread, and every stop
// that waits for it, for good. Shared by both encoders; any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace vrex {

// Before the umask.
inline constexpr mode_t kNewOutputFileMode = 0666;

// Why the path cannot be an output as it stands, judged without following a link at it: a link,
// or something other than a regular file. Empty when it is a regular file or absent.
inline std::string outputKindProblem(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
    if (S_ISLNK(info.st_mode)) return "Output is a link: " + path.string();
    return "Output is not a regular file: " + path.string();
}

// Opens the path for writing and empties it. The descriptor (blocking, closed on exec), or -1 with
// `problem` saying why. Only a regular file is emptied, so a refused output is left as it was.
inline int openOutputFile(const std::filesystem::path& path, std::string& problem) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kNewOutputFileMode);
    if (fd < 0) {
        const int error_number = errno;
        problem = outputKindProblem(path);
        if (problem.empty()) problem = "Cannot open output " + path.string() + ": " + std::strerror(error_number);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "Output is not a regular file: " + path.string();
        ::close(fd);
        return -1;
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        problem = "Cannot open output " + path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace vrex

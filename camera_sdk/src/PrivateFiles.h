// The files and folders the encoders create hold captured pictures: they are for the user that
// runs the program alone (files 0600, new folders 0700). Shared by both encoders; any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vrex {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Creates the folder and every missing ancestor, each new one 0700; folders that are there keep
// their mode. Something else in the way is "Not a directory".
inline std::error_code createPrivateFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? std::error_code() : std::error_code(ENOTDIR, std::generic_category());
    }
    if (const std::filesystem::path parent = folder.parent_path(); parent != folder) {
        if (auto error = createPrivateFolders(parent)) return error;
    }
    if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return {};
    const int error_number = errno;
    if (error_number == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return {error_number, std::generic_category()};
}

// Opens the path for writing (emptied when `truncate`), a new file created 0600 and a regular file
// at the path itself narrowed to 0600; a file reached through a link keeps its mode. The open does
// not wait for a FIFO's reader. The descriptor (blocking), or -1 with errno set.
inline int openPrivateFile(const std::filesystem::path& path, bool truncate) {
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    bool linked = false;
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW, kPrivateFileMode);
    if (fd < 0 && errno == ELOOP) {
        linked = true;
        fd = ::open(path.c_str(), flags, kPrivateFileMode);
    }
    if (fd < 0) return -1;
    struct stat info {};
    const bool narrowed =
        linked || (::fstat(fd, &info) == 0 && (!S_ISREG(info.st_mode) || ::fchmod(fd, kPrivateFileMode) == 0));
    if (!narrowed || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error_number = errno;
        ::close(fd);
        errno = error_number;
        return -1;
    }
    return fd;
}

}  // namespace vrex

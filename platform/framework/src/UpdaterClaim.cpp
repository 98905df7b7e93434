// One install at a time on an installation: the lock of its folder, which an install, a start's
// repair and a start's trial of a new program take.
#include "UpdaterParts.h"
#include "vrex_framework/Process.h"
#include "vrex_framework/Updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vrex::framework {

namespace fs = std::filesystem;

InstallClaim& InstallClaim::operator=(InstallClaim&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstallClaim::~InstallClaim() {
    if (fd_ >= 0) ::close(fd_);
}

Outcome<InstallClaim> InstallClaim::take(const fs::path& installation) {
    // A lock of the open folder: each opening is a claim of its own, so two threads of one process
    // exclude each other as two processes do, and the kernel lets go when the process ends or
    // execs (the descriptor closes on exec).
    const int fd = ::open(installation.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Outcome<InstallClaim>::failure("cannot open the installation " + installation.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Outcome<InstallClaim>::failure(std::string(kInstallBusyText) + " into " + installation.string());
        return Outcome<InstallClaim>::failure("cannot lock the installation " + installation.string() + ": " + std::strerror(error));
    }
    return InstallClaim(fd);
}

Outcome<InstallClaim> Updater::claimInstall() const { return InstallClaim::take(settings_->install_dir); }

Outcome<InstallClaim> UpdaterPlugin::claimInstall() const {
    if (install_dir_) return InstallClaim::take(*install_dir_);
    const auto executable = launchedExecutable();
    if (!executable)
        return Outcome<InstallClaim>::failure("cannot find the installation: the running program's path is unknown");
    return InstallClaim::take(executable->parent_path());
}

}  // namespace vrex::framework

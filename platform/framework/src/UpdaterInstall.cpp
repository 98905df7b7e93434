// The install of an update under its claim: an install cut off before it is seen to first, then
// the download, and the verified package unpacked beside the installation, laid over it file by
// file, its new program proved and restarted into, with every failure on the way undone.
#include "UpdaterParts.h"
#include "vrex_framework/Process.h"
#include "vrex_framework/Updater.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vrex::framework {

namespace fs = std::filesystem;
using package_install::InstallRecord;

namespace {

// What keeps the install from going on now, as the program tells it, or nothing.
std::optional<std::string> heldBy(const DownloadCallbacks& callbacks) {
    if (!callbacks.may_install) return std::nullopt;
    auto held = callbacks.may_install();
    if (held.empty()) return std::nullopt;
    return held;
}

// The installation's program, where the running one was started from (after the lay-over it is
// the package's), and whether it is one of the installation at all: a program that runs from
// elsewhere, a test's, is no program of the installation to check.
std::pair<fs::path, bool> installedProgram(const fs::path& installation) {
    const auto launched = launchedExecutable();
    if (!launched) return {{}, false};
    const auto relative = launched->lexically_relative(installation);
    const bool installed = !relative.empty() && *relative.begin() != "..";
    return {installed ? installation / relative : *launched, installed};
}

}  // namespace

Outcome<> Updater::downloadAndInstall(const Update& update, const DownloadCallbacks& callbacks) const {
    auto claim = claimInstall();
    if (!claim) return Outcome<>::failure(claim.error());
    return downloadAndInstall(update, callbacks, std::move(claim).value());
}

// The claim is held to the end: until the process is replaced by the new program, or this returns.
Outcome<> Updater::downloadAndInstall(const Update& update, const DownloadCallbacks& callbacks, [[maybe_unused]] InstallClaim claim) const {
    const Settings& settings = *settings_;
    auto release = readOfferedRelease(settings, update);
    if (!release) return Outcome<>::failure(release.error());

    const fs::path installation = settings.install_dir;
    // An install cut off before this one, which the start could not see to (another process held
    // the installation then), is seen to first; one that cannot be undone stops this one.
    std::vector<std::string> kept;
    auto repaired = update_work::repairUnderClaim(installation, settings.own_data, settings.move, {}, false, kept);
    if (!repaired) {
        if (repaired.error().starts_with(kInstallIncompleteText)) return Outcome<>::failure(repaired.error());
        return Outcome<>::failure(std::string(kInstallFailedText) + ": " + repaired.error());
    }
    if (!kept.empty()) return Outcome<>::failure(std::string(kInstallFailedText) + ": " + kept.front());
    const fs::path work = update_work::workFolderOf(installation);
    // A disk that takes nothing (read-only, full) fails here, before the download.
    if (::mkdir(work.c_str(), 0700) != 0) {
        return Outcome<>::failure(std::string(kInstallFailedText) + ": cannot create a folder beside " +
                                  installation.string() + ": " + std::strerror(errno));
    }
    update_work::Scratch scratch(work);
    const auto package = downloadVerifiedPackage(settings, release.value(), callbacks, work);
    if (!package) return Outcome<>::failure(package.error());
    return installVerifiedPackage(settings, package.value(), callbacks, work, scratch);
}

Outcome<> installVerifiedPackage(const Updater::Settings& settings, const fs::path& package,
                                 const DownloadCallbacks& callbacks, const fs::path& work,
                                 update_work::Scratch& scratch) {
    const fs::path installation = settings.install_dir;
    const fs::path record_file = work / update_work::kRecordFile;
    const auto record = [&](InstallRecord::Phase phase, const std::vector<package_install::LayStep>& steps) {
        return package_install::writeRecord(record_file, {phase, steps});
    };
    // From here on a failure of this computer (not of the package) is told as an install failure.
    const auto not_installed = [](const std::string& reason) {
        if (reason.starts_with(kPackageRefusedText)) return Outcome<>::failure(reason);
        return Outcome<>::failure(std::string(kInstallFailedText) + ": " + reason);
    };
    const fs::path staging = work / update_work::kStagingFolder, previous = work / update_work::kPreviousFolder;
    std::error_code made;
    fs::create_directory(staging, made);
    if (made) return not_installed("cannot create " + staging.string() + ": " + made.message());
    package_install::Limits unpack_limits;
    unpack_limits.max_bytes = settings.limits.max_unpacked_bytes;
    unpack_limits.max_entries = settings.limits.max_entries;
    unpack_limits.own_data = settings.own_data;
    if (auto unpacked = package_install::unpack(package, staging, unpack_limits); !unpacked) return not_installed(unpacked.error());
    auto planned = package_install::planLayOver(staging, installation);
    if (!planned) return not_installed(planned.error());
    const auto& steps = planned.value();
    // What is moved into the installation is on the disk before the record says it may be there.
    if (auto synced = package_install::syncTree(staging); !synced) return not_installed(synced.error());
    if (const auto held = heldBy(callbacks)) return Outcome<>::failure(std::string(kInstallHeldText) + ": " + *held);
    if (auto written = record(InstallRecord::Phase::LayOver, steps); !written) return not_installed(written.error());

    // Puts back what the lay-over moved: the installation is as it was and the work folder goes,
    // or what could not be put back stays in it for the next start, and the failure says where.
    const auto undo = [&](const std::string& why, std::string_view told_as) -> Outcome<> {
        // Recorded first, so that an undo cut off is taken up again, even one of a complete lay-over.
        const auto recorded = record(InstallRecord::Phase::Undo, steps);
        auto not_put_back = package_install::undoLayOver(steps, staging, installation, previous, settings.move);
        if (!not_put_back.empty()) {
            if (!recorded) not_put_back.push_back(recorded.error());
            scratch.release();
            return Outcome<>::failure(update_work::incompleteText(work, not_put_back) + "; " + why);
        }
        return Outcome<>::failure(std::string(told_as) + ": " + why);
    };
    if (auto laid = package_install::layOver(steps, staging, installation, previous, settings.move); !laid) {
        return undo(laid.error(), kInstallFailedText);
    }

    // The new program runs once, from the installation, before the process becomes it: one that
    // cannot start there, or does not load its libraries, gets the previous files back.
    const auto [executable, installed_program] = installedProgram(installation);
    const auto checked = settings.check ? settings.check(executable)
                         : installed_program
                             ? checkInstalledProgram(executable, settings.limits.installation_check_timeout)
                             : std::string();
    if (!checked.empty()) return undo("its installation check failed: " + checked, kRestartFailedText);
    // The last look before the process becomes the new program: what the program runs now would
    // end with it.
    if (const auto held = heldBy(callbacks)) return undo(*held, kInstallHeldText);
    // A restart replaces the process: the work folder stays for the new program, whose start
    // proves it once more and then removes it (repairInterruptedInstall), and the claim ends with
    // the exec. A record that cannot say so leaves that start to take it for a cut-off install,
    // which it proves all the same.
    (void)record(InstallRecord::Phase::Trial, steps);
    const std::string failure = settings.restart ? settings.restart(executable) : restartProcess(executable);
    if (!failure.empty()) return undo(failure, kRestartFailedText);
    // A restart hook that returned stands for the new program's start, which removes the work.
    return {};
}

}  // namespace vrex::framework

// What a start does with the work that an install left beside the installation: it finishes an
// install that was cut off once all of its files were in place and undoes one cut off halfway,
// proves an update's new program before its previous files go, and removes what installs of
// older versions left.
#include "UpdaterParts.h"
#include "vrex_framework/Updater.h"

#include <system_error>

namespace vrex::framework {

namespace fs = std::filesystem;
using package_install::InstallRecord;

namespace update_work {

fs::path workFolderOf(const fs::path& installation) {
    return installation.parent_path() / ("." + installation.filename().string() + ".update");
}

Outcome<> removeWorkFolder(const fs::path& work) {
    std::error_code error;
    fs::remove(work / kRecordFile, error);
    if (!error) error = package_install::removeTree(work);
    if (error) return Outcome<>::failure("cannot remove " + work.string() + ": " + error.message());
    return {};
}

Scratch::~Scratch() {
    if (!path_.empty()) (void)removeWorkFolder(path_);
}

std::string incompleteText(const fs::path& work, const std::vector<std::string>& not_put_back) {
    std::string text = std::string(kInstallIncompleteText) + ": the originals of " + std::to_string(not_put_back.size()) +
                       (not_put_back.size() == 1 ? " entry" : " entries") + " are kept in " + (work / kPreviousFolder).string() +
                       ", and the program tries again to put them back at its next start (" + not_put_back.front();
    if (not_put_back.size() > 1) text += "; and " + std::to_string(not_put_back.size() - 1) + " more";
    return text + ")";
}

Outcome<InstallRepair> repairUnderClaim(const fs::path& installation, const std::vector<fs::path>& own_data,
                                        const package_install::Move& move, const InstallationProof& proof,
                                        bool keep_on_trial, std::vector<std::string>& kept) {
    using Result = Outcome<InstallRepair>;
    const fs::path work = workFolderOf(installation);
    std::error_code error;
    const auto type = fs::symlink_status(work, error).type();
    if (type == fs::file_type::not_found) return InstallRepair::Nothing;
    if (type != fs::file_type::directory) return Result::failure(work.string() + " stands where an install keeps its work, and is no folder of one");
    if (fs::symlink_status(work / kRecordFile, error).type() == fs::file_type::not_found) {
        // Cut off before the lay-over (while it downloaded or unpacked), or while its folder was
        // being removed: nothing of the installation is in it.
        if (auto removed = removeWorkFolder(work); !removed) kept.push_back(removed.error());
        return InstallRepair::Cleared;
    }
    auto record = package_install::readRecord(work / kRecordFile);
    if (!record) return Result::failure(record.error() + "; the interrupted install is left as it is");
    for (const auto& step : record.value().steps) {
        if (auto refusal = package_install::ownDataRefusal(step.name, step.kind == package_install::LayStep::Kind::NewFolder, own_data)) {
            return Result::failure("the install record " + (work / kRecordFile).string() + " names " + *refusal +
                                   "; the interrupted install is left as it is");
        }
    }
    const fs::path staging = work / kStagingFolder, previous = work / kPreviousFolder;
    const auto& steps = record.value().steps;
    const auto phase = record.value().phase;
    const auto rewrite = [&](InstallRecord::Phase next) {
        return package_install::writeRecord(work / kRecordFile, {next, steps});
    };
    InstallRepair done = InstallRepair::Undone;
    if (phase == InstallRecord::Phase::Proving) {
        done = InstallRepair::Rejected;  // the new program's start died while it proved itself
    } else if (phase != InstallRecord::Phase::Undo && package_install::laidOver(steps, staging, installation)) {
        done = phase == InstallRecord::Phase::Trial ? InstallRepair::Completed : InstallRepair::Finished;
        if (proof) {
            // A record that cannot say so (a full or read-only disk) still lets the proof run.
            (void)rewrite(InstallRecord::Phase::Proving);
            if (!proof().empty()) {
                done = InstallRepair::Rejected;
            } else if (done == InstallRepair::Completed && keep_on_trial) {
                // The record goes on saying so while the start proves its station: a start that
                // dies before its trial ends is undone by the next.
                return InstallRepair::Trial;
            }
        }
    }
    if (done == InstallRepair::Undone || done == InstallRepair::Rejected) {
        // An undo is renames alone: it goes on where its record cannot be written.
        if (phase != InstallRecord::Phase::Undo) (void)rewrite(InstallRecord::Phase::Undo);
        const auto not_put_back = package_install::undoLayOver(steps, staging, installation, previous, move);
        if (!not_put_back.empty()) return Result::failure(incompleteText(work, not_put_back));
    }
    // The installation is whole: a work folder that stays holds nothing it needs.
    if (auto removed = removeWorkFolder(work); !removed) kept.push_back(removed.error());
    return done;
}

}  // namespace update_work

namespace {

// The work folders that older versions made beside the installation for one install each
// (".<installation>.<purpose>-XXXXXX"), which nothing but a later start removes.
std::vector<fs::path> olderVersionsWork(const fs::path& installation) {
    constexpr std::size_t kRandomPart = 6;  // mkdtemp's
    std::vector<fs::path> found;
    const std::string prefix = "." + installation.filename().string() + ".";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(installation.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        for (const std::string_view purpose : {"download-", "staging-", "previous-"}) {
            if (rest.size() == purpose.size() + kRandomPart && rest.starts_with(purpose) &&
                entry.symlink_status(error).type() == fs::file_type::directory) {
                found.push_back(entry.path());
            }
        }
    }
    return found;
}

}  // namespace

InstallTrial::InstallTrial(InstallClaim claim, fs::path installation)
    : claim_(std::move(claim)), installation_(std::move(installation)) {}

Outcome<> InstallTrial::complete() {
    const fs::path work = update_work::workFolderOf(installation_);
    const auto record = package_install::readRecord(work / update_work::kRecordFile);
    if (!record) return Outcome<>::failure(record.error());
    if (record.value().phase != InstallRecord::Phase::Proving)
        return Outcome<>::failure("the install record " + (work / update_work::kRecordFile).string() +
                                  " no longer says that a start proves its new program");
    return update_work::removeWorkFolder(work);
}

Outcome<> InstallTrial::suspend() {
    const fs::path file = update_work::workFolderOf(installation_) / update_work::kRecordFile;
    auto record = package_install::readRecord(file);
    if (!record) return Outcome<>::failure(record.error());
    if (record.value().phase != InstallRecord::Phase::Proving) return {};
    return package_install::writeRecord(file, {InstallRecord::Phase::Trial, record.value().steps});
}

Outcome<InstallRepair> repairInterruptedInstall(const fs::path& installation, const std::vector<fs::path>& own_data,
                                                const InstallationProof& proof, RepairAtStart* start) {
    std::vector<std::string> unused;
    std::vector<std::string>& left_behind = start != nullptr ? start->left_behind : unused;
    const fs::path work = update_work::workFolderOf(installation);
    std::error_code error;
    const auto work_type = fs::symlink_status(work, error).type();
    const bool has_work = work_type != fs::file_type::not_found;
    const auto older = olderVersionsWork(installation);
    if (!has_work && older.empty()) return InstallRepair::Nothing;
    auto claim = InstallClaim::take(installation);
    if (!claim) {
        if (claim.error().starts_with(kInstallBusyText)) return InstallRepair::Busy;
        if (has_work) return Outcome<InstallRepair>::failure(claim.error());
        left_behind.push_back(claim.error());
        return InstallRepair::Nothing;
    }
    // Whatever an older version's install left holds nothing this version could put back; one that
    // cannot be removed (another owner's, or on a disk that became read-only) keeps no start from
    // the install of its own version.
    for (const auto& folder : older) {
        if (const auto removed = package_install::removeTree(folder))
            left_behind.push_back("cannot remove " + folder.string() + ": " + removed.message());
    }
    if (!has_work) return InstallRepair::Cleared;
    if (work_type != fs::file_type::directory) {
        // No install of ours made it; the installation is as the last one left it.
        left_behind.push_back(work.string() + " stands where an install keeps its work, and is no folder of one");
        return InstallRepair::Nothing;
    }
    std::vector<fs::path> guarded = own_data;
    guarded.emplace_back(kInstallationKeyFolder);
    auto repaired = update_work::repairUnderClaim(installation, guarded, package_install::renameEntry, proof,
                                                  start != nullptr && start->keep_on_trial, left_behind);
    if (repaired && repaired.value() == InstallRepair::Trial) start->trial.emplace(std::move(claim).value(), installation);
    return repaired;
}

}  // namespace vrex::framework

// What the updater's sources share: the settings an Updater was built with, the work folder that
// an install keeps beside the installation and a start repairs, and the steps of an install that
// follow its claim (the download with its verification, then the install itself).
//
//   Updater.cpp              versions, the builder and the check for a release
//   UpdaterClaim.cpp         one install at a time on an installation
//   UpdaterRepair.cpp        what a start does with the work an install left
//   UpdaterDownload.cpp      the package's download and its signature
//   UpdaterInstall.cpp       unpacking, laying over, proving the new program and restarting
//   InstallationCheck.cpp    the new program's check, in a process of its own
#pragma once

#include "PackageInstall.h"
#include "UpdaterHttp.h"
#include "vrex_framework/Minisign.h"
#include "vrex_framework/Updater.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vrex::framework {

struct Updater::Settings {
    std::string current_version;
    SemanticVersion running;
    std::vector<updater_http::Url> endpoints;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> authorization;
    std::string pubkey;
    std::filesystem::path install_dir;
    RestartHook restart;
    CheckHook check;
    MoveHook move;
    std::string target;
    std::string user_agent;
    UpdaterLimits limits;
    std::vector<std::filesystem::path> own_data;
};

// A GET of the updater: its headers, and the credential only where endpoint's origin allows it.
updater_http::Request requestFor(const Updater::Settings& settings, const updater_http::Url& endpoint, std::string url,
                                 const char* accept);

namespace update_work {

// The work folder of an install, beside the installation so that renames never cross file
// systems, and named after it; one at a time, as installs are.
std::filesystem::path workFolderOf(const std::filesystem::path& installation);

inline constexpr const char* kRecordFile = "record";
inline constexpr const char* kDownloadFolder = "download";
inline constexpr const char* kStagingFolder = "staging";
inline constexpr const char* kPreviousFolder = "previous";

// Removes a work folder: its record first, so that a removal cut off halfway leaves a folder that
// records nothing and is taken for scratch, never a record of entries that are gone.
Outcome<> removeWorkFolder(const std::filesystem::path& work);

// The text of a failure whose undo left entries in the work folder.
std::string incompleteText(const std::filesystem::path& work, const std::vector<std::string>& not_put_back);

// Removes an install's work folder when it goes out of scope, unless released.
class Scratch {
public:
    explicit Scratch(std::filesystem::path path) : path_(std::move(path)) {}
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    void release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// Finishes or undoes the install that left work beside installation, which the caller has claimed.
// A start that proves the new program itself (trial given) gets an install on trial handed over
// instead of its previous files removed. kept receives why the work folder, once the installation
// is whole, could not be removed.
Outcome<InstallRepair> repairUnderClaim(const std::filesystem::path& installation,
                                        const std::vector<std::filesystem::path>& own_data,
                                        const package_install::Move& move, const InstallationProof& proof,
                                        bool keep_on_trial, std::vector<std::string>& kept);

}  // namespace update_work

// A release as its manifest offers it, read before anything is asked of the network: the key
// that signed it, its signature, its package's address and the endpoint that offered it.
struct OfferedRelease {
    minisign::PublicKey signer;
    minisign::Signature signature;
    updater_http::Url package_url;
    const updater_http::Url* offered_by = nullptr;  // one of the settings' endpoints
    std::string version;
    std::string target;
};

// Fails, with kSignatureRefusedText for a signature that cannot be read, when the update cannot
// be an install of these settings.
Outcome<OfferedRelease> readOfferedRelease(const Updater::Settings& settings, const Update& update);

// Downloads the release's package into the work folder, telling callbacks of each chunk and of
// the end, and verifies that it is the release's: the path of the verified package.
Outcome<std::filesystem::path> downloadVerifiedPackage(const Updater::Settings& settings, const OfferedRelease& release,
                                                       const DownloadCallbacks& callbacks,
                                                       const std::filesystem::path& work);

// Unpacks the verified package and lays it over the installation, proves the new program and
// restarts into it; every failure on the way leaves the installation as it was (or says where
// what could not be put back is, and releases scratch so that it stays).
Outcome<> installVerifiedPackage(const Updater::Settings& settings, const std::filesystem::path& package,
                                 const DownloadCallbacks& callbacks, const std::filesystem::path& work,
                                 update_work::Scratch& scratch);

}  // namespace vrex::framework

// The framework's updater. The application registers an UpdaterPlugin with its configured
// settings; a caller takes a builder from it, may replace the endpoints and add request headers,
// and builds an Updater that asks a manifest endpoint for a newer release and downloads,
// verifies, installs and restarts into it.
//
// Manifest (JSON): {"version", "notes", "pub_date", "platforms": {"<target>": {"url",
// "signature"}}}; the target is "linux-" and the machine ("linux-x86_64"). An answer 204 means
// no update; otherwise a release newer than the running version (semantic versions) is an update.
// The package is a tar.gz of the installation's files, signed (minisign, prehashed Ed25519) with
// the key whose public half is in the settings; the manifest's "signature" is the base64 of the
// signature file, whose signed trusted comment names the release's version and target
// ("version:<v>" and "target:<t>", tab-separated), so an older signed package cannot be offered
// as a newer release. Nothing of a package is unpacked before its signature verifies. Besides the
// configured key, a package may be signed with a key of the installation's own folder
// update-keys (minisign public-key files named *.pub): whoever can write that folder can replace
// the program itself, so such a key grants nobody more than they already have. That holds only
// while the folder is a real folder (not a link) and it and the key belong to the installation's
// owner or to root and nobody else may write them; any other key there is passed over. Keys are
// opened without following links. Demonstrations use it for releases signed with a key of their
// own.
//
// Limits: the manifest is at most 1 MiB and nested at most 512 deep, and a check ends after 60 s;
// a download that stays below 1 KiB/s for 60 s, outgrows its announced length or 2 GiB, or has
// not arrived in full after an hour ends; the body of an error or a redirect is read only as far
// as an error page goes; an unpacked package holds at most 100,000 entries and 8 GiB, and must
// fit the free space. It is unpacked into a staging folder beside the installation and laid over
// the installation file by file, as an installer does: each of its files and links takes the
// place of the installed one by rename, the replaced ones kept aside until the new program has
// proved itself, so a failure, or a new program that does not prove itself, leaves the
// installation as it was; what the package does not hold stays. The new program proves itself
// twice: before the switch it is started once as an installation check
// (kInstallationCheckVariable) and must answer that it loads its libraries; after the switch its
// own start proves it again (repairInterruptedInstall with a proof, then, in the program, its
// station at work: InstallTrial) before the replaced files go.
// A package that holds anything in the program's own data (the settings' own_data and
// update-keys), or a file where the installation has a folder or the other way round, is refused.
//
// One install at a time on an installation, in whichever process or thread it is asked for: the
// installation's folder is locked (flock) from before the download until the new program starts
// or the install has failed. An install keeps its download, the unpacked package, the entries it
// replaced and a record of its progress in one work folder beside the installation
// (".<installation>.update"), the record written through to the disk before anything of the
// installation moves and again before an undo, so that
// the next start (repairInterruptedInstall) finishes an install that was cut off once all of its
// files were in place, undoes it otherwise, and then removes the work folder. An entry whose undo
// fails stays in that folder, the failure says so, and the next start tries again. An undo needs
// no room on the disk: it goes on when its record cannot be written. The work folders of older
// versions' installs beside the installation (".<installation>.download-*", ".staging-*",
// ".previous-*") go at the next start.
//
// The Authorization header goes only to the endpoint's origin over https or to loopback: to the
// package URL only when it has that origin, and never across a redirect to another origin.
//
// Threads: an Updater is used by one caller at a time; its callbacks run on the calling thread.
#pragma once

#include "vrex_framework/App.h"
#include "vrex_framework/Outcome.h"
#include "vrex_framework/UpdaterSettings.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vrex::framework {

// A semantic version (major.minor.patch, optional pre-release and build); a leading "v" is read.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;

    static Outcome<SemanticVersion> parse(std::string_view text);
    // Precedence: <0, 0 or >0. Build metadata does not count.
    int compare(const SemanticVersion& other) const;
};

// Succeeds when text is an absolute URL; otherwise fails with the URL parser's message.
Outcome<> checkUrl(const std::string& text);

// A URL as messages and logs may show it: without user name, password, query and fragment.
std::string redactedUrl(std::string_view text);

// How failure texts of downloadAndInstall begin, for callers that tell them apart. Any other
// failure is one of the download (nothing was installed).
// The package's signature was refused; nothing was installed.
inline constexpr std::string_view kSignatureRefusedText = "the update package failed signature verification";
// The package holds what no package may (the program's own data, a folder where the installation
// has a file, a path out of it, ...), or is no archive; nothing was installed.
inline constexpr std::string_view kPackageRefusedText = "the update package was refused";
// Unpacking or laying the package over failed on this computer (disk, permissions); every
// installed file is as it was.
inline constexpr std::string_view kInstallFailedText = "the update could not be installed, and the installation is as it was";
// The new program could not be started, and the previous files were put back.
inline constexpr std::string_view kRestartFailedText = "the new version could not be started, so the previous one was put back";
// Another install holds the installation; this one did nothing.
inline constexpr std::string_view kInstallBusyText = "another update is being installed";
// An undo failed: the installation is incomplete; the text names where its originals are.
inline constexpr std::string_view kInstallIncompleteText = "the update failed and could not be undone, so the installation is incomplete";
// What the program runs now keeps the update from being installed (DownloadCallbacks::may_install);
// nothing was installed.
inline constexpr std::string_view kInstallHeldText = "the update cannot be installed now";

// The installation check: before an update switches to its new program, the updater starts that
// program once, from the installation, with this variable naming a descriptor. The program then
// does nothing but prove that it can run there (it loads its libraries and plug-ins), answers on
// that descriptor (answerInstallationCheck) and ends. A program that ends without the answer, or
// does not end within the bound, has failed it.
inline constexpr std::string_view kInstallationCheckVariable = "VREX_INSTALLATION_CHECK_FD";
// In the program, before anything else: the descriptor of the installation check it was started
// for, or none for an ordinary start. Removes the variable.
std::optional<int> takeInstallationCheck();
// Answers the check (an empty failure: passed) and closes the descriptor.
void answerInstallationCheck(int fd, const std::string& failure);

// Whether the program at program passes its installation check within bound: empty when it does,
// else why not ("cannot start ...", its own answer, how it ended).
std::string checkInstalledProgram(const std::filesystem::path& program, std::chrono::milliseconds bound);

// The folder of the installation whose *.pub keys the updater trusts besides the configured key.
inline constexpr const char* kInstallationKeyFolder = "update-keys";

// The manifest key of this machine, for example "linux-x86_64".
std::string currentUpdateTarget();

// Replaces the process after an install; returns only on failure, with the reason. Tests pass
// a hook that records the call and returns an empty text, which stands for the new program's start.
using RestartHook = std::function<std::string(const std::filesystem::path& executable)>;

// Runs the installation check of the program laid over (checkInstalledProgram by default); tests
// put their own in its place. Empty: passed.
using CheckHook = std::function<std::string(const std::filesystem::path& executable)>;

// Moves one entry of the lay-over or of its undo within a file system (rename by default); tests
// put faults in its place.
using MoveHook = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The lock of one install on an installation (see above); released when destroyed, and by the
// exec of a restart.
class InstallClaim {
public:
    InstallClaim(InstallClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstallClaim& operator=(InstallClaim&& other) noexcept;
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;
    ~InstallClaim();

    // Fails at once, with a text that begins with kInstallBusyText, while another install holds
    // the installation.
    static Outcome<InstallClaim> take(const std::filesystem::path& installation);

private:
    explicit InstallClaim(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// What repairInterruptedInstall found and did.
enum class InstallRepair {
    Nothing,    // no install left anything beside the installation
    Busy,       // another process is installing into it now; nothing was touched
    Cleared,    // an install cut off before it moved anything (or an older version's): its work is gone
    Completed,  // an update's new program started and proved itself: the installation is the new version
    Finished,   // an install cut off once all of the package was in place: the installation is the new version
    Undone,     // an install cut off halfway: the installation is the previous version again, file for file
    Rejected,   // the new program did not prove itself, or died doing so: the previous version is back
    Trial,      // an update's new program passed this start's proof and is on trial (RepairAtStart)
};

// What proves, in the starting program, that the installation it was started from runs: empty
// when it does, else why not.
using InstallationProof = std::function<std::string()>;

// The trial of an update's new program in its first start, once the proof of the repair has
// passed: the start holds the installation (no other install, and no repair by a second launch,
// comes between) until its station is seen to work. Its record says that a start proves the new
// program, so a start that dies before the trial ends is undone by the next one.
class InstallTrial {
public:
    InstallTrial(InstallClaim claim, std::filesystem::path installation);

    // The station works: the previous files and the install's work go, and the update is
    // complete.
    Outcome<> complete();
    // The program ends in order before its station was seen to work: the next start proves the
    // new program again.
    Outcome<> suspend();

private:
    InstallClaim claim_;
    std::filesystem::path installation_;
};

// What a start asks of repairInterruptedInstall and learns from it besides what it did.
struct RepairAtStart {
    // The start proves an update's new program further once its proof has passed (InstallTrial):
    // the new program is then handed over on trial (InstallRepair::Trial) rather than kept.
    bool keep_on_trial = false;
    // What could not be removed beside the installation, each with why (an older version's work
    // folder of another owner, say, or on a disk that became read-only). It stays, and the next
    // start tries again; it keeps no start from seeing to its own version's install.
    std::vector<std::string> left_behind;
    // The trial handed over with InstallRepair::Trial.
    std::optional<InstallTrial> trial;
};

// Run at start, before anything of the installation is loaded: finishes or undoes an install into
// installation that a crash, a power cut or a kill cut off, and removes its work folder. An install
// all of whose files are in place is finished only when proof (if given) passes; the record says
// so first, so that a start that dies in the proof is undone at the next. A step of its record in
// the program's own data (own_data, update-keys) or outside the installation, or a record that
// cannot be read, leaves everything where it is. Fails with the reason, a text that begins with
// kInstallIncompleteText when an entry could not be put back (it stays in the work folder, the
// installation is a mix of two versions, and the next start tries again). A failure leaves an
// install that may be a mix of two versions; whatever it is left beside the installation, once
// that is whole, goes to start's left_behind instead.
Outcome<InstallRepair> repairInterruptedInstall(const std::filesystem::path& installation,
                                                const std::vector<std::filesystem::path>& own_data,
                                                const InstallationProof& proof = {}, RepairAtStart* start = nullptr);

struct Update {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string target;
    std::string download_url;
    std::string signature;
    std::string raw_json;  // the whole manifest as received
    std::string endpoint;  // the endpoint that offered it; its origin is the token's
};

// The updater's bounds; tests shrink them.
struct UpdaterLimits {
    std::chrono::milliseconds check_timeout{60000};
    std::uint64_t max_manifest_bytes = 1u << 20;
    // A download slower than low_speed_bytes per second for low_speed_time has stalled.
    std::uint64_t low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    // The new program's installation check.
    std::chrono::milliseconds installation_check_timeout{60000};
    // The whole package download, redirects included. A release of the program and its libraries
    // packs to about 15 MiB, which an hour brings even at 4 KiB/s; a slow sender holds the install
    // no longer (the cameras are stopped for it and the page has no cancel).
    std::chrono::milliseconds download_timeout{std::chrono::hours(1)};
    std::uint64_t max_package_bytes = 2ull << 30;
    std::uint64_t max_unpacked_bytes = 8ull << 30;
    std::uint64_t max_entries = 100000;
};

// The trusted comment vrex-sign writes into a release's signature.
std::string releaseTrustedComment(std::int64_t timestamp, const std::string& file, const std::string& version,
                                  const std::string& target);

struct DownloadCallbacks {
    // Once per received chunk: its size and the response's Content-Length, if it has one.
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)> on_chunk;
    // Once, when the whole package has arrived (before it is verified).
    std::function<void()> on_finished;
    // Once the package is verified and unpacked, just before anything of the installation moves,
    // and again just before the process becomes the new program: what keeps the install from
    // going on now, or an empty text. A text ends the install with kInstallHeldText and it (the
    // lay-over undone).
    std::function<std::string()> may_install;
};

class Updater {
public:
    // Asks the endpoints in order; the first that answers decides. None: no newer release.
    Outcome<std::optional<Update>> check() const;
    // Claims the installation for an install (InstallClaim::take), so that a second is refused
    // before it asks the network anything.
    Outcome<InstallClaim> claimInstall() const;
    // Downloads, verifies, installs and restarts, claiming the installation first. Returns on
    // success only when a restart hook returned.
    Outcome<> downloadAndInstall(const Update& update, const DownloadCallbacks& callbacks) const;
    // The same with the claim that claimInstall gave.
    Outcome<> downloadAndInstall(const Update& update, const DownloadCallbacks& callbacks, InstallClaim claim) const;

    struct Settings;  // what the builder fixed; opaque

private:
    friend class UpdaterBuilder;
    explicit Updater(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
    std::shared_ptr<const Settings> settings_;
};

class UpdaterBuilder {
public:
    UpdaterBuilder(std::string current_version, UpdaterSettings settings);

    // Replaces the endpoint list; only absolute http and https URLs are taken.
    Outcome<> endpoints(const std::vector<std::string>& urls);
    // Adds a header to every request. Authorization is refused while an endpoint is neither
    // https nor loopback, and a value with line breaks or other control characters is refused.
    Outcome<> header(const std::string& name, const std::string& value);
    UpdaterBuilder& installDirectory(std::filesystem::path folder);
    UpdaterBuilder& restartHook(RestartHook hook);
    UpdaterBuilder& checkHook(CheckHook hook);
    UpdaterBuilder& moveHook(MoveHook hook);
    UpdaterBuilder& target(std::string target);
    UpdaterBuilder& limits(UpdaterLimits limits);

    Outcome<Updater> build() const;

private:
    std::string current_version_;
    UpdaterSettings settings_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::optional<std::string> authorization_;
    std::optional<std::filesystem::path> install_dir_;
    RestartHook restart_;
    CheckHook check_;
    MoveHook move_;
    std::string target_;
    UpdaterLimits limits_;
};

// The updater as the application registers it (managed state): its configured settings and,
// for tests, where the installation is, what replaces the restart and shorter bounds.
class UpdaterPlugin {
public:
    explicit UpdaterPlugin(UpdaterSettings settings) : settings_(std::move(settings)) {}
    UpdaterPlugin& installDirectory(std::filesystem::path folder);
    UpdaterPlugin& restartHook(RestartHook hook);
    UpdaterPlugin& checkHook(CheckHook hook);
    UpdaterPlugin& limits(UpdaterLimits limits);

    UpdaterBuilder builder(const std::string& current_version) const;
    // Claims the installation as an install does (InstallClaim::take), for one that a caller is
    // about to ask for.
    Outcome<InstallClaim> claimInstall() const;
    // Replaces the process with a fresh start of the program it was started from, as after an
    // install that did not take place (the restart hook, given that program's path, where one is
    // set). Returns only on failure, with the reason, or when a hook returned an empty text, which
    // stands for the fresh start.
    std::string restartInPlace() const;

private:
    UpdaterSettings settings_;
    std::optional<std::filesystem::path> install_dir_;
    RestartHook restart_;
    CheckHook check_;
    std::optional<UpdaterLimits> limits_;
};

// The application's updater builder, with the running version of its configuration; fails when
// no UpdaterPlugin is managed.
Outcome<UpdaterBuilder> updaterBuilder(const AppHandle& app);

}  // namespace vrex::framework

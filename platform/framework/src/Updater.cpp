#include "vrex_framework/Updater.h"

#include "PackageInstall.h"
#include "UpdaterHttp.h"
#include "vrex_framework/Invoke.h"
#include "vrex_framework/Minisign.h"
#include "vrex_framework/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

extern char** environ;

namespace vrex::framework {

namespace fs = std::filesystem;
using updater_http::Url;

namespace {

constexpr const char* kAuthorization = "authorization";
constexpr const char* kUserAgentProduct = "vrex-updater/1";
constexpr const char* kCredentialRule = "the Authorization header is only sent over https or to a loopback address";

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A header name is an HTTP token.
bool isToken(const std::string& text) {
    static const std::string kExtra = "!#$%&'*+-.^_`|~";
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!std::isalnum(c) && kExtra.find(static_cast<char>(c)) == std::string::npos) return false;
    }
    return true;
}

// A header value may hold visible characters, spaces, tabs and bytes of UTF-8, nothing else.
bool isHeaderValue(const std::string& text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

bool isNumeric(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> versionNumber(std::string_view text) {
    if (!isNumeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Removes an install's work folder when it goes out of scope, unless released (removeWorkFolder).
class Scratch {
public:
    explicit Scratch(fs::path path) : path_(std::move(path)) {}
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// A descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Whether a file or folder may be trusted to hold keys: it belongs to the installation's owner or
// to root, and nobody else may write it. Anyone else who could change it could sign updates.
bool ownedAsTheInstallation(const struct stat& info, uid_t installation_owner) {
    return (info.st_uid == installation_owner || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A key of the installation's own update-keys folder whose id is id: a regular file named *.pub of
// at most a few KiB holding a minisign public key, as minisign or the signing tool writes it. The
// folder must be a real folder, not a link, and the folder and the key must be as trusted as the
// installation itself (ownedAsTheInstallation); nothing is followed on the way. Anything else
// there is passed over.
std::optional<minisign::PublicKey> installationKey(const fs::path& installation, const minisign::KeyId& id) {
    constexpr off_t kMaxKeyFileBytes = 4096;
    Descriptor install_dir(::open(installation.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat install_info {};
    if (install_dir.get() < 0 || ::fstat(install_dir.get(), &install_info) != 0) return std::nullopt;
    Descriptor key_dir(::openat(install_dir.get(), kInstallationKeyFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folder_info {};
    if (key_dir.get() < 0 || ::fstat(key_dir.get(), &folder_info) != 0) return std::nullopt;
    if (!S_ISDIR(folder_info.st_mode) || !ownedAsTheInstallation(folder_info, install_info.st_uid)) return std::nullopt;

    Descriptor listed(::dup(key_dir.get()));
    if (listed.get() < 0) return std::nullopt;
    const auto close_folder = [](DIR* open) { ::closedir(open); };
    std::unique_ptr<DIR, decltype(close_folder)> folder(::fdopendir(listed.get()), close_folder);
    if (!folder) return std::nullopt;
    listed.release();
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (!name.ends_with(".pub") || name.size() == 4) continue;
        // Non-blocking, so that a FIFO under the name cannot hold the open.
        Descriptor file(::openat(key_dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode) || !ownedAsTheInstallation(info, install_info.st_uid) || info.st_size > kMaxKeyFileBytes) {
            continue;
        }
        std::string text(static_cast<std::size_t>(kMaxKeyFileBytes) + 1, '\0');
        std::size_t have = 0;
        for (;;) {
            const ssize_t got = ::read(file.get(), text.data() + have, text.size() - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
            if (have == text.size()) break;
        }
        if (have > static_cast<std::size_t>(kMaxKeyFileBytes)) continue;
        text.resize(have);
        const auto key_file = minisign::fileText(text);
        if (!key_file) continue;
        auto key = minisign::parsePublicKeyFile(key_file.value());
        if (key && key.value().id == id) return key.value();
    }
    return std::nullopt;
}

// The work folder of an install, beside the installation so that renames never cross file
// systems, and named after it; one at a time, as installs are.
fs::path workFolderOf(const fs::path& installation) {
    return installation.parent_path() / ("." + installation.filename().string() + ".update");
}

constexpr const char* kRecordFile = "record";
constexpr const char* kDownloadFolder = "download";
constexpr const char* kStagingFolder = "staging";
constexpr const char* kPreviousFolder = "previous";

// Removes a work folder: its record first, so that a removal cut off halfway leaves a folder that
// records nothing and is taken for scratch, never a record of entries that are gone.
Outcome<> removeWorkFolder(const fs::path& work) {
    std::error_code error;
    fs::remove(work / kRecordFile, error);
    if (!error) error = package_install::removeTree(work);
    if (error) return Outcome<>::failure("cannot remove " + work.string() + ": " + error.message());
    return {};
}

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

Scratch::~Scratch() {
    if (!path_.empty()) (void)removeWorkFolder(path_);
}

// The text of a failure whose undo left entries in the work folder.
std::string incompleteText(const fs::path& work, const std::vector<std::string>& not_put_back) {
    std::string text = std::string(kInstallIncompleteText) + ": the originals of " + std::to_string(not_put_back.size()) +
                       (not_put_back.size() == 1 ? " entry" : " entries") + " are kept in " + (work / kPreviousFolder).string() +
                       ", and the program tries again to put them back at its next start (" + not_put_back.front();
    if (not_put_back.size() > 1) text += "; and " + std::to_string(not_put_back.size() - 1) + " more";
    return text + ")";
}

// Finishes or undoes the install that left work beside installation, which the caller has claimed.
Outcome<InstallRepair> repairUnderClaim(const fs::path& installation, const std::vector<fs::path>& own_data,
                                        const package_install::Move& move, const InstallationProof& proof) {
    using Result = Outcome<InstallRepair>;
    using package_install::InstallRecord;
    const fs::path work = workFolderOf(installation);
    std::error_code error;
    const auto type = fs::symlink_status(work, error).type();
    if (type == fs::file_type::not_found) return InstallRepair::Nothing;
    if (type != fs::file_type::directory) return Result::failure(work.string() + " stands where an install keeps its work, and is no folder of one");
    if (fs::symlink_status(work / kRecordFile, error).type() == fs::file_type::not_found) {
        // Cut off before the lay-over (while it downloaded or unpacked), or while its folder was
        // being removed: nothing of the installation is in it.
        if (auto removed = removeWorkFolder(work); !removed) return Result::failure(removed.error());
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
            if (!proof().empty()) done = InstallRepair::Rejected;
        }
    }
    if (done == InstallRepair::Undone || done == InstallRepair::Rejected) {
        // An undo is renames alone: it goes on where its record cannot be written.
        if (phase != InstallRecord::Phase::Undo) (void)rewrite(InstallRecord::Phase::Undo);
        const auto not_put_back = package_install::undoLayOver(steps, staging, installation, previous, move);
        if (!not_put_back.empty()) return Result::failure(incompleteText(work, not_put_back));
    }
    if (auto removed = removeWorkFolder(work); !removed) return Result::failure(removed.error());
    return done;
}

}  // namespace

// ---- one install at a time ----------------------------------------------------------------------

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

Outcome<InstallRepair> repairInterruptedInstall(const fs::path& installation, const std::vector<fs::path>& own_data,
                                                const InstallationProof& proof) {
    std::error_code error;
    const bool work = fs::symlink_status(workFolderOf(installation), error).type() != fs::file_type::not_found;
    if (!work && olderVersionsWork(installation).empty()) return InstallRepair::Nothing;
    auto claim = InstallClaim::take(installation);
    if (!claim) {
        if (claim.error().starts_with(kInstallBusyText)) return InstallRepair::Busy;
        return Outcome<InstallRepair>::failure(claim.error());
    }
    // Whatever an older version's install left holds nothing this version could put back.
    for (const auto& older : olderVersionsWork(installation)) {
        if (const auto removed = package_install::removeTree(older)) {
            return Outcome<InstallRepair>::failure("cannot remove " + older.string() + ": " + removed.message());
        }
    }
    if (!work) return InstallRepair::Cleared;
    std::vector<fs::path> guarded = own_data;
    guarded.emplace_back(kInstallationKeyFolder);
    return repairUnderClaim(installation, guarded, package_install::renameEntry, proof);
}

// ---- the installation check ---------------------------------------------------------------------

namespace {

// The answer of a program that passed; anything else it writes is why it did not.
constexpr std::string_view kCheckPassed = "installation check passed";
constexpr std::size_t kMaxCheckAnswerBytes = 4096;
// The check's descriptor in the checked program.
constexpr int kCheckDescriptor = 3;

std::string checkVariableSetting() {
    return std::string(kInstallationCheckVariable) + "=" + std::to_string(kCheckDescriptor);
}

// How a checked program that gave no passing answer ended.
std::string howItEnded(int status) {
    if (WIFEXITED(status)) return "it ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
    return "it ended";
}

}  // namespace

std::optional<int> takeInstallationCheck() {
    const auto fd = takeDescriptorVariable(kInstallationCheckVariable);
    struct stat info {};
    if (!fd || ::fstat(*fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void answerInstallationCheck(int fd, const std::string& failure) {
    const std::string text = failure.empty() ? std::string(kCheckPassed) : failure.substr(0, kMaxCheckAnswerBytes);
    for (std::size_t done = 0; done < text.size();) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string checkInstalledProgram(const fs::path& program, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int answer[2];
    int exec_error[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return std::string("cannot run the check: ") + std::strerror(errno);
    if (::pipe2(exec_error, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(answer[0]);
        ::close(answer[1]);
        return std::string("cannot run the check: ") + std::strerror(error);
    }
    // Everything the child needs is made before the fork: after it, only calls safe there.
    std::string path = program.string();
    std::vector<char*> argv{path.data(), nullptr};
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view setting(*entry);
        if (setting.starts_with(std::string(kInstallationCheckVariable) + "=") ||
            setting.starts_with(std::string(kRestartHandoverVariable) + "=")) {
            continue;
        }
        environment.emplace_back(setting);
    }
    environment.push_back(checkVariableSetting());
    std::vector<char*> envp;
    for (auto& setting : environment) envp.push_back(setting.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        const int report = ::fcntl(exec_error[1], F_DUPFD_CLOEXEC, kCheckDescriptor + 1);
        // The copy stays open across the exec.
        if (answer[1] == kCheckDescriptor) {
            ::fcntl(kCheckDescriptor, F_SETFD, 0);
        } else {
            ::dup2(answer[1], kCheckDescriptor);
        }
        ::close_range(kCheckDescriptor + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        // Its answer is all it has to say: what the libraries it loads print stays off the
        // program's console; their complaints still reach the standard error.
        const int nothing = ::open("/dev/null", O_RDWR);
        if (nothing >= 0) {
            ::dup2(nothing, STDIN_FILENO);
            ::dup2(nothing, STDOUT_FILENO);
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const auto told = ::write(report, &error, sizeof error);
        ::_exit(127);
    }
    ::close(answer[1]);
    ::close(exec_error[1]);
    if (child < 0) {
        const int error = errno;
        ::close(answer[0]);
        ::close(exec_error[0]);
        return std::string("cannot run the check: ") + std::strerror(error);
    }
    // The report's pipe closes with the exec, or carries why it failed.
    int exec_errno = 0;
    ssize_t reported = 0;
    do {
        reported = ::read(exec_error[0], &exec_errno, sizeof exec_errno);
    } while (reported < 0 && errno == EINTR);
    ::close(exec_error[0]);

    std::string text;
    bool timed_out = false;
    if (reported != static_cast<ssize_t>(sizeof exec_errno)) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            pollfd ready{answer[0], POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            const auto got = ::read(answer[0], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (text.size() < kMaxCheckAnswerBytes) text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(answer[0]);
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR)) break;
        if (timed_out || std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reported == static_cast<ssize_t>(sizeof exec_errno))
        return "cannot start " + path + ": " + std::strerror(exec_errno);
    if (timed_out) {
        return "it gave no answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
    }
    if (text == kCheckPassed && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (text.empty() || text == kCheckPassed) return howItEnded(status) + " without passing";
    return text;
}

// ---- semantic versions -------------------------------------------------------------------------

Outcome<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    const std::string original(text);
    const auto invalid = [&] { return Outcome<SemanticVersion>::failure("invalid semantic version: \"" + original + "\""); };
    if (text.starts_with('v')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));
    const auto dash = text.find('-');
    const auto core = split(text.substr(0, dash), '.');
    if (core.size() != 3) return invalid();
    SemanticVersion version;
    const auto major = versionNumber(core[0]);
    const auto minor = versionNumber(core[1]);
    const auto patch = versionNumber(core[2]);
    if (!major || !minor || !patch) return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (dash != std::string_view::npos) {
        for (const auto part : split(text.substr(dash + 1), '.')) {
            if (part.empty() || (isNumeric(part) && !versionNumber(part))) return invalid();
            if (!std::all_of(part.begin(), part.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) {
                return invalid();
            }
            version.pre_release.emplace_back(part);
        }
    }
    return version;
}

int SemanticVersion::compare(const SemanticVersion& other) const {
    const auto order = [](auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; };
    if (int c = order(major, other.major)) return c;
    if (int c = order(minor, other.minor)) return c;
    if (int c = order(patch, other.patch)) return c;
    // a release ranks above its pre-releases
    if (pre_release.empty() != other.pre_release.empty()) return pre_release.empty() ? 1 : -1;
    for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i) {
        const auto& a = pre_release[i];
        const auto& b = other.pre_release[i];
        const bool a_numeric = isNumeric(a);
        const bool b_numeric = isNumeric(b);
        if (a_numeric && b_numeric) {
            if (int c = order(*versionNumber(a), *versionNumber(b))) return c;
        } else if (a_numeric != b_numeric) {
            return a_numeric ? -1 : 1;
        } else if (int c = order(a.compare(b), 0)) {
            return c;
        }
    }
    return order(pre_release.size(), other.pre_release.size());
}

std::string redactedUrl(std::string_view text) { return updater_http::redactUrl(text); }

std::string releaseTrustedComment(std::int64_t timestamp, const std::string& file, const std::string& version,
                                  const std::string& target) {
    return "timestamp:" + std::to_string(timestamp) + "\tfile:" + file + "\tversion:" + version + "\ttarget:" + target;
}

Outcome<> checkUrl(const std::string& text) {
    auto url = updater_http::parseUrl(text);
    if (!url) return Outcome<>::failure(url.error());
    return {};
}

std::string currentUpdateTarget() {
    utsname names{};
    const std::string machine = uname(&names) == 0 ? names.machine : "unknown";
    return "linux-" + machine;
}

// ---- builder -----------------------------------------------------------------------------------

struct Updater::Settings {
    std::string current_version;
    SemanticVersion running;
    std::vector<Url> endpoints;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> authorization;
    std::string pubkey;
    fs::path install_dir;
    RestartHook restart;
    CheckHook check;
    MoveHook move;
    std::string target;
    std::string user_agent;
    UpdaterLimits limits;
    std::vector<fs::path> own_data;
};

UpdaterBuilder::UpdaterBuilder(std::string current_version, UpdaterSettings settings)
    : current_version_(std::move(current_version)), settings_(std::move(settings)), target_(currentUpdateTarget()) {}

Outcome<> UpdaterBuilder::endpoints(const std::vector<std::string>& urls) {
    for (const auto& text : urls) {
        auto url = updater_http::parseUrl(text);
        if (!url) return Outcome<>::failure("invalid endpoint " + redactedUrl(text) + ": " + url.error());
        if (url.value().scheme != "http" && url.value().scheme != "https") {
            return Outcome<>::failure("invalid endpoint " + redactedUrl(text) + ": only http and https endpoints are supported");
        }
        if (authorization_ && !url.value().mayCarryCredential()) {
            return Outcome<>::failure("invalid endpoint " + redactedUrl(text) + ": " + kCredentialRule);
        }
    }
    settings_.endpoints = urls;
    return {};
}

Outcome<> UpdaterBuilder::header(const std::string& name, const std::string& value) {
    if (!isToken(name)) return Outcome<>::failure("invalid HTTP header name: " + name);
    if (!isHeaderValue(value)) return Outcome<>::failure("failed to parse header value: the value holds a character not allowed in a header");
    if (lower(name) != kAuthorization) {
        headers_.emplace_back(name, value);
        return {};
    }
    for (const auto& text : settings_.endpoints) {
        const auto url = updater_http::parseUrl(text);
        if (url && !url.value().mayCarryCredential()) return Outcome<>::failure(std::string(kCredentialRule) + ", not to " + redactedUrl(text));
    }
    authorization_ = value;
    return {};
}

UpdaterBuilder& UpdaterBuilder::installDirectory(fs::path folder) {
    install_dir_ = std::move(folder);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::restartHook(RestartHook hook) {
    restart_ = std::move(hook);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::checkHook(CheckHook hook) {
    check_ = std::move(hook);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::moveHook(MoveHook hook) {
    move_ = std::move(hook);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::target(std::string target) {
    target_ = std::move(target);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::limits(UpdaterLimits limits) {
    limits_ = limits;
    return *this;
}

Outcome<Updater> UpdaterBuilder::build() const {
    auto settings = std::make_shared<Updater::Settings>();
    auto running = SemanticVersion::parse(current_version_);
    if (!running) return Outcome<Updater>::failure("the running version is not valid: " + running.error());
    if (settings_.endpoints.empty()) return Outcome<Updater>::failure("the updater has no endpoint");
    for (const auto& text : settings_.endpoints) {
        auto url = updater_http::parseUrl(text);
        if (!url) return Outcome<Updater>::failure("invalid endpoint " + redactedUrl(text) + ": " + url.error());
        settings->endpoints.push_back(std::move(url).value());
    }
    if (install_dir_) {
        settings->install_dir = *install_dir_;
    } else {
        const auto executable = launchedExecutable();
        if (!executable) return Outcome<Updater>::failure("cannot find the installation: the running program's path is unknown");
        settings->install_dir = executable->parent_path();
    }
    settings->current_version = current_version_;
    settings->running = std::move(running).value();
    settings->headers = headers_;
    settings->authorization = authorization_;
    settings->pubkey = settings_.pubkey;
    settings->restart = restart_;
    settings->check = check_;
    settings->move = move_ ? move_ : MoveHook(package_install::renameEntry);
    settings->target = target_;
    settings->limits = limits_;
    settings->own_data = settings_.own_data;
    settings->own_data.emplace_back(kInstallationKeyFolder);
    settings->user_agent = std::string(kUserAgentProduct) + " (" + target_ + ")";
    return Updater(std::move(settings));
}

UpdaterPlugin& UpdaterPlugin::installDirectory(fs::path folder) {
    install_dir_ = std::move(folder);
    return *this;
}

UpdaterPlugin& UpdaterPlugin::restartHook(RestartHook hook) {
    restart_ = std::move(hook);
    return *this;
}

UpdaterPlugin& UpdaterPlugin::checkHook(CheckHook hook) {
    check_ = std::move(hook);
    return *this;
}

Outcome<InstallClaim> UpdaterPlugin::claimInstall() const {
    if (install_dir_) return InstallClaim::take(*install_dir_);
    const auto executable = launchedExecutable();
    if (!executable)
        return Outcome<InstallClaim>::failure("cannot find the installation: the running program's path is unknown");
    return InstallClaim::take(executable->parent_path());
}

UpdaterPlugin& UpdaterPlugin::limits(UpdaterLimits limits) {
    limits_ = limits;
    return *this;
}

UpdaterBuilder UpdaterPlugin::builder(const std::string& current_version) const {
    UpdaterBuilder builder(current_version, settings_);
    if (install_dir_) builder.installDirectory(*install_dir_);
    if (restart_) builder.restartHook(restart_);
    if (check_) builder.checkHook(check_);
    if (limits_) builder.limits(*limits_);
    return builder;
}

Outcome<UpdaterBuilder> updaterBuilder(const AppHandle& app) {
    try {
        return app.state<UpdaterPlugin>()->builder(app.config().version);
    } catch (const std::logic_error&) {
        return Outcome<UpdaterBuilder>::failure("the updater is not registered with the application");
    }
}

// ---- check -------------------------------------------------------------------------------------

namespace {

updater_http::Request requestFor(const Updater::Settings& settings, const Url& endpoint, std::string url, const char* accept) {
    updater_http::Request request;
    request.url = std::move(url);
    request.headers = {{"Accept", accept}, {"User-Agent", settings.user_agent}};
    request.headers.insert(request.headers.end(), settings.headers.begin(), settings.headers.end());
    request.authorization = settings.authorization;
    request.credential_origin = endpoint;
    return request;
}

Outcome<std::optional<Update>> readManifest(const Updater::Settings& settings, const Url& endpoint, const std::string& body) {
    using Result = Outcome<std::optional<Update>>;
    if (!jsonDepthWithin(body)) return Result::failure(jsonTooDeepText("the update manifest"));
    const auto manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return Result::failure("the update manifest is not a JSON object");
    const auto text = [&](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto version_text = text(manifest, "version");
    if (!version_text) return Result::failure("the update manifest has no \"version\"");
    const auto version = SemanticVersion::parse(*version_text);
    if (!version) return Result::failure(version.error());
    if (version.value().compare(settings.running) <= 0) return std::optional<Update>();

    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return Result::failure("the update manifest has no \"platforms\" object");
    const auto platform = platforms->find(settings.target);
    if (platform == platforms->end() || !platform->is_object()) {
        return Result::failure("the platform `" + settings.target + "` was not found in the update manifest's `platforms` object");
    }
    Update update;
    update.current_version = settings.current_version;
    update.version = *version_text;
    update.notes = text(manifest, "notes");
    update.pub_date = text(manifest, "pub_date");
    update.target = settings.target;
    const auto url = text(*platform, "url");
    const auto signature = text(*platform, "signature");
    if (!url || !signature) return Result::failure("the update manifest's `" + settings.target + "` entry lacks \"url\" or \"signature\"");
    update.download_url = *url;
    update.signature = *signature;
    update.raw_json = body;
    update.endpoint = endpoint.text;
    return std::optional<Update>(std::move(update));
}

}  // namespace

Outcome<std::optional<Update>> Updater::check() const {
    using Result = Outcome<std::optional<Update>>;
    std::string last_error = "no update endpoint answered";
    for (const auto& endpoint : settings_->endpoints) {
        auto request = requestFor(*settings_, endpoint, endpoint.text, "application/json");
        request.total_timeout = settings_->limits.check_timeout;
        request.max_body_bytes = settings_->limits.max_manifest_bytes;
        auto response = updater_http::get(request);
        if (!response) {
            last_error = response.error();
            continue;
        }
        const long status = response.value().status;
        if (status == 204) return std::optional<Update>();
        if (status < 200 || status > 299) {
            last_error = "the update endpoint answered with status " + std::to_string(status);
            continue;
        }
        auto update = readManifest(*settings_, endpoint, response.value().body);
        if (update) return update;
        last_error = update.error();
    }
    return Result::failure(last_error);
}

// ---- download and install ----------------------------------------------------------------------

Outcome<InstallClaim> Updater::claimInstall() const { return InstallClaim::take(settings_->install_dir); }

Outcome<> Updater::downloadAndInstall(const Update& update, const DownloadCallbacks& callbacks) const {
    auto claim = claimInstall();
    if (!claim) return Outcome<>::failure(claim.error());
    return downloadAndInstall(update, callbacks, std::move(claim).value());
}

// The claim is held to the end: until the process is replaced by the new program, or this returns.
Outcome<> Updater::downloadAndInstall(const Update& update, const DownloadCallbacks& callbacks, [[maybe_unused]] InstallClaim claim) const {
    using package_install::InstallRecord;
    const Settings& settings = *settings_;
    auto key_file = minisign::fromBase64(settings.pubkey);
    if (!key_file) return Outcome<>::failure("the updater's public key is not valid base64");
    auto key = minisign::parsePublicKeyFile(key_file.value());
    if (!key) return Outcome<>::failure("the updater's public key is not valid: " + key.error());
    auto signature_text = minisign::fromBase64(update.signature);
    const std::string refused(kSignatureRefusedText);
    if (!signature_text) return Outcome<>::failure(refused + ": the update's signature is not valid base64");
    // A signature that cannot even be read costs no download.
    auto signature = minisign::parseSignatureFile(signature_text.value());
    if (!signature) return Outcome<>::failure(refused + ": the update's signature is not valid: " + signature.error());
    // The configured key, or the key of the installation's own folder that made the signature.
    minisign::PublicKey signer = key.value();
    if (signature.value().key_id != signer.id) {
        if (auto installed = installationKey(settings.install_dir, signature.value().key_id)) signer = *installed;
    }
    auto package_url = updater_http::parseUrl(update.download_url);
    if (!package_url) return Outcome<>::failure("invalid package URL " + redactedUrl(update.download_url) + ": " + package_url.error());
    // The token belongs to the endpoint that offered the update; the package gets it only there.
    const auto offered_by = std::find_if(settings.endpoints.begin(), settings.endpoints.end(),
                                         [&](const Url& endpoint) { return endpoint.text == update.endpoint; });
    if (offered_by == settings.endpoints.end()) return Outcome<>::failure("the update was not offered by this updater's endpoints");

    const fs::path installation = settings.install_dir;
    // An install cut off before this one, which the start could not see to (another process held
    // the installation then), is seen to first; one that cannot be undone stops this one.
    if (auto repaired = repairUnderClaim(installation, settings.own_data, settings.move, {}); !repaired) {
        if (repaired.error().starts_with(kInstallIncompleteText)) return Outcome<>::failure(repaired.error());
        return Outcome<>::failure(std::string(kInstallFailedText) + ": " + repaired.error());
    }
    const fs::path work = workFolderOf(installation);
    // A disk that takes nothing (read-only, full) fails here, before the download.
    if (::mkdir(work.c_str(), 0700) != 0) {
        return Outcome<>::failure(std::string(kInstallFailedText) + ": cannot create a folder beside " +
                                  installation.string() + ": " + std::strerror(errno));
    }
    Scratch scratch(work);
    const fs::path record_file = work / kRecordFile;
    const auto record = [&](InstallRecord::Phase phase, const std::vector<package_install::LayStep>& steps) {
        return package_install::writeRecord(record_file, {phase, steps});
    };
    const fs::path package = work / kDownloadFolder / "package.tar.gz";
    std::error_code made;
    fs::create_directory(package.parent_path(), made);
    std::ofstream out(package, std::ios::binary);
    if (made || !out)
        return Outcome<>::failure(std::string(kInstallFailedText) + ": cannot store the update package in " +
                                  package.string());

    minisign::FileHasher hasher;
    auto request = requestFor(settings, *offered_by, package_url.value().text, "application/octet-stream");
    request.max_body_bytes = settings.limits.max_package_bytes;
    request.total_timeout = settings.limits.download_timeout;
    request.low_speed_bytes = static_cast<long>(settings.limits.low_speed_bytes);
    request.low_speed_seconds = static_cast<long>(settings.limits.low_speed_time.count());
    auto response = updater_http::get(request, [&](const char* data, std::size_t size, std::optional<std::uint64_t> length) {
        out.write(data, static_cast<std::streamsize>(size));
        if (!out) return false;
        hasher.update(data, size);
        if (callbacks.on_chunk) callbacks.on_chunk(size, length);
        return true;
    });
    if (!response) return Outcome<>::failure(response.error());
    if (response.value().status < 200 || response.value().status > 299) {
        return Outcome<>::failure("Download request failed with status: " + std::to_string(response.value().status));
    }
    out.close();
    if (!out) return Outcome<>::failure("cannot store the update package in " + package.string());
    if (callbacks.on_finished) callbacks.on_finished();

    if (auto verified = minisign::verify(signer, signature.value(), hasher.finish()); !verified) {
        return Outcome<>::failure(refused + ": " + verified.error());
    }
    // The signature covers the package bytes and, through the trusted comment, the release they
    // belong to: an older signed package offered as this release is refused.
    const auto& comment = signature.value().trusted_comment;
    for (const auto& [field, expected] : {std::pair<const char*, std::string>{"version", update.version}, {"target", update.target}}) {
        const auto signed_value = minisign::trustedCommentField(comment, field);
        if (signed_value != expected) {
            return Outcome<>::failure(refused + ": it was signed for " + std::string(field) + " " +
                                      (signed_value ? "\"" + *signed_value + "\"" : std::string("(none)")) + ", not \"" + expected + "\"");
        }
    }

    // From here on a failure of this computer (not of the package) is told as an install failure.
    const auto not_installed = [](const std::string& reason) {
        if (reason.starts_with(kPackageRefusedText)) return Outcome<>::failure(reason);
        return Outcome<>::failure(std::string(kInstallFailedText) + ": " + reason);
    };
    const fs::path staging = work / kStagingFolder, previous = work / kPreviousFolder;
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
    if (callbacks.may_install) {
        if (const auto held = callbacks.may_install(); !held.empty())
            return Outcome<>::failure(std::string(kInstallHeldText) + ": " + held);
    }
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
            return Outcome<>::failure(incompleteText(work, not_put_back) + "; " + why);
        }
        return Outcome<>::failure(std::string(told_as) + ": " + why);
    };
    if (auto laid = package_install::layOver(steps, staging, installation, previous, settings.move); !laid) {
        return undo(laid.error(), kInstallFailedText);
    }

    // The installation's program, where the running one was started from; after the lay-over it
    // is the package's.
    fs::path executable;
    bool installed_program = false;
    if (const auto launched = launchedExecutable()) {
        const auto relative = launched->lexically_relative(installation);
        installed_program = !relative.empty() && *relative.begin() != "..";
        executable = installed_program ? installation / relative : *launched;
    }
    // The new program runs once, from the installation, before the process becomes it: one that
    // cannot start there, or does not load its libraries, gets the previous files back.
    // (A program that runs from elsewhere, a test's, is no program of the installation to check.)
    const auto checked = settings.check ? settings.check(executable)
                         : installed_program
                             ? checkInstalledProgram(executable, settings.limits.installation_check_timeout)
                             : std::string();
    if (!checked.empty()) return undo("its installation check failed: " + checked, kRestartFailedText);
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

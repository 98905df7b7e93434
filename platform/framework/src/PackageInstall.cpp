#include "PackageInstall.h"

#include "vrex_framework/Updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace vrex::framework::package_install {

namespace fs = std::filesystem;

namespace {

// Entry names are checked here and joined to the (canonical) folder, so absolute paths are ours.
// Modes follow the umask, as for any file the program writes; no set-id bits.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
constexpr std::size_t kBlockSize = 1 << 16;

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string archiveText(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(": ") + text : std::string();
}

// The package's own bytes do not read as a tar.gz archive.
Outcome<> unreadable(archive* a) {
    return Outcome<>::failure(std::string(kPackageRefusedText) + ": it is not a readable tar.gz archive" + archiveText(a));
}

// This computer could not write what the package holds.
Outcome<> unwritable(archive* a, const std::string& what) {
    return Outcome<>::failure("cannot unpack the update package: " + what + archiveText(a));
}

Outcome<> refused(const std::string& reason) { return Outcome<>::failure(std::string(kPackageRefusedText) + ": " + reason); }

Outcome<> copyData(archive* in, archive* out, const std::string& name) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int read = archive_read_data_block(in, &block, &size, &offset);
        if (read == ARCHIVE_EOF) return {};
        if (read != ARCHIVE_OK) return unreadable(in);
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return unwritable(out, name);
    }
}

// A relative path that stays below its starting folder.
bool staysInside(const fs::path& path) {
    if (path.empty() || path.is_absolute()) return false;
    for (const auto& part : path.lexically_normal()) {
        if (part == "..") return false;
    }
    return true;
}

// A link target judged by its text alone: relative and without any "..", so that neither the
// link nor a chain of links through other links (a/b -> .., a/c -> b/..) can lead out.
bool safeLinkTarget(const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    for (const auto& part : fs::path(target)) {
        if (part == "..") return false;
    }
    return true;
}

// The named parts of a relative path: no empty or "." parts, so "logs/" and "./logs" are "logs".
std::vector<std::string> namedParts(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    return parts;
}

// Whether the first count names match the patterns (fnmatch) at the same places; both lists hold
// at least count parts.
bool leadingPartsMatch(const std::vector<std::string>& patterns, const std::vector<std::string>& names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (::fnmatch(patterns[i].c_str(), names[i].c_str(), FNM_PERIOD) != 0) return false;
    }
    return true;
}

enum class InstalledKind { Missing, Folder, Other };

// What the installation has at a path, without following a link: a link to a folder is Other.
Outcome<InstalledKind> installedKind(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) return InstalledKind::Missing;
    if (error) return Outcome<InstalledKind>::failure("cannot read " + path.string() + ": " + error.message());
    return status.type() == fs::file_type::directory ? InstalledKind::Folder : InstalledKind::Other;
}

// Whether anything, a dangling link included, stands at path. An entry that cannot be looked at
// counts as there, so that a move of it is tried and its failure told.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// The first folder on the way to name (relative) below folder that is a link, if any: nothing is
// unpacked through one.
std::optional<fs::path> linkOnTheWay(const fs::path& folder, const fs::path& name) {
    fs::path on_the_way;
    for (const auto& part : name.parent_path()) {
        on_the_way /= part;
        std::error_code error;
        if (fs::symlink_status(folder / on_the_way, error).type() == fs::file_type::symlink) return on_the_way;
    }
    return std::nullopt;
}

// Collects the steps for the staged folder name (relative; empty: the top), refusing a package
// whose folders and files do not match the installation's kinds. Nothing is changed here.
Outcome<> collectSteps(const fs::path& staging, const fs::path& installation, const fs::path& name, std::vector<LayStep>& steps) {
    std::error_code error;
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(staging / name, error)) children.push_back(name / entry.path().filename());
    if (error) return Outcome<>::failure("cannot read the staging folder: " + error.message());
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
        const bool staged_folder = fs::symlink_status(staging / child, error).type() == fs::file_type::directory;
        if (error) return Outcome<>::failure("cannot read the staging folder: " + error.message());
        const auto installed = installedKind(installation / child);
        if (!installed) return Outcome<>::failure(installed.error());
        if (staged_folder && installed.value() == InstalledKind::Folder) {
            if (auto collected = collectSteps(staging, installation, child, steps); !collected) return collected;
        } else if (staged_folder && installed.value() == InstalledKind::Other) {
            return refused("it holds the folder " + child.string() + " where the installation has a file or a link");
        } else if (!staged_folder && installed.value() == InstalledKind::Folder) {
            return refused("it holds " + child.string() + " where the installation has a folder");
        } else if (installed.value() == InstalledKind::Other) {
            steps.push_back({child, LayStep::Kind::Replace});
        } else {
            steps.push_back({child, staged_folder ? LayStep::Kind::NewFolder : LayStep::Kind::NewEntry});
        }
    }
    return {};
}

// Gives a folder of the installation its owner's write permission where it lacks it; a folder of
// another owner is left as it is.
void keepWritable(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_IWUSR) != 0) return;
    if (info.st_uid == ::geteuid()) (void)::chmod(folder.c_str(), (info.st_mode & 07777) | S_IRWXU);
}

// Writes an open file or folder through to the disk.
Outcome<> syncDescriptor(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Outcome<>::failure("cannot open " + path.string() + ": " + std::strerror(errno));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) return Outcome<>::failure("cannot write " + path.string() + " to the disk: " + std::strerror(error));
    return {};
}

// ---- the record's text ---------------------------------------------------------------------------
// "vrex-update-record 1", "phase <lay-over|undo>", one line per step ("R", "N" or "D", a
// space and the name, with backslash, line breaks and other control bytes escaped), and "end".

constexpr const char* kRecordHeader = "vrex-update-record 1";
constexpr const char* kRecordEnd = "end";
// A package holds at most some 100,000 entries; a record of that many long names stays below this.
constexpr std::uintmax_t kMaxRecordBytes = 64ull << 20;

constexpr std::pair<InstallRecord::Phase, const char*> kPhaseNames[] = {
    {InstallRecord::Phase::LayOver, "lay-over"},
    {InstallRecord::Phase::Undo, "undo"},
    {InstallRecord::Phase::Trial, "trial"},
    {InstallRecord::Phase::Proving, "proving"},
};

const char* phaseName(InstallRecord::Phase phase) {
    for (const auto& [known, name] : kPhaseNames) {
        if (known == phase) return name;
    }
    return "undo";
}

char kindLetter(LayStep::Kind kind) {
    switch (kind) {
        case LayStep::Kind::Replace: return 'R';
        case LayStep::Kind::NewEntry: return 'N';
        case LayStep::Kind::NewFolder: return 'D';
    }
    return 'R';
}

std::string escapedName(const std::string& name) {
    std::string text;
    for (const unsigned char c : name) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            text += code;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::optional<std::string> unescapedName(std::string_view text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            name += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            name += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            name += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return name;
}

}  // namespace

std::optional<std::string> ownDataRefusal(const fs::path& name, bool is_folder, const std::vector<fs::path>& own_data) {
    const auto parts = namedParts(name);
    if (parts.empty()) return std::nullopt;  // the package's own top
    const auto shown = [](const std::vector<std::string>& named) {
        fs::path path;
        for (const auto& part : named) path /= part;
        return path.string();
    };
    for (const auto& folder : own_data) {
        const auto own = namedParts(folder);
        if (own.empty()) continue;
        const bool inside = parts.size() >= own.size() && leadingPartsMatch(own, parts, own.size());
        const bool on_the_way = own.size() >= parts.size() && leadingPartsMatch(own, parts, parts.size());
        if (inside || (!is_folder && on_the_way)) {
            return "the entry " + shown(parts) + " lies in the program's own data (" + shown(own) + ")";
        }
    }
    return std::nullopt;
}

std::uint64_t freeSpace(const fs::path& folder) {
    constexpr std::uint64_t kMargin = 64ull << 20;
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return UINT64_MAX;
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    return available > kMargin ? available - kMargin : 0;
}

Outcome<> unpack(const fs::path& package, const fs::path& destination, const Limits& limits) {
    std::error_code error;
    const fs::path folder = fs::canonical(destination, error);
    if (error) return Outcome<>::failure("cannot unpack the update package: " + error.message());
    ReadArchive in(archive_read_new(), &archive_read_free);
    WriteArchive out(archive_write_disk_new(), &archive_write_free);
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), kExtractFlags);
    archive_write_disk_set_standard_lookup(out.get());
    if (archive_read_open_filename(in.get(), package.c_str(), kBlockSize) != ARCHIVE_OK) return unreadable(in.get());

    const std::uint64_t room = std::min(limits.max_bytes, limits.free_space ? limits.free_space(folder) : freeSpace(folder));
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(in.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) return unreadable(in.get());
        const char* raw_name = archive_entry_pathname(entry);
        const fs::path name = fs::path(raw_name != nullptr ? raw_name : "").lexically_normal();
        const auto type = archive_entry_filetype(entry);
        if (!staysInside(name)) return refused("the entry " + name.string() + " lies outside the package");
        if (++entries > limits.max_entries) return refused("it holds more than " + std::to_string(limits.max_entries) + " entries");
        if (type == AE_IFREG) {
            const auto size = archive_entry_size(entry);
            bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
            if (bytes > room) {
                return Outcome<>::failure("cannot unpack the update package: its files need more than " + std::to_string(room) +
                                          " bytes (the limit or the free space)");
            }
        }
        if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            if (link == nullptr || !safeLinkTarget(link) || !staysInside(name.parent_path() / link)) {
                return refused("the link " + name.string() + " points outside the package");
            }
        }
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return refused(name.string() + " is not a file, folder or link");
        if (archive_entry_hardlink(entry) != nullptr) return refused(name.string() + " is a hard link");
        if (auto refusal = ownDataRefusal(name, type == AE_IFDIR, limits.own_data)) return refused(*refusal);
        if (name == ".") {
            --entries;
            continue;
        }
        if (const auto link = linkOnTheWay(folder, name)) {
            return refused("the entry " + name.string() + " lies behind its own link " + link->string());
        }
        archive_entry_set_pathname(entry, (folder / name).c_str());
        // The installation's folders stay the owner's to write, whatever mode a package gives them:
        // a later update replaces files in them, and a folder moves in only when it may be written.
        if (type == AE_IFDIR) archive_entry_set_perm(entry, archive_entry_perm(entry) | S_IRWXU);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return unwritable(out.get(), name.string());
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            if (auto copied = copyData(in.get(), out.get(), name.string()); !copied) return copied;
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return unwritable(out.get(), name.string());
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return unwritable(out.get(), "finishing");
    if (entries == 0) return refused("it is empty");
    return {};
}

Outcome<> syncTree(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> folders{folder};
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto type = it->symlink_status(error).type();
        if (error) break;
        if (type == fs::file_type::directory) {
            folders.push_back(it->path());
        } else if (type == fs::file_type::regular) {
            if (auto synced = syncDescriptor(it->path(), 0); !synced) return synced;
        }
    }
    if (error) return Outcome<>::failure("cannot read " + folder.string() + ": " + error.message());
    // A folder after its files: its entries, links among them, name what was written.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (auto synced = syncDescriptor(*it, O_DIRECTORY); !synced) return synced;
    }
    return {};
}

Outcome<std::vector<LayStep>> planLayOver(const fs::path& staging, const fs::path& installation) {
    std::vector<LayStep> steps;
    if (auto collected = collectSteps(staging, installation, fs::path(), steps); !collected) {
        return Outcome<std::vector<LayStep>>::failure(collected.error());
    }
    return steps;
}

std::error_code renameEntry(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    return error;
}

Outcome<> layOver(const std::vector<LayStep>& steps, const fs::path& staging, const fs::path& installation,
                  const fs::path& previous, const Move& move) {
    for (const auto& step : steps) {
        // A folder that an older update left without its owner's write permission is given it back.
        keepWritable(installation / step.name.parent_path());
        if (step.kind == LayStep::Kind::Replace) {
            std::error_code error;
            fs::create_directories(previous / step.name.parent_path(), error);
            if (!error) error = move(installation / step.name, previous / step.name);
            if (error) return Outcome<>::failure("cannot move " + (installation / step.name).string() + " aside: " + error.message());
        }
        if (const auto error = move(staging / step.name, installation / step.name)) {
            return Outcome<>::failure("cannot move " + step.name.string() + " into the installation: " + error.message());
        }
    }
    return {};
}

bool laidOver(const std::vector<LayStep>& steps, const fs::path& staging, const fs::path& installation) {
    return std::all_of(steps.begin(), steps.end(), [&](const LayStep& step) {
        return !present(staging / step.name) && present(installation / step.name);
    });
}

std::vector<std::string> undoLayOver(const std::vector<LayStep>& steps, const fs::path& staging, const fs::path& installation,
                                     const fs::path& previous, const Move& move) {
    std::vector<std::string> not_put_back;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const fs::path installed = installation / it->name, staged = staging / it->name, aside = previous / it->name;
        // The package's entry is in place when it has left staging. Should it not go back there, a
        // replaced entry put back takes its place all the same.
        const bool taken = !present(staged) && present(installed);
        if (it->kind != LayStep::Kind::Replace) {
            if (!taken) continue;
            if (const auto error = move(installed, staged)) {
                not_put_back.push_back("cannot take " + installed.string() + " out again: " + error.message());
            }
            continue;
        }
        if (!present(aside)) {
            if (taken)
                not_put_back.push_back("nothing is left of the original of " + installed.string() + " to put back");
            continue;
        }
        // The package's entry keeps a name in staging, so that an undo cut off after the rename
        // below still sees this step as taken back; where no second name can be made, the rename
        // alone does, and the record's undo phase carries on.
        if (taken) (void)::link(installed.c_str(), staged.c_str());
        if (const auto error = move(aside, installed)) {
            not_put_back.push_back("cannot put " + installed.string() + " back from " + aside.string() + ": " +
                                   error.message());
        }
    }
    return not_put_back;
}

std::error_code removeTree(const fs::path& folder) {
    std::error_code error;
    const auto writable = [&](const fs::path& path) {
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::owner_read,
                        fs::perm_options::add, ignored);
    };
    if (fs::symlink_status(folder, error).type() == fs::file_type::directory) {
        writable(folder);
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->symlink_status(error).type() == fs::file_type::directory) writable(it->path());
        }
    }
    error.clear();
    fs::remove_all(folder, error);
    return error;
}

Outcome<> writeRecord(const fs::path& file, const InstallRecord& record) {
    std::string text = std::string(kRecordHeader) + "\nphase " + phaseName(record.phase) + "\n";
    for (const auto& step : record.steps) text += std::string(1, kindLetter(step.kind)) + " " + escapedName(step.name.string()) + "\n";
    text += std::string(kRecordEnd) + "\n";

    const fs::path written = file.string() + ".new";
    const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Outcome<>::failure("cannot write the install record " + written.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    ::close(fd);
    if (error == 0 && ::rename(written.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(written.c_str());
        return Outcome<>::failure("cannot write the install record " + file.string() + ": " + std::strerror(error));
    }
    // The record's folder names it, and the folder above names that folder.
    if (auto synced = syncDescriptor(file.parent_path(), O_DIRECTORY); !synced) return synced;
    return syncDescriptor(file.parent_path().parent_path(), O_DIRECTORY);
}

Outcome<InstallRecord> readRecord(const fs::path& file) {
    using Result = Outcome<InstallRecord>;
    const auto unreadable_record = [&](const std::string& why) { return Result::failure("the install record " + file.string() + " " + why); };
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return unreadable_record(std::string("cannot be opened: ") + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxRecordBytes) {
        ::close(fd);
        return unreadable_record("is not a record of ours");
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const auto n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(have);

    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) return unreadable_record("is cut short");
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (lines.size() < 3 || lines.front() != kRecordHeader || lines.back() != kRecordEnd) return unreadable_record("is not a record of ours");
    InstallRecord record;
    const auto phase = std::find_if(std::begin(kPhaseNames), std::end(kPhaseNames), [&](const auto& known) {
        return lines[1] == std::string("phase ") + known.second;
    });
    if (phase == std::end(kPhaseNames)) return unreadable_record("names no phase of an install");
    record.phase = phase->first;
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        const auto line = lines[i];
        const auto name = line.size() > 2 && line[1] == ' ' ? unescapedName(line.substr(2)) : std::nullopt;
        if (!name || (line[0] != 'R' && line[0] != 'N' && line[0] != 'D')) return unreadable_record("holds a line of no step");
        const fs::path path(*name);
        if (!staysInside(path) || path.lexically_normal() != path) return unreadable_record("names a path outside the installation: " + *name);
        record.steps.push_back({path, line[0] == 'R' ? LayStep::Kind::Replace : line[0] == 'N' ? LayStep::Kind::NewEntry : LayStep::Kind::NewFolder});
    }
    return record;
}

}  // namespace vrex::framework::package_install

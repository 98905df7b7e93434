#include "PackageInstall.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>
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

Outcome<> archiveFailure(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    return Outcome<>::failure("cannot unpack the update package: " + what + (text != nullptr ? std::string(": ") + text : ""));
}

Outcome<> copyData(archive* in, archive* out) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int read = archive_read_data_block(in, &block, &size, &offset);
        if (read == ARCHIVE_EOF) return {};
        if (read != ARCHIVE_OK) return archiveFailure(in, "reading");
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return archiveFailure(out, "writing");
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

// Whether the first parts of path are prefix's.
bool startsWithParts(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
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

// One rename of the lay-over: a file or link of the package, or a whole folder the installation
// lacks, moved in under its path relative to both folders.
struct LayStep {
    fs::path name;
    bool replaces;  // the installation's entry went aside first
};

// Collects the steps for the staged folder name (relative; empty: the top), refusing a package
// whose folders and files do not match the installation's kinds. Nothing is changed here.
Outcome<> planLayOver(const fs::path& staging, const fs::path& installation, const fs::path& name, std::vector<LayStep>& steps) {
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
            if (auto planned = planLayOver(staging, installation, child, steps); !planned) return planned;
        } else if (staged_folder && installed.value() == InstalledKind::Other) {
            return Outcome<>::failure("cannot install the update package: it holds the folder " + child.string() +
                                      " where the installation has a file or a link");
        } else if (!staged_folder && installed.value() == InstalledKind::Folder) {
            return Outcome<>::failure("cannot install the update package: it holds " + child.string() +
                                      " where the installation has a folder");
        } else {
            steps.push_back({child, installed.value() != InstalledKind::Missing});
        }
    }
    return {};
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
        if (startsWithParts(parts, own) || (!is_folder && startsWithParts(own, parts))) {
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
    if (archive_read_open_filename(in.get(), package.c_str(), kBlockSize) != ARCHIVE_OK) return archiveFailure(in.get(), "opening");

    const std::uint64_t room = std::min(limits.max_bytes, limits.free_space ? limits.free_space(folder) : freeSpace(folder));
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(in.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) return archiveFailure(in.get(), "reading");
        const char* raw_name = archive_entry_pathname(entry);
        const fs::path name = fs::path(raw_name != nullptr ? raw_name : "").lexically_normal();
        const auto type = archive_entry_filetype(entry);
        if (!staysInside(name)) {
            return Outcome<>::failure("cannot unpack the update package: the entry " + name.string() + " lies outside the package");
        }
        if (++entries > limits.max_entries) {
            return Outcome<>::failure("cannot unpack the update package: it holds more than " + std::to_string(limits.max_entries) + " entries");
        }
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
                return Outcome<>::failure("cannot unpack the update package: the link " + name.string() + " points outside the package");
            }
        }
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return Outcome<>::failure("cannot unpack the update package: " + name.string() + " is not a file, folder or link");
        }
        if (archive_entry_hardlink(entry) != nullptr) {
            return Outcome<>::failure("cannot unpack the update package: " + name.string() + " is a hard link");
        }
        if (auto refusal = ownDataRefusal(name, type == AE_IFDIR, limits.own_data)) {
            return Outcome<>::failure("cannot unpack the update package: " + *refusal);
        }
        if (name == ".") {
            --entries;
            continue;
        }
        archive_entry_set_pathname(entry, (folder / name).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return archiveFailure(out.get(), name.string());
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            if (auto copied = copyData(in.get(), out.get()); !copied) return copied;
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return archiveFailure(out.get(), name.string());
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return archiveFailure(out.get(), "finishing");
    if (entries == 0) return Outcome<>::failure("the update package is empty");
    return {};
}

Outcome<> layOver(const fs::path& staging, const fs::path& installation, const fs::path& aside) {
    std::vector<LayStep> steps;
    if (auto planned = planLayOver(staging, installation, fs::path(), steps); !planned) return planned;

    std::vector<LayStep> done;
    const auto undo = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            std::error_code ignored;
            fs::rename(installation / it->name, staging / it->name, ignored);
            if (it->replaces) fs::rename(aside / it->name, installation / it->name, ignored);
        }
    };
    for (const auto& step : steps) {
        std::error_code error;
        if (step.replaces) {
            fs::create_directories(aside / step.name.parent_path(), error);
            if (!error) fs::rename(installation / step.name, aside / step.name, error);
            if (error) {
                undo();
                return Outcome<>::failure("cannot move " + (installation / step.name).string() + " aside: " + error.message());
            }
        }
        fs::rename(staging / step.name, installation / step.name, error);
        if (error) {
            if (step.replaces) {
                std::error_code ignored;
                fs::rename(aside / step.name, installation / step.name, ignored);
            }
            undo();
            return Outcome<>::failure("cannot move " + step.name.string() + " into the installation: " + error.message());
        }
        done.push_back(step);
    }
    return {};
}

}  // namespace vrex::framework::package_install

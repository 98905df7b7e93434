// Unpacking a verified update package and laying it over the installation, with the record of an
// install's progress that lets the next start finish or undo one that was cut off.
#pragma once

#include "vrex_framework/Outcome.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vrex::framework::package_install {

// What a folder's file system can still take for an update, keeping a margin for everything else.
std::uint64_t freeSpace(const std::filesystem::path& folder);

struct Limits {
    std::uint64_t max_bytes = 0;    // of all files together
    std::uint64_t max_entries = 0;
    // The room left on the folder's file system; tests put a full disk in its place.
    std::function<std::uint64_t(const std::filesystem::path&)> free_space = freeSpace;
    // Folders of the installation, relative to it, that hold the program's own data (see
    // ownDataRefusal).
    std::vector<std::filesystem::path> own_data;
};

// Why a package may not hold the entry name (relative, normalised) of the given kind, or nothing:
// no entry may lie in a folder of own_data or be one, and an entry on the way to one must be a
// folder, so that no package replaces, adds to or redirects what the program keeps there. A part
// of an own_data path may be a file-name pattern (fnmatch), for files the program names by date.
std::optional<std::string> ownDataRefusal(const std::filesystem::path& name, bool is_folder,
                                          const std::vector<std::filesystem::path>& own_data);

// Unpacks the tar.gz package into folder (which exists and is empty). Only regular files,
// folders and relative symbolic links without ".." are taken (so no chain of links can lead out
// of the folder), none behind one of the package's links, none in the program's own data, within the limits and the free space of the
// folder's file system. Its folders are the owner's to write, whatever mode the package gives them. What the package may not hold fails with a text that begins with
// kPackageRefusedText (Updater.h).
Outcome<> unpack(const std::filesystem::path& package, const std::filesystem::path& folder, const Limits& limits);

// Writes every file and folder below folder through to the disk, so that what is renamed from it
// into the installation is whole after a power cut.
Outcome<> syncTree(const std::filesystem::path& folder);

// One rename of the lay-over: a file or link of the package that takes the place of the
// installation's entry of the same path (which goes aside first), or a file, link or whole folder
// that the installation lacks, moved in under its path relative to both folders.
struct LayStep {
    enum class Kind { Replace, NewEntry, NewFolder };
    std::filesystem::path name;
    Kind kind = Kind::Replace;
};

// The steps that lay the unpacked package in staging over installation, in the order they are
// taken. Each folder of the package is merged with the installation's folder of that path (moved
// in whole where there is none); what the package does not hold stays. A package folder where the
// installation has a file or a link, or a file or link where it has a folder, is refused
// (kPackageRefusedText) before anything moves, so no folder is ever replaced and no link of the
// installation is followed.
Outcome<std::vector<LayStep>> planLayOver(const std::filesystem::path& staging, const std::filesystem::path& installation);

// Moves one entry within a file system; the system's rename, or a fault that a test puts in its
// place.
using Move = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code renameEntry(const std::filesystem::path& from, const std::filesystem::path& to);

// Takes the steps in order; the entries they replace go to previous. A folder of the installation
// that a step moves in or out of is given its owner's write permission where it lacks it. Stops at the first that
// fails, with its reason, and leaves the undo to the caller (undoLayOver).
Outcome<> layOver(const std::vector<LayStep>& steps, const std::filesystem::path& staging,
                  const std::filesystem::path& installation, const std::filesystem::path& previous, const Move& move);

// Whether every step has been taken: the package's entries are all in the installation.
bool laidOver(const std::vector<LayStep>& steps, const std::filesystem::path& staging,
              const std::filesystem::path& installation);

// Undoes whatever of the steps was taken, last first, telling what was taken from what is on the
// disk alone, so it may run again after it was cut off itself: each entry of the package goes back
// to staging and each replaced entry back to its place. A replaced entry goes back over the
// package's in one rename (the package's kept in staging by a second name first), so that an entry
// that cannot be put back leaves the package's in place rather than nothing. Returns one line for
// each entry that could not be put back (it stays in previous) or taken out; none when the
// installation is as it was.
std::vector<std::string> undoLayOver(const std::vector<LayStep>& steps, const std::filesystem::path& staging,
                                     const std::filesystem::path& installation, const std::filesystem::path& previous,
                                     const Move& move);

// The record of an install, kept in its work folder beside the installation and written through
// to the disk before anything of the installation moves (a work folder without one holds nothing
// of the installation): while the package is laid over, the steps say what may have moved; once
// it is being undone, it is undone to the end, even when all of its steps had been taken. Once
// all of it is in place and its new program passed its check, the install is on trial until a
// start of that program has proved that it loads its libraries (proving while one does so); a
// start that finds it still proving finds a program that died doing so.
struct InstallRecord {
    enum class Phase { LayOver, Undo, Trial, Proving };
    Phase phase = Phase::LayOver;
    std::vector<LayStep> steps;
};

// Replaces the record file atomically and durably, with the entries of its folder and of the
// folder above.
Outcome<> writeRecord(const std::filesystem::path& file, const InstallRecord& record);
// Reads a record that writeRecord wrote; a link, anything but a small regular file, or text of
// any other form fails with the reason.
Outcome<InstallRecord> readRecord(const std::filesystem::path& file);

// Removes a folder and everything below it, giving each folder below it its owner's write
// permission first: a package may hold folders without it.
std::error_code removeTree(const std::filesystem::path& folder);

}  // namespace vrex::framework::package_install

#pragma once
// The capture pipeline's files under its data root: "index.json" summing up every project, one
// manifest per project ("manifest-{projectId as file name}.json") holding its units, each written
// whole through a temporary file, flushed and renamed into place, so a reader sees the old or the
// new file, never a mix. Plus the file operations with retries that the rest of the pipeline uses
// and the removal of a unit's files, which touches only the capture cache folder.
//
// Lock order: the pipeline's state lock, then the store lock "capture_pipeline.manifest" (held for a
// whole persist and around an index listing; the whole order: the lock table in app/app_state.h).
// Reading a manifest takes no lock; renames and deletes take none and block their caller for their
// retry waits.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "capture_pipeline/pipeline_unit.h"
#include "common/named_lock.h"
#include "common/result.h"

namespace zanthore {

struct PipelineManifest {
  std::string project_id;
  std::vector<PipelineUnit> units;
  std::string updated_at;

  bool operator==(const PipelineManifest&) const = default;
};

struct PipelineIndexEntry {
  std::string project_id;
  std::vector<std::string> user_ids;
  std::uint64_t pending_encode = 0;
  std::uint64_t pending_upload = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t failed = 0;
  std::string updated_at;
  std::uint64_t updated_at_ms = 0;

  bool operator==(const PipelineIndexEntry&) const = default;
};

struct PipelineIndex {
  std::vector<PipelineIndexEntry> projects;
  std::string updated_at;

  bool operator==(const PipelineIndex&) const = default;
};

template <std::same_as<PipelineManifest> R>
struct Schema<R> {
  static constexpr std::string_view name = "PipelineManifest";
  static constexpr std::array fields{
      field<&R::project_id>("projectId"),
      defaulted(field<&R::units>("units")),
      defaulted(field<&R::updated_at>("updatedAt")),
  };
};

template <std::same_as<PipelineIndexEntry> R>
struct Schema<R> {
  static constexpr std::string_view name = "PipelineIndexEntry";
  static constexpr std::array fields{
      field<&R::project_id>("projectId"),
      field<&R::user_ids>("userIds"),
      field<&R::pending_encode>("pendingEncode"),
      field<&R::pending_upload>("pendingUpload"),
      field<&R::uploaded>("uploaded"),
      field<&R::failed>("failed"),
      field<&R::updated_at>("updatedAt"),
      defaulted(field<&R::updated_at_ms>("updatedAtMs")),
  };
};

template <>
struct JsonCodec<PipelineIndexEntry> {
  static std::string expected() { return struct_expected<PipelineIndexEntry>(); }
  static DecodeError decode(const Json& value, PipelineIndexEntry& out);
  static void write(std::string& out, const PipelineIndexEntry& entry) { zanthore::write_json(out, entry); }
};

template <std::same_as<PipelineIndex> R>
struct Schema<R> {
  static constexpr std::string_view name = "PipelineIndex";
  static constexpr std::array fields{
      defaulted(field<&R::projects>("projects")),
      defaulted(field<&R::updated_at>("updatedAt")),
  };
};

namespace pipeline_store {

// The file operations of the store and the spill writer, a seam so tests can make them fail.
class FileOperations {
 public:
  virtual ~FileOperations() = default;
  // Renames `from` onto `to`, replacing an existing `to`.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  virtual std::error_code remove(const std::filesystem::path& path) const;
  // Writes all of `bytes` to the open file.
  virtual std::error_code write(int fd, std::span<const std::uint8_t> bytes) const;
  // Flushes the open file's data and metadata to the disk.
  virtual std::error_code sync(int fd) const;
  // The length of the file at `path` (links followed).
  virtual std::error_code file_size(const std::filesystem::path& path, std::uint64_t& size) const;
};

const FileOperations& system_file_operations();

}  // namespace pipeline_store

// The data root with its lock, and the capture cache folder that holds the units' own files.
// Created once by the pipeline and shared by everything that touches the files.
//
// The store is held by one program at a time. Two programs on one installation (the second runs
// beside the first where the single-instance guard cannot be had) would take each other's units
// for leftovers: a recovery deletes the part files of the units the other one is capturing. So the
// first program that recovers or adds a unit here, or checks the disk before a capture, takes a
// lock in the data root (kStoreLockFileName, an advisory lock on a file that names its process) and
// keeps it until it shuts down; another one is then refused all three with pipeline.store_held
// {path, pid}, and says so in its log. Without a recovery or a unit of its own it writes nothing
// here.
class PipelineStore {
 public:
  PipelineStore(std::filesystem::path data_root, std::filesystem::path capture_cache,
                std::shared_ptr<const pipeline_store::FileOperations> file_operations = nullptr);
  ~PipelineStore();
  PipelineStore(const PipelineStore&) = delete;
  PipelineStore& operator=(const PipelineStore&) = delete;

  // Takes the store for this program, or says who holds it; held already: nothing to do.
  Result<void> hold();
  // Lets another program take it (at shutdown, once the last write is done).
  void release();

  const std::filesystem::path& data_root() const { return data_root_; }
  const std::filesystem::path& capture_cache() const { return capture_cache_; }
  const pipeline_store::FileOperations& file_operations() const { return *file_operations_; }

  // The lock "capture_pipeline.manifest": it guards no data, it serialises the writers.
  NamedMutex<std::monostate>& manifest_lock() { return manifest_lock_; }

  // Manifest files that failed to read: persist keeps such a file aside before replacing it.
  // A file is looked at once per process before its first replacement.
  void note_manifest_unreadable(const std::filesystem::path& path);
  bool manifest_needs_check(const std::filesystem::path& path) const;
  void note_manifest_checked(const std::filesystem::path& path);

 private:
  std::filesystem::path data_root_;
  std::filesystem::path capture_cache_;
  std::shared_ptr<const pipeline_store::FileOperations> file_operations_;
  NamedMutex<std::monostate> manifest_lock_{"capture_pipeline.manifest"};
  std::mutex hold_mutex_;
  int hold_fd_ = -1;  // the locked file while this program holds the store
  mutable std::mutex checked_mutex_;
  std::set<std::filesystem::path> checked_manifests_;
};

namespace pipeline_store {

inline constexpr std::string_view kIndexFileName = "index.json";
// In the data root: the file whose lock the program that holds the store keeps, with its process id.
inline constexpr std::string_view kStoreLockFileName = "store.lock";

// The files' text form: pretty, two spaces, no final line break.
std::string manifest_json(const PipelineManifest& manifest);
std::string index_json(const PipelineIndex& index);

// "manifest-" + the projectId with every byte but [A-Za-z0-9._-] as %XX (empty: "unknown") + ".json".
std::string manifest_file_name(std::string_view project_id);
std::filesystem::path manifest_path(const std::filesystem::path& data_root, std::string_view project_id);

// Writes `manifest` (with its updatedAt set to now) and then refreshes "index.json". The caller's
// manifest is not changed; what was replaced before a failure stays replaced.
Result<void> persist(PipelineStore& store, const PipelineManifest& manifest);

// "index.json", rebuilt from the manifest files when it is missing, corrupt or lists no project.
// The caller holds the store lock.
Result<PipelineIndex> load_index(PipelineStore& store);

// A project's manifest as read from its file, always as the project asked for, whatever the file
// names inside; an absent file gives an empty manifest of the project. A file that does not read
// whole, or names another project, is `damaged`: it is logged, the unit objects that read on their
// own are kept up to where its form breaks off, and each one that does not is logged and left out
// (the file itself is kept aside before it is next replaced, so nothing of it is lost).
struct ManifestRead {
  PipelineManifest manifest;
  bool damaged = false;
};
Result<ManifestRead> read_project_manifest(PipelineStore& store, std::string_view project_id);
// As read_project_manifest, without saying whether the file was damaged.
Result<PipelineManifest> read_manifest(PipelineStore& store, std::string_view project_id);
// None for an absent or corrupt file (the latter logged).
Result<std::optional<PipelineManifest>> read_manifest_file(const std::filesystem::path& path);

// Adds the unit's raw path and its ".part" form, when it has a raw path.
void add_raw_paths(std::set<std::filesystem::path>& paths, const PipelineUnit& unit);
// The raw and part paths that the units of the data root's manifest files name (all files but
// `except`, whatever the index lists), and every raw path that a manifest kept aside names.
// Fails when a manifest file cannot be read whole, or a kept-aside one is cut short: what the
// unread part names is not known.
Result<std::set<std::filesystem::path>> raw_paths_of_stored_units(PipelineStore& store,
                                                                  const std::filesystem::path& except);

PipelineIndexEntry index_entry(const PipelineManifest& manifest, std::uint64_t now_ms);
void upsert_index_entry(std::vector<PipelineIndexEntry>& entries, PipelineIndexEntry entry);
void insert_unit(PipelineManifest& manifest, PipelineUnit unit);
PipelineUnit* find_unit_mut(PipelineManifest& manifest, std::string_view unit_id);

Result<void> create_dir(const PipelineStore& store);
Result<void> write_json_atomic(const std::filesystem::path& target, const PipelineIndex& index,
                               const FileOperations& ops = system_file_operations());

// Three attempts with waits of 50 ms and 100 ms between them.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         const FileOperations& ops = system_file_operations());
// False, and nothing done, when the file's metadata cannot be read.
Result<bool> delete_file(const std::filesystem::path& path, const FileOperations& ops = system_file_operations());

// Whether `path` lies below `folder` once symbolic links and ".." are resolved, so no id that
// became a path part can point a write or a deletion out of the folder. The folder itself is not
// below it.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);
// An absolute path that lies_inside, with no symbolic link on the way down from the folder to
// `path` (the folder itself may be one): the unit files that the pipeline writes, renames and deletes.
bool unit_path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);
// Why a job may not read, write or delete the unit file at `path` (white space at its ends
// removed), as the envelope the unit fails with; none when it may, and none for a blank path,
// which the job reports itself. A record names its files, and a damaged or crafted one must not
// lead a job out of the capture cache: codes::kPipelineUnitFileOutsideCache {path} unless
// unit_path_inside; codes::kPipelineUnitFileNotRegular {path} for something there that is not a
// regular file (a FIFO would hold the job up, a folder or a device is no unit file).
std::optional<std::string> unit_file_refusal(const PipelineStore& store, std::string_view path);

// Opens `path` for writing as a new file only this user can read; the descriptor, or -1 with
// errno set. Whatever stands at `path` (a temporary file left behind, a planted link, a FIFO, a
// folder with all it holds) is removed first, never followed nor opened, so the open cannot wait
// for a reader and nothing at the program's own names can block it.
int create_fresh_private_file(const std::filesystem::path& path);

// Writes `text` to `path` as a file only this user can read, written, flushed and closed: a link
// found at `path` is refused, never followed. Failures are the operating system's messages.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text,
                                const FileOperations& ops = system_file_operations());

// Removes the unit's raw file, its ".part" form, video, thumbnail and package manifest; a path
// that lies outside the store's capture cache folder, or reaches it through a link, is left alone
// with a warning. The count of removed files.
Result<std::uint32_t> delete_unit_files(const PipelineStore& store, const PipelineUnit& unit);

}  // namespace pipeline_store
}  // namespace zanthore

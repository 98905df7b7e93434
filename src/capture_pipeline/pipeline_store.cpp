#include "capture_pipeline/pipeline_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/app_log.h"
#include "common/error_code.h"
#include "common/strict_json.h"
#include "common/text_util.h"

namespace zanthore {

namespace fs = std::filesystem;

DecodeError JsonCodec<PipelineIndexEntry>::decode(const Json& value, PipelineIndexEntry& out) {
  auto entry = pipeline_record_from_json<PipelineIndexEntry>(value);
  if (!entry) return std::move(entry).error();
  out = std::move(entry).value();
  return std::nullopt;
}

PipelineStore::PipelineStore(fs::path data_root, fs::path capture_cache,
                             std::shared_ptr<const pipeline_store::FileOperations> file_operations)
    : data_root_(std::move(data_root)),
      capture_cache_(std::move(capture_cache)),
      file_operations_(file_operations ? std::move(file_operations)
                                       : std::shared_ptr<const pipeline_store::FileOperations>(
                                             std::shared_ptr<void>(), &pipeline_store::system_file_operations())) {}

void PipelineStore::note_manifest_unreadable(const fs::path& path) {
  std::lock_guard lock(checked_mutex_);
  checked_manifests_.erase(path);
}

bool PipelineStore::manifest_needs_check(const fs::path& path) const {
  std::lock_guard lock(checked_mutex_);
  return !checked_manifests_.contains(path);
}

void PipelineStore::note_manifest_checked(const fs::path& path) {
  std::lock_guard lock(checked_mutex_);
  checked_manifests_.insert(path);
}

namespace pipeline_store {
namespace {

constexpr int kFileAttempts = 3;
constexpr std::array<std::chrono::milliseconds, 2> kRetryWaits{std::chrono::milliseconds(50),
                                                               std::chrono::milliseconds(100)};
constexpr std::string_view kCorruptLine = "CapturePipeline: manifest '{}' is corrupt and will be rebuilt. error='{}'.";

std::error_code last_os_error() { return {errno, std::system_category()}; }

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string path_text(const fs::path& path) { return param_text(path); }

Result<std::string> read_whole_file(const fs::path& path) {
  const auto failed = [&](std::error_code ec) {
    return fail(AppError("pipeline.file_read_failed").with_param("path", path).with_param("error", ec).to_envelope());
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(last_os_error());
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const auto ec = last_os_error();
      ::close(fd);
      return failed(ec);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(param_text(last_os_error()));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Temporary file beside the target, written, flushed and renamed onto it.
Result<void> write_text_atomic(const fs::path& target, std::string_view text, const FileOperations& ops) {
  if (!target.has_parent_path()) return fail(AppError("pipeline.manifest_path_invalid").to_envelope());
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(param_text(ec));
  fs::path temporary = target;
  temporary.replace_extension("json.tmp");

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(AppError("pipeline.file_create_failed")
                    .with_param("path", temporary)
                    .with_param("error", last_os_error())
                    .to_envelope());
  }
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    return fail(AppError("pipeline.file_write_failed")
                    .with_param("path", temporary)
                    .with_param("error", written.error())
                    .to_envelope());
  }
  if (::fsync(fd) != 0) {
    const auto sync_error = last_os_error();
    ::close(fd);
    return fail(AppError("pipeline.file_sync_failed")
                    .with_param("path", temporary)
                    .with_param("error", sync_error)
                    .to_envelope());
  }
  ::close(fd);
  return rename_file(temporary, target, ops);
}

template <class R>
Result<R> parse_record(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return fail(std::move(value).error());
  return pipeline_record_from_json<R>(*value);
}

// A manifest file as read: none when absent; `corrupt` when it is there but not a manifest.
struct ManifestRead {
  std::optional<PipelineManifest> manifest;
  bool corrupt = false;
};

Result<ManifestRead> read_manifest_checked(const fs::path& path) {
  if (!metadata_readable(path)) return ManifestRead{};
  auto text = read_whole_file(path);
  if (!text) return fail(std::move(text).error());
  auto manifest = parse_record<PipelineManifest>(*text);
  if (!manifest) {
    log_warn(fmt::format(fmt::runtime(kCorruptLine), path_text(path), manifest.error()));
    return ManifestRead{std::nullopt, true};
  }
  return ManifestRead{std::move(manifest).value(), false};
}

Result<std::optional<PipelineManifest>> read_manifest_noting(PipelineStore& store, const fs::path& path) {
  auto read = read_manifest_checked(path);
  if (!read) return fail(std::move(read).error());
  if (read->corrupt) store.note_manifest_unreadable(path);
  return std::move(read->manifest);
}

// Before a manifest file is first replaced in this process, one that does not read is renamed
// aside ("….json.corrupt-<ms>", which neither the rebuild nor the temporary-file clean-up takes
// up), so the units only it holds are not overwritten.
Result<void> keep_unreadable_manifest_aside(PipelineStore& store, const fs::path& target) {
  if (!store.manifest_needs_check(target)) return {};
  if (!metadata_readable(target)) {
    store.note_manifest_checked(target);
    return {};
  }
  auto text = read_whole_file(target);
  if (!text) return {};  // the write that follows meets the same trouble and reports it
  if (parse_record<PipelineManifest>(*text)) {
    store.note_manifest_checked(target);
    return {};
  }
  fs::path aside = target;
  aside += fmt::format(".corrupt-{}", now_epoch_ms());
  if (auto renamed = rename_file(target, aside, store.file_operations()); !renamed) return renamed;
  log_warn(fmt::format("CapturePipeline: manifest '{}' could not be read and is kept as '{}'.", path_text(target),
                       path_text(aside)));
  store.note_manifest_checked(target);
  return {};
}

bool is_manifest_file_name(const std::string& name) {
  return is_valid_utf8(name) && name.size() >= 9 && name.starts_with("manifest-") && name.ends_with(".json");
}

Result<PipelineIndex> rebuild_index(PipelineStore& store) {
  if (auto created = create_dir(store); !created) return fail(std::move(created).error());
  PipelineIndex index;
  index.updated_at = now_utc_iso8601();

  // Sorted by name: the listing order decides which of two manifests of one project wins.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(store.data_root(), ec);
  if (ec) return fail(param_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(param_text(ec));
    entries.push_back(it->path());
  }
  if (ec) return fail(param_text(ec));
  std::sort(entries.begin(), entries.end());

  for (const auto& path : entries) {
    if (!is_manifest_file_name(path.filename().string())) continue;
    auto manifest = read_manifest_noting(store, path);
    if (!manifest) return fail(std::move(manifest).error());
    if (!*manifest || (*manifest)->project_id.empty()) {
      log_warn(fmt::format("CapturePipeline: skipping unreadable manifest '{}'.", path_text(path)));
      continue;
    }
    upsert_index_entry(index.projects, index_entry(**manifest, now_epoch_ms()));
  }
  if (auto written = write_json_atomic(store.data_root() / kIndexFileName, index, store.file_operations()); !written) {
    return fail(std::move(written).error());
  }
  return index;
}

}  // namespace

std::error_code FileOperations::rename(const fs::path& from, const fs::path& to) const {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::error_code FileOperations::remove(const fs::path& path) const {
  std::error_code ec;
  fs::remove(path, ec);
  return ec;
}

const FileOperations& system_file_operations() {
  static const FileOperations ops;
  return ops;
}

std::string manifest_json(const PipelineManifest& manifest) {
  std::string out;
  append_pretty_json(out, to_json(manifest));
  return out;
}

std::string index_json(const PipelineIndex& index) {
  std::string out;
  append_pretty_json(out, to_json(index));
  return out;
}

std::string manifest_file_name(std::string_view project_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string form;
  for (const char c : project_id) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_';
    if (plain) {
      form += c;
    } else {
      form += '%';
      form += kHex[byte >> 4];
      form += kHex[byte & 0x0F];
    }
  }
  if (form.empty()) form = "unknown";
  return "manifest-" + form + ".json";
}

fs::path manifest_path(const fs::path& data_root, std::string_view project_id) {
  return data_root / manifest_file_name(project_id);
}

Result<void> persist(PipelineStore& store, const PipelineManifest& manifest) {
  auto guard = store.manifest_lock().lock();
  if (!guard) return fail(std::move(guard).error());
  if (auto created = create_dir(store); !created) return created;

  PipelineManifest copy = manifest;
  const std::uint64_t now_ms = now_epoch_ms();
  copy.updated_at = now_utc_iso8601();
  const fs::path target = manifest_path(store.data_root(), copy.project_id);
  if (auto kept = keep_unreadable_manifest_aside(store, target); !kept) return kept;
  if (auto written = write_text_atomic(target, manifest_json(copy), store.file_operations()); !written) return written;

  auto index = load_index(store);
  if (!index) return fail(std::move(index).error());
  upsert_index_entry(index->projects, index_entry(copy, now_ms));
  index->updated_at = now_utc_iso8601();
  return write_json_atomic(store.data_root() / kIndexFileName, *index, store.file_operations());
}

Result<PipelineIndex> load_index(PipelineStore& store) {
  const fs::path path = store.data_root() / kIndexFileName;
  if (metadata_readable(path)) {
    auto text = read_whole_file(path);
    if (!text) return fail(std::move(text).error());
    auto index = parse_record<PipelineIndex>(*text);
    if (!index) {
      log_warn(fmt::format(fmt::runtime(kCorruptLine), path_text(path), index.error()));
    } else if (!index->projects.empty()) {
      return index;
    }
  }
  return rebuild_index(store);
}

Result<PipelineManifest> read_manifest(PipelineStore& store, std::string_view project_id) {
  auto read = read_manifest_noting(store, manifest_path(store.data_root(), project_id));
  if (!read) return fail(std::move(read).error());
  if (!*read) return PipelineManifest{std::string(project_id), {}, {}};
  PipelineManifest manifest = std::move(**read);
  if (manifest.project_id.empty()) manifest.project_id = std::string(project_id);
  return manifest;
}

Result<std::optional<PipelineManifest>> read_manifest_file(const fs::path& path) {
  auto read = read_manifest_checked(path);
  if (!read) return fail(std::move(read).error());
  return std::move(read->manifest);
}

PipelineIndexEntry index_entry(const PipelineManifest& manifest, std::uint64_t now_ms) {
  PipelineIndexEntry entry;
  entry.project_id = manifest.project_id;
  for (const auto& unit : manifest.units) {
    if (!unit.user_id.empty()) entry.user_ids.push_back(unit.user_id);
  }
  std::sort(entry.user_ids.begin(), entry.user_ids.end());
  entry.user_ids.erase(std::unique(entry.user_ids.begin(), entry.user_ids.end()), entry.user_ids.end());
  const auto count = [&](auto in_count) {
    return static_cast<std::uint64_t>(std::count_if(manifest.units.begin(), manifest.units.end(),
                                                    [&](const PipelineUnit& unit) { return in_count(unit.state); }));
  };
  using S = PipelineUnitState;
  entry.pending_encode = count([](S s) { return s == S::PendingEncode; });
  entry.pending_upload = count([](S s) { return s == S::Encoded || s == S::FailedUpload; });
  entry.uploaded = count([](S s) { return s == S::Uploaded; });
  entry.failed = count([](S s) { return s == S::FailedEncode || s == S::FailedUpload; });
  entry.updated_at = manifest.updated_at;
  entry.updated_at_ms = now_ms;
  return entry;
}

void upsert_index_entry(std::vector<PipelineIndexEntry>& entries, PipelineIndexEntry entry) {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const PipelineIndexEntry& e) { return e.project_id == entry.project_id; });
  if (found != entries.end()) {
    *found = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
}

void insert_unit(PipelineManifest& manifest, PipelineUnit unit) {
  if (PipelineUnit* existing = find_unit_mut(manifest, unit.unit_id)) {
    *existing = std::move(unit);
  } else {
    manifest.units.push_back(std::move(unit));
  }
}

PipelineUnit* find_unit_mut(PipelineManifest& manifest, std::string_view unit_id) {
  const auto found = std::find_if(manifest.units.begin(), manifest.units.end(),
                                  [&](const PipelineUnit& unit) { return unit.unit_id == unit_id; });
  return found == manifest.units.end() ? nullptr : &*found;
}

Result<void> create_dir(const PipelineStore& store) {
  std::error_code ec;
  fs::create_directories(store.data_root(), ec);
  if (ec) {
    return fail(AppError("pipeline.dir_create_failed")
                    .with_param("path", store.data_root())
                    .with_param("error", ec)
                    .to_envelope());
  }
  return {};
}

Result<void> write_json_atomic(const fs::path& target, const PipelineIndex& index, const FileOperations& ops) {
  return write_text_atomic(target, index_json(index), ops);
}

Result<void> rename_file(const fs::path& from, const fs::path& to, const FileOperations& ops) {
  if (to.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail(param_text(ec));
  }
  std::error_code last;
  for (int attempt = 0; attempt < kFileAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryWaits[attempt - 1]);
    last = ops.rename(from, to);
    if (!last) return {};
  }
  return fail(AppError("pipeline.rename_failed")
                  .with_param("path", from)
                  .with_param("target", to)
                  .with_param("error", last)
                  .to_envelope());
}

Result<bool> delete_file(const fs::path& path, const FileOperations& ops) {
  if (!metadata_readable(path)) return false;
  std::error_code last;
  for (int attempt = 0; attempt < kFileAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryWaits[attempt - 1]);
    last = ops.remove(path);
    if (!last) return true;
  }
  return fail(AppError("pipeline.delete_failed").with_param("path", path).with_param("error", last).to_envelope());
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec || root.empty()) return false;
  const fs::path relative = resolved.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

Result<std::uint32_t> delete_unit_files(const PipelineStore& store, const PipelineUnit& unit) {
  std::vector<fs::path> paths;
  for (const std::string* field : {&unit.raw_path, &unit.video_path, &unit.thumb_path, &unit.package_manifest_path}) {
    const std::string_view trimmed = trim_unicode(*field);
    if (!trimmed.empty()) paths.emplace_back(std::string(trimmed));
  }
  if (const std::string_view raw = trim_unicode(unit.raw_path); !raw.empty()) {
    fs::path spill{std::string(raw)};
    spill.replace_extension("raw.part");
    paths.push_back(std::move(spill));
  }
  std::uint32_t removed = 0;
  for (const auto& path : paths) {
    if (!lies_inside(path, store.capture_cache())) {
      log_warn(fmt::format("CapturePipeline: not deleting '{}' of unit '{}': it lies outside the capture cache '{}'.",
                           path_text(path), unit.unit_id, path_text(store.capture_cache())));
      continue;
    }
    auto deleted = delete_file(path, store.file_operations());
    if (!deleted) return fail(std::move(deleted).error());
    if (*deleted) ++removed;
  }
  return removed;
}

}  // namespace pipeline_store
}  // namespace zanthore

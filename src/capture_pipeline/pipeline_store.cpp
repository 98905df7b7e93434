/*
 * Keeps each project's units in a manifest file under the data root, plus one index file that sums
 * the manifests up. A write goes through persist, which under the manifest lock moves a damaged
 * file aside, replaces the manifest by way of a temporary file and a rename, and then updates the
 * index. load_index rebuilds that index from the manifests when it does not parse or lists no
 * project. A read of a damaged manifest salvages what it can and drops the path from
 * checked_manifests_, which is how the next persist learns to look at the file before replacing
 * it. A separate lock file, taken by hold and given back by release, keeps a second program off
 * the same store.
 */
#include "capture_pipeline/pipeline_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/strict_json.h"
#include "common/text_util.h"

namespace zanthore {

namespace fs = std::filesystem;

// An empty return means success. On failure the error is returned and `out` keeps what it held,
// since it is assigned only after the whole entry has been read.
DecodeError JsonCodec<PipelineIndexEntry>::decode(const Json& value, PipelineIndexEntry& out) {
  auto entry = pipeline_record_from_json<PipelineIndexEntry>(value);
  if (!entry) return std::move(entry).error();
  out = std::move(entry).value();
  return std::nullopt;
}

// Without file operations of the caller's own, the store points at the shared system ones. That
// pointer is built on an empty owner, so it counts no references and deletes nothing, which suits
// a static object that lives until the program ends.
PipelineStore::PipelineStore(fs::path data_root, fs::path capture_cache,
                             std::shared_ptr<const pipeline_store::FileOperations> file_operations)
    : data_root_(std::move(data_root)),
      capture_cache_(std::move(capture_cache)),
      file_operations_(file_operations ? std::move(file_operations)
                                       : std::shared_ptr<const pipeline_store::FileOperations>(
                                             std::shared_ptr<void>(), &pipeline_store::system_file_operations())) {}

// Forgets that the file was found sound, so the next persist reads it again before replacing it.
// Without this, a file that went bad after its first check would be overwritten along with the
// units only it holds.
void PipelineStore::note_manifest_unreadable(const fs::path& path) {
  std::lock_guard lock(checked_mutex_);
  checked_manifests_.erase(path);
}

bool PipelineStore::manifest_needs_check(const fs::path& path) const {
  std::lock_guard lock(checked_mutex_);
  return !checked_manifests_.contains(path);
}

// Paths are compared as they are spelled. The marks match because both manifest_path and the
// folder listing build their paths from the same data_root.
void PipelineStore::note_manifest_checked(const fs::path& path) {
  std::lock_guard lock(checked_mutex_);
  checked_manifests_.insert(path);
}

namespace pipeline_store {
namespace {

// Counts all tries, the first included. kRetryWaits needs one wait fewer than this, because the
// retry loops read kRetryWaits[attempt - 1]; a fourth attempt would read past its end unless a
// third wait is added.
constexpr int kFileAttempts = 3;
constexpr std::array<std::chrono::milliseconds, 2> kRetryWaits{std::chrono::milliseconds(50),
                                                               std::chrono::milliseconds(100)};
// Takes the path and then the error. It is passed through fmt::runtime, so the compiler does not
// check the arguments against the placeholders.
constexpr std::string_view kCorruptLine = "CapturePipeline: manifest '{}' is corrupt and will be rebuilt. error='{}'.";
// The pipeline's files belong to the user that runs the program.
constexpr mode_t kPrivateFileMode = 0600;
// The quotes belong to the search text, so a longer key that merely contains the word does not
// match.
constexpr std::string_view kRawPathKey = "\"rawPath\"";

std::error_code last_os_error() { return {errno, std::system_category()}; }

// Follows links, and takes every failure of stat as "not there", a folder that may not be searched
// included.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string path_text(const fs::path& path) { return param_text(path); }

// The process id the holder of a store lock wrote into it: digits only, empty when unknown.
std::string holder_of(int fd) {
  // One byte more than is read, so the text stays terminated. A failed read gives -1, the loop
  // below does not run and the holder is unknown; for "4312\n" the digits stop at the line break
  // and give "4312".
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  std::string digits;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  return digits;
}

// Opens the store's lock file, made when missing. Only a regular file is a lock: anything else
// standing at its name (a link, a FIFO, a folder) is removed and the file made anew; a regular
// file is never removed, for another program may hold its lock.
int open_store_lock(const fs::path& path) {
  // Two rounds: the first may find something that is no regular file and remove it, the second
  // then makes the file. If something else stands there again, the call gives up with EEXIST.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes a link at this name an error instead of locking the file it points to, and
    // O_CLOEXEC keeps a started child program from inheriting the descriptor and with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFileMode);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
    // Saved before close and lstat, either of which may overwrite errno; the caller reads errno to
    // report why the open failed.
    const int error = fd >= 0 ? EINVAL : errno;
    if (fd >= 0) ::close(fd);
    struct stat standing {};
    // A regular file that could not be opened, for lack of rights say, stays where it is and the
    // first error is reported.
    if (::lstat(path.c_str(), &standing) != 0 || S_ISREG(standing.st_mode)) {
      errno = error;
      return -1;
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  errno = EEXIST;
  return -1;
}

Result<std::string> read_whole_file(const fs::path& path) {
  const auto failed = [&](std::error_code ec) {
    return fail(
        AppError(codes::kPipelineFileReadFailed).with_param("path", path).with_param("error", ec).to_envelope());
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(last_os_error());
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal cut the read short before any byte came; nothing is lost by asking again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Taken before close, which may change errno.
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

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Temporary file beside the target, written, flushed and renamed onto it.
Result<void> write_text_atomic(const fs::path& target, std::string_view text, const FileOperations& ops) {
  // A bare file name has no folder to create the temporary file in, and is refused before anything
  // is touched.
  if (!target.has_parent_path()) return fail(AppError(codes::kPipelineManifestPathInvalid).to_envelope());
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(param_text(ec));
  fs::path temporary = target;
  // Replaces the last extension only: "manifest-a.b.json" becomes "manifest-a.b.json.tmp". Being
  // in the same folder, it is on the same file system as the target, which a rename that replaces
  // in one step needs.
  temporary.replace_extension("json.tmp");

  // A temporary file left by an earlier write that failed is removed here, so the error returns
  // below can leave theirs behind.
  const int fd = create_fresh_private_file(temporary);
  if (fd < 0) {
    return fail(AppError(codes::kPipelineFileCreateFailed)
                    .with_param("path", temporary)
                    .with_param("error", last_os_error())
                    .to_envelope());
  }
  if (auto error = ops.write(fd, bytes_of(text))) {
    ::close(fd);
    return fail(AppError(codes::kPipelineFileWriteFailed)
                    .with_param("path", temporary)
                    .with_param("error", error)
                    .to_envelope());
  }
  // Must come before the rename. Otherwise the target's name could, after a power loss, stand for
  // a file whose bytes never reached the disk, with the old content already gone.
  if (auto error = ops.sync(fd)) {
    ::close(fd);
    return fail(AppError(codes::kPipelineFileSyncFailed)
                    .with_param("path", temporary)
                    .with_param("error", error)
                    .to_envelope());
  }
  ::close(fd);
  return rename_file(temporary, target, ops);
}

// Fails both on text that is not strict JSON and on JSON that does not fit the record, so
// "damaged" covers either case for the callers.
template <class R>
Result<R> parse_record(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return fail(std::move(value).error());
  return pipeline_record_from_json<R>(*value);
}

// The unit id a damaged unit object seems to carry, for the log; "?" when it has none.
std::string unit_id_for_log(std::string_view element) {
  // Parsed without exceptions: text that is not JSON gives a discarded value, which is neither
  // object nor array, and so ends as "?". In the array form the id is the first element.
  const Json lenient = Json::parse(element, nullptr, false);
  const Json* id = nullptr;
  if (lenient.is_object() && lenient.contains("unitId")) id = &lenient["unitId"];
  if (lenient.is_array() && !lenient.empty()) id = &lenient[0];
  return id != nullptr && id->is_string() ? id->get<std::string>() : "?";
}

// The "units" array of a damaged manifest, read element by element: each element that reads as a
// unit on its own is kept, each other one logged and left out. False when the array's form breaks
// off (a cut file, say): what came before the break is kept.
bool salvage_units(StrictJsonReader& reader, std::string_view text, const fs::path& path,
                   std::vector<PipelineUnit>& units) {
  // A "units" value that is no array holds nothing to salvage. It is stepped over so that the keys
  // after it can still be read.
  if (reader.peek() != '[') return static_cast<bool>(reader.skip_value(1));
  reader.advance();
  for (std::size_t index = 0;; ++index) {
    reader.skip_whitespace();
    if (reader.at_end()) return false;
    if (reader.peek() == ']') {
      reader.advance();
      return true;
    }
    const std::size_t start = reader.position();
    // The element is stepped over by its form first and read as a unit afterwards. A unit with a
    // wrong value therefore costs only itself: the reader already stands behind it, at the comma
    // or the closing bracket.
    if (!reader.skip_value(2)) return false;
    const std::string_view element = text.substr(start, reader.position() - start);
    auto unit = parse_record<PipelineUnit>(element);
    if (unit) {
      units.push_back(std::move(unit).value());
    } else {
      log_line(LogLevel::Warn,
               fmt::format("CapturePipeline: unit {} ('{}') of manifest '{}' could not be read and is set aside: {}",
                           index, unit_id_for_log(element), path_text(path), unit.error()));
    }
    reader.skip_whitespace();
    if (reader.at_end()) return false;
    // Left for the top of the loop, which consumes the bracket and returns true.
    if (reader.peek() == ']') continue;
    if (reader.peek() != ',') return false;
    reader.advance();
  }
}

// What a manifest text that does not read whole still holds: its projectId and updatedAt when
// they read, and the units that read on their own, up to where the text's form breaks off. In the
// array form the three values stand in key order.
PipelineManifest salvage_manifest(std::string_view text, const fs::path& path) {
  // Filled as the text is read, so each break below hands back what was gathered so far. A text
  // that is neither an object nor an array gives an empty manifest.
  PipelineManifest manifest;
  StrictJsonReader reader(text);
  reader.skip_whitespace();
  if (reader.at_end() || (reader.peek() != '{' && reader.peek() != '[')) return manifest;
  const bool object = reader.peek() == '{';
  reader.advance();
  for (std::size_t position = 0;; ++position) {
    reader.skip_whitespace();
    if (reader.at_end() || reader.peek() == (object ? '}' : ']')) break;
    std::string_view key;
    // `key` is a view into this string in the object form, so the string has to live as long as
    // the loop body does.
    std::string name;
    if (object) {
      if (reader.peek() != '"') break;
      auto read = reader.read_string();
      if (!read || !reader.expect_colon()) break;
      name = std::move(read).value();
      key = name;
      reader.skip_whitespace();
      if (reader.at_end()) break;
    } else {
      // The array form has no keys, so the position stands in for them. A fourth value gets an
      // empty key and is skipped like an unknown one.
      static constexpr std::array<std::string_view, 3> kKeys{"projectId", "units", "updatedAt"};
      key = position < kKeys.size() ? kKeys[position] : std::string_view();
    }
    if (key == "units") {
      // Units are added, not replaced: if the key stands twice in the text, the units of both
      // arrays are kept.
      if (!salvage_units(reader, text, path, manifest.units)) break;
    } else if (key == "projectId" || key == "updatedAt") {
      auto value = reader.read_value(1);
      if (!value) break;
      std::string& field = key == "projectId" ? manifest.project_id : manifest.updated_at;
      // The first text that is not empty wins over a later one under the same key. A value of
      // another type is passed over without ending the salvage.
      if (value->is_string() && field.empty()) field = value->get<std::string>();
    } else if (!reader.skip_value(1)) {
      break;
    }
    reader.skip_whitespace();
    if (reader.at_end() || reader.peek() != ',') break;
    reader.advance();
  }
  return manifest;
}

// A manifest file as read: none when absent. `damaged` when it is there but does not read whole;
// the manifest then holds what could be salvaged of it.
struct FileRead {
  std::optional<PipelineManifest> manifest;
  bool damaged = false;
};

Result<FileRead> read_manifest_checked(const fs::path& path) {
  // An absent file is no error: the result has no manifest and is not damaged, which callers take
  // as a project without units.
  if (!metadata_readable(path)) return FileRead{};
  auto text = read_whole_file(path);
  if (!text) return fail(std::move(text).error());
  auto manifest = parse_record<PipelineManifest>(*text);
  if (!manifest) {
    log_line(LogLevel::Warn, fmt::format(fmt::runtime(kCorruptLine), path_text(path), manifest.error()));
    // Only a text that was read but does not parse counts as damaged. A file that cannot be read
    // at all is an error above, so a passing disk fault is not taken for a corrupt manifest.
    return FileRead{salvage_manifest(*text, path), true};
  }
  return FileRead{std::move(manifest).value(), false};
}

// As read_manifest_checked; a damaged file is noted, so that the next persist keeps it aside.
Result<FileRead> read_manifest_noting(PipelineStore& store, const fs::path& path) {
  auto read = read_manifest_checked(path);
  if (!read) return fail(std::move(read).error());
  if (read->damaged) store.note_manifest_unreadable(path);
  return read;
}

// Whether a manifest read from the file of `project_id` names that project: one without an id
// takes the file's, one that names another project is no sound file of this one, however well it
// reads (its units would land in the other project's file at the next write).
bool names_project(const PipelineManifest& manifest, std::string_view project_id) {
  // Compares file names and not ids, so an empty id and the id "unknown", which share
  // "manifest-unknown.json", count as the same project.
  return manifest.project_id.empty() || manifest_file_name(manifest.project_id) == manifest_file_name(project_id);
}

// Before a manifest file is first replaced in this process, one that does not read, or names
// another project, is renamed aside ("….json.corrupt-<ms>", which neither the rebuild nor the
// temporary-file clean-up takes up), so the units only it holds are not overwritten.
Result<void> keep_unreadable_manifest_aside(PipelineStore& store, const fs::path& target, std::string_view project_id) {
  // The check costs a full read of the file, so it is done once per path and again only after
  // note_manifest_unreadable.
  if (!store.manifest_needs_check(target)) return {};
  if (!metadata_readable(target)) {
    store.note_manifest_checked(target);
    return {};
  }
  auto text = read_whole_file(target);
  if (!text) return {};  // the write that follows meets the same trouble and reports it
  // The file is parsed afresh instead of relying on an earlier read, because this may be the first
  // time the process touches it.
  if (auto sound = parse_record<PipelineManifest>(*text); sound && names_project(*sound, project_id)) {
    store.note_manifest_checked(target);
    return {};
  }
  fs::path aside = target;
  aside += fmt::format(".corrupt-{}", now_epoch_ms());
  // If the file cannot be moved, persist stops here with the old manifest still in place; going on
  // would overwrite it.
  if (auto renamed = rename_file(target, aside, store.file_operations()); !renamed) return renamed;
  log_line(LogLevel::Warn, fmt::format("CapturePipeline: manifest '{}' could not be read and is kept as '{}'.",
                                       path_text(target), path_text(aside)));
  // The name is free now, and what persist writes next is its own sound text, so no further check
  // is needed.
  store.note_manifest_checked(target);
  return {};
}

// A raw path as a unit names it, and the ".part" form the spill writer fills first.
void add_raw_path(std::set<fs::path>& paths, std::string_view raw_path) {
  const std::string_view raw = trim_unicode(raw_path);
  if (raw.empty()) return;
  paths.insert(fs::path(std::string(raw)));
  paths.insert(fs::path(std::string(raw)).replace_extension("raw.part"));
}

// Whether the text is one JSON value, whatever its keys (written twice or not) and values hold.
bool is_one_json_value(std::string_view text) {
  // Tells a complete text from a cut one. A kept-aside manifest may have wrong values and still be
  // complete, and then its raw paths can be relied on to be all there.
  StrictJsonReader reader(text);
  reader.skip_whitespace();
  if (reader.at_end() || !reader.skip_value(0)) return false;
  reader.skip_whitespace();
  return reader.at_end();
}

// A manifest kept aside by keep_unreadable_manifest_aside.
bool is_kept_aside_manifest_name(std::string_view name) {
  return name.starts_with("manifest-") && name.find(".json.corrupt-") != std::string_view::npos;
}

// Every "rawPath" text of a manifest's text, however damaged the rest of it is (a key written
// inside a string has its quotes escaped and is not taken).
std::vector<std::string> raw_paths_named_in(std::string_view text) {
  std::vector<std::string> paths;
  // Goes on behind the key after each hit, whether or not a path could be read there, so the
  // search moves forward and ends.
  for (std::size_t at = text.find(kRawPathKey); at != std::string_view::npos;
       at = text.find(kRawPathKey, at + kRawPathKey.size())) {
    StrictJsonReader reader(text.substr(at + kRawPathKey.size()));
    if (!reader.expect_colon()) continue;
    reader.skip_whitespace();
    if (reader.at_end() || reader.peek() != '"') continue;
    if (auto path = reader.read_string()) paths.push_back(std::move(path).value());
  }
  return paths;
}

// The ending shuts out both "manifest-a.json.tmp" and "manifest-a.json.corrupt-17", which begin
// the same way.
bool is_manifest_file_name(const std::string& name) {
  return is_valid_utf8(name) && name.size() >= 9 && name.starts_with("manifest-") && name.ends_with(".json");
}

// Builds the index from the manifests alone and writes it. Damaged manifests and those without a
// project id are left out, but a manifest that cannot be read at all fails the rebuild, so no
// index is written that lacks a project because of a read error. It takes no lock itself; inside
// persist the manifest lock is already held.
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
  // A failed step may also leave the iterator at its end, where the check inside the loop is not
  // reached; without this one a listing cut short would pass for a complete one.
  if (ec) return fail(param_text(ec));
  std::sort(entries.begin(), entries.end());

  for (const auto& path : entries) {
    if (!is_manifest_file_name(path.filename().string())) continue;
    auto read = read_manifest_noting(store, path);
    if (!read) return fail(std::move(read).error());
    if (!read->manifest || read->damaged || read->manifest->project_id.empty()) {
      log_line(LogLevel::Warn, fmt::format("CapturePipeline: skipping unreadable manifest '{}'.", path_text(path)));
      continue;
    }
    // Replaces an entry with the same project id, so of two files naming one project the later in
    // name order stays.
    upsert_index_entry(index.projects, index_entry(*read->manifest, now_epoch_ms()));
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

// One call may take only part of the bytes: of 10 bytes with 6 written, the span moves on to the
// last 4 and the loop writes those. An empty text writes nothing and succeeds.
std::error_code FileOperations::write(int fd, std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return last_os_error();
    // Nothing written and no error either: repeating the call could go on forever, so it is
    // reported as a full disk.
    if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code FileOperations::sync(int fd) const { return ::fsync(fd) == 0 ? std::error_code() : last_os_error(); }

// `size` is set only on success.
std::error_code FileOperations::file_size(const fs::path& path, std::uint64_t& size) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return last_os_error();
  size = static_cast<std::uint64_t>(info.st_size);
  return {};
}

const FileOperations& system_file_operations() {
  // Made on the first call and kept to the end of the program, which the stores that hold a plain
  // pointer to it depend on.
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

// Bytes outside letters, digits, "-", "." and "_" are written as "%" and two hex digits: "a/b"
// gives "manifest-a%2Fb.json", so an id cannot lead into another folder. "%" is escaped too
// ("%25"), which keeps different ids in different files, apart from the empty id, which shares the
// name of "unknown".
std::string manifest_file_name(std::string_view project_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string form;
  for (const char c : project_id) {
    // Unsigned, because a char above 0x7F may be negative and the shift below would then give an
    // index outside kHex.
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
  // Held until the index is written. The index is read, changed and written back, and two persists
  // doing that at once could lose one another's entry.
  auto guard = store.manifest_lock().lock();
  if (!guard) return fail(std::move(guard).error());
  if (auto created = create_dir(store); !created) return created;

  // The time stamp goes into the copy; the caller's manifest keeps its old updated_at.
  PipelineManifest copy = manifest;
  const std::uint64_t now_ms = now_epoch_ms();
  copy.updated_at = now_utc_iso8601();
  const fs::path target = manifest_path(store.data_root(), copy.project_id);
  // Has to run before the write below, which replaces the file.
  if (auto kept = keep_unreadable_manifest_aside(store, target, copy.project_id); !kept) return kept;
  // The manifest goes first because the index can be rebuilt from it, not the other way round. If
  // a later step fails, persist returns the error although the manifest on disk is already the new
  // one.
  if (auto written = write_text_atomic(target, manifest_json(copy), store.file_operations()); !written) return written;

  auto index = load_index(store);
  if (!index) return fail(std::move(index).error());
  // Needed also when load_index has just rebuilt everything, since an index read from the file
  // still has this project's old counts.
  upsert_index_entry(index->projects, index_entry(copy, now_ms));
  index->updated_at = now_utc_iso8601();
  return write_json_atomic(store.data_root() / kIndexFileName, *index, store.file_operations());
}

// An index that is absent, does not parse or lists no project is rebuilt from the manifests. One
// that is there but cannot be read is an error and is not rebuilt over. In a store without
// manifests each call rebuilds, as the result stays empty.
Result<PipelineIndex> load_index(PipelineStore& store) {
  const fs::path path = store.data_root() / kIndexFileName;
  if (metadata_readable(path)) {
    auto text = read_whole_file(path);
    if (!text) return fail(std::move(text).error());
    auto index = parse_record<PipelineIndex>(*text);
    if (!index) {
      log_line(LogLevel::Warn, fmt::format(fmt::runtime(kCorruptLine), path_text(path), index.error()));
    } else if (!index->projects.empty()) {
      return index;
    }
  }
  return rebuild_index(store);
}

// Gives the project's manifest, empty when the file is absent. `damaged` tells the caller that
// units may be missing or that the file named another project; in both cases the path is marked,
// so the next persist moves the file aside first.
Result<ManifestRead> read_project_manifest(PipelineStore& store, std::string_view project_id) {
  const fs::path path = manifest_path(store.data_root(), project_id);
  auto read = read_manifest_noting(store, path);
  if (!read) return fail(std::move(read).error());
  ManifestRead result{read->manifest ? std::move(*read->manifest) : PipelineManifest{}, read->damaged};
  if (!names_project(result.manifest, project_id)) {
    log_line(LogLevel::Warn, fmt::format("CapturePipeline: manifest '{}' names project '{}' inside; its units are "
                                         "read as project '{}' and the file is kept aside.",
                                         path_text(path), result.manifest.project_id, project_id));
    store.note_manifest_unreadable(path);
    result.damaged = true;
  }
  // Set whatever the file said, so that a later persist of this manifest goes to the file of the
  // project that was asked for.
  result.manifest.project_id = std::string(project_id);
  return result;
}

Result<PipelineManifest> read_manifest(PipelineStore& store, std::string_view project_id) {
  auto read = read_project_manifest(store, project_id);
  if (!read) return fail(std::move(read).error());
  return std::move(read->manifest);
}

// A damaged file gives the same empty answer as an absent one, and its salvaged units are dropped.
// No store is involved, so the file is not marked for the next persist either.
Result<std::optional<PipelineManifest>> read_manifest_file(const fs::path& path) {
  auto read = read_manifest_checked(path);
  if (!read) return fail(std::move(read).error());
  if (read->damaged) return std::optional<PipelineManifest>();
  return std::move(read->manifest);
}

void add_raw_paths(std::set<fs::path>& paths, const PipelineUnit& unit) { add_raw_path(paths, unit.raw_path); }

// Collects the raw files that stored units still name, so a caller can tell which ones nobody
// needs. Any doubt is an error, not a shorter set: a path missing here would make a file in use
// look abandoned. `except` leaves out one current manifest; kept-aside files are read in any case.
Result<std::set<fs::path>> raw_paths_of_stored_units(PipelineStore& store, const fs::path& except) {
  std::set<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator entries(store.data_root(), ec);
  // No data root yet means no stored units, so the empty set is the true answer and not a failure.
  if (ec == std::errc::no_such_file_or_directory) return paths;
  if (ec) return fail(param_text(ec));
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return fail(param_text(ec));
    const fs::path path = entries->path();
    const std::string name = path.filename().string();
    if (is_kept_aside_manifest_name(name)) {
      auto text = read_whole_file(path);
      if (!text) return fail(std::move(text).error());
      // A cut text may have named more than it still holds; until it is dealt with, nothing goes.
      if (!is_one_json_value(*text)) {
        return fail(fmt::format("manifest '{}' kept aside is cut short or not JSON at all", path_text(path)));
      }
      for (const std::string& raw : raw_paths_named_in(*text)) add_raw_path(paths, raw);
    } else if (is_manifest_file_name(name) && path != except) {
      // A file that vanished since the listing gives no manifest and adds nothing.
      auto read = read_manifest_noting(store, path);
      if (!read) return fail(std::move(read).error());
      if (read->damaged) return fail(fmt::format("manifest '{}' could not be read whole", path_text(path)));
      if (read->manifest) {
        for (const PipelineUnit& unit : read->manifest->units) add_raw_paths(paths, unit);
      }
    }
  }
  if (ec) return fail(param_text(ec));
  return paths;
}

// The counts overlap: a unit in FailedUpload is both pending upload and failed. One unit each in
// PendingEncode, Encoded, FailedUpload and Uploaded gives 1 pending encode, 2 pending upload, 1
// uploaded and 1 failed. `updated_at` comes from the manifest, while `now_ms` is the caller's
// time, which in a rebuild is the time of the rebuild.
PipelineIndexEntry index_entry(const PipelineManifest& manifest, std::uint64_t now_ms) {
  PipelineIndexEntry entry;
  entry.project_id = manifest.project_id;
  for (const auto& unit : manifest.units) {
    if (!unit.user_id.empty()) entry.user_ids.push_back(unit.user_id);
  }
  std::sort(entry.user_ids.begin(), entry.user_ids.end());
  // std::unique drops only neighbours that are equal, hence the sort before it.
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

// A unit with a known id is replaced at its place, so the order of the units stays. A new one is
// appended, which may move the array and make pointers from find_unit_mut invalid.
void insert_unit(PipelineManifest& manifest, PipelineUnit unit) {
  if (PipelineUnit* existing = find_unit_mut(manifest, unit.unit_id)) {
    *existing = std::move(unit);
  } else {
    manifest.units.push_back(std::move(unit));
  }
}

// Null when no unit has the id, the first one when several do. The pointer leads into the
// manifest's own array and holds only until units are added or removed.
PipelineUnit* find_unit_mut(PipelineManifest& manifest, std::string_view unit_id) {
  const auto found = std::find_if(manifest.units.begin(), manifest.units.end(),
                                  [&](const PipelineUnit& unit) { return unit.unit_id == unit_id; });
  return found == manifest.units.end() ? nullptr : &*found;
}

Result<void> create_dir(const PipelineStore& store) {
  std::error_code ec;
  fs::create_directories(store.data_root(), ec);
  if (ec) {
    return fail(AppError(codes::kPipelineDirCreateFailed)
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
    // Waits 50 ms before the second try and 100 ms before the third, so a rename that keeps
    // failing costs at least 150 ms, during which persist keeps the manifest lock.
    if (attempt > 0) std::this_thread::sleep_for(kRetryWaits[attempt - 1]);
    last = ops.rename(from, to);
    if (!last) return {};
  }
  return fail(AppError(codes::kPipelineRenameFailed)
                  .with_param("path", from)
                  .with_param("target", to)
                  .with_param("error", last)
                  .to_envelope());
}

// True when the file was removed, false when there was none, and an error only after all tries
// failed. Deleting the same file again is therefore harmless.
Result<bool> delete_file(const fs::path& path, const FileOperations& ops) {
  if (!metadata_readable(path)) return false;
  std::error_code last;
  for (int attempt = 0; attempt < kFileAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryWaits[attempt - 1]);
    last = ops.remove(path);
    if (!last) return true;
  }
  return fail(AppError(codes::kPipelineDeleteFailed).with_param("path", path).with_param("error", last).to_envelope());
}

// Links are resolved first, also for a path whose last parts do not exist yet. With the folder
// "/cache", "/cache/u1/a.raw" becomes "u1/a.raw" and is inside, while "/cache2/a.raw" becomes
// "../cache2/a.raw" and is not, though the texts begin alike. The folder itself (".") does not
// count as inside, and a path that cannot be resolved is refused.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec || root.empty()) return false;
  const fs::path relative = resolved.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Stricter than lies_inside: the path must also reach the folder without passing through a link
// below it, even one whose target is inside.
bool unit_path_inside(const fs::path& path, const fs::path& folder) {
  // A relative path would be taken from whatever folder the process works in.
  if (!path.is_absolute() || !lies_inside(path, folder)) return false;
  const fs::path top = folder.lexically_normal();
  std::error_code ec;
  // Climbs from the file towards the root: "/cache/u1/a.raw", "/cache/u1", "/cache". A link met on
  // the way ends the climb and is accepted only if it is the folder itself under another name.
  // Parts that do not exist are neither links nor equivalent, so the climb goes on past them.
  for (fs::path step = path.lexically_normal(); step.has_relative_path(); step = step.parent_path()) {
    if (step == top) return true;
    if (fs::is_symlink(fs::symlink_status(step, ec))) return fs::equivalent(step, folder, ec);
    if (fs::equivalent(step, folder, ec)) return true;
  }
  return false;
}

// Gives the reason to refuse the path, or nothing when it is acceptable. An empty path and one
// where no file exists yet are acceptable.
std::optional<std::string> unit_file_refusal(const PipelineStore& store, std::string_view path) {
  const std::string_view trimmed = trim_unicode(path);
  if (trimmed.empty()) return std::nullopt;
  const fs::path file{std::string(trimmed)};
  if (!unit_path_inside(file, store.capture_cache())) {
    return AppError(codes::kPipelineUnitFileOutsideCache).with_param("path", file).to_envelope();
  }
  struct stat info {};
  // lstat looks at the entry itself, so a link is refused as not regular even when it points to a
  // regular file.
  if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return AppError(codes::kPipelineUnitFileNotRegular).with_param("path", file).to_envelope();
  }
  return std::nullopt;
}

// Returns a descriptor the caller must close, or -1 with errno set. Systems differ in the error
// unlink gives for a folder, hence the two codes; a missing file needs no treatment.
int create_fresh_private_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) {
    // A folder: gone with what it holds (links in it are removed, never followed).
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // O_EXCL makes the open fail if something has appeared at the name since the removal, so the
  // descriptor is always that of a file made here.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
}

// Writes in place, unlike write_text_atomic: the old content is gone once the file is open, and a
// failure midway leaves a partial file. O_NOFOLLOW refuses a link at the name, and O_NONBLOCK
// keeps a FIFO without a reader from blocking the open.
Result<void> write_private_file(const fs::path& path, std::string_view text, const FileOperations& ops) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        kPrivateFileMode);
  if (fd < 0) return fail(param_text(last_os_error()));
  // A file an earlier version left readable by everyone becomes this user's alone.
  std::error_code error;
  // The mode given to open counts only for a file it creates, so an existing one is narrowed here,
  // before the text goes in.
  if (::fchmod(fd, kPrivateFileMode) != 0) error = last_os_error();
  if (!error) error = ops.write(fd, bytes_of(text));
  // Closed on every path, and its own error counts only if nothing failed earlier, so the first
  // cause is the one reported.
  if (::close(fd) != 0 && !error) error = last_os_error();
  if (error) return fail(param_text(error));
  return {};
}

// Deletes the files the unit names, together with the ".part" form of its raw file, and returns
// how many were there. A path outside the capture cache is logged and passed over, but a failed
// deletion ends the call with the later files still in place; a repeated call finds the earlier
// ones gone and goes on with the rest.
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
    if (!unit_path_inside(path, store.capture_cache())) {
      log_line(LogLevel::Warn,
               fmt::format("CapturePipeline: not deleting '{}' of unit '{}': it lies outside the capture cache '{}'.",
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

// Closing the descriptor gives the lock up; the lock file itself stays for the next holder.
PipelineStore::~PipelineStore() { release(); }

// Takes the store for this process and keeps it until release. A second call on a store already
// held succeeds without doing anything.
Result<void> PipelineStore::hold() {
  std::lock_guard lock(hold_mutex_);
  if (hold_fd_ >= 0) return {};
  if (auto created = pipeline_store::create_dir(*this); !created) return created;
  const fs::path path = data_root_ / pipeline_store::kStoreLockFileName;
  const auto failed = [&](std::error_code error) {
    return fail(
        AppError(codes::kPipelineStoreLockFailed).with_param("path", path).with_param("error", error).to_envelope());
  };
  const int fd = pipeline_store::open_store_lock(path);
  if (fd < 0) return failed(pipeline_store::last_os_error());
  // LOCK_NB makes the call return at once when another program has the lock, instead of waiting
  // for it to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since reading the holder's id may change errno. Only "would block" means that
    // another program holds the store; other errors say that locking itself failed.
    const std::error_code error = pipeline_store::last_os_error();
    const std::string holder = pipeline_store::holder_of(fd);
    ::close(fd);
    if (error != std::errc::resource_unavailable_try_again && error != std::errc::operation_would_block) {
      return failed(error);
    }
    log_line(LogLevel::Warn,
             fmt::format("CapturePipeline: the store '{}' is held by another program (process {}) on this "
                         "installation: recovery, captures and writes are refused here.",
                         pipeline_store::path_text(data_root_), holder.empty() ? "unknown" : holder));
    return fail(AppError(codes::kPipelineStoreHeld).with_param("path", path).with_param("pid", holder).to_envelope());
  }
  // Written only once the lock is ours, so a program that was refused does not overwrite the
  // holder's id.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the note; another program only cannot say whose it is.
    log_line(LogLevel::Warn, fmt::format("CapturePipeline: could not note this process in '{}': {}",
                                         pipeline_store::path_text(path), param_text(pipeline_store::last_os_error())));
  }
  // The lock lasts as long as this descriptor is open, which is why it is kept and not closed
  // here.
  hold_fd_ = fd;
  return {};
}

void PipelineStore::release() {
  std::lock_guard lock(hold_mutex_);
  if (hold_fd_ < 0) return;
  ::close(hold_fd_);
  // Marks the store as not held, so a second release does nothing and hold can take the lock
  // again.
  hold_fd_ = -1;
}

}  // namespace zanthore

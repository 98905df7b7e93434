/*
 * Builds an archive strictly front to back: each input's local header and data, then a central
 * directory that repeats those headers with their offsets, then the end record. add_entry does the
 * work for one input and appends a ZipEntry, and write_stored_zip later turns that list into the
 * directory in the same order. All sizes and offsets are checked in 64 bits before they are
 * narrowed to the format's fields, so add_entry must accept an input before anything of it is
 * written. Errors travel upwards as Result values, and the first one ends the call.
 */
#include "camera/stored_zip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cerrno>

#include "camera/file_output.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "shell/sdk_staging.h"

namespace zanthore::camera_commands {

namespace fs = std::filesystem;
using camera_files::create_parent_folders;
using camera_files::InputFile;
using camera_files::os_error_text;
using camera_files::OutputFile;

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
constexpr std::uint16_t kZipVersion = 20;
// The sum of the fixed fields in write_local_entry: 4 for the signature, 2 for the version and 24
// from entry_fields. The space check relies on it, so a field added there must be counted here.
constexpr std::uint64_t kLocalHeaderBytes = 30;
// Likewise for write_central_entry: 4 + 2 + 2 + 24 from the shared run, then 2 + 2 + 2 + 4 + 4.
constexpr std::uint64_t kCentralHeaderBytes = 46;
constexpr std::size_t kMaxEntryNameBytes = 0xFFFF;
constexpr std::string_view kImagesFolder = "/images/";
constexpr std::string_view kFallbackEntryName = "frame.png";

// What is kept of an input once its bytes are in the archive, since the central directory needs it
// again after the data has been released.
struct ZipEntry {
  std::string name;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// The answer to every failed space check, so it also reports a full entry count or a directory
// that would grow too large, under the name of the entry that did not fit.
std::string too_large(const std::string& name) {
  return AppError(codes::kCameraZipEntryTooLarge).with_param("name", name).to_envelope();
}

// Reads the whole file, but never more than limit + 1 bytes: a file that grows past the limit
// (or a device without end) shows as too large instead of filling the memory.
Result<std::vector<std::uint8_t>> read_whole(int fd, std::uint64_t expected, std::uint64_t limit) {
  std::vector<std::uint8_t> data;
  // Taking the smaller value keeps a large reported size from reserving more than limit + 1 bytes.
  data.reserve(static_cast<std::size_t>(std::min(expected, limit)) + 1);
  constexpr std::size_t kChunk = 1 << 20;
  // With a limit of 10 the first read asks for 11 bytes. If all 11 arrive the loop ends, and the
  // caller's second size check refuses the entry.
  while (data.size() <= limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit + 1 - data.size()));
    const std::size_t at = data.size();
    data.resize(at + want);
    const ssize_t got = ::read(fd, data.data() + at, want);
    if (got < 0) {
      if (errno == EINTR) {
        // Takes back the zero bytes the resize added; otherwise an interrupted read would leave
        // them in the data.
        data.resize(at);
        continue;
      }
      return fail(os_error_text(errno));
    }
    // A read may return less than was asked for, so the unused tail is cut off before the next
    // round. At the end of the file this removes the whole chunk.
    data.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return data;
}

std::uint32_t crc32_of(const std::vector<std::uint8_t>& data) {
  // The inner call with a null buffer yields zlib's starting value. An empty file therefore gets
  // CRC 0.
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data.data(), data.size()));
}

Result<void> write_bytes(std::FILE* file, const void* bytes, std::size_t length) {
  errno = 0;
  // A short fwrite need not set errno, so it is cleared beforehand and EIO stands in when no cause
  // was left. A length of zero succeeds without touching the stream.
  if (length > 0 && std::fwrite(bytes, 1, length, file) != length) return fail(os_error_text(errno != 0 ? errno : EIO));
  return {};
}

// The stream's logical position, which counts bytes still in the stdio buffer, so no flush is
// needed before an offset is taken.
Result<std::uint64_t> position(std::FILE* file) {
  const off_t at = ::ftello(file);
  if (at < 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(at);
}

// Writes the fields in order; the first failed write is the result.
class FieldWriter {
 public:
  explicit FieldWriter(std::FILE* file) : file_(file) {}
  FieldWriter& u16(std::uint16_t value) {
    // After a failure the remaining calls of a chain do nothing, which keeps the first error and
    // writes no later field at a wrong place.
    if (result_) result_ = write_u16_le(file_, value);
    return *this;
  }
  FieldWriter& u32(std::uint32_t value) {
    if (result_) result_ = write_u32_le(file_, value);
    return *this;
  }
  FieldWriter& bytes(const void* data, std::size_t length) {
    if (result_) result_ = write_bytes(file_, data, length);
    return *this;
  }
  // The run both headers share: flags, method, time, date, CRC, both sizes, name and extra lengths.
  FieldWriter& entry_fields(const ZipEntry& entry) {
    // The size appears twice because stored data is as long compressed as uncompressed. The cast
    // of the name length relies on the check against kMaxEntryNameBytes in add_entry.
    return u16(0)  // flags: UTF-8 names without the UTF-8 flag
        .u16(0)    // stored
        .u16(0)    // time
        .u16(0)    // date
        .u32(entry.crc)
        .u32(entry.size)
        .u32(entry.size)
        .u16(static_cast<std::uint16_t>(entry.name.size()))
        .u16(0);  // extra field length
  }
  // Callable only on an rvalue because it moves the result out. The chained calls return an lvalue
  // reference, hence the std::move around each chain.
  Result<void> result() && { return std::move(result_); }

 private:
  std::FILE* file_;
  Result<void> result_;
};

Result<void> write_local_entry(std::FILE* file, const ZipEntry& entry, const std::vector<std::uint8_t>& data) {
  return std::move(FieldWriter(file)
                       .u32(kLocalHeaderSignature)
                       .u16(kZipVersion)
                       .entry_fields(entry)
                       .bytes(entry.name.data(), entry.name.size())
                       .bytes(data.data(), data.size()))
      .result();
}

// Must give the same name, CRC and sizes as the local header, which is why both go through
// entry_fields. The offset leads a reader back to that local header.
Result<void> write_central_entry(std::FILE* file, const ZipEntry& entry) {
  return std::move(FieldWriter(file)
                       .u32(kCentralHeaderSignature)
                       .u16(kZipVersion)  // made by: MS-DOS attributes in the upper byte
                       .u16(kZipVersion)
                       .entry_fields(entry)
                       .u16(0)  // comment length
                       .u16(0)  // disk number start
                       .u16(0)  // internal attributes
                       .u32(0)  // external attributes
                       .u32(entry.offset)
                       .bytes(entry.name.data(), entry.name.size()))
      .result();
}

// The entry count is written twice, for this disk and for the whole archive, which are the same in
// an archive of one part.
Result<void> write_end_record(std::FILE* file, std::uint16_t entries, std::uint32_t directory_size,
                              std::uint32_t directory_offset) {
  return std::move(FieldWriter(file)
                       .u32(kEndRecordSignature)
                       .u16(0)  // this disk
                       .u16(0)  // disk of the central directory
                       .u16(entries)
                       .u16(entries)
                       .u32(directory_size)
                       .u32(directory_offset)
                       .u16(0))  // comment length
      .result();
}

// Adds one input to the archive; the entry record is appended on success.
Result<void> add_entry(std::FILE* archive, const struct stat& archive_id, const std::string& input,
                       const ZipLimits& limits, std::uint64_t directory_bytes, std::vector<ZipEntry>& entries) {
  auto resolved = resolve_output_path(input);
  if (!resolved) return fail(std::move(resolved).error());
  auto source = InputFile::open(resolved.value(), input);
  if (!source) return fail(std::move(source).error());
  const struct stat& input_id = source->info();
  // Device and inode identify the file itself, so a hard link or another spelling of the archive's
  // path is recognised too.
  if (input_id.st_dev == archive_id.st_dev && input_id.st_ino == archive_id.st_ino) {
    return fail("cannot add the archive to itself: " + input);
  }

  ZipEntry entry;
  entry.name = zip_entry_name(input);
  // Must come before the length is narrowed to 16 bits: 65535 bytes still fit, while 65536 would
  // be written as 0.
  if (entry.name.size() > kMaxEntryNameBytes) {
    return fail(AppError(codes::kCameraZipEntryNameTooLong).with_param("name", entry.name).to_envelope());
  }
  auto offset = position(archive);
  if (!offset) return fail(std::move(offset).error());
  // Tests the entry count, the size, the offset, the end of this entry and the directory including
  // this entry. The end matters because the next header or the directory starts there. With
  // max_field 100 and a 9-byte name at offset 0, the data may have 61 bytes, as 30 + 9 + 61 = 100.
  const auto fits = [&](std::uint64_t size) {
    const std::uint64_t name = entry.name.size();
    return entries.size() < limits.max_entries && size <= limits.max_field && offset.value() <= limits.max_field &&
           offset.value() + kLocalHeaderBytes + name + size <= limits.max_field &&
           directory_bytes + kCentralHeaderBytes + name <= limits.max_field;
  };
  const auto stat_size = static_cast<std::uint64_t>(input_id.st_size);
  // Refuses by the measured size first, so that a file known to be too large is not read at all.
  if (!fits(stat_size)) return fail(too_large(entry.name));

  auto data = read_whole(source->fd(), stat_size, limits.max_field);
  if (!data) return fail(std::move(data).error());
  // The file may have grown since it was measured.
  if (!fits(data->size())) return fail(too_large(entry.name));

  // The narrowing casts lose nothing under the default limits, because both values passed the
  // check against max_field.
  entry.offset = static_cast<std::uint32_t>(offset.value());
  entry.size = static_cast<std::uint32_t>(data->size());
  entry.crc = crc32_of(data.value());
  if (auto written = write_local_entry(archive, entry, data.value()); !written) return written;
  // Only a completely written entry is recorded. The caller reads its name from entries.back() to
  // extend the directory size.
  entries.push_back(std::move(entry));
  return {};
}

}  // namespace

Result<void> write_u16_le(std::FILE* file, std::uint16_t value) {
  // Shifting fixes the byte order whatever the host's is: 0x1234 is written as 34 12.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
  return write_bytes(file, bytes, sizeof bytes);
}

Result<void> write_u32_le(std::FILE* file, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return write_bytes(file, bytes, sizeof bytes);
}

// Works on the text alone and never looks at the disk. Backslashes become slashes first, so both
// path styles take the same route below.
std::string zip_entry_name(std::string_view path_text) {
  std::string text(path_text);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // The first match counts, and it needs a slash on both sides: "C:\data\images\p1\001.png" gives
  // "p1/001.png", while "images/a.png" has no slash in front and ends as "a.png".
  if (const auto at = text.find(kImagesFolder); at != std::string::npos) {
    std::string_view below = std::string_view(text).substr(at + kImagesFolder.size());
    while (!below.empty() && below.front() == '/') below.remove_prefix(1);
    while (!below.empty() && below.back() == '/') below.remove_suffix(1);
    // With nothing below the folder the search goes on for a file name, so "/data/images/" gives
    // "images".
    if (!below.empty()) return std::string(below);
  }
  // The file name: the last component that is not empty or ".", after a drive prefix.
  std::string_view rest = text;
  // Drops the drive so that "C:001.png" becomes "001.png" and a bare "C:" leaves nothing, which
  // leads to the fallback name.
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);
  }
  std::string_view last;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // Later components replace earlier ones: "/a/b/./" passes "a", "b" and ".", and keeps "b".
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A path ending in ".." names a folder and not a file, so "a/.." gets the fallback name as well.
  if (last.empty() || last == "..") return std::string(kFallbackEntryName);
  return std::string(last);
}

Result<std::string> write_stored_zip(const fs::path& archive_path, const std::vector<std::string>& files,
                                     const ZipLimits& limits) {
  // Checked before anything is created, so an empty list leaves no folder and no file behind.
  if (files.empty()) return fail(AppError(codes::kCameraZipInputEmpty).to_envelope());
  if (auto folders = create_parent_folders(archive_path); !folders) return fail(std::move(folders).error());
  auto archive = OutputFile::create(archive_path, 1 << 20);
  if (!archive) return fail(std::move(archive).error());
  std::FILE* stream = archive->stream();
  struct stat archive_id {};
  // Taken from the open stream, so the archive exists and has an inode by the time the inputs are
  // compared with it.
  if (::fstat(::fileno(stream), &archive_id) != 0) return fail(os_error_text(errno));

  std::vector<ZipEntry> entries;
  std::uint64_t directory_bytes = 0;
  for (const std::string& input : files) {
    if (auto added = add_entry(stream, archive_id, input, limits, directory_bytes, entries); !added) {
      return fail(std::move(added).error());
    }
    // Keeps the running size of the directory still to be written: a 10-byte name adds 56. The
    // next add_entry tests its own share on top of this.
    directory_bytes += kCentralHeaderBytes + entries.back().name.size();
  }

  auto directory_offset = position(stream);
  if (!directory_offset) return fail(std::move(directory_offset).error());
  for (const ZipEntry& entry : entries) {
    if (auto written = write_central_entry(stream, entry); !written) return fail(std::move(written).error());
  }
  auto directory_end = position(stream);
  if (!directory_end) return fail(std::move(directory_end).error());
  if (::fseeko(stream, 0, SEEK_END) != 0) return fail(os_error_text(errno));
  // One 5-byte file named "p1/001.png" takes 30 + 10 + 5 = 45 bytes, so the directory starts at
  // 45, is 56 bytes long, and the end record follows at 101. The casts hold because add_entry kept
  // the count, offset and size within the default limits.
  if (auto written = write_end_record(stream, static_cast<std::uint16_t>(entries.size()),
                                      static_cast<std::uint32_t>(directory_end.value() - directory_offset.value()),
                                      static_cast<std::uint32_t>(directory_offset.value()));
      !written) {
    return fail(std::move(written).error());
  }
  // A failed close can lose the buffered tail: the archive is then not complete.
  if (auto closed = archive->close(); !closed) return fail(std::move(closed).error());
  return param_text(archive_path);
}

}  // namespace zanthore::camera_commands

// The stored ZIP writer, its layout read back byte by byte and every archive judged by unzip -t.
#include "camera/stored_zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "camera_files_support.h"
#include "vrex_testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace zanthore;
using namespace camera_files_test;
using camera_commands::write_stored_zip;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Builds the value from single bytes, lowest first, as ZIP stores its numbers, so the result does
// not depend on the host's byte order. Nothing checks that at + 3 lies inside the vector; the
// caller has to know the archive is long enough.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
         (std::uint32_t{bytes[at + 3]} << 24);
}

std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

ChildResult unzip(const std::vector<std::string>& args, const fs::path& folder) {
  return runChild("/usr/bin/unzip", args, folder);
}

TEST(ZipEntryName, TakesThePartBelowImagesElseTheFileName) {
  // Each pair is an input path and the entry name expected for it. Both separators split, and a
  // doubled one counts once. The first images folder decides, so /srv/images/images/x.png keeps
  // its second one. With nothing below images the last component is the name, and a path with no
  // usable component, such as a drive root or "..", becomes frame.png. A trailing space is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\data\\images\\p1\\001.png", "p1/001.png"},
      {"C:\\data\\pics\\a.png", "a.png"},
      {"images\\x.png", "x.png"},
      {"C:\\data\\images\\\\x.png", "x.png"},
      {"/srv/images/a/b/c.png", "a/b/c.png"},
      {"/srv/images/sub/dir/", "sub/dir"},
      {"/srv/images/", "images"},
      {"/srv/images/images/x.png", "images/x.png"},
      {"relative/name.png ", "name.png "},
      {"dir/./", "dir"},
      {"only.png", "only.png"},
      {".", "frame.png"},
      {"a/..", "frame.png"},
      {"C:\\", "frame.png"},
      {"C:", "frame.png"},
      {"/", "frame.png"},
      {"", "frame.png"},
      {"/srv/bilder/ü.png", "ü.png"},
  };
  for (const auto& [input, name] : cases) EXPECT_EQ(camera_commands::zip_entry_name(input), name) << input;
}

TEST(WriteStoredZip, OneInputHasTheDocumentedLayout) {
  TempDir dir;
  const std::string data = "stored, not compressed: 0123456789";
  write_bytes(dir.path() / "images" / "p1" / "001.png", bytes_of(data));
  // Nothing in the test makes the folder out, so the writer has to create it before it can open
  // the archive.
  const fs::path archive = dir.path() / "out" / "one.zip";
  auto written = write_stored_zip(archive, {(dir.path() / "images" / "p1" / "001.png").string()});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written.value(), archive.string());

  const auto zip = read_bytes(archive);
  const std::string name = "p1/001.png";
  const std::size_t n = name.size(), s = data.size();
  // 98 is the fixed part: 30 bytes of local header, 46 of central directory entry and 22 of end
  // record. The name is stored twice and the data once, so n = 10 and s = 34 give 152 bytes. The
  // assertion is fatal because the reads below index the vector unchecked.
  ASSERT_EQ(zip.size(), 98 + 2 * n + s);
  // The expected checksum is worked out here with zlib, starting from 0, so it does not rest on
  // anything the writer reports.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  // Local header at 0.
  EXPECT_EQ(u32_at(zip, 0), 0x04034B50u);
  // Version 2.0 is needed to extract, no flag is set and method 0 means stored. With the flags 0
  // no data descriptor follows the data, so the checksum and sizes must already be right in this
  // header.
  EXPECT_EQ(u16_at(zip, 4), 20);
  EXPECT_EQ(u16_at(zip, 6), 0);
  EXPECT_EQ(u16_at(zip, 8), 0);
  EXPECT_EQ(u32_at(zip, 10), 0u);  // time and date
  EXPECT_EQ(u32_at(zip, 14), crc);
  EXPECT_EQ(u32_at(zip, 18), s);
  EXPECT_EQ(u32_at(zip, 22), s);
  EXPECT_EQ(u16_at(zip, 26), n);
  // No extra field, which is why the name at 30 is followed directly by the data.
  EXPECT_EQ(u16_at(zip, 28), 0);
  EXPECT_EQ(std::string(zip.begin() + 30, zip.begin() + 30 + n), name);
  EXPECT_EQ(std::string(zip.begin() + 30 + n, zip.begin() + 30 + n + s), data);
  // Central directory after the data.
  const std::size_t cd = 30 + n + s;
  // With the sizes above the directory starts at 74 and the end record at 130, and 130 + 22 gives
  // the 152 bytes asserted first.
  EXPECT_EQ(u32_at(zip, cd), 0x02014B50u);
  EXPECT_EQ(u16_at(zip, cd + 4), 20);
  EXPECT_EQ(u16_at(zip, cd + 6), 20);
  EXPECT_EQ(u32_at(zip, cd + 16), crc);
  EXPECT_EQ(u32_at(zip, cd + 20), s);
  EXPECT_EQ(u32_at(zip, cd + 24), s);
  EXPECT_EQ(u16_at(zip, cd + 28), n);
  EXPECT_EQ(u32_at(zip, cd + 38), 0u);  // external attributes
  EXPECT_EQ(u32_at(zip, cd + 42), 0u);  // local header offset
  EXPECT_EQ(std::string(zip.begin() + cd + 46, zip.begin() + cd + 46 + n), name);
  // End record.
  const std::size_t end = cd + 46 + n;
  EXPECT_EQ(u32_at(zip, end), 0x06054B50u);
  // One entry on this disk and one in all; the size and offset of the directory follow, then an
  // empty archive comment.
  EXPECT_EQ(u16_at(zip, end + 8), 1);
  EXPECT_EQ(u16_at(zip, end + 10), 1);
  EXPECT_EQ(u32_at(zip, end + 12), 46 + n);
  EXPECT_EQ(u32_at(zip, end + 16), cd);
  EXPECT_EQ(u16_at(zip, end + 20), 0);

  // unzip reads every entry and checks its CRC, which judges the archive as a whole where the
  // checks above look at single fields.
  const auto tested = unzip({"-t", archive.string()}, dir.path());
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
}

TEST(WriteStoredZip, ManyEntriesPassUnzipInOrderWithTheirContents) {
  TempDir dir;
  write_bytes(dir.path() / "images" / "p1" / "001.png", bytes_of("first"));
  write_bytes(dir.path() / "images" / "p2" / "001.png", bytes_of("second"));
  write_bytes(dir.path() / "empty.bin", {});
  write_bytes(dir.path() / "größe.txt", bytes_of("non-ASCII name"));
  std::vector<std::uint8_t> large(3 << 20);
  // 131 is odd, so the bytes run through all 256 values before they repeat. A block shifted by
  // anything but a multiple of 256 would not compare equal after extraction.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 131);
  write_bytes(dir.path() / "large.raw", large);
  // The first path comes again at the end: a repeated input is stored as a second entry of the
  // same name, neither dropped nor refused.
  const std::vector<std::string> inputs = {
      (dir.path() / "images" / "p1" / "001.png").string(),
      (dir.path() / "images" / "p2" / "001.png").string(),
      (dir.path() / "empty.bin").string(),
      (dir.path() / "größe.txt").string(),
      (dir.path() / "large.raw").string(),
      (dir.path() / "images" / "p1" / "001.png").string(),
  };
  const fs::path archive = dir.path() / "all.zip";
  auto written = write_stored_zip(archive, inputs);
  ASSERT_TRUE(written.ok()) << written.error();

  const auto tested = unzip({"-t", archive.string()}, dir.path());
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  const auto listed = unzip({"-Z1", archive.string()}, dir.path());
  // unzip shows the UTF-8 name through its own code page, so that name is read from the archive.
  EXPECT_EQ(countOccurrences(listed.output, "\n"), 6) << listed.output;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(listed.output.rfind("p1/001.png\np2/001.png\nempty.bin\n", 0), 0u) << listed.output;
  EXPECT_NE(listed.output.find("\nlarge.raw\np1/001.png\n"), std::string::npos) << listed.output;
  // The empty entry: CRC 0 and both sizes 0, at offset 30 + 10 + 5 + 30 + 10 + 6.
  const auto zip = read_bytes(archive);
  EXPECT_EQ(u32_at(zip, 91 + 14), 0u);
  EXPECT_EQ(u32_at(zip, 91 + 18), 0u);
  EXPECT_EQ(u32_at(zip, 91 + 22), 0u);
  // The UTF-8 name follows the empty entry, its flags 0 all the same.
  EXPECT_EQ(u16_at(zip, 91 + 30 + 9 + 6), 0);
  // The empty entry has no data, so the next header is at 91 + 30 + 9 = 130 and its name at 160.
  // The name has 9 characters but 11 bytes, as ö and ß take two each in UTF-8.
  EXPECT_EQ(std::string(zip.begin() + 91 + 30 + 9 + 30, zip.begin() + 91 + 30 + 9 + 30 + 11), "größe.txt");

  // -o lets unzip overwrite without asking, so it cannot stop at a prompt.
  const auto extracted =
      unzip({"-o", "-q", archive.string(), "large.raw", "-d", (dir.path() / "x").string()}, dir.path());
  ASSERT_EQ(extracted.exit_code, 0) << extracted.output;
  EXPECT_EQ(read_bytes(dir.path() / "x" / "large.raw"), large);

  fs::copy_file(archive, artifacts_dir() / "archive.zip", fs::copy_options::overwrite_existing);
}

TEST(WriteStoredZip, AnEmptyListCreatesNothingAndLeavesAFileAlone) {
  TempDir dir;
  EXPECT_TRUE(fails_with(write_stored_zip(dir.path() / "new" / "a.zip", {}), "camera.zip_input_empty"));
  // The refusal comes before the archive's folder is made; below, it also comes before an existing
  // archive is truncated.
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  write_bytes(dir.path() / "kept.zip", bytes_of("old contents"));
  EXPECT_TRUE(fails_with(write_stored_zip(dir.path() / "kept.zip", {}), "camera.zip_input_empty"));
  EXPECT_EQ(read_bytes(dir.path() / "kept.zip"), bytes_of("old contents"));
}

TEST(WriteStoredZip, AFailedInputLeavesTheEntriesBeforeIt) {
  TempDir dir;
  write_bytes(dir.path() / "a.txt", bytes_of("alpha"));
  const fs::path archive = dir.path() / "partial.zip";
  auto written = write_stored_zip(archive, {(dir.path() / "a.txt").string(), (dir.path() / "missing.txt").string()});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
  const auto zip = read_bytes(archive);
  // The file ends after a.txt: 30 bytes of header, 5 of name and 5 of data. There is no central
  // directory or end record, so what is left is not a complete ZIP.
  ASSERT_EQ(zip.size(), 30u + 5u + 5u);
  EXPECT_EQ(u32_at(zip, 0), 0x04034B50u);
  EXPECT_EQ(std::string(zip.begin() + 30, zip.end()), "a.txtalpha");
}

TEST(WriteStoredZip, BadInputsAreRefusedWithAClearText) {
  TempDir dir;
  write_bytes(dir.path() / "a.txt", bytes_of("alpha"));
  fs::create_directories(dir.path() / "folder");
  // Opening a pipe for reading normally blocks until someone writes to it, and nobody does here,
  // so the writer has to refuse it without waiting.
  ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  const fs::path archive = dir.path() / "bad.zip";
  struct Case {
    std::string input;
    std::string code;  // an envelope's code, or empty for a plain text
    std::string text;  // the plain text, or a part of it
  };
  // Each input comes second, after a.txt, so the archive already exists and holds an entry when
  // the writer has to recognise its own path.
  const std::vector<Case> cases = {
      {"   ", "app.output_path_empty", ""},
      {(dir.path() / "folder").string(), "", "Is a directory (os error 21)"},
      {(dir.path() / "pipe").string(), "", "not a regular file: " + (dir.path() / "pipe").string()},
      // The archive itself, also under another spelling of its path.
      {archive.string(), "", "cannot add the archive to itself: " + archive.string()},
      {(dir.path() / "." / "bad.zip").string(), "", "cannot add the archive to itself"},
  };
  for (const auto& c : cases) {
    auto written = write_stored_zip(archive, {(dir.path() / "a.txt").string(), c.input});
    ASSERT_FALSE(written.ok()) << c.input;
    if (!c.code.empty()) {
      EXPECT_TRUE(fails_with(written, c.code)) << c.input;
    } else {
      EXPECT_NE(written.error().find(c.text), std::string::npos) << written.error();
    }
    // Only the first entry was written.
    EXPECT_EQ(fs::file_size(archive), 40u) << c.input;
  }
}

TEST(WriteStoredZip, EntriesBeyondTheFormatsRoomAreRefused) {
  TempDir dir;
  write_bytes(dir.path() / "a.txt", bytes_of("alpha"));
  write_bytes(dir.path() / "b.txt", bytes_of("bravo"));
  write_bytes(dir.path() / "c.txt", bytes_of("charlie"));
  const std::vector<std::string> inputs = {(dir.path() / "a.txt").string(), (dir.path() / "b.txt").string(),
                                           (dir.path() / "c.txt").string()};
  const fs::path archive = dir.path() / "limited.zip";
  struct Case {
    const char* what;
    camera_commands::ZipLimits limits;
    std::string refused;
    std::uintmax_t kept_bytes;  // the entries written before the refusal
  };
  // The limits are the number of entries and the highest size or offset. a.txt and b.txt take 40
  // bytes each, 80 together; c.txt needs 30 + 5 + 7 = 42 and would end at 122, past 110. With a
  // limit of 4 the 5 bytes of a.txt are already too many, and the archive is left empty.
  const std::vector<Case> cases = {
      {"a third entry when two fit", {2, 0xFFFFFFFF}, "c.txt", 80},
      {"an entry that ends past the offsets' room", {0xFFFF, 110}, "c.txt", 80},
      {"an entry larger than a size field", {0xFFFF, 4}, "a.txt", 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(
        fails_with(write_stored_zip(archive, inputs, c.limits), "camera.zip_entry_too_large", {{"name", c.refused}}))
        << c.what;
    EXPECT_EQ(fs::file_size(archive), c.kept_bytes) << c.what;
  }
  // The real limits let all three through.
  ASSERT_TRUE(write_stored_zip(archive, inputs).ok());
  EXPECT_EQ(unzip({"-t", archive.string()}, dir.path()).exit_code, 0);
}

}  // namespace

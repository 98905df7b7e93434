#pragma once
// The program's own ZIP writer, body of create_image_zip: every input stored uncompressed, fixed
// version numbers, no time stamps, extra fields, comments or data descriptors, no ZIP64. Each
// input is read whole before its local header is written, so no header is patched afterwards.
//
// Stateless; each call runs on one thread of the runtime's blocking pool and holds at most one
// input in memory.

#include "common/result.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zanthore::camera_commands {

// The room the format's fields leave: 16-bit entry counts and name lengths, 32-bit sizes and
// offsets. Every entry is checked against them before it is written; tests lower them.
struct ZipLimits {
  std::uint32_t max_entries = 0xFFFF;
  std::uint64_t max_field = 0xFFFFFFFF;  // entry size, local header offset, directory offset and size
};

// Packs the files (texts as sent, resolved as output paths) into archive_path, which the command
// resolved. Returns archive_path as text. The first failure ends the call; the archive then holds
// the entries written before it and no central directory.
Result<std::string> write_stored_zip(const std::filesystem::path& archive_path, const std::vector<std::string>& files,
                                     const ZipLimits& limits = {});

// The entry name of an input text: the part below a folder "images", else the bare file name,
// else "frame.png".
std::string zip_entry_name(std::string_view path_text);

// One little-endian integer, written completely.
Result<void> write_u16_le(std::FILE* file, std::uint16_t value);
Result<void> write_u32_le(std::FILE* file, std::uint32_t value);

}  // namespace zanthore::camera_commands

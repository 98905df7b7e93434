#include "ipc/camera_result_records.h"

#include <cstring>

namespace zanthore {
namespace {

// Decimal text of every byte value followed by a comma, so each byte costs one table look-up
// and one four-byte copy.
struct ByteTexts {
  char text[256][4];
  std::uint8_t length[256];

  constexpr ByteTexts() : text{}, length{} {
    for (int value = 0; value < 256; ++value) {
      int n = 0;
      if (value >= 100) text[value][n++] = static_cast<char>('0' + value / 100);
      if (value >= 10) text[value][n++] = static_cast<char>('0' + value / 10 % 10);
      text[value][n++] = static_cast<char>('0' + value % 10);
      text[value][n++] = ',';
      length[value] = static_cast<std::uint8_t>(n);
    }
  }
};

constexpr ByteTexts kByteTexts;

// Room for the six keys, five integers and the brackets around the data.
constexpr std::size_t kFrameHeaderRoom = 160;

}  // namespace

void write_frame_data(std::string& out, const CapturedFrame& frame) {
  // Digits go through a small staging block so the output grows by block appends into the
  // capacity the caller reserved, and is never filled twice.
  constexpr std::size_t kBlock = 64 * 1024;
  char block[kBlock];
  std::size_t used = 0;
  block[used++] = '[';
  const std::size_t count = frame.data.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (used > kBlock - 8) {
      out.append(block, used);
      used = 0;
    }
    const std::uint8_t byte = frame.data[i];
    std::memcpy(block + used, kByteTexts.text[byte], 4);
    used += kByteTexts.length[byte];
  }
  if (count != 0) --used;  // the comma after the last byte
  block[used++] = ']';
  out.append(block, used);
}

std::string to_json(const CapturedFrame& frame) {
  std::string out;
  out.reserve(kFrameHeaderRoom + frame.data.size() * 4);
  write_json(out, frame);
  return out;
}

std::string CameraResolution::to_json(std::int32_t width, std::int32_t height) {
  return zanthore::to_json(CameraResolution{width, height});
}

}  // namespace zanthore

// The JPEG of a preview frame: colours decoded back for every channel layout and a padded stride,
// and the frames it refuses with their codes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camera/frame_images.h"
#include "common/error_code.h"
#include "preview_stream/preview_jpeg.h"
#include "vrex_testing/ChildProcess.h"

namespace zanthore::preview_stream {
namespace {

// Values run from 0 to 255, red first. banded_frame writes them blue first and the decoded image
// is read red first, so an encoder that mixed up the two orders would swap red and blue and fail
// the comparison.
struct Rgb {
  int r, g, b;
};

// A frame of four vertical colour bands, in the bridge's byte order (grey, BGR or BGRA), each row
// padded to `stride` bytes with a byte that must never show.
std::vector<std::uint8_t> banded_frame(int width, int height, int channels, int stride, const std::vector<Rgb>& bands) {
  // The whole buffer starts as 0xEE and the loops overwrite only the pixels, so the padding keeps
  // that value. The stride must be at least width * channels, or rows overlap and the last one
  // runs past the end.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stride) * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Integer division picks the band: with width 64 and four bands, x = 15 gives 60 / 64 = 0, x
      // = 16 gives 1 and x = 63 gives 3. As x stays below width, the index stays in range.
      const Rgb& c = bands[static_cast<std::size_t>(x * static_cast<int>(bands.size()) / width)];
      std::uint8_t* pixel =
          bytes.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
      if (channels == 1) {
        // Only red is stored, so grey bands need three equal values: the test compares all three
        // decoded channels.
        pixel[0] = static_cast<std::uint8_t>(c.r);
      } else {
        pixel[0] = static_cast<std::uint8_t>(c.b), pixel[1] = static_cast<std::uint8_t>(c.g),
        pixel[2] = static_cast<std::uint8_t>(c.r);
        // The fourth byte is zero, so an encoder that applied it as opacity would lose the
        // colours.
        if (channels == 4) pixel[3] = 0x00;
      }
    }
  }
  return bytes;
}

RasterImage decode(const std::vector<std::uint8_t>& jpeg) {
  TempDir dir;
  const auto path = dir.path() / "frame.jpg";
  // The temporary stream closes at the end of this statement, which flushes the file before it is
  // decoded.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  auto image = camera_commands::decode_image_file(path);
  EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error());
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed decode is
  // recorded above and an empty image goes back to the caller.
  return image.ok() ? *image : RasterImage{};
}

struct LayoutCase {
  const char* name;
  int channels;
  int stride_padding;
  std::vector<Rgb> bands;
};

TEST(PreviewJpeg, ColoursSurviveEveryChannelLayout) {
  const std::vector<Rgb> colours{{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {240, 240, 240}};
  const std::vector<Rgb> greys{{10, 10, 10}, {90, 90, 90}, {170, 170, 170}, {250, 250, 250}};
  const std::vector<LayoutCase> cases{
      {"grey", 1, 0, greys},
      {"bgr", 3, 0, colours},
      {"bgra", 4, 0, colours},
      {"bgr with padded rows", 3, 7, colours},
      {"grey with padded rows", 1, 5, greys},
  };
  const int width = 64, height = 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the padded BGR case this is 64 * 3 + 7 = 199 bytes per row.
    const int stride = width * c.channels + c.stride_padding;
    const auto bytes = banded_frame(width, height, c.channels, stride, c.bands);
    auto jpeg = frame_to_jpeg(bytes, {width, height, c.channels, stride});
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    const RasterImage image = decode(*jpeg);
    ASSERT_EQ(image.width, 64u);
    ASSERT_EQ(image.height, 32u);
    ASSERT_EQ(image.channels, 3u);
    for (std::size_t band = 0; band < c.bands.size(); ++band) {
      // The middle of each band, away from the blur of its edges.
      const std::size_t x = band * 16 + 8, y = 16;
      // Decoded rows are read as packed, three bytes per pixel even for grey input. Band 2 is
      // sampled at x = 40, offset (16 * 64 + 40) * 3 = 3192.
      const std::uint8_t* pixel = image.pixels.data() + (y * image.width + x) * 3;
      // JPEG is lossy, hence a tolerance instead of equality.
      EXPECT_NEAR(pixel[0], c.bands[band].r, 12) << "band " << band;
      EXPECT_NEAR(pixel[1], c.bands[band].g, 12) << "band " << band;
      EXPECT_NEAR(pixel[2], c.bands[band].b, 12) << "band " << band;
    }
  }
}

struct RefusalCase {
  const char* name;
  PreviewFrameInfo info;
  // The real buffer length, set apart from the metadata so that the two can disagree.
  std::size_t bytes;
  std::string code;
  AppError::Params params;
};

TEST(PreviewJpeg, RefusesFramesItCannotReadSafely) {
  // Each row has one fault. The channel cases carry full buffers (8 * 4 = 32, 20 * 4 = 80), so
  // only the channel count can be refused.
  const std::vector<RefusalCase> cases{
      {"no width", {0, 4, 3, 12}, 48, "preview.invalid_frame_metadata", {}},
      {"negative height", {4, -1, 3, 12}, 48, "preview.invalid_frame_metadata", {}},
      {"no channels", {4, 4, 0, 12}, 48, "preview.invalid_frame_metadata", {}},
      {"no stride", {4, 4, 3, 0}, 48, "preview.invalid_frame_metadata", {}},
      {"rows shorter than their pixels", {4, 4, 3, 11}, 48, "preview.invalid_frame_metadata", {}},
      {"short buffer",
       {4, 4, 3, 12},
       47,
       "preview.frame_buffer_too_small",
       {{"actual", "47"}, {"expected_min_len", "48"}}},
      {"two channels", {4, 4, 2, 8}, 32, "preview.unsupported_channels", {{"channels", "2"}}},
      {"five channels", {4, 4, 5, 20}, 80, "preview.unsupported_channels", {{"channels", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes(c.bytes, 0x80);
    auto jpeg = frame_to_jpeg(bytes, c.info);
    ASSERT_FALSE(jpeg.ok());
    const auto error = parse_envelope(jpeg.error());
    ASSERT_TRUE(error.has_value()) << jpeg.error();
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->params(), c.params);
  }
}

TEST(PreviewJpeg, EncoderRefusalComesBackAsItsMessage) {
  // Beyond the largest side a JPEG can hold: libjpeg's own message, not an envelope.
  const int width = 70000;
  // One row of 70000 grey bytes matches its metadata exactly, so the refusal comes from the
  // encoder and not from the frame checks.
  const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width), 0x40);
  auto jpeg = frame_to_jpeg(bytes, {width, 1, 1, width});
  ASSERT_FALSE(jpeg.ok());
  EXPECT_FALSE(parse_envelope(jpeg.error()).has_value());
  EXPECT_NE(jpeg.error().find("65500"), std::string::npos) << jpeg.error();
}

}  // namespace
}  // namespace zanthore::preview_stream

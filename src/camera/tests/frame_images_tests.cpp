// Frames turned into luma, the greyscale PNG, the JPEG thumbnails and the Lanczos resize, with
// libpng, libjpeg and zlib reading back what was written.
#include "camera/frame_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>

#include "camera_files_support.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace zanthore;
using namespace camera_files_test;

// Takes the sizes as given, without checking them against each other or the data, because the
// validation tests need frames that contradict themselves.
CapturedFrame make_frame(std::int32_t width, std::int32_t height, std::int32_t channels, std::int32_t step,
                         std::vector<std::uint8_t> data) {
  CapturedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.channels = channels;
  frame.step = step;
  frame.data.assign(data.begin(), data.end());
  return frame;
}

// A frame whose every pixel holds the given bytes.
CapturedFrame uniform_frame(std::int32_t width, std::int32_t height, const std::vector<std::uint8_t>& pixel) {
  // The channel count is the number of bytes in the pixel, and the rows are packed: three bytes
  // and a width of 4 give a step of 12.
  const auto channels = static_cast<std::int32_t>(pixel.size());
  std::vector<std::uint8_t> data;
  for (std::int32_t i = 0; i < width * height; ++i) data.insert(data.end(), pixel.begin(), pixel.end());
  return make_frame(width, height, channels, width * channels, std::move(data));
}

std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Each byte is widened before it is shifted. As a plain int, a first byte of 0x80 or more would
  // be shifted into the sign bit. The caller makes sure that four bytes follow the position.
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

// The parts of a PNG that the tests compare, read without the library that wrote the file.
struct PngLayout {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  std::vector<std::uint8_t> rows;  // inflated IDAT: one filter byte, then the samples, per row
};

// Walks the chunks by hand, gathers the header and the compressed data, and inflates the rows
// without undoing a filter. It returns a value, so it can only use EXPECT checks; the caller's own
// size checks have to stop a test that would index too far.
PngLayout parse_png(const std::vector<std::uint8_t>& file) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  PngLayout png;
  EXPECT_TRUE(file.size() > 8 && std::equal(kSignature, kSignature + 8, file.begin()));
  std::vector<std::uint8_t> compressed;
  // A chunk takes at least 12 bytes: length, type and checksum with no data between them.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = big_endian(file, at);
    const std::string type(file.begin() + at + 4, file.begin() + at + 8);
    const std::size_t data = at + 8;
    if (type == "IHDR") {
      png.width = big_endian(file, data);
      png.height = big_endian(file, data + 4);
      png.bit_depth = file[data + 8];
      png.colour_type = file[data + 9];
    } else if (type == "IDAT") {
      // A PNG may spread one zlib stream over several IDAT chunks, so the pieces are joined before
      // they are inflated.
      compressed.insert(compressed.end(), file.begin() + data, file.begin() + data + length);
    }
    // Steps over the data and the four checksum bytes, which are not verified. The 13-byte IHDR at
    // offset 8 has its data at 16, so the next chunk starts at 16 + 13 + 4 = 33.
    at = data + length + 4;
  }
  // Room for one byte per sample and one filter byte per row, so 640 x 480 needs 480 x 641 =
  // 307680 bytes. This fits only 8-bit grey; more data makes uncompress report an error.
  uLongf inflated = static_cast<uLongf>(png.height) * (png.width + 1);
  png.rows.resize(inflated);
  EXPECT_EQ(uncompress(png.rows.data(), &inflated, compressed.data(), compressed.size()), Z_OK);
  // uncompress stored the true length, so cutting to it lets the caller notice rows that are too
  // few.
  png.rows.resize(inflated);
  return png;
}

// The level rises by 1 per column and by 2 per row and wraps at 256, so x = 255, y = 1 gives 1. A
// row written one place too high, too low or sideways therefore differs from the expected one.
LumaFrame gradient_luma(std::uint32_t width, std::uint32_t height) {
  LumaFrame frame;
  frame.width = width;
  frame.height = height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) frame.data.push_back(static_cast<std::uint8_t>((x + 2 * y) & 0xFF));
  }
  return frame;
}

RasterImage raster(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                   std::vector<std::uint8_t> pixels) {
  return RasterImage{width, height, channels, std::move(pixels)};
}

// ---- Frames ----------------------------------------------------------------------------------

TEST(FrameToLuma, WeighsBlueGreenRedAndIgnoresTheFourthByte) {
  struct Case {
    std::vector<std::uint8_t> pixel;
    std::uint8_t luma;
  };
  // Pure blue, green and red give 29, 149 and 77, which add up to 255, so white stays white. The
  // familiar weights 0.299 and 0.587 would give 76.2 for red and 149.7 for green, which round to
  // 76 and 150, so these cases fix the exact arithmetic and not just the proportions.
  const std::vector<Case> cases = {
      {{10, 20, 30, 255}, 22}, {{255, 255, 255, 255}, 255}, {{0, 0, 0, 0}, 0},
      {{0, 0, 255}, 77},       {{255, 255, 255}, 255},      {{0, 0, 0}, 0},
      {{255, 0, 0}, 29},       {{0, 255, 0, 9}, 149},
  };
  for (const auto& c : cases) {
    auto luma = camera_commands::frame_to_luma(uniform_frame(3, 2, c.pixel));
    ASSERT_TRUE(luma.ok()) << luma.error();
    EXPECT_EQ(luma->width, 3u);
    EXPECT_EQ(luma->height, 2u);
    // Six samples for 3 x 2 pixels, whatever the number of bytes per pixel.
    EXPECT_EQ(luma->data, std::vector<std::uint8_t>(6, c.luma)) << "pixel of " << c.pixel.size() << " bytes";
  }
}

TEST(FrameToLuma, GreyRowsAreCutToTheirWidth) {
  std::vector<std::uint8_t> bytes(12);
  // Each byte holds its own offset, so the expected lists below show directly which bytes were
  // taken.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);

  // Ten bytes for a frame that needs eight: the two at the end must not appear in the result.
  auto packed = camera_commands::capture_image_frame(make_frame(4, 2, 1, 4, {bytes.begin(), bytes.begin() + 10}));
  ASSERT_TRUE(packed.ok()) << packed.error();
  EXPECT_EQ(packed->data, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));

  // With a step of 6 the rows start at offsets 0 and 6, so bytes 4, 5, 10 and 11 are padding and
  // are dropped.
  auto padded = camera_commands::capture_image_frame(make_frame(4, 2, 1, 6, bytes));
  ASSERT_TRUE(padded.ok()) << padded.error();
  EXPECT_EQ(padded->data, (std::vector<std::uint8_t>{0, 1, 2, 3, 6, 7, 8, 9}));
}

TEST(FrameToLuma, TwoChannelsAreRefusedByBothConversions) {
  TempDir dir;
  // The sizes, the step and the data length all agree, so the channel count is the only ground for
  // refusal. The two conversions report it under different codes.
  const CapturedFrame frame = uniform_frame(4, 2, {1, 2});
  EXPECT_TRUE(
      fails_with(camera_commands::frame_to_luma(frame), "camera.unsupported_frame_channels", {{"channels", "2"}}));
  const fs::path thumb = dir.path() / "new" / "thumb.jpg";
  EXPECT_TRUE(fails_with(camera_commands::write_frame_thumbnail(frame, thumb, 85),
                         "auto_exposure.unsupported_frame_channels", {{"channels", "2"}}));
  // The refusal has to come before the output folder is created.
  EXPECT_FALSE(fs::exists(thumb.parent_path()));
}

TEST(ValidateFrame, RefusesBadSizesShortRowsAndShortData) {
  struct Case {
    const char* what;
    CapturedFrame frame;
    std::string code;
    Params params;
  };
  // Each frame breaks one rule. A colour row may end at the last pixel's red byte, so four BGRA
  // pixels need 3 x 4 + 3 = 15 bytes and 14 is refused, while four BGR pixels need 12 and 11 is
  // refused. The check after the loop picks the short grey row by its index 4, so new cases belong
  // after it.
  const std::vector<Case> cases = {
      {"zero width",
       make_frame(0, 2, 1, 4, std::vector<std::uint8_t>(8)),
       "camera.invalid_frame_meta",
       {{"purpose", "image"}}},
      {"negative height",
       make_frame(4, -1, 1, 4, std::vector<std::uint8_t>(8)),
       "camera.invalid_frame_meta",
       {{"purpose", "image"}}},
      {"zero step",
       make_frame(4, 2, 1, 0, std::vector<std::uint8_t>(8)),
       "camera.invalid_frame_meta",
       {{"purpose", "image"}}},
      {"zero channels",
       make_frame(4, 2, 0, 4, std::vector<std::uint8_t>(8)),
       "camera.invalid_frame_meta",
       {{"purpose", "image"}}},
      {"grey row shorter than its width",
       make_frame(4, 2, 1, 3, std::vector<std::uint8_t>(8)),
       "camera.invalid_frame_meta",
       {{"purpose", "image"}}},
      {"BGR row one byte short",
       make_frame(4, 2, 3, 11, std::vector<std::uint8_t>(24)),
       "camera.invalid_frame_meta",
       {{"purpose", "image"}}},
      {"BGRA row without the last pixel's red",
       make_frame(4, 2, 4, 14, std::vector<std::uint8_t>(32)),
       "camera.invalid_frame_meta",
       {{"purpose", "image"}}},
      {"99 bytes for 10 x 10",
       make_frame(10, 10, 1, 10, std::vector<std::uint8_t>(99)),
       "camera.frame_buffer_too_small",
       {{"purpose", "image"}, {"actual", "99"}, {"expected_min_len", "100"}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(camera_commands::capture_image_frame(c.frame), c.code, c.params)) << c.what;
  }
  // The purpose names the caller's use.
  EXPECT_TRUE(fails_with(camera_commands::validate_frame(cases[4].frame, "thumbnail"), "camera.invalid_frame_meta",
                         {{"purpose", "thumbnail"}}));
}

TEST(ValidateFrame, AcceptsRowsThatEndAtTheLastPixelsRedByte) {
  // BGRA rows of 15 bytes: the last pixel's fourth byte lies outside the row and is never read.
  auto bgra = camera_commands::capture_image_frame(make_frame(4, 2, 4, 15, std::vector<std::uint8_t>(30, 200)));
  ASSERT_TRUE(bgra.ok()) << bgra.error();
  // Equal blue, green and red give the same level as luma, so a byte taken from the wrong place
  // would have to come from outside the rows to go unnoticed.
  EXPECT_EQ(bgra->data, std::vector<std::uint8_t>(8, 200));
  // Longer data than height x step is accepted; the extra bytes are not read.
  auto bgr = camera_commands::capture_image_frame(make_frame(4, 2, 3, 12, std::vector<std::uint8_t>(40, 100)));
  ASSERT_TRUE(bgr.ok()) << bgr.error();
  EXPECT_EQ(bgr->data, std::vector<std::uint8_t>(8, 100));
}

// ---- PNG -------------------------------------------------------------------------------------

TEST(WriteFramePng, WritesUnfilteredEightBitGreyIntoANewFolderAndLogsItsTiming) {
  TempDir dir;
  const fs::path output = dir.path() / "not" / "yet" / "frame.png";
  const LumaFrame frame = gradient_luma(640, 480);
  // The job gets a copy of the frame, because the job is moved away and the original is compared
  // with the file afterwards.
  PendingFrameImage job{"cam-7", output, output.string(), frame};

  // The timing line goes to standard output, so the capture has to surround the write and nothing
  // else.
  testing::internal::CaptureStdout();
  auto written = camera_commands::write_frame_png(std::move(job));
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written.value(), output.string());

  const PngLayout png = parse_png(read_bytes(output));
  EXPECT_EQ(png.width, 640u);
  EXPECT_EQ(png.height, 480u);
  EXPECT_EQ(png.bit_depth, 8);
  EXPECT_EQ(png.colour_type, 0);
  // Fatal, because the loop below indexes the rows by this size.
  ASSERT_EQ(png.rows.size(), 480u * 641u);
  for (std::size_t y = 0; y < 480; ++y) {
    // Filter type 0 means that the samples are stored as they are, which is what allows the direct
    // comparison that follows.
    ASSERT_EQ(png.rows[y * 641], 0) << "filter byte of row " << y;
    ASSERT_TRUE(
        std::equal(frame.data.begin() + y * 640, frame.data.begin() + (y + 1) * 640, png.rows.begin() + y * 641 + 1))
        << "samples of row " << y;
  }

  const std::string prefix =
      "[app] [info] DEBUG-image-capture-timing stage=write_pending_frame_image deviceId=cam-7 mkdirMs=";
  // Searching backwards from position 0 can only match at the very start, so nothing may be
  // printed ahead of this line.
  EXPECT_EQ(console.rfind(prefix, 0), 0u) << console;
  EXPECT_NE(console.find(" pngWriteMs="), std::string::npos) << console;
  EXPECT_NE(console.find(" totalMs="), std::string::npos) << console;
  EXPECT_NE(console.find(" file_path=" + output.string() + "\n"), std::string::npos) << console;

  fs::copy_file(output, artifacts_dir() / "frame.png", fs::copy_options::overwrite_existing);
}

TEST(WriteFramePng, ReportsTheSystemsTextAndLogsNothingOnFailure) {
  TempDir dir;
  write_bytes(dir.path() / "file", {1});
  testing::internal::CaptureStdout();
  // A folder where a file stands cannot be created.
  auto written = camera_commands::write_frame_png({"cam", dir.path() / "file" / "frame.png", "x", gradient_luma(4, 4)});
  // The capture ends before the first fatal check, since leaving the test early would keep
  // standard output redirected.
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(written.ok());
  // The caller gets the operating system's message with its error number.
  EXPECT_NE(written.error().find("(os error"), std::string::npos) << written.error();
  EXPECT_EQ(console, "");
}

// ---- JPEG thumbnails -------------------------------------------------------------------------

TEST(WriteFrameThumbnail, KeepsTheFullSizeAndPutsRedAndBlueInPlace) {
  TempDir dir;
  // Left half red, right half blue, in the frame's blue-green-red order; BGR and BGRA.
  for (const std::int32_t channels : {3, 4}) {
    // Five bytes of padding make the steps 101 and 133, so a writer that ignored the step would
    // shift the colours a little further with each row.
    const std::int32_t width = 32, height = 16, step = width * channels + 5;
    // The buffer starts as zeros, so green stays 0 and so does the fourth byte of BGRA. The
    // colours must still come out at full strength, which shows that the fourth byte is not used
    // as opacity.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(step) * height);
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        std::uint8_t* pixel = data.data() + y * step + x * channels;
        pixel[0] = x < width / 2 ? 0 : 255;
        pixel[2] = x < width / 2 ? 255 : 0;
      }
    }
    const fs::path output = dir.path() / ("thumb" + std::to_string(channels) + ".jpg");
    auto written = camera_commands::write_frame_thumbnail(make_frame(width, height, channels, step, data), output, 95);
    ASSERT_TRUE(written.ok()) << written.error();

    // Baseline: a start-of-frame marker 0 and no progressive one.
    const auto jpeg = read_bytes(output);
    // A plain byte search is enough here: in JPEG scan data a 0xFF is followed by a zero or a
    // restart marker, so compressed pixels cannot imitate a frame marker.
    const auto has_marker = [&](std::uint8_t marker) {
      for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
      }
      return false;
    };
    EXPECT_TRUE(has_marker(0xC0));
    EXPECT_FALSE(has_marker(0xC2));

    auto image = camera_commands::decode_image_file(output);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->width, 32u);
    EXPECT_EQ(image->height, 16u);
    ASSERT_EQ(image->channels, 3u);
    // Row 8, columns 4 and 28, both well away from the colour change at column 16, where
    // compression mixes the halves. The decoded order is red, green, blue, so index 0 must be high
    // on the left and index 2 on the right. The wide limits allow for lossy colours.
    const std::uint8_t* left = image->pixels.data() + (8 * 32 + 4) * 3;
    const std::uint8_t* right = image->pixels.data() + (8 * 32 + 28) * 3;
    EXPECT_GT(left[0], 200);
    EXPECT_LT(left[2], 60);
    EXPECT_LT(right[0], 60);
    EXPECT_GT(right[2], 200);
  }
}

TEST(WriteLumaThumbnail, RefusesBadSizesBeforeTouchingTheDisk) {
  TempDir dir;
  const std::string path = (dir.path() / "new" / "thumb.jpg").string();
  // The buffers are sized so that only the intended rule is broken: 70000 x 10 is exactly 700000
  // bytes, leaving just the side that is too long, and six bytes fit 3 x 2, leaving just the blank
  // path.
  const std::vector<std::uint8_t> five(5), six(6), big(700000);
  EXPECT_TRUE(fails_with(camera_commands::write_luma_thumbnail(five, 3, 2, path, 85),
                         "camera.thumbnail_length_mismatch", {{"expected", "6"}, {"actual", "5"}}));
  EXPECT_TRUE(fails_with(camera_commands::write_luma_thumbnail(five, 0, 2, path, 85), "camera.thumbnail_invalid_size"));
  EXPECT_TRUE(fails_with(camera_commands::write_luma_thumbnail(five, 5, 0, path, 85), "camera.thumbnail_invalid_size"));
  EXPECT_TRUE(
      fails_with(camera_commands::write_luma_thumbnail(big, 70000, 10, path, 85), "camera.thumbnail_size_overflow"));
  EXPECT_TRUE(fails_with(camera_commands::write_luma_thumbnail(six, 3, 2, "  ", 85), "app.output_path_empty"));
  // None of the refusals may have created the folder.
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(WriteLumaThumbnail, ClampsTheQualityToOneAndOneHundred) {
  TempDir dir;
  // The fixed seed gives the same noise on each run. Noise has detail at all scales, so the
  // quality setting clearly changes the file.
  std::mt19937 noise(7);
  std::vector<std::uint8_t> luma(64 * 48);
  for (auto& v : luma) v = static_cast<std::uint8_t>(noise());
  // Each quality gets a file of its own, and whole files are compared, so two settings count as
  // equal only when their bytes are identical.
  const auto thumb = [&](std::uint8_t quality) {
    const fs::path file = dir.path() / ("q" + std::to_string(quality) + ".jpg");
    auto written = camera_commands::write_luma_thumbnail(luma, 64, 48, file.string(), quality);
    EXPECT_TRUE(written.ok()) << written.error();
    return read_bytes(file);
  };
  // A quality of 0 must act as 1 and 255 as 100. The third comparison shows that the setting has
  // an effect at all, without which the first two would prove nothing.
  EXPECT_EQ(thumb(0), thumb(1));
  EXPECT_EQ(thumb(255), thumb(100));
  EXPECT_NE(thumb(1), thumb(100));

  // Written by the calls above, so this has to follow them.
  auto image = camera_commands::decode_image_file(dir.path() / "q100.jpg");
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 48u);
}

// ---- Image thumbnails ------------------------------------------------------------------------

TEST(MakeImageThumbnail, StretchesAPngToExactlyTheGivenSize) {
  TempDir dir;
  const fs::path source = dir.path() / "source.png";
  // The source is 2:1 and the thumbnail 4:3. Keeping the proportions would give a 640 x 320
  // picture with 80 rows of border above and below, and rows 0 and 479 would then not be white.
  LumaFrame white{FrameBytes(1000 * 500, 255), 1000, 500};
  ASSERT_TRUE(camera_commands::write_frame_png({"cam", source, source.string(), white}).ok());

  const fs::path thumb = dir.path() / "thumbs" / "t.jpg";
  auto made = camera_commands::make_image_thumbnail(thumb, source, 640, 480, 90);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), thumb.string());
  auto image = camera_commands::decode_image_file(thumb);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 640u);
  EXPECT_EQ(image->height, 480u);
  // The source is grey, but the thumbnail is stored with three channels.
  EXPECT_EQ(image->channels, 3u);
  // Stretched, not letter-boxed: the top and bottom rows are as white as the middle.
  for (const std::size_t y : {0u, 240u, 479u}) EXPECT_GT(image->pixels[(y * 640 + 320) * 3], 250) << "row " << y;
}

TEST(MakeImageThumbnail, ReadsAJpegSource) {
  TempDir dir;
  // The long extension in capitals must be recognised as JPEG too.
  const fs::path source = dir.path() / "source.JPEG";
  ASSERT_TRUE(
      camera_commands::write_luma_thumbnail(std::vector<std::uint8_t>(40 * 30, 128), 40, 30, source.string(), 90).ok());
  const fs::path thumb = dir.path() / "t.jpg";
  ASSERT_TRUE(camera_commands::make_image_thumbnail(thumb, source, 10, 20, 90).ok());
  auto image = camera_commands::decode_image_file(thumb);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 10u);
  EXPECT_EQ(image->height, 20u);
  // The pixel at row 10, column 5. The grey has been through two lossy JPEG passes, hence the
  // tolerance of 3.
  EXPECT_NEAR(image->pixels[(10 * 10 + 5) * 3], 128, 3);
}

TEST(MakeImageThumbnail, RefusesHugeSizesBeforeAnyFileIsTouched) {
  TempDir dir;
  const fs::path source = dir.path() / "source.png";
  ASSERT_TRUE(camera_commands::write_frame_png({"cam", source, source.string(), gradient_luma(8, 8)}).ok());
  // Two of these have a side above 65535. In 40000 x 40000 each side fits, and its 1.6 billion
  // pixels are also far above the pixel limit, yet the overflow code is expected, so that check
  // has to come before the pixel count.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{70000, 10}, {10, 65536}, {40000, 40000}};
  for (const auto& [width, height] : sizes) {
    EXPECT_TRUE(
        fails_with(camera_commands::make_image_thumbnail(dir.path() / "new" / "t.jpg", source, width, height, 85),
                   "camera.thumbnail_size_overflow"))
        << width << " x " << height;
  }
  // Sizes the format holds but that would take gigabytes (16384 x 16384 from an 8 x 8 image):
  // refused by their pixel count, at once.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> too_many = {{16384, 16384}, {4097, 4096}, {65535, 257}};
  // The limit is 4096 x 4096 = 16777216 pixels. 4097 x 4096 is a single column above it, and 65535
  // x 257 = 16842495 goes above it with the longest side allowed.
  for (const auto& [width, height] : too_many) {
    // The time limit proves that the refusal comes from the sizes alone, without a large buffer
    // being filled first.
    const auto start = std::chrono::steady_clock::now();
    const auto refused = camera_commands::make_image_thumbnail(dir.path() / "new" / "t.jpg", source, width, height, 85);
    EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(std::chrono::milliseconds(500)));
    EXPECT_TRUE(fails_with(refused, "camera.thumbnail_too_large",
                           {{"width", std::to_string(width)}, {"height", std::to_string(height)}, {"max_pixels", "16777216"}}))
        << width << " x " << height;
  }
  // The output folder would have been made by an attempt that got past the size checks.
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  // The largest side the format holds is still accepted by the check, and a thumbnail of the most
  // pixels is made.
  EXPECT_TRUE(camera_commands::check_thumbnail_size(65535, 1).ok());
  // Exactly at the pixel limit, so the limit itself is allowed.
  const auto largest = camera_commands::make_image_thumbnail(dir.path() / "t.jpg", source, 4096, 4096, 85);
  EXPECT_TRUE(largest.ok()) << largest.error();
}

TEST(MakeImageThumbnail, BadSourcesGiveTheReadersText) {
  TempDir dir;
  const fs::path png = dir.path() / "good.png";
  ASSERT_TRUE(camera_commands::write_frame_png({"cam", png, png.string(), gradient_luma(16, 16)}).ok());
  const auto good = read_bytes(png);
  // The bytes are a valid PNG, so these two fail only because of their names: the format is chosen
  // by the extension and not by the content.
  write_bytes(dir.path() / "image.bmp", good);
  write_bytes(dir.path() / "image", good);
  write_bytes(dir.path() / "garbage.png", std::vector<std::uint8_t>(100, 'x'));
  // The signature and the IHDR chunk take 8 + 25 = 33 bytes, so 40 cuts the file inside the header
  // of the next chunk: it looks like a PNG at first and fails later.
  write_bytes(dir.path() / "truncated.png", {good.begin(), good.begin() + 40});
  write_bytes(dir.path() / "empty.jpg", {});
  write_bytes(dir.path() / "garbage.jpg", std::vector<std::uint8_t>(100, 'x'));
  fs::create_directories(dir.path() / "folder.png");
  // Opening a pipe for reading waits until somebody opens it for writing, so the source must be
  // recognised as no regular file first; otherwise the test would hang here.
  ASSERT_EQ(mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  struct Case {
    const char* source;
    std::string error;  // empty: any reader text
  };
  const std::vector<Case> cases = {
      {"missing.png", "No such file or directory (os error 2)"},
      {"folder.png", "Is a directory (os error 21)"},
      {"pipe.png", "not a regular file: " + (dir.path() / "pipe.png").string()},
      {"image.bmp", "The file extension `.bmp` was not recognized as an image format"},
      {"image", "The image format could not be determined"},
      {"garbage.png", ""},
      {"truncated.png", ""},
      {"empty.jpg", ""},
      {"garbage.jpg", ""},
  };
  for (const auto& c : cases) {
    const fs::path thumb = dir.path() / "out" / (std::string(c.source) + ".jpg");
    auto made = camera_commands::make_image_thumbnail(thumb, dir.path() / c.source, 64, 48, 85);
    ASSERT_FALSE(made.ok()) << c.source;
    // Errors from reading the source are passed on as plain text and not wrapped in a coded
    // envelope.
    EXPECT_FALSE(parse_envelope(made.error()).has_value()) << made.error();
    EXPECT_FALSE(made.error().empty()) << c.source;
    // For damaged files the wording comes from the decoding library, so only its presence is
    // checked.
    if (!c.error.empty()) {
      EXPECT_EQ(made.error(), c.error) << c.source;
    }
    // The source has to be read and decoded before the thumbnail file is created, so a failure
    // leaves no half-made file.
    EXPECT_FALSE(fs::exists(thumb)) << c.source;
  }
}

// ---- Lanczos-3 resize ------------------------------------------------------------------------

TEST(ResizeLanczos3, KeepsAnImageOfTheSameSizeAndAConstantImage) {
  std::mt19937 noise(3);
  std::vector<std::uint8_t> pixels(13 * 7 * 2);
  for (auto& v : pixels) v = static_cast<std::uint8_t>(noise());
  const RasterImage source = raster(13, 7, 2, pixels);
  // At the same size each output pixel lies exactly on a source pixel, where the filter is 1 and 0
  // at all the others, so even noise must come back unchanged.
  EXPECT_EQ(camera_commands::resize_lanczos3(source, 13, 7).pixels, pixels);

  // A constant image stays constant only if the filter weights add up to one for each output
  // pixel, including those at the border where part of the filter falls outside. The sizes cover a
  // single pixel and both mixtures of shrinking one direction while enlarging the other.
  const RasterImage flat = raster(9, 5, 3, std::vector<std::uint8_t>(9 * 5 * 3, 77));
  for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {4, 17}, {30, 2}}) {
    const RasterImage resized = camera_commands::resize_lanczos3(flat, w, h);
    EXPECT_EQ(resized.width, w);
    EXPECT_EQ(resized.height, h);
    EXPECT_EQ(resized.pixels, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 77)) << w << " x " << h;
  }
}

TEST(ResizeLanczos3, FiltersWhenShrinkingAndResamplesEachDirectionAlone) {
  // Columns alternating black and white: halved, every pixel mixes both (a point sampler would
  // keep pure black or white).
  std::vector<std::uint8_t> stripes;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 64; ++x) stripes.push_back(x % 2 == 0 ? 0 : 255);
  }
  const RasterImage halved = camera_commands::resize_lanczos3(raster(64, 8, 1, stripes), 32, 8);
  // Looks at row 3 and leaves out four columns on each side. Halving doubles the reach of the
  // filter to 6 source columns, or 3 output columns, so these pixels are clear of the border. The
  // mean of 0 and 255 is 127.5, hence 128 with a tolerance of 2.
  for (std::size_t x = 4; x < 28; ++x) EXPECT_NEAR(halved.pixels[3 * 32 + x], 128, 2) << "column " << x;

  // Rows of distinct levels resized in width only keep their levels.
  std::vector<std::uint8_t> rows;
  // The levels run from 0 to 200 in steps of 40, far enough apart for any mixing between rows to
  // show.
  for (int y = 0; y < 6; ++y) rows.insert(rows.end(), 10, static_cast<std::uint8_t>(40 * y));
  const RasterImage wider = camera_commands::resize_lanczos3(raster(10, 6, 1, rows), 25, 6);
  for (std::uint32_t y = 0; y < 6; ++y) {
    // Compared exactly: the height does not change, so no row may take anything from its
    // neighbours.
    EXPECT_EQ(std::vector<std::uint8_t>(wider.pixels.begin() + y * 25, wider.pixels.begin() + (y + 1) * 25),
              std::vector<std::uint8_t>(25, static_cast<std::uint8_t>(40 * y)));
  }

  // A single bright column widened keeps its peak in the middle and rings symmetrically.
  std::vector<std::uint8_t> spike(9, 0);
  // Column 4 is the middle of nine. Enlarged three times, its centre moves to 4.5 x 3 = 13.5,
  // which is the middle of output column 13.
  spike[4] = 200;
  const RasterImage stretched = camera_commands::resize_lanczos3(raster(9, 1, 1, spike), 27, 1);
  EXPECT_EQ(std::max_element(stretched.pixels.begin(), stretched.pixels.end()) - stretched.pixels.begin(), 13);
  // Pairs each column with its mirror image around column 13, such as 0 with 26 and 12 with 14. A
  // filter that was off by a fraction of a pixel would favour one side; the tolerance of 1 covers
  // rounding.
  for (std::size_t x = 0; x < 13; ++x) EXPECT_NEAR(stretched.pixels[x], stretched.pixels[26 - x], 1) << x;
}

}  // namespace

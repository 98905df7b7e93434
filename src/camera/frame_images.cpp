/*
 * Turns captured frames and image files into PNG or JPEG files, and shrinks or enlarges images on
 * the way. Captured frames are checked against their own dimensions first, then reduced to grey or
 * RGB rows without padding, encoded into an OutputFile and closed. Image files take a longer path:
 * decoded to 8-bit rows, resampled with a Lanczos filter, reduced to RGB and written as JPEG.
 * libpng and libjpeg report failures by longjmp, so each codec function catches the jump itself
 * and hands back false with an error text, which its caller turns into a failed Result. The
 * functions here keep no state between calls.
 */
#include "camera/frame_images.h"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "app/app_log.h"
#include "camera/file_output.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"
#include "shell/sdk_staging.h"

namespace zanthore::camera_commands {

namespace fs = std::filesystem;
using camera_files::create_parent_folders;
using camera_files::InputFile;
using camera_files::os_error_text;
using camera_files::OutputFile;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The PNG is written through a buffer this large: a 64 MiB frame then takes few system calls.
constexpr std::size_t kPngWriteBufferBytes = 1 << 20;
// A source image decodes to at most this many bytes; larger ones are refused before allocating.
constexpr std::uint64_t kMaxDecodedImageBytes = 512ull << 20;
// Radius of the filter in samples, before any widening: a source sample this far or further from
// the output position has weight 0.
constexpr double kLanczosLobes = 3.0;

// Part milliseconds are cut off, not rounded: 1.9 ms is reported as 1.
std::int64_t whole_ms(SteadyClock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// Brings the whole range of the byte into the scale libjpeg uses: 0 becomes 1 and 255 becomes 100.
int jpeg_quality(std::uint8_t quality) { return std::clamp<int>(quality, 1, 100); }

// ---- PNG -------------------------------------------------------------------------------------

struct PngContext {
  // Borrowed: the codec functions neither close it nor keep it after they return.
  std::FILE* stream = nullptr;
  // Text of the first failure. It lives outside the jump, so it can still be read once libpng has
  // unwound to the setjmp.
  std::string error;
};

// libpng requires that its error handler does not return, hence the jump. A text already stored
// wins: after a failed write the system's reason is in place, and the generic "write failed" that
// arrives here is dropped.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  if (context->error.empty()) context->error = message != nullptr ? message : "PNG codec failed";
  png_longjmp(png, 1);
}

// Without a handler of its own libpng would print warnings to stderr.
void png_ignore_warning(png_structp, png_const_charp) {}

// errno is cleared first because fwrite need not set it; a short write that leaves it at 0 is
// reported as EIO instead of as some earlier, unrelated error. The text must be stored before
// png_error, which does not return.
void png_write_to_stream(png_structp png, png_bytep bytes, png_size_t length) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  errno = 0;
  if (std::fwrite(bytes, 1, length, context->stream) != length) {
    context->error = os_error_text(errno != 0 ? errno : EIO);
    png_error(png, "write failed");
  }
}

// Given explicitly because libpng puts its own fflush callback in place of a null one. The bytes
// stay in the stream's buffer until the caller flushes or closes the file.
void png_flush_nothing(png_structp) {}

// Writes the rows as an 8-bit greyscale PNG, filter type 0 on every row, fastest deflate. libpng
// reports failures by longjmp: nothing with a destructor is created after the setjmp.
bool encode_grey_png(std::FILE* stream, const LumaFrame& frame, std::string& error) {
  // Made before the setjmp, and its address is what both callbacks get back from libpng, so it has
  // to outlive the png struct.
  PngContext context{stream, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, png_fail, png_ignore_warning);
  if (png == nullptr) {
    error = "cannot create the PNG encoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    error = "cannot create the PNG encoder";
    return false;
  }
  // setjmp returns 0 when called here and the code goes on; a libpng failure in any later step
  // comes back to this line with 1. Both structs exist by then, so one call frees them together.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = context.error;
    return false;
  }
  png_set_write_fn(png, &context, png_write_to_stream, png_flush_nothing);
  // The header fixes one byte per pixel, so each row passed below has to be exactly width bytes
  // with no padding. The loop reads width × height bytes unchecked; write_frame_png compares the
  // data size with that product beforehand.
  png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    png_write_row(png, frame.data.data() + static_cast<std::size_t>(y) * frame.width);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The limit is shown in whole MiB: shifting 512 << 20 right by 20 gives 512 again.
std::string too_large_to_decode(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  return fmt::format("The image is too large to decode: {}x{} with {} channels exceeds {} MiB", width, height, channels,
                     kMaxDecodedImageBytes >> 20);
}

bool decode_png(std::FILE* stream, RasterImage& image, std::string& error) {
  PngContext context{stream, {}};
  // Declared ahead of the setjmp so that a jump never skips its destructor; it is filled only once
  // the image height is known.
  std::vector<png_bytep> rows;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, png_fail, png_ignore_warning);
  if (png == nullptr) {
    error = "cannot create the PNG decoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    error = "cannot create the PNG decoder";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = context.error;
    return false;
  }
  png_init_io(png, stream);
  png_read_info(png, info);
  // Palettes, low bit depths and transparency become 8-bit grey, grey-alpha, RGB or RGBA.
  png_set_expand(png);
  // Scales 16-bit samples to the nearest 8-bit value rather than just cutting off the low byte.
  // This and the other transformations have to be requested before png_read_update_info, which
  // works out the channel count and row size that the code below relies on.
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  image.channels = png_get_channels(png, info);
  // Computed in 64 bits, and checked before the resize, so a header claiming a huge image costs no
  // memory. The limit itself is allowed: 16384 × 8192 RGBA is 536870912 bytes, exactly 512 MiB,
  // and passes.
  const std::uint64_t bytes = std::uint64_t{image.width} * image.height * image.channels;
  if (bytes > kMaxDecodedImageBytes || png_get_rowbytes(png, info) != std::size_t{image.width} * image.channels) {
    // Jumping to the setjmp above reuses its cleanup. png_longjmp is called directly, without
    // png_fail, so the text has to be put into the context here.
    context.error = too_large_to_decode(image.width, image.height, image.channels);
    png_longjmp(png, 1);
  }
  image.pixels.resize(bytes);
  rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = image.pixels.data() + static_cast<std::size_t>(y) * image.width * image.channels;
  }
  // All row pointers are handed over at once because an interlaced file is read in several passes,
  // each of which returns to rows already visited.
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- JPEG ------------------------------------------------------------------------------------

struct JpegFailure {
  // Has to stay the first member: libjpeg only knows the address of the manager, and jpeg_fail
  // casts that address back to the whole JpegFailure.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which prints the message and ends the process. The text is
// formatted before the jump, while the codec's error details are still there to read.
[[noreturn]] void jpeg_fail(j_common_ptr codec) {
  auto* failure = reinterpret_cast<JpegFailure*>(codec->err);
  (*codec->err->format_message)(codec, failure->message);
  std::longjmp(failure->jump, 1);
}

// Warnings (a truncated file, for one) are not printed; the decoder goes on as libjpeg does.
void jpeg_quiet(j_common_ptr, int) {}

// The defaults have to be filled in first, since jpeg_std_error sets every handler and would
// overwrite the two replaced here. The manager keeps the default format_message, which jpeg_fail
// calls.
void jpeg_install_failure(JpegFailure& failure) {
  jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.emit_message = jpeg_quiet;
  failure.message[0] = '\0';
}

// A baseline JPEG of 8-bit RGB rows into the destination that `attach` installs. As with libpng,
// nothing with a destructor is created after the setjmp.
template <class Attach>
bool encode_rgb_jpeg(Attach attach, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                     std::uint8_t quality, std::string& error) {
  jpeg_compress_struct codec{};
  JpegFailure failure;
  jpeg_install_failure(failure);
  // The error manager and the jump target must both be ready before jpeg_create_compress, which
  // can already fail and would then call jpeg_fail.
  codec.err = &failure.manager;
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&codec);
    error = failure.message;
    return false;
  }
  jpeg_create_compress(&codec);
  attach(&codec);
  codec.image_width = width;
  codec.image_height = height;
  codec.input_components = 3;
  codec.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set before this call; they also install a
  // quality of their own, so the wanted one is set after it. TRUE in jpeg_set_quality keeps the
  // quantisation tables within what baseline JPEG allows, even at very low quality.
  jpeg_set_defaults(&codec);
  jpeg_set_quality(&codec, jpeg_quality(quality), TRUE);
  jpeg_start_compress(&codec, TRUE);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  // jpeg_write_scanlines advances next_scanline, which therefore serves as both loop counter and
  // row index. The const_cast is only needed because libjpeg's row type is not const; the encoder
  // reads the rows.
  while (codec.next_scanline < codec.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + codec.next_scanline * row_bytes);
    jpeg_write_scanlines(&codec, &row, 1);
  }
  jpeg_finish_compress(&codec);
  jpeg_destroy_compress(&codec);
  return true;
}

// The overload for files. Its lambda argument selects the template above, and the stream stays
// open for the caller to sync or close.
bool encode_rgb_jpeg(std::FILE* stream, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                     std::uint8_t quality, std::string& error) {
  return encode_rgb_jpeg([stream](j_compress_ptr codec) { jpeg_stdio_dest(codec, stream); }, rgb, width, height,
                         quality, error);
}

bool decode_jpeg(std::FILE* stream, RasterImage& image, std::string& error) {
  jpeg_decompress_struct codec{};
  JpegFailure failure;
  jpeg_install_failure(failure);
  codec.err = &failure.manager;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&codec);
    error = failure.message;
    return false;
  }
  jpeg_create_decompress(&codec);
  jpeg_stdio_src(&codec, stream);
  jpeg_read_header(&codec, TRUE);
  // Grey files stay at one channel, which takes a third of the memory of RGB; for everything else
  // RGB is requested, and a file libjpeg cannot convert to it ends in jpeg_fail.
  codec.out_color_space = codec.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_calc_output_dimensions(&codec);
  // jpeg_calc_output_dimensions fills in the output size without starting the decompression, so
  // the limit is applied before libjpeg allocates its working buffers and before the pixels are
  // resized.
  const std::uint64_t bytes = std::uint64_t{codec.output_width} * codec.output_height * codec.out_color_components;
  if (bytes > kMaxDecodedImageBytes) {
    jpeg_destroy_decompress(&codec);
    error = too_large_to_decode(codec.output_width, codec.output_height, codec.out_color_components);
    return false;
  }
  jpeg_start_decompress(&codec);
  image.width = codec.output_width;
  image.height = codec.output_height;
  image.channels = static_cast<std::uint32_t>(codec.output_components);
  image.pixels.resize(std::size_t{image.width} * image.height * image.channels);
  const std::size_t row_bytes = std::size_t{image.width} * image.channels;
  while (codec.output_scanline < codec.output_height) {
    JSAMPROW row = image.pixels.data() + codec.output_scanline * row_bytes;
    jpeg_read_scanlines(&codec, &row, 1);
  }
  jpeg_finish_decompress(&codec);
  jpeg_destroy_decompress(&codec);
  return true;
}

// Creates (or truncates) the file, writes the RGB rows as a JPEG and closes it; sync forces the
// contents to the disk before the close.
Result<void> write_rgb_jpeg_file(const fs::path& path, const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                 std::uint32_t height, std::uint8_t quality, bool sync) {
  // On an early return the OutputFile's destructor closes the stream, but the file stays on the
  // disk with whatever was written up to then.
  auto file = OutputFile::create(path);
  if (!file) return fail(file.error());
  std::string error;
  if (!encode_rgb_jpeg(file->stream(), rgb.data(), width, height, quality, error)) return fail(error);
  if (sync) {
    if (auto synced = file->sync(); !synced) return synced;
  }
  // Buffered bytes may only reach the system here, so the result of the close is part of the
  // result of the write.
  return file->close();
}

// ---- Lanczos-3 resampling ----------------------------------------------------------------------

double lanczos3(double x) {
  // The formula would be 0/0 at the centre, where its limit is 1. Elsewhere it is sinc(x) × sinc(x
  // / 3), which dips below zero between the lobes: x = 1.5 gives about -0.135. Results can
  // therefore fall outside the range of the input samples.
  if (x == 0.0) return 1.0;
  if (std::abs(x) >= kLanczosLobes) return 0.0;
  const double pi_x = std::numbers::pi * x;
  return kLanczosLobes * std::sin(pi_x) * std::sin(pi_x / kLanczosLobes) / (pi_x * pi_x);
}

// For each destination index, the source indexes [first, first + count) and their weights, which
// sum to 1. Shrinking widens the filter by the ratio so that every source sample contributes.
struct Taps {
  // The three vectors have one entry per destination index, while the weights of all indexes lie
  // one after another: index n uses weights[offset[n]] up to, but not including, weights[offset[n]
  // + count[n]].
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;  // into weights
  std::vector<float> weights;
};

// Both lengths must be above 0, which resize_lanczos3 ensures. Halving 100 samples to 50 gives
// ratio 2 and support 6; output 10 then has its centre at 21 and takes sources 15 to 26, twelve
// taps. Enlarging keeps the scale at 1, so the support stays at 3.
Taps lanczos_taps(std::uint32_t source_length, std::uint32_t target_length) {
  Taps taps;
  const double ratio = static_cast<double>(source_length) / target_length;
  const double scale = std::max(ratio, 1.0);
  const double support = kLanczosLobes * scale;
  const auto last = static_cast<std::int64_t>(source_length);
  for (std::uint32_t out = 0; out < target_length; ++out) {
    const double centre = (out + 0.5) * ratio;
    // The window is cut off at the image's edges rather than reading beyond them, and right is at
    // least left + 1, so each output has one tap or more.
    const std::int64_t left =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0, last - 1);
    const std::int64_t right =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1, last);
    std::vector<double> weights;
    double sum = 0.0;
    for (std::int64_t i = left; i < right; ++i) {
      // Sample i covers the span from i to i + 1 and has its middle at i + 0.5, hence the half
      // taken off the centre. With centre 21 and scale 2, source 20 lies at (20 - 20.5) / 2 =
      // -0.25.
      const double weight = lanczos3((static_cast<double>(i) - (centre - 0.5)) / scale);
      weights.push_back(weight);
      sum += weight;
    }
    taps.first.push_back(static_cast<std::uint32_t>(left));
    taps.count.push_back(static_cast<std::uint32_t>(weights.size()));
    taps.offset.push_back(taps.weights.size());
    // Dividing by the sum keeps flat areas at their brightness, also near the edges where part of
    // the window is missing.
    for (double weight : weights) taps.weights.push_back(static_cast<float>(sum != 0.0 ? weight / sum : weight));
  }
  return taps;
}

// The clamp matters because negative weights let sums overshoot near sharp edges: 262.4 becomes
// 255 and -3.2 becomes 0, where a bare cast would be undefined.
std::uint8_t to_sample(float value) { return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f)); }

// Lets one resampling routine serve both passes: the first stores unrounded floats, overshoot
// included, and only the second rounds and clamps to bytes.
template <class Out>
Out store(float value) {
  if constexpr (std::is_same_v<Out, std::uint8_t>) {
    return to_sample(value);
  } else {
    return value;
  }
}

// One pass along the columns: every output row mixes whole source rows.
template <class In, class Out>
std::vector<Out> resample_vertically(const In* source, std::size_t row_samples, std::uint32_t target_height,
                                     const Taps& taps) {
  // A row is treated as a plain run of width × channels samples, since the same weights apply to
  // each of them. The taps must have been made for the source height and target_height.
  std::vector<Out> target(row_samples * target_height);
  std::vector<float> sums(row_samples);
  for (std::uint32_t y = 0; y < target_height; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
      const float weight = taps.weights[taps.offset[y] + k];
      const In* row = source + static_cast<std::size_t>(taps.first[y] + k) * row_samples;
      for (std::size_t i = 0; i < row_samples; ++i) sums[i] += weight * static_cast<float>(row[i]);
    }
    Out* out = target.data() + static_cast<std::size_t>(y) * row_samples;
    for (std::size_t i = 0; i < row_samples; ++i) out[i] = store<Out>(sums[i]);
  }
  return target;
}

// One pass along the rows: every output pixel mixes neighbouring pixels of its row.
template <class In, class Out>
std::vector<Out> resample_horizontally(const In* source, std::uint32_t source_width, std::uint32_t height,
                                       std::uint32_t channels, std::uint32_t target_width, const Taps& taps) {
  // Channels are interleaved, so the tap positions count pixels and are multiplied by channels to
  // reach the samples; each channel is summed separately.
  std::vector<Out> target(static_cast<std::size_t>(target_width) * height * channels);
  std::vector<float> sums(channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    const In* row = source + static_cast<std::size_t>(y) * source_width * channels;
    Out* out = target.data() + static_cast<std::size_t>(y) * target_width * channels;
    for (std::uint32_t x = 0; x < target_width; ++x) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      for (std::uint32_t k = 0; k < taps.count[x]; ++k) {
        const float weight = taps.weights[taps.offset[x] + k];
        const In* pixel = row + static_cast<std::size_t>(taps.first[x] + k) * channels;
        for (std::uint32_t c = 0; c < channels; ++c) sums[c] += weight * static_cast<float>(pixel[c]);
      }
      for (std::uint32_t c = 0; c < channels; ++c)
        out[static_cast<std::size_t>(x) * channels + c] = store<Out>(sums[c]);
    }
  }
  return target;
}

// RGB triples of an image of 1 to 4 channels: grey expanded, alpha dropped.
std::vector<std::uint8_t> to_rgb(const RasterImage& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  // Already in the wanted layout, so the pixels are copied as they are.
  if (image.channels == 3) return image.pixels;
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* in = image.pixels.data() + i * image.channels;
    std::uint8_t* out = rgb.data() + i * 3;
    if (image.channels >= 3) {
      out[0] = in[0], out[1] = in[1], out[2] = in[2];
    } else {
      out[0] = out[1] = out[2] = in[0];
    }
  }
  return rgb;
}

// The dot is kept, so Photo.JPG gives ".jpg". A file named just .png has no extension by the rules
// of std::filesystem and gives an empty text.
std::string extension_of(const fs::path& path) { return ascii_lowercase(path.extension().string()); }

}  // namespace

// ---- Frames ----------------------------------------------------------------------------------

Result<void> validate_frame(const CapturedFrame& frame, std::string_view purpose) {
  const auto invalid = [&] {
    return fail(AppError(codes::kCameraInvalidFrameMeta).with_param("purpose", purpose).to_envelope());
  };
  if (frame.width <= 0 || frame.height <= 0 || frame.step <= 0 || frame.channels <= 0) return invalid();
  // The conversions read width bytes of a grey row and up to byte (width - 1) × channels + 2 of a
  // colour row; a shorter row would make them read into the next row or past the data.
  std::int64_t row_needed = 0;
  // Other channel counts leave the needed length at 0 and pass this check; frame_to_luma and
  // write_frame_thumbnail refuse them afterwards with an error of their own. Four channels at
  // width 10 need 9 × 4 + 3 = 39 bytes, as the last pixel's fourth byte is not read.
  if (frame.channels == 1) row_needed = frame.width;
  if (frame.channels == 3 || frame.channels == 4) row_needed = (std::int64_t{frame.width} - 1) * frame.channels + 3;
  if (frame.step < row_needed) return invalid();
  const std::uint64_t required = std::uint64_t(frame.height) * std::uint64_t(frame.step);
  if (frame.data.size() < required) {
    return fail(AppError(codes::kCameraFrameBufferTooSmall)
                    .with_param("purpose", purpose)
                    .with_param("actual", std::uint64_t{frame.data.size()})
                    .with_param("expected_min_len", required)
                    .to_envelope());
  }
  return {};
}

Result<LumaFrame> frame_to_luma(CapturedFrame frame) {
  // A frame that did not come through validate_frame is checked here, so no row is over-read.
  if (auto valid = validate_frame(frame, "image"); !valid) return fail(std::move(valid).error());
  const auto width = static_cast<std::size_t>(frame.width);
  const auto height = static_cast<std::size_t>(frame.height);
  const auto step = static_cast<std::size_t>(frame.step);
  LumaFrame luma;
  luma.width = static_cast<std::uint32_t>(frame.width);
  luma.height = static_cast<std::uint32_t>(frame.height);
  if (frame.channels == 1 && step == width) {
    // Rows without padding already are the wanted luma plane, so the buffer is moved instead of
    // copied. validate_frame has ensured at least width × height bytes, so the resize can only
    // drop surplus at the end.
    frame.data.resize(width * height);
    luma.data = std::move(frame.data);
    return luma;
  }
  if (frame.channels != 1 && frame.channels != 3 && frame.channels != 4) {
    return fail(AppError(codes::kCameraUnsupportedFrameChannels).with_param("channels", frame.channels).to_envelope());
  }
  const auto channels = static_cast<std::size_t>(frame.channels);
  luma.data.resize(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = frame.data.data() + y * step;
    std::uint8_t* out = luma.data.data() + y * width;
    if (channels == 1) {
      std::copy(row, row + width, out);
      continue;
    }
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* pixel = row + x * channels;
      // Integer brightness with the first byte as blue and the third as red. The weights add up to
      // 256, so the shift by 8 divides by their sum and 128 rounds to nearest; white gives (255 ×
      // 256 + 128) >> 8 = 255, which never exceeds a byte.
      out[x] = static_cast<std::uint8_t>((29u * pixel[0] + 150u * pixel[1] + 77u * pixel[2] + 128u) >> 8);
    }
  }
  return luma;
}

Result<LumaFrame> capture_image_frame(CapturedFrame frame) {
  if (auto valid = validate_frame(frame, "image"); !valid) return fail(std::move(valid).error());
  return frame_to_luma(std::move(frame));
}

// ---- Files -----------------------------------------------------------------------------------

Result<std::string> write_frame_png(PendingFrameImage job) {
  const auto start = SteadyClock::now();
  const LumaFrame& frame = job.frame;
  if (frame.data.size() != std::uint64_t{frame.width} * frame.height) {
    return fail(fmt::format("luma frame holds {} bytes where {}x{} needs {}", frame.data.size(), frame.width,
                            frame.height, std::uint64_t{frame.width} * frame.height));
  }
  const auto mkdir_start = SteadyClock::now();
  if (auto folders = create_parent_folders(job.output_path); !folders) return fail(std::move(folders).error());
  const std::int64_t mkdir_ms = whole_ms(SteadyClock::now() - mkdir_start);

  const auto write_start = SteadyClock::now();
  auto file = OutputFile::create(job.output_path, kPngWriteBufferBytes);
  if (!file) return fail(std::move(file).error());
  std::string error;
  if (!encode_grey_png(file->stream(), frame, error)) return fail(error);
  // Flushing before the clock is read makes the logged write time include handing the last
  // buffered bytes to the system, and reports a failure of that step.
  if (auto flushed = file->flush(); !flushed) return fail(std::move(flushed).error());
  const std::int64_t png_ms = whole_ms(SteadyClock::now() - write_start);
  const std::int64_t total_ms = whole_ms(SteadyClock::now() - start);
  if (auto closed = file->close(); !closed) return fail(std::move(closed).error());

  log_line("info", kBackendSource,
           fmt::format("DEBUG-image-capture-timing stage=write_pending_frame_image deviceId={} mkdirMs={} "
                       "pngWriteMs={} totalMs={} file_path={}",
                       job.device_id, mkdir_ms, png_ms, total_ms, job.file_path));
  return param_text(job.output_path);
}

Result<std::string> write_frame_thumbnail(CapturedFrame frame, const fs::path& path, std::uint8_t quality) {
  if (auto valid = validate_frame(frame, "thumbnail"); !valid) return fail(std::move(valid).error());
  // validate_frame lets other channel counts through, and frame_rows_to_rgb would read three bytes
  // per pixel for them, so they have to be stopped here.
  if (frame.channels != 1 && frame.channels != 3 && frame.channels != 4) {
    return fail(
        AppError(codes::kAutoExposureUnsupportedFrameChannels).with_param("channels", frame.channels).to_envelope());
  }
  const auto width = static_cast<std::size_t>(frame.width);
  const auto height = static_cast<std::size_t>(frame.height);
  std::vector<std::uint8_t> rgb = frame_rows_to_rgb(
      frame.data.data(), width, height, static_cast<std::size_t>(frame.channels), static_cast<std::size_t>(frame.step));
  frame.data = {};
  if (auto folders = create_parent_folders(path); !folders) return fail(std::move(folders).error());
  if (auto written = write_rgb_jpeg_file(path, rgb, static_cast<std::uint32_t>(width),
                                         static_cast<std::uint32_t>(height), quality, false);
      !written) {
    return fail(std::move(written).error());
  }
  return param_text(path);
}

// Checks nothing itself: the caller guarantees that each row, stride bytes apart, holds its
// pixels. Padding at the row ends is skipped, colour pixels are turned from blue-first to
// red-first, and a fourth channel is dropped.
std::vector<std::uint8_t> frame_rows_to_rgb(const std::uint8_t* data, std::size_t width, std::size_t height,
                                            std::size_t channels, std::size_t stride) {
  std::vector<std::uint8_t> rgb(width * height * 3);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data + y * stride;
    std::uint8_t* out = rgb.data() + y * width * 3;
    for (std::size_t x = 0; x < width; ++x, out += 3) {
      const std::uint8_t* pixel = row + x * channels;
      if (channels == 1) {
        out[0] = out[1] = out[2] = pixel[0];
      } else {
        out[0] = pixel[2], out[1] = pixel[1], out[2] = pixel[0];
      }
    }
  }
  return rgb;
}

Result<std::vector<std::uint8_t>> encode_rgb_jpeg_bytes(const std::uint8_t* rgb, std::uint32_t width,
                                                        std::uint32_t height, std::uint8_t quality) {
  // libjpeg grows this buffer with malloc and leaves it to the caller, also after a failure.
  struct MemoryDestination {
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
  } destination;
  std::string error;
  const bool encoded = encode_rgb_jpeg(
      [&destination](j_compress_ptr codec) { jpeg_mem_dest(codec, &destination.bytes, &destination.size); }, rgb, width,
      height, quality, error);
  std::vector<std::uint8_t> jpeg;
  // Copied only after a success; the free below runs in both cases and accepts the null pointer
  // left when libjpeg failed before allocating.
  if (encoded) jpeg.assign(destination.bytes, destination.bytes + destination.size);
  std::free(destination.bytes);
  if (!encoded) return fail(error);
  return jpeg;
}

// Keeps the RGB size within 32 bits: 40000 × 40000 × 3 is 4.8 billion and over the limit of
// 4294967295, whatever the side limit says. A side of 0 passes, so write_luma_thumbnail tests for
// it separately.
Result<void> check_thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t rgb_bytes = std::uint64_t{width} * height * 3;
  if (width > kMaxThumbnailSide || height > kMaxThumbnailSide ||
      rgb_bytes > std::numeric_limits<std::uint32_t>::max()) {
    return fail(AppError(codes::kCameraThumbnailSizeOverflow).to_envelope());
  }
  return {};
}

Result<std::string> write_luma_thumbnail(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height,
                                         const std::string& path_text, std::uint8_t quality) {
  if (width == 0 || height == 0) return fail(AppError(codes::kCameraThumbnailInvalidSize).to_envelope());
  if (auto size = check_thumbnail_size(width, height); !size) return fail(std::move(size).error());
  const std::uint64_t expected = std::uint64_t{width} * height;
  // The size has to match exactly, because the encoder reads width × height triples from the
  // expanded copy without knowing its length.
  if (luma.size() != expected) {
    return fail(AppError(codes::kCameraThumbnailLengthMismatch)
                    .with_param("expected", expected)
                    .with_param("actual", std::uint64_t{luma.size()})
                    .to_envelope());
  }
  auto path = resolve_output_path(path_text);
  if (!path) return fail(std::move(path).error());
  if (auto folders = create_parent_folders(path.value()); !folders) return fail(std::move(folders).error());
  std::vector<std::uint8_t> rgb(luma.size() * 3);
  for (std::size_t i = 0; i < luma.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = luma[i];
  // The other JPEG writers here pass false; this one returns success only after the contents have
  // been forced to the disk.
  if (auto written = write_rgb_jpeg_file(path.value(), rgb, width, height, quality, true); !written) {
    return fail(std::move(written).error());
  }
  return param_text(path.value());
}

Result<RasterImage> decode_image_file(const fs::path& path) {
  auto source = InputFile::open(path, param_text(path));
  if (!source) return fail(std::move(source).error());
  auto opened = source->into_stream();
  if (!opened) return fail(std::move(opened).error());
  // The stream now owns the descriptor and the InputFile's destructor leaves it alone, so every
  // path from here has to reach the fclose below.
  std::FILE* stream = opened.value();
  const std::string extension = extension_of(path);
  RasterImage image;
  std::string error;
  bool decoded = false;
  // The extension alone picks the decoder, not the contents: a JPEG named .png goes to libpng and
  // fails there.
  if (extension == ".png") {
    decoded = decode_png(stream, image, error);
  } else if (extension == ".jpg" || extension == ".jpeg") {
    decoded = decode_jpeg(stream, image, error);
  } else if (extension.empty()) {
    error = "The image format could not be determined";
  } else {
    error = fmt::format("The file extension `{}` was not recognized as an image format", to_utf8_lossy(extension));
  }
  std::fclose(stream);
  if (!decoded) return fail(error);
  return image;
}

RasterImage resize_lanczos3(const RasterImage& source, std::uint32_t width, std::uint32_t height) {
  RasterImage target{width, height, source.channels, {}};
  // Stops empty sizes before lanczos_taps, which cannot work with a length of 0. An empty source
  // with a non-empty target gives an image of zeros.
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0) {
    target.pixels.assign(std::size_t{width} * height * source.channels, 0);
    return target;
  }
  const Taps across = lanczos_taps(source.width, width);
  const Taps down = lanczos_taps(source.height, height);
  const std::uint32_t channels = source.channels;
  // The filter is separable, so the order of the passes only decides the size of the
  // intermediate image: take the smaller.
  if (std::uint64_t{source.width} * height <= std::uint64_t{width} * source.height) {
    const auto columns = resample_vertically<std::uint8_t, float>(source.pixels.data(),
                                                                  std::size_t{source.width} * channels, height, down);
    target.pixels =
        resample_horizontally<float, std::uint8_t>(columns.data(), source.width, height, channels, width, across);
  } else {
    // From 4000 × 3000 to 200 × 300, columns first would need 4000 × 300 = 1.2 million
    // intermediate pixels and rows first only 200 × 3000 = 600000, so this branch is taken. Equal
    // sizes go to the other one.
    const auto rows = resample_horizontally<std::uint8_t, float>(source.pixels.data(), source.width, source.height,
                                                                 channels, width, across);
    target.pixels = resample_vertically<float, std::uint8_t>(rows.data(), std::size_t{width} * channels, height, down);
  }
  return target;
}

Result<std::string> make_image_thumbnail(const fs::path& thumb_path, const fs::path& source_path, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t quality) {
  if (auto size = check_thumbnail_size(width, height); !size) return fail(std::move(size).error());
  // Tested before the source is opened, so an oversized request costs no decoding. The image is
  // stretched to exactly width × height; its proportions are not kept.
  if (std::uint64_t{width} * height > kMaxImageThumbnailPixels) {
    return fail(AppError(codes::kCameraThumbnailTooLarge)
                    .with_param("width", width)
                    .with_param("height", height)
                    .with_param("max_pixels", kMaxImageThumbnailPixels)
                    .to_envelope());
  }
  if (auto folders = create_parent_folders(thumb_path); !folders) return fail(std::move(folders).error());
  std::vector<std::uint8_t> rgb;
  {
    // The inner block ends the life of the decoded source, which can take up to 512 MiB, before
    // the JPEG is encoded; only the small RGB copy goes on.
    auto source = decode_image_file(source_path);
    if (!source) return fail(std::move(source).error());
    rgb = to_rgb(resize_lanczos3(source.value(), width, height));
  }
  if (auto written = write_rgb_jpeg_file(thumb_path, rgb, width, height, quality, false); !written) {
    return fail(std::move(written).error());
  }
  return param_text(thumb_path);
}

}  // namespace zanthore::camera_commands

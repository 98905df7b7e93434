/*
 * Writes each frame of a recording to a numbered image file of its own and keeps running figures
 * about the session. `initialize` derives folder, prefix and format from the path and options;
 * `writeFrame` checks a frame, has `saveImage` reorder and encode it, then advances the counter;
 * `finalize` takes a last file-size reading and makes the object ready for another `initialize`.
 * `info_mutex_` guards only `info_`, so `getInfo` can run on another thread. The other fields are
 * used without a lock, so `initialize`, `writeFrame` and `finalize` must not overlap.
 */
#include "vrex_camera/SequenceFrameEncoder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

// The writer is compiled into this file with internal linkage, so its process-wide settings (the
// PNG compression level) belong to this encoder alone.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include "EncoderOptions.h"
#include "OutputFiles.h"
#include "vrex_camera/Logger.h"

namespace vrex {
namespace {

constexpr const char* kDefaultPrefix = "frame";
constexpr const char* kDefaultFormat = "png";
constexpr int kDefaultJpegQuality = 95;
constexpr int kDefaultPngCompression = 3;
constexpr double kDefaultFps = 30.0;
// Saved frames between two size readings. A reading walks the whole folder, so it runs after
// frames 10, 20, 30 and so on, not after each one.
constexpr std::uint64_t kFileSizeRefreshInterval = 10;

// stb's PNG compression level is one variable; encoders on different threads take turns.
std::mutex g_png_writer_mutex;

// Steady clock, so a change of the wall clock during a recording cannot bend the duration or the
// frame rate. Only the difference of two readings has a meaning.
std::int64_t monotonicNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string toLower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF, which bytes above 127 become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

enum class ImageKind { Jpeg, Png, Bmp, Tga, Unsupported };

// Case is ignored here only: "JPG" gives Jpeg, while the file name keeps the spelling held in
// `format_`.
ImageKind imageKind(const std::string& format) {
    const std::string lower = toLower(format);
    if (lower == "jpg" || lower == "jpeg") return ImageKind::Jpeg;
    if (lower == "png") return ImageKind::Png;
    if (lower == "bmp") return ImageKind::Bmp;
    if (lower == "tga") return ImageKind::Tga;
    return ImageKind::Unsupported;
}

// Sink for stb's callback writers that remembers a short write.
struct FileSink {
    std::FILE* file = nullptr;
    // stb's callback returns nothing, so a short write can be reported only through this flag. It
    // stays set until `saveImage` reads it after encoding.
    bool failed = false;

    static void write(void* context, void* data, int size) {
        auto* sink = static_cast<FileSink*>(context);
        if (size > 0 && std::fwrite(data, 1, static_cast<std::size_t>(size), sink->file) != static_cast<std::size_t>(size)) {
            sink->failed = true;
        }
    }
};

}  // namespace

SequenceFrameEncoder::SequenceFrameEncoder() = default;

SequenceFrameEncoder::~SequenceFrameEncoder() {
    if (initialized_) finalize();
}

bool SequenceFrameEncoder::initialize(const VideoRecordingParams& params) {
    if (initialized_) {
        Logger::instance().warn("Sequence frame encoder already initialized");
        return false;
    }
    if (params.file_path.empty()) {
        Logger::instance().error("Output path is empty");
        return false;
    }
    // Copied before the options are applied, because `applyQualityPresetToImageParams` reads
    // `params_` and not the argument.
    params_ = params;
    // Reset here so that a prefix or suffix from an earlier session does not carry over.
    prefix_ = kDefaultPrefix;
    suffix_.clear();

    // A path with an extension names the first image (its folder, prefix and format); a path
    // without one is the folder itself.
    const std::filesystem::path path(params.file_path);
    // "out/shot_000001.jpg" gives folder "out", prefix "shot" and format "jpg". "out/session" has
    // no extension, so it is the folder itself, with prefix "frame" and format "png".
    const std::filesystem::path extension = path.extension();
    if (extension.empty()) {
        output_directory_ = path;
        format_ = kDefaultFormat;
    } else {
        output_directory_ = path.parent_path();
        const std::string stem = path.stem().string();
        // Cut at the last underscore only: "cam_left_0001" gives "cam_left". A stem without an
        // underscore is the prefix as a whole.
        const auto underscore = stem.rfind('_');
        prefix_ = underscore == std::string::npos ? stem : stem.substr(0, underscore);
        format_ = extension.string().substr(1);
        // A name ending in a dot has the extension ".", of which nothing is left once the dot is
        // cut off.
        if (format_.empty()) format_ = kDefaultFormat;
    }

    const auto& options = params.encoder_options;
    // Options are applied after the path, so they win over what was read from it.
    if (auto it = options.find("format"); it != options.end()) format_ = it->second;
    if (auto it = options.find("prefix"); it != options.end()) prefix_ = it->second;
    if (auto it = options.find("suffix"); it != options.end()) suffix_ = it->second;
    applyQualityPresetToImageParams();

    if (!output_directory_.empty()) {
        std::error_code error;
        // A folder that is merely absent leaves `error` clear, so an error after this block means
        // the check or the creation failed. An empty folder skips the block and the images go to
        // the current directory.
        const bool exists = std::filesystem::exists(output_directory_, error);
        if (!error && !exists && std::filesystem::create_directories(output_directory_, error)) {
            Logger::instance().info("Created output directory: " + output_directory_.string());
        }
        if (error) {
            Logger::instance().error("Failed to create output directory: " + error.message());
            return false;
        }
    }

    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        info_.status = RecordingStatus::Recording;
        info_.file_path = output_directory_.string();
        info_.frame_count = 0;
        info_.duration_ms = 0;
        info_.file_size_bytes = 0;
        info_.dropped_frames = 0;
        // Holds the requested rate, or 30 without one, until the first frame is saved; then
        // `writeFrame` replaces it with the measured rate.
        info_.current_fps = params.fps > 0.0 ? params.fps : kDefaultFps;
        info_.error_message.clear();
    }
    start_time_ns_ = last_frame_time_ns_ = monotonicNowNs();
    saved_frame_count_ = 0;
    // Set only once the folder is ready, so after a refused path or folder `initialize` can simply
    // be called again.
    initialized_ = true;

    Logger::instance().info("Sequence frame encoder initialized");
    Logger::instance().info("Output directory: " + output_directory_.string());
    Logger::instance().info("Filename template: " + prefix_ + "_%d." + format_);
    if (format_ == "jpg" || format_ == "jpeg") {
        Logger::instance().info("JPEG quality: " + std::to_string(jpeg_quality_));
    } else if (format_ == "png") {
        Logger::instance().info("PNG compression: " + std::to_string(png_compression_));
    }
    return true;
}

// A missing option restores the default and a valid one is taken. One that cannot be read or is
// out of range leaves the field as it was: quality 80 is taken, 101 is not.
void SequenceFrameEncoder::applyQualityPresetToImageParams() {
    const auto& options = params_.encoder_options;
    int value = 0;
    if (auto it = options.find("quality"); it == options.end()) {
        jpeg_quality_ = kDefaultJpegQuality;
    } else if (readIntOption(it->second, value) && value >= 1 && value <= 100) {
        jpeg_quality_ = value;
    }
    if (auto it = options.find("compression"); it == options.end()) {
        png_compression_ = kDefaultPngCompression;
    } else if (readIntOption(it->second, value) && value >= 0 && value <= 9) {
        png_compression_ = value;
    }
}

// The number is padded to six digits so that names sort in frame order: frame 7 is
// "frame_000007.png" with the defaults. A suffix goes between prefix and number.
std::string SequenceFrameEncoder::generateFramePath(std::uint64_t n) const {
    return (output_directory_ / fmt::format("{}{}_{:06d}.{}", prefix_, suffix_, n, format_)).string();
}

bool SequenceFrameEncoder::writeFrame(const ImageData& frame) {
    if (!initialized_) {
        Logger::instance().error("Sequence frame encoder not initialized");
        return false;
    }
    // Runs before the pixels are touched. The row length is computed in 64 bits so a large width
    // cannot overflow: 640 pixels of 3 channels need a stride of at least 1920. Frames refused
    // here do not count as dropped.
    if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 ||
        frame.stride < static_cast<std::int64_t>(frame.width) * std::max(frame.channels, 1)) {
        Logger::instance().warn("Invalid ImageData received, skipping");
        return false;
    }
    // The image writer understands grey, grey+alpha, RGB and RGBA only.
    if (frame.channels < 1 || frame.channels > 4) {
        Logger::instance().error("Unsupported channel count: {}", frame.channels);
        return false;
    }
    const std::string path = generateFramePath(saved_frame_count_);
    // Refused before `saveImage`, which opens and empties the output file before it looks at the
    // kind.
    if (imageKind(format_) == ImageKind::Unsupported) {
        Logger::instance().error("Unsupported image format: " + format_);
        std::lock_guard<std::mutex> lock(info_mutex_);
        info_.dropped_frames += 1;
        return false;
    }
    if (!saveImage(path, frame, format_)) {
        Logger::instance().error("Failed to save frame: " + path);
        std::lock_guard<std::mutex> lock(info_mutex_);
        info_.dropped_frames += 1;
        return false;
    }
    // Advances only after a success, so a failed frame's number goes to the next frame. The
    // numbering has no gaps, and the next save empties what the failed one left at that path.
    saved_frame_count_ += 1;
    last_frame_time_ns_ = monotonicNowNs();
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        info_.frame_count = saved_frame_count_;
        info_.duration_ms = static_cast<std::uint64_t>((last_frame_time_ns_ - start_time_ns_) / 1000000);
        // Needs the counter and the last frame time already updated above, since it computes from
        // both.
        info_.current_fps = calculateCurrentFPS();
    }
    // Called after the block above has released `info_mutex_`, because `updateFileSize` takes it
    // itself.
    if (saved_frame_count_ % kFileSizeRefreshInterval == 0) updateFileSize();
    return true;
}

bool SequenceFrameEncoder::saveImage(const std::string& path, const ImageData& frame, const std::string& format) {
    const ImageKind kind = imageKind(format);
    const int width = frame.width;
    const int height = frame.height;
    const int channels = frame.channels;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);

    // Frames carry B,G,R(,A) and may have padded rows; the writer wants R,G,B(,A), and only its
    // PNG path takes a stride. Anything else goes through a packed, reordered copy.
    const std::uint8_t* pixels = frame.data;
    int pixel_stride = frame.stride;
    const bool reorder = channels >= 3;
    // A 13-pixel RGB row has 39 bytes; with a stride of 42, row 1 is read from offset 42 and
    // stored at 39. Grey PNG frames skip the copy even when padded, and other grey frames only
    // when they are already packed.
    if (reorder || (kind != ImageKind::Png && static_cast<std::size_t>(frame.stride) != row_bytes)) {
        // The buffer stays with the encoder, so frames of an unchanged size do not allocate again.
        scratch_.resize(row_bytes * static_cast<std::size_t>(height));
        for (int row = 0; row < height; ++row) {
            const std::uint8_t* source = frame.data + static_cast<std::ptrdiff_t>(row) * frame.stride;
            std::uint8_t* target = scratch_.data() + static_cast<std::size_t>(row) * row_bytes;
            if (!reorder) {
                std::memcpy(target, source, row_bytes);
                continue;
            }
            for (int x = 0; x < width; ++x, source += channels, target += channels) {
                target[0] = source[2];
                target[1] = source[1];
                target[2] = source[0];
                if (channels == 4) target[3] = source[3];
            }
        }
        pixels = scratch_.data();
        pixel_stride = static_cast<int>(row_bytes);
    }

    FileSink sink;
    std::string problem;
    const int fd = openOutputFile(path, problem);
    if (fd < 0) {
        Logger::instance().error(problem);
        return false;
    }
    // On success the stream owns the descriptor and fclose closes both. After a failed fdopen it
    // must still be closed by hand.
    sink.file = ::fdopen(fd, "wb");
    if (!sink.file) {
        ::close(fd);
        return false;
    }
    int encoded = 0;
    switch (kind) {
        case ImageKind::Jpeg:
            encoded = stbi_write_jpg_to_func(&FileSink::write, &sink, width, height, channels, pixels, jpeg_quality_);
            break;
        case ImageKind::Bmp:
            encoded = stbi_write_bmp_to_func(&FileSink::write, &sink, width, height, channels, pixels);
            break;
        case ImageKind::Tga:
            encoded = stbi_write_tga_to_func(&FileSink::write, &sink, width, height, channels, pixels);
            break;
        case ImageKind::Png: {
            int length = 0;
            unsigned char* png = nullptr;
            {
                // Held through the compression and not just the assignment, because the level is
                // read inside that call. The write to the file needs no lock.
                std::lock_guard<std::mutex> lock(g_png_writer_mutex);
                stbi_write_png_compression_level = png_compression_;
                png = stbi_write_png_to_mem(pixels, pixel_stride, width, height, channels, &length);
            }
            if (png) {
                FileSink::write(&sink, png, length);
                STBIW_FREE(png);
                encoded = 1;
            }
            break;
        }
        case ImageKind::Unsupported:
            break;
    }
    // A full disk shows at the flush in fclose as often as in fwrite.
    const bool closed = std::fclose(sink.file) == 0;
    // Three separate failures count: the encoder's own, a short write, and a failed flush or
    // close.
    return encoded != 0 && !sink.failed && closed;
}

// The average since `initialize`, not a momentary rate: 45 frames in 1500 ms give 45 * 1000 / 1500
// = 30. Less than one whole millisecond gives 0, which avoids a division by zero.
double SequenceFrameEncoder::calculateCurrentFPS() const {
    const std::int64_t elapsed_ms = (last_frame_time_ns_ - start_time_ns_) / 1000000;
    if (saved_frame_count_ == 0 || elapsed_ms == 0) return 0.0;
    return static_cast<double>(saved_frame_count_) * 1000.0 / static_cast<double>(elapsed_ms);
}

void SequenceFrameEncoder::updateFileSize() {
    std::uint64_t total = 0;
    std::error_code error;
    if (std::filesystem::exists(output_directory_.empty() ? "." : output_directory_, error) && !error) {
        const auto directory = output_directory_.empty() ? std::filesystem::path(".") : output_directory_;
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_regular_file(error) || error) continue;
            const std::string extension = it->path().extension().string();
            const std::string bare = extension.empty() ? extension : extension.substr(1);
            if (bare != format_ && !(format_ == "jpg" && bare == "jpeg")) continue;
            const auto size = it->file_size(error);
            if (error) break;
            total += size;
        }
    }
    // After an error the previous size stays in `info_`, so a partial sum is not published.
    if (error) {
        Logger::instance().warn("Failed to update file size: " + error.message());
        return;
    }
    std::lock_guard<std::mutex> lock(info_mutex_);
    info_.file_size_bytes = total;
}

bool SequenceFrameEncoder::finalize() {
    if (!initialized_) return true;
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        info_.status = RecordingStatus::Stopping;
    }
    // Outside both locked blocks, since it locks `info_mutex_` itself and a second lock by the
    // same thread would deadlock.
    updateFileSize();
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        info_.status = RecordingStatus::Idle;
    }
    initialized_ = false;
    scratch_.clear();
    // clear() alone keeps the capacity, so this asks for the frame-sized memory to be given back
    // between sessions.
    scratch_.shrink_to_fit();
    Logger::instance().info("Sequence frame encoder finalized");
    Logger::instance().info("Total frames saved: " + std::to_string(saved_frame_count_));
    Logger::instance().info("Output directory: " + output_directory_.string());
    return true;
}

RecordingInfo SequenceFrameEncoder::getInfo() const {
    // Copied under the lock, so the caller gets figures that belong together.
    std::lock_guard<std::mutex> lock(info_mutex_);
    return info_;
}

}  // namespace vrex

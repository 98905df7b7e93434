#include "vrex_camera/FFmpegVideoEncoder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "EncoderOptions.h"
#include "OutputFiles.h"
#include "vrex_camera/Logger.h"

namespace vrex {
namespace {

constexpr const char* kHardwareBackendName = "NVIDIA NVENC (CUDA)";
constexpr const char* kSoftwareBackendName = "x264 (CPU)";
constexpr int kFrameAlignment = 32;
constexpr int kHardwareFramePoolSize = 20;
constexpr std::size_t kErrorTextSize = 256;

std::atomic<FFmpegVideoEncoder::CudaProbe> g_cuda_probe{nullptr};
std::atomic<FFmpegVideoEncoder::PacketReceiver> g_packet_receiver{nullptr};

int receivePacket(AVCodecContext* context, AVPacket* packet) {
    if (const FFmpegVideoEncoder::PacketReceiver receiver = g_packet_receiver.load()) return receiver(context, packet);
    return avcodec_receive_packet(context, packet);
}

std::string errorText(int code) {
    char buffer[kErrorTextSize] = {};
    av_strerror(code, buffer, sizeof(buffer));
    return buffer;
}

bool encoderRegistered(const char* name) { return avcodec_find_encoder_by_name(name) != nullptr; }

// The output is written through the descriptor the encoder opened for it (OutputFiles.h), never
// by FFmpeg opening the path: the callbacks of the container's I/O. The descriptor seeks, so MP4
// can go back to complete its headers.
constexpr int kOutputBufferSize = 32 * 1024;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using OutputBytes = const std::uint8_t*;
#else
using OutputBytes = std::uint8_t*;
#endif

int writeOutput(void* opaque, OutputBytes data, int size) {
    const int fd = *static_cast<const int*>(opaque);
    int written = 0;
    while (written < size) {
        const ssize_t result = ::write(fd, data + written, static_cast<std::size_t>(size - written));
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return result < 0 ? AVERROR(errno) : AVERROR(EIO);
        written += static_cast<int>(result);
    }
    return size;
}

std::int64_t seekOutput(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<const int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
    }
    const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : static_cast<std::int64_t>(position);
}

// A text option; an empty value counts as absent.
std::string textOption(const std::map<std::string, std::string>& options, const std::string& key) {
    const auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

std::string orEncoderDefault(const std::string& value) { return value.empty() ? "encoder-default" : value; }

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

FramePtr allocateVideoFrame(int format, int width, int height) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), kFrameAlignment) < 0) return nullptr;
    return frame;
}

// The output file is opened only with the first frame; a path that can never be written is
// refused at the start instead, so no recording runs that cannot produce its file. Empty when the
// path may be written.
std::string outputPathProblem(const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty()) return "Output file path is empty";
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    if (!fs::is_directory(folder, error)) return "Output folder does not exist: " + folder.string();
    if (::access(folder.c_str(), W_OK) != 0) return "Output folder is not writable: " + folder.string();
    if (fs::is_directory(path, error)) return "Output path is a folder: " + path;
    return {};
}

// The codecs refuse odd sides for a chroma-subsampled format (4:2:0 needs even width and height),
// and a refused open leaks inside the codec library, so the size is checked before any opening.
std::string frameSizeProblem(AVPixelFormat format, int width, int height) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (descriptor == nullptr) return {};
    const int width_step = 1 << descriptor->log2_chroma_w;
    const int height_step = 1 << descriptor->log2_chroma_h;
    if (width % width_step == 0 && height % height_step == 0) return {};
    return fmt::format("Frame size {}x{} does not suit pixel format {}: its sides must be multiples of {}x{}", width,
                       height, descriptor->name, width_step, height_step);
}

}  // namespace

FFmpegVideoEncoder::FFmpegVideoEncoder() { av_log_set_level(AV_LOG_ERROR); }

FFmpegVideoEncoder::~FFmpegVideoEncoder() {
    finalize();
    cleanup();
}

void FFmpegVideoEncoder::setCudaProbeForTesting(CudaProbe probe) { g_cuda_probe.store(probe); }

void FFmpegVideoEncoder::setPacketReceiverForTesting(PacketReceiver receiver) { g_packet_receiver.store(receiver); }

// ---- option lookups ---------------------------------------------------------------------------

bool FFmpegVideoEncoder::encoderBoolOption(const std::map<std::string, std::string>& options,
                                           const std::string& key, bool default_value) {
    const auto it = options.find(key);
    if (it == options.end()) return default_value;
    std::string value = it->second;
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

// A value readIntOption cannot read gives the default.
int FFmpegVideoEncoder::encoderIntOption(const std::map<std::string, std::string>& options,
                                         const std::string& key, int default_value) {
    const auto it = options.find(key);
    int value = 0;
    if (it == options.end() || !readIntOption(it->second, value)) return default_value;
    return value;
}

// ---- hardware probes --------------------------------------------------------------------------

bool FFmpegVideoEncoder::isNVENCAvailable() { return encoderRegistered("h264_nvenc") || encoderRegistered("hevc_nvenc"); }

bool FFmpegVideoEncoder::isCUDAAvailable() {
    if (const CudaProbe probe = g_cuda_probe.load()) return probe();
    AVBufferRef* device = nullptr;
    const int result = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0);
    av_buffer_unref(&device);
    return result >= 0;
}

bool FFmpegVideoEncoder::isHardwareEncodingSupported() {
    const bool nvenc = isNVENCAvailable();
    const bool cuda = isCUDAAvailable();
    return nvenc && cuda;
}

bool FFmpegVideoEncoder::wantHardwareEncoding() const {
    return params_.use_hardware_encoding && isNVENCAvailable() && isCUDAAvailable();
}

std::string FFmpegVideoEncoder::getBackendName() const {
    return hardware_in_use_ ? kHardwareBackendName : kSoftwareBackendName;
}

std::string FFmpegVideoEncoder::getContainerName(VideoContainer container) {
    switch (static_cast<int>(container)) {
        case 1:
            return "avi";
        case 2:
            return "matroska";
        default:
            return "mp4";
    }
}

std::string FFmpegVideoEncoder::getCodecName(VideoCodec codec, bool hardware) {
    if (hardware) {
        if (codec == VideoCodec::H264) return encoderRegistered("h264_nvenc") ? "h264_nvenc" : "libx264";
        if (codec == VideoCodec::H265) return encoderRegistered("hevc_nvenc") ? "hevc_nvenc" : "libx265";
        return "libx264";
    }
    return codec == VideoCodec::H265 ? "libx265" : "libx264";
}

// ---- initialize -------------------------------------------------------------------------------

bool FFmpegVideoEncoder::initialize(const VideoRecordingParams& params) {
    if (initialized_) return false;
    params_ = params;
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        info_ = RecordingInfo{};
        info_.file_path = params.file_path;
        info_.status = RecordingStatus::Recording;
    }
    if (!(params.fps > 0.0)) {  // also refuses NaN
        Logger::instance().error("FPS is less than 0, cannot initialize");
        return false;
    }
    // An absurd rate would overflow the integer time base and the duration arithmetic.
    frame_rate_ = std::clamp(params.fps, kMinFrameRate, kMaxFrameRate);
    if (frame_rate_ != params.fps) {
        Logger::instance().warn("FPS {} is out of range, using {}", params.fps, frame_rate_);
    }
    std::string problem = outputPathProblem(params.file_path);
    if (problem.empty() && params.width > 0 && params.height > 0) {
        problem = frameSizeProblem(static_cast<AVPixelFormat>(codecPixelFormat()), params.width, params.height);
    }
    if (!problem.empty()) {
        Logger::instance().error("FFmpegVideoEncoder: {}", problem);
        setErrorMessage(problem);
        return false;
    }
    if (!initFormatContext()) {
        setErrorMessage("Failed to init format context");
        return false;
    }
    frame_setup_done_ = false;
    initialized_ = true;
    return true;
}

bool FFmpegVideoEncoder::initFormatContext() {
    const std::string name = getContainerName(params_.container);
    avformat_alloc_output_context2(&format_context_, nullptr, name.c_str(), params_.file_path.c_str());
    if (format_context_) return true;
    format_context_ = avformat_alloc_context();
    const AVOutputFormat* format = av_guess_format(name.c_str(), params_.file_path.c_str(), nullptr);
    if (!format_context_ || !format) {
        avformat_free_context(format_context_);
        format_context_ = nullptr;
        return false;
    }
    format_context_->oformat = format;
    format_context_->url = av_strdup(params_.file_path.c_str());
    return true;
}

// ---- first-frame set-up -----------------------------------------------------------------------

bool FFmpegVideoEncoder::initCodecContextPreHW() {
    const std::string name = getCodecName(params_.codec, wantHardwareEncoding());
    hardware_in_use_ = name == "h264_nvenc" || name == "hevc_nvenc";
    selected_codec_ = avcodec_find_encoder_by_name(name.c_str());
    if (!selected_codec_) {
        Logger::instance().error("Codec not found: {}", name);
        return false;
    }
    codec_context_ = avcodec_alloc_context3(selected_codec_);
    if (!codec_context_) return false;
    codec_context_->codec_type = AVMEDIA_TYPE_VIDEO;
    codec_context_->width = params_.width;
    codec_context_->height = params_.height;
    const int rate = static_cast<int>(std::max(1LL, std::llround(frame_rate_)));
    codec_context_->time_base = AVRational{1, rate};
    codec_context_->framerate = AVRational{rate, 1};
    if (hardware_in_use_) {
        codec_context_->pix_fmt = AV_PIX_FMT_CUDA;
    } else {
        // libavcodec defaults to one thread; let the software encoders use every core, as the
        // ffmpeg command line does.
        codec_context_->thread_count = 0;
    }
    return configureCodecContextOptions();
}

// The format the codec is fed: NV12 on the hardware path, else the "pix_fmt" option (yuv420p when
// absent or unknown).
int FFmpegVideoEncoder::codecPixelFormat() const {
    if (hardware_in_use_) return AV_PIX_FMT_NV12;
    const std::string name = textOption(params_.encoder_options, "pix_fmt");
    const AVPixelFormat format = name.empty() ? AV_PIX_FMT_NONE : av_get_pix_fmt(name.c_str());
    return format == AV_PIX_FMT_NONE ? AV_PIX_FMT_YUV420P : format;
}

bool FFmpegVideoEncoder::configureCodecContextOptions() {
    const auto& options = params_.encoder_options;
    void* private_options = codec_context_->priv_data;

    if (options.count("gop")) codec_context_->gop_size = encoderIntOption(options, "gop", 0);
    if (options.count("bf")) codec_context_->max_b_frames = encoderIntOption(options, "bf", 0);
    if (format_context_->oformat->flags & AVFMT_GLOBALHEADER) codec_context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int bitrate_kbps = encoderIntOption(options, "bitrate_kbps", params_.bitrate_kbps);
    if (bitrate_kbps > 0) codec_context_->bit_rate = static_cast<std::int64_t>(bitrate_kbps) * 1000;

    const std::string preset = textOption(options, "preset");
    if (hardware_in_use_) {
        const std::string rc = textOption(options, "rc");
        if (!preset.empty()) av_opt_set(private_options, "preset", preset.c_str(), 0);
        if (!rc.empty()) av_opt_set(private_options, "rc", rc.c_str(), 0);
        // The rate limits are fields of the codec context, not private options of NVENC.
        if (options.count("maxrate_kbps")) {
            const int maxrate = encoderIntOption(options, "maxrate_kbps", 0);
            if (maxrate > 0) codec_context_->rc_max_rate = static_cast<std::int64_t>(maxrate) * 1000;
        }
        if (options.count("bufsize_kbps")) {
            const int bufsize = encoderIntOption(options, "bufsize_kbps", 0);
            // The context holds bits in an int: computed wide and clamped rather than wrapped.
            if (bufsize > 0) {
                codec_context_->rc_buffer_size =
                    static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(bufsize) * 1000, INT_MAX));
            }
        }
        Logger::instance().info("NVENC: preset={}, rc={}, bitrate={}kbps, gop={}, bf={}", orEncoderDefault(preset),
                                orEncoderDefault(rc), codec_context_->bit_rate / 1000, codec_context_->gop_size,
                                codec_context_->max_b_frames);
        return true;
    }

    const auto pix_fmt = static_cast<AVPixelFormat>(codecPixelFormat());
    codec_context_->pix_fmt = pix_fmt;

    const std::string crf = textOption(options, "crf");
    const std::string profile = textOption(options, "profile");
    const std::string tune = textOption(options, "tune");
    if (bitrate_kbps <= 0 && !crf.empty()) av_opt_set(private_options, "crf", crf.c_str(), 0);
    if (!preset.empty()) av_opt_set(private_options, "preset", preset.c_str(), 0);
    if (!profile.empty()) av_opt_set(private_options, "profile", profile.c_str(), 0);
    if (!tune.empty()) av_opt_set(private_options, "tune", tune.c_str(), 0);
    if (encoderBoolOption(options, "zerolatency", false)) av_opt_set(private_options, "tune", "zerolatency", 0);

    const char* pix_fmt_text = av_get_pix_fmt_name(pix_fmt);
    Logger::instance().info("x264/x265: crf={}, preset={}, tune={}, profile={}, pix_fmt={}, bitrate={}kbps, gop={}, bf={}",
                            bitrate_kbps > 0 ? std::string("disabled-by-bitrate") : orEncoderDefault(crf),
                            orEncoderDefault(preset), orEncoderDefault(tune), orEncoderDefault(profile),
                            pix_fmt_text ? pix_fmt_text : "", codec_context_->bit_rate / 1000,
                            codec_context_->gop_size, codec_context_->max_b_frames);
    return true;
}

bool FFmpegVideoEncoder::initHardwareDevice() {
    if (!hardware_in_use_) return true;
    if (av_hwdevice_ctx_create(&hw_device_ref_, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0) < 0) {
        Logger::instance().error("av_hwdevice_ctx_create failed");
        hardware_in_use_ = false;
        return false;
    }
    codec_context_->hw_device_ctx = av_buffer_ref(hw_device_ref_);
    return codec_context_->hw_device_ctx != nullptr;
}

bool FFmpegVideoEncoder::initHardwareFrames() {
    if (!hardware_in_use_) return true;
    codec_context_->hw_frames_ctx = av_hwframe_ctx_alloc(codec_context_->hw_device_ctx);
    if (!codec_context_->hw_frames_ctx) {
        Logger::instance().error("av_hwframe_ctx_alloc failed");
        return false;
    }
    auto* frames = reinterpret_cast<AVHWFramesContext*>(codec_context_->hw_frames_ctx->data);
    frames->format = AV_PIX_FMT_CUDA;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = codec_context_->width;
    frames->height = codec_context_->height;
    frames->initial_pool_size = kHardwareFramePoolSize;
    if (av_hwframe_ctx_init(codec_context_->hw_frames_ctx) < 0) {
        Logger::instance().error("av_hwframe_ctx_init failed");
        return false;
    }
    return true;
}

bool FFmpegVideoEncoder::openCodecAfterHWInit() {
    if (!selected_codec_) {
        Logger::instance().error("selected_codec_ is null");
        return false;
    }
    const int result = avcodec_open2(codec_context_, selected_codec_, nullptr);
    if (result < 0) {
        Logger::instance().error("avcodec_open2 failed: {}", errorText(result));
        return false;
    }
    return true;
}

bool FFmpegVideoEncoder::initStream() {
    stream_ = avformat_new_stream(format_context_, nullptr);
    if (!stream_) return false;
    stream_->time_base = codec_context_->time_base;
    stream_->avg_frame_rate = codec_context_->framerate;
    return avcodec_parameters_from_context(stream_->codecpar, codec_context_) >= 0;
}

bool FFmpegVideoEncoder::allocateFrames() {
    const auto input_format = static_cast<AVPixelFormat>(input_pixel_format_);
    if (hardware_in_use_) {
        hw_upload_frame_ = av_frame_alloc();
        if (!hw_upload_frame_) return false;
        hw_upload_frame_->format = AV_PIX_FMT_NV12;
        hw_upload_frame_->width = codec_context_->width;
        hw_upload_frame_->height = codec_context_->height;
        if (av_frame_get_buffer(hw_upload_frame_, kFrameAlignment) < 0) {
            Logger::instance().error("av_frame_get_buffer failed");
            return false;
        }
        hw_sws_context_ = sws_getCachedContext(nullptr, params_.width, params_.height, input_format, params_.width,
                                               params_.height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr,
                                               nullptr);
        return hw_sws_context_ != nullptr;
    }
    sws_context_ = sws_getContext(codec_context_->width, codec_context_->height, input_format, codec_context_->width,
                                  codec_context_->height, codec_context_->pix_fmt, SWS_BICUBIC, nullptr, nullptr,
                                  nullptr);
    return sws_context_ != nullptr;
}

// Opens the output once, for the whole recording; empty on success, else why not.
std::string FFmpegVideoEncoder::openOutput() {
    std::string problem;
    output_fd_ = openOutputFile(params_.file_path, problem);
    if (output_fd_ < 0) return problem;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kOutputBufferSize));
    AVIOContext* io =
        buffer ? avio_alloc_context(buffer, kOutputBufferSize, 1, &output_fd_, nullptr, &writeOutput, &seekOutput)
               : nullptr;
    if (!io) {
        av_free(buffer);
        return "Cannot allocate the output's I/O context";  // cleanup closes the descriptor
    }
    format_context_->pb = io;
    format_context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    return {};
}

bool FFmpegVideoEncoder::setupFirstFrame(const ImageData& frame) {
    // A failed set-up releases what it made and prepares a fresh container, so the next frame can
    // try again from a clean state.
    auto fail = [this](const std::string& message) {
        setErrorMessage(message);
        hardware_in_use_ = false;
        cleanup();
        initFormatContext();
        return false;
    };
    if (!format_context_ && !initFormatContext()) return fail("Failed to init format context");

    params_.width = frame.width;
    params_.height = frame.height;
    params_.channels = frame.channels;
    switch (frame.channels) {
        case 1:
            input_pixel_format_ = AV_PIX_FMT_GRAY8;
            break;
        case 3:
            input_pixel_format_ = AV_PIX_FMT_BGR24;
            break;
        case 4:
            input_pixel_format_ = AV_PIX_FMT_BGRA;
            break;
        default:
            input_pixel_format_ = AV_PIX_FMT_NONE;
            return fail("Unsupported pixel format");
    }
    Logger::instance().debug(
        "FFmpegVideoEncoder first frame init: width={}, height={}, channels={}, input_fmt={}, file={}, "
        "bitrate_kbps={}, fps={}",
        params_.width, params_.height, params_.channels, input_pixel_format_, params_.file_path, params_.bitrate_kbps,
        params_.fps);

    if (!initCodecContextPreHW()) return fail("initCodecContextPreHW failed");
    const std::string size_problem = frameSizeProblem(static_cast<AVPixelFormat>(codecPixelFormat()), frame.width, frame.height);
    if (!size_problem.empty()) {
        Logger::instance().error("FFmpegVideoEncoder: {}", size_problem);
        return fail(size_problem);
    }
    if (!initHardwareDevice()) return fail("initHardwareDevice failed");
    if (!initHardwareFrames()) return fail("initHardwareFrames failed");
    if (!openCodecAfterHWInit()) return fail("openCodecAfterHWInit failed");
    if (!initStream()) return fail("initStream failed");
    if (!allocateFrames()) return fail("allocateFrames failed");
    if (!(format_context_->oformat->flags & AVFMT_NOFILE)) {
        if (const std::string problem = openOutput(); !problem.empty()) {
            Logger::instance().error("FFmpegVideoEncoder: {}", problem);
            return fail("Failed to open output file: " + problem);
        }
    }
    const int result = avformat_write_header(format_context_, nullptr);
    if (result < 0) {
        Logger::instance().error("avformat_write_header failed: {}", errorText(result));
        return fail("Failed to write header: " + errorText(result));
    }
    next_pts_ = 0;
    frame_setup_done_ = true;
    return true;
}

bool FFmpegVideoEncoder::frameMatchesSetup(const ImageData& frame) const {
    return frame.width == params_.width && frame.height == params_.height && frame.channels == params_.channels;
}

// ---- frames -----------------------------------------------------------------------------------

bool FFmpegVideoEncoder::writeFrame(const ImageData& frame) {
    if (!initialized_) return false;
    const std::int64_t row_bytes = static_cast<std::int64_t>(frame.width) * frame.channels;
    if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 || frame.channels <= 0 ||
        frame.stride < row_bytes) {
        Logger::instance().error("FFmpegVideoEncoder: invalid frame {}x{}x{}, stride {}", frame.width, frame.height,
                                 frame.channels, frame.stride);
        setErrorMessage("Invalid frame");
        return false;
    }
    if (!frame_setup_done_) {
        if (!setupFirstFrame(frame)) return false;
    } else if (!frameMatchesSetup(frame)) {
        const std::string message =
            fmt::format("Frame size {}x{}x{} differs from the first frame {}x{}x{}", frame.width, frame.height,
                        frame.channels, params_.width, params_.height, params_.channels);
        Logger::instance().error("FFmpegVideoEncoder: {}", message);
        setErrorMessage(message);
        return false;
    }

    recordTimestamp(frame.timestamp);

    drain_failed_ = false;
    const bool encoded = hardware_in_use_ ? encodeNvencFrame(frame) : encodeCPUFrame(frame);
    if (!encoded) {
        // A failed drain has already left its own message.
        if (!drain_failed_) setErrorMessage(hardware_in_use_ ? "NVENC encode failed" : "CPU encode failed");
        return false;
    }
    updateInfoOnFrameWrite();
    updateFrameRateStatistics();
    ++next_pts_;
    return true;
}

void FFmpegVideoEncoder::recordTimestamp(std::int64_t timestamp_us) {
    if (timestamp_us <= 0) return;
    frame_intervals_.add(timestamp_us);
    if (last_timestamp_us_ > 0) {
        const double gap = static_cast<double>(timestamp_us - last_timestamp_us_);
        const double period = 1000000.0 / frame_rate_;
        if (gap > 1.5 * period) {
            std::lock_guard<std::mutex> lock(info_mutex_);
            const double periods = gap / period;
            // Bounded before rounding so a wild timestamp cannot overflow the counter.
            const long long rounded = std::llround(std::min(periods, 4.0e9));
            const long long dropped = rounded - 1;
            if (dropped > 0) {
                const std::uint64_t total = static_cast<std::uint64_t>(info_.dropped_frames) + dropped;
                info_.dropped_frames = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
            }
            Logger::instance().warn("Frame timestamp jump detected: {}ms ({} frame periods, estimated {} frames dropped)",
                                    gap / 1000.0, periods, dropped);
        }
    }
    last_timestamp_us_ = timestamp_us;
}

bool FFmpegVideoEncoder::encodeCPUFrame(const ImageData& frame) {
    if (!codec_context_) return false;
    FramePtr source = allocateVideoFrame(input_pixel_format_, frame.width, frame.height);
    if (!source) return false;
    // Only width x channels bytes of each row belong to the image; the rest of the stride is padding.
    const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.channels);
    for (int row = 0; row < frame.height; ++row) {
        std::memcpy(source->data[0] + static_cast<std::ptrdiff_t>(row) * source->linesize[0],
                    frame.data + static_cast<std::ptrdiff_t>(row) * frame.stride, row_bytes);
    }
    FramePtr destination = allocateVideoFrame(codec_context_->pix_fmt, codec_context_->width, codec_context_->height);
    if (!destination) return false;
    if (sws_scale(sws_context_, source->data, source->linesize, 0, frame.height, destination->data,
                  destination->linesize) <= 0) {
        Logger::instance().error("sws_scale failed");
        return false;
    }
    destination->pts = next_pts_;
    const int result = avcodec_send_frame(codec_context_, destination.get());
    if (result < 0) {
        Logger::instance().error("avcodec_send_frame failed: {}", errorText(result));
        return false;
    }
    return drainPackets();
}

bool FFmpegVideoEncoder::encodeNvencFrame(const ImageData& frame) {
    if (!codec_context_ || !codec_context_->hw_frames_ctx) return false;
    const std::uint8_t* source_planes[1] = {frame.data};
    const int source_strides[1] = {frame.stride};
    sws_scale(hw_sws_context_, source_planes, source_strides, 0, frame.height, hw_upload_frame_->data,
              hw_upload_frame_->linesize);
    hw_upload_frame_->pts = next_pts_;

    FramePtr gpu_frame(av_frame_alloc());
    if (!gpu_frame) return false;
    if (av_hwframe_get_buffer(codec_context_->hw_frames_ctx, gpu_frame.get(), 0) < 0) return false;
    if (av_hwframe_transfer_data(gpu_frame.get(), hw_upload_frame_, 0) < 0) return false;
    gpu_frame->pts = hw_upload_frame_->pts;
    const int result = avcodec_send_frame(codec_context_, gpu_frame.get());
    gpu_frame.reset();
    if (result < 0) return false;
    return drainPackets();
}

// Writes every packet the encoder has ready. EAGAIN (it wants more frames) and EOF (flushed to the
// end) mean drained; any other result is the encoder's own failure and fails the drain.
bool FFmpegVideoEncoder::drainPackets() {
    AVPacket* packet = av_packet_alloc();
    if (!packet) return false;
    bool written = true;
    int received = 0;
    while ((received = receivePacket(codec_context_, packet)) >= 0) {
        packet->stream_index = stream_->index;
        av_packet_rescale_ts(packet, codec_context_->time_base, stream_->time_base);
        const int result = av_interleaved_write_frame(format_context_, packet);
        if (result < 0 && written) {
            Logger::instance().error("av_interleaved_write_frame failed: {}", errorText(result));
            setErrorMessage("Failed to write packet: " + errorText(result));
            drain_failed_ = true;
            written = false;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
        Logger::instance().error("avcodec_receive_packet failed: {}", errorText(received));
        if (written) setErrorMessage("Failed to receive packet: " + errorText(received));
        drain_failed_ = true;
        return false;
    }
    return written;
}

bool FFmpegVideoEncoder::flushEncoder() {
    if (!codec_context_) return true;
    const int result = avcodec_send_frame(codec_context_, nullptr);
    if (result >= 0 || result == AVERROR_EOF) return drainPackets();
    Logger::instance().error("avcodec_send_frame (flush) failed: {}", errorText(result));
    setErrorMessage("Failed to flush encoder: " + errorText(result));
    drain_failed_ = true;
    return false;
}

// ---- statistics -------------------------------------------------------------------------------

void FFmpegVideoEncoder::updateInfoOnFrameWrite() {
    std::lock_guard<std::mutex> lock(info_mutex_);
    info_.frame_count += 1;
    info_.duration_ms =
        static_cast<std::uint64_t>(std::llround(static_cast<double>(info_.frame_count) * 1000.0 / frame_rate_));
    if (frame_intervals_.hasIntervals()) {
        const std::int64_t span = frame_intervals_.spanUs();
        if (span > 0) {
            info_.current_fps =
                static_cast<double>(frame_intervals_.count() - 1) * 1000000.0 / static_cast<double>(span);
        }
    } else if (info_.duration_ms != 0) {
        info_.current_fps = static_cast<double>(info_.frame_count) * 1000.0 / static_cast<double>(info_.duration_ms);
    }
    updateFileSizeLocked();
}

// Running figures: a frame costs the same at the start of a recording as after hours of it.
void FFmpegVideoEncoder::updateFrameRateStatistics() {
    if (!frame_intervals_.hasIntervals()) return;
    std::lock_guard<std::mutex> lock(info_mutex_);
    const double mean = frame_intervals_.meanMs();
    info_.avg_frame_interval_ms = mean;
    info_.min_frame_interval_ms = frame_intervals_.minMs();
    info_.max_frame_interval_ms = frame_intervals_.maxMs();
    info_.frame_interval_stddev_ms = frame_intervals_.stddevMs();
    if (frame_intervals_.count() % 100 == 0) {
        Logger::instance().info("Frame rate stats: avg={:.2f}ms ({:.1f}fps), min={:.2f}ms, max={:.2f}ms, jitter={:.2f}ms",
                                mean, 1000.0 / mean, info_.min_frame_interval_ms, info_.max_frame_interval_ms,
                                info_.frame_interval_stddev_ms);
    }
}

// The size of the file the encoder writes, through its descriptor: whatever is at the path now
// may be something else.
void FFmpegVideoEncoder::updateFileSizeLocked() {
    struct stat file {};
    if (output_fd_ >= 0 && ::fstat(output_fd_, &file) == 0) {
        info_.file_size_bytes = static_cast<std::uint64_t>(file.st_size);
    }
}

void FFmpegVideoEncoder::setErrorMessage(const std::string& message) {
    std::lock_guard<std::mutex> lock(info_mutex_);
    info_.error_message = message;
}

RecordingInfo FFmpegVideoEncoder::getInfo() const {
    std::lock_guard<std::mutex> lock(info_mutex_);
    return info_;
}

// ---- finalize ---------------------------------------------------------------------------------

bool FFmpegVideoEncoder::finalize() {
    if (!initialized_) return true;
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        info_.status = RecordingStatus::Stopping;
    }
    // Every step runs even after a failure, so the file is closed and nothing leaks; the first
    // failure is the one reported.
    bool complete = true;
    auto failed = [&](const std::string& message) {
        if (complete) setErrorMessage(message);
        complete = false;
    };
    drain_failed_ = false;
    if (!flushEncoder()) complete = false;  // the flush left its message
    if (frame_setup_done_) {
        const int result = av_write_trailer(format_context_);
        if (result < 0) {
            Logger::instance().error("av_write_trailer failed: {}", errorText(result));
            failed("Failed to write trailer: " + errorText(result));
        }
    }
    if (format_context_ && format_context_->pb) avio_flush(format_context_->pb);
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        updateFileSizeLocked();
    }
    const int close_result = cleanup();
    if (close_result < 0) {
        Logger::instance().error("Closing the output failed: {}", errorText(close_result));
        failed("Failed to close output file: " + errorText(close_result));
    }
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        info_.status = RecordingStatus::Idle;
    }
    frame_setup_done_ = false;
    initialized_ = false;
    return complete;
}

int FFmpegVideoEncoder::cleanup() {
    av_buffer_unref(&hw_device_ref_);
    av_frame_free(&hw_upload_frame_);
    sws_freeContext(sws_context_);
    sws_context_ = nullptr;
    sws_freeContext(hw_sws_context_);
    hw_sws_context_ = nullptr;
    avcodec_free_context(&codec_context_);
    selected_codec_ = nullptr;
    int close_result = 0;
    if (format_context_) {
        if (AVIOContext* io = format_context_->pb) {
            avio_flush(io);
            close_result = io->error;
            av_freep(&io->buffer);
            avio_context_free(&format_context_->pb);
        }
        avformat_free_context(format_context_);
        format_context_ = nullptr;
    }
    if (output_fd_ >= 0) {
        if (::close(output_fd_) != 0 && close_result >= 0) close_result = AVERROR(errno);
        output_fd_ = -1;
    }
    stream_ = nullptr;
    frame_intervals_.reset();
    last_timestamp_us_ = 0;
    return close_result;
}

}  // namespace vrex

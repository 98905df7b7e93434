// Encodes 8-bit grey, BGR or BGRA frames into one H.264 or H.265 stream inside an MP4, AVI or
// Matroska file through FFmpeg: libx264/libx265 on the CPU, or NVENC fed with CUDA frames when
// hardware encoding is asked for and a CUDA device exists.
//
// initialize only checks the request and prepares the container; the encoder is chosen, the
// file opened and the header written when the first frame arrives, because only then are the
// frame size and channel count known. The file is opened once, without following a link and
// without waiting, and written through that descriptor; anything but a regular file there then
// (a FIFO, a device, a link) fails that frame at once. A new file gets 0666 less the umask, and a
// file that is there keeps its mode. Every later frame must have the first frame's size and
// channels. Encoder, write, trailer and close failures make writeFrame or finalize return false
// with error_message set, so a full disk is never reported as a finished video.
//
// Threads: one thread drives initialize, writeFrame and finalize and owns every FFmpeg object;
// getInfo and isInitialized may run on any thread (info_mutex_ guards info_).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vrex_camera/FrameIntervalStatistics.h"
#include "vrex_camera/VideoEncoder.h"

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace vrex {

class FFmpegVideoEncoder : public VideoEncoder {
public:
    FFmpegVideoEncoder();
    ~FFmpegVideoEncoder() override;

    FFmpegVideoEncoder(const FFmpegVideoEncoder&) = delete;
    FFmpegVideoEncoder& operator=(const FFmpegVideoEncoder&) = delete;

    bool initialize(const VideoRecordingParams& params) override;
    bool writeFrame(const ImageData& frame) override;
    bool finalize() override;
    RecordingInfo getInfo() const override;
    VideoEncoderType getEncoderType() const override { return VideoEncoderType::FFmpeg; }
    bool isInitialized() const override { return initialized_.load(); }
    std::string getBackendName() const override;

    std::string getHardwareEncoderName() const { return getBackendName(); }
    // Decided with the first frame: false before it and after a failed hardware set-up.
    bool isHardwareEncodingActuallyUsed() const { return hardware_in_use_; }
    // A CUDA device can be created and an NVENC encoder is registered.
    static bool isHardwareEncodingSupported();

    // Test seam: replaces the CUDA device probe used to decide whether hardware encoding is
    // wanted or supported; nullptr restores the real probe. The device the hardware path then
    // creates at the first frame is always a real one.
    using CudaProbe = bool (*)();
    static void setCudaProbeForTesting(CudaProbe probe);
    // Test seam: stands in for avcodec_receive_packet, so a test can make the encoder fail while
    // it hands out packets; nullptr restores the real call.
    using PacketReceiver = int (*)(AVCodecContext*, AVPacket*);
    static void setPacketReceiverForTesting(PacketReceiver receiver);

    // Frame rates are clamped into this range before they become an integer time base. No camera
    // of this system comes near the top, and Matroska's millisecond timestamps end there anyway.
    static constexpr double kMinFrameRate = 0.001;
    static constexpr double kMaxFrameRate = 1000.0;

    // Option map lookups: absent keys give the default (see the .cpp for the reading rules).
    static bool encoderBoolOption(const std::map<std::string, std::string>& options, const std::string& key,
                                  bool default_value);
    static int encoderIntOption(const std::map<std::string, std::string>& options, const std::string& key,
                                int default_value);

private:
    bool initFormatContext();
    static std::string getContainerName(VideoContainer container);
    static bool isNVENCAvailable();
    static bool isCUDAAvailable();
    bool wantHardwareEncoding() const;
    static std::string getCodecName(VideoCodec codec, bool hardware);
    bool initCodecContextPreHW();
    int codecPixelFormat() const;  // an AVPixelFormat
    bool configureCodecContextOptions();
    bool initHardwareDevice();
    bool initHardwareFrames();
    bool openCodecAfterHWInit();
    bool initStream();
    bool allocateFrames();
    std::string openOutput();
    bool setupFirstFrame(const ImageData& frame);
    bool frameMatchesSetup(const ImageData& frame) const;

    void recordTimestamp(std::int64_t timestamp_us);
    bool encodeCPUFrame(const ImageData& frame);
    bool encodeNvencFrame(const ImageData& frame);
    bool drainPackets();
    bool flushEncoder();
    void updateInfoOnFrameWrite();
    void updateFrameRateStatistics();
    void updateFileSizeLocked();
    void setErrorMessage(const std::string& message);
    // Releases every FFmpeg object and closes the output; the result is that of writing out the
    // last buffered bytes and closing the file (0 or an FFmpeg error).
    int cleanup();

    VideoRecordingParams params_;
    std::atomic<bool> initialized_{false};
    std::int32_t input_pixel_format_ = -1;
    AVFormatContext* format_context_ = nullptr;
    int output_fd_ = -1;  // the output file, open from the first frame until cleanup
    AVCodecContext* codec_context_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* hw_upload_frame_ = nullptr;
    const AVCodec* selected_codec_ = nullptr;
    SwsContext* sws_context_ = nullptr;
    AVBufferRef* hw_device_ref_ = nullptr;
    SwsContext* hw_sws_context_ = nullptr;
    std::atomic<bool> hardware_in_use_{false};
    bool frame_setup_done_ = false;
    double frame_rate_ = 30.0;
    std::int64_t next_pts_ = 0;
    FrameIntervalStatistics frame_intervals_;  // of the frames with a timestamp
    std::int64_t last_timestamp_us_ = 0;
    bool drain_failed_ = false;  // the last drain or flush failed and left its own message
    mutable std::mutex info_mutex_;
    RecordingInfo info_;
};

}  // namespace vrex

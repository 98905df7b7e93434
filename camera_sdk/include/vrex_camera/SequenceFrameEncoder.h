// Writes every recorded frame as one numbered still image (PNG, JPEG, BMP or TGA) into a folder:
// <prefix><suffix>_<n, six digits at least>.<format>. Frames arrive as grey, grey+alpha, BGR or
// BGRA; colour frames are written in the R, G, B(, A) order image files use. An image is written
// only to a regular file reached without a link (anything else at its name is a failed save, at
// once); new files and folders get the modes the umask leaves, and a file there keeps its mode.
//
// Threads: one thread drives initialize, writeFrame and finalize; getInfo and isInitialized may
// run on any thread (info_mutex_ guards info_).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vrex_camera/VideoEncoder.h"

namespace vrex {

class SequenceFrameEncoder : public VideoEncoder {
public:
    SequenceFrameEncoder();
    ~SequenceFrameEncoder() override;

    SequenceFrameEncoder(const SequenceFrameEncoder&) = delete;
    SequenceFrameEncoder& operator=(const SequenceFrameEncoder&) = delete;

    bool initialize(const VideoRecordingParams& params) override;
    bool writeFrame(const ImageData& frame) override;
    bool finalize() override;
    RecordingInfo getInfo() const override;
    VideoEncoderType getEncoderType() const override { return VideoEncoderType::ImageSequence; }
    bool isInitialized() const override { return initialized_.load(); }
    std::string getBackendName() const override { return "Sequence Frames"; }

    // Full path of image number n under the current settings.
    std::string generateFramePath(std::uint64_t n) const;
    const std::string& getImageFormat() const { return format_; }
    int jpegQuality() const { return jpeg_quality_; }
    int pngCompression() const { return png_compression_; }

private:
    void applyQualityPresetToImageParams();
    double calculateCurrentFPS() const;
    void updateFileSize();
    bool saveImage(const std::string& path, const ImageData& frame, const std::string& format);

    VideoRecordingParams params_;
    RecordingInfo info_;
    std::atomic<bool> initialized_{false};
    mutable std::mutex info_mutex_;
    std::filesystem::path output_directory_;
    std::string prefix_ = "frame";
    std::string suffix_;
    std::string format_ = "jpg";
    std::int64_t start_time_ns_ = 0;
    std::int64_t last_frame_time_ns_ = 0;
    std::uint64_t saved_frame_count_ = 0;
    std::int32_t jpeg_quality_ = 95;
    std::int32_t png_compression_ = 3;
    std::vector<std::uint8_t> scratch_;  // repacked, R,G,B-ordered copy of a frame
};

}  // namespace vrex

/*
 * Builds the encoder requests for the two kinds of video the bridge makes. Each takes the caller's
 * values first, then the fixed defaults overwrite its hardware flag, bitrate and encoder options;
 * the frame video request then puts the caller's own options over those defaults. That order
 * decides which values win.
 */
#include "VideoSettings.h"

#include <string>

namespace vrex::bridge {

namespace {

constexpr double kDefaultLumaFps = 24.0;

void overrideText(VideoRecordingParams& params, const char* key, const char* value) {
    if (value != nullptr && value[0] != '\0') params.encoder_options[key] = value;
}

}  // namespace

void applyRecordingDefaults(VideoRecordingParams& params) {
    params.use_hardware_encoding = false;
    params.bitrate_kbps = 0;
    params.encoder_options["crf"] = "23";
    params.encoder_options["preset"] = "medium";
    params.encoder_options["gop"] = "250";
    params.encoder_options["bf"] = "2";
    params.encoder_options["pix_fmt"] = "yuv420p";
    params.encoder_options["profile"] = "main";
}

VideoRecordingParams simpleRecordingRequest(const SimpleRecordingParams& p) {
    VideoRecordingParams params;
    params.file_path = p.file_path;
    params.use_hardware_encoding = p.use_hardware != 0;
    params.bitrate_kbps = p.bitrate_kbps;
    params.fps = p.fps;
    params.width = p.width;
    params.height = p.height;
    params.channels = p.channels;
    applyRecordingDefaults(params);
    return params;
}

VideoRecordingParams lumaVideoRequest(const LumaVideoParams& p) {
    VideoRecordingParams params;
    params.file_path = p.file_path;
    params.bitrate_kbps = p.bitrate_kbps;
    params.fps = p.fps > 0 ? p.fps : kDefaultLumaFps;
    params.width = p.width;
    params.height = p.height;
    params.channels = 1;
    params.use_hardware_encoding = p.use_hardware != 0;
    applyRecordingDefaults(params);
    // Zero counts as a choice for crf and bf, so only a negative number keeps their default, while
    // gop must be above zero: crf 0 gives "0", gop 0 leaves "250".
    if (p.crf >= 0) params.encoder_options["crf"] = std::to_string(p.crf);
    if (p.gop > 0) params.encoder_options["gop"] = std::to_string(p.gop);
    if (p.bf >= 0) params.encoder_options["bf"] = std::to_string(p.bf);
    overrideText(params, "preset", p.preset);
    overrideText(params, "pix_fmt", p.pix_fmt);
    overrideText(params, "profile", p.profile);
    return params;
}

std::int64_t lumaFrameTimestamp(double fps, std::int32_t index) {
    // Truncation comes after the multiplication, so the lost fractions do not add up: at 24 fps
    // frame 2 gets 83333, not twice the truncated 41666.
    return static_cast<std::int64_t>(1000000.0 / fps * index);
}

}  // namespace vrex::bridge

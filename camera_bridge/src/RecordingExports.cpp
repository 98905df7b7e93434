// Camera recording and the encoding of caller-held grey frames into a video.
#include <sys/stat.h>

#include <limits>
#include <optional>
#include <string>

#include "BridgeRegistry.h"
#include "BridgeText.h"
#include "LastError.h"
#include "VideoSettings.h"
#include "VrexCameraBridge.h"
#include "vrex_camera/FFmpegVideoEncoder.h"

using namespace vrex::bridge;

namespace {

// The encoder opens its output only once frames come, a recording's on its own thread, and refuses
// then whatever is not a regular file reached without a link; a start that was reported good would
// end in a failed recording. So an output that is there already and is a link, a FIFO, a folder or a
// device is refused when the work is asked for.
std::optional<std::string> outputRefusal(const char* path) {
    struct stat info {};
    if (::lstat(path, &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;  // absent: created later
    if (S_ISLNK(info.st_mode)) return std::string("Output is a link: ") + path;
    return std::string("Output is not a regular file: ") + path;
}

// The encoder's own explanation when it gives one, else the bridge's text.
void recordEncoderFailure(const vrex::RecordingInfo& info, const char* fallback) {
    recordBridgeError(info.error_message.empty() ? std::string(fallback) : info.error_message);
}

int32_t encodeLumaFrames(const LumaVideoParams& p, const std::uint8_t* frames) {
    const vrex::VideoRecordingParams request = lumaVideoRequest(p);
    const std::size_t frame_size = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);

    vrex::FFmpegVideoEncoder encoder;
    if (!encoder.initialize(request)) {
        recordEncoderFailure(encoder.getInfo(), "Failed to initialize frame video encoder");
        return -4;
    }
    for (int32_t i = 0; i < p.frame_count; ++i) {
        vrex::ImageData frame;  // borrows the caller's bytes; owns nothing
        frame.data = const_cast<std::uint8_t*>(frames + static_cast<std::size_t>(i) * frame_size);
        frame.width = p.width;
        frame.height = p.height;
        frame.channels = 1;
        frame.stride = p.width;
        frame.timestamp = lumaFrameTimestamp(request.fps, i);
        if (!encoder.writeFrame(frame)) {
            const vrex::RecordingInfo info = encoder.getInfo();  // before finalize, to keep the write error
            encoder.finalize();
            recordEncoderFailure(info, "Failed to write frame video frame");
            return -5;
        }
    }
    if (!encoder.finalize()) {
        recordEncoderFailure(encoder.getInfo(), "Failed to finalize frame video encoder");
        return -6;
    }
    return 0;
}

}  // namespace

extern "C" {

int32_t vrex_start_recording_simple(int32_t handle, const SimpleRecordingParams* params) {
    if (params == nullptr || params->file_path == nullptr) {
        recordBridgeError("Recording params or file_path is null");
        return -1;
    }
    return guardedExport(-3, [&] {
        if (const auto refusal = outputRefusal(params->file_path)) {
            recordBridgeError(*refusal);
            return -1;
        }
        LockedCameraContext guard = lockCameraContext(handle);
        if (guard.adapter->startRecording(simpleRecordingRequest(*params))) return 0;
        recordCameraError(guard.adapter, "startRecording returned false");
        return -2;
    });
}

int32_t vrex_stop_recording(int32_t handle) {
    return guardedExport(-2, [&] {
        LockedCameraContext guard = lockCameraContext(handle);
        const bool recording = guard.adapter->getRecordingStatus() != vrex::RecordingStatus::Idle;
        if (!guard.adapter->stopRecording()) {
            recordCameraError(guard.adapter, "stopRecording returned false");
            return -1;
        }
        // The encoder writes its file with the first frame: a recording stopped before one came
        // leaves nothing at the path its info names.
        if (recording) {
            const vrex::RecordingInfo info = guard.adapter->getRecordingInfo();
            if (info.frame_count == 0) {
                recordBridgeError("Recording stopped before its first frame; nothing was written to " + info.file_path);
                return -1;
            }
        }
        return 0;
    });
}

int32_t vrex_get_recording_info_json(int32_t handle, char* buf, int32_t buf_len) {
    return guardedExport(-2, [&] {
        LockedCameraContext guard = lockCameraContext(handle);
        return writeTextOutput(recordingInfoToJson(guard.adapter->getRecordingInfo()), buf, buf_len);
    });
}

int32_t vrex_encode_luma_frame_video(const LumaVideoParams* params, const void* frames, int32_t frames_len) {
    if (params == nullptr || params->file_path == nullptr || frames == nullptr) {
        recordBridgeError("Frame video params, file_path, or frames is null");
        return -1;
    }
    if (params->width < 1 || params->height < 1 || params->frame_count < 1 || frames_len < 1) {
        recordBridgeError("Invalid frame video dimensions or frame count");
        return -2;
    }
    // Every frame access is bounded by the caller's block before any encoding starts.
    const std::int64_t frame_size = static_cast<std::int64_t>(params->width) * params->height;
    const std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
    if (frame_size > int32_max || frame_size * params->frame_count > frames_len) {
        recordBridgeError("Frame video buffer is too small");
        return -3;
    }
    return guardedExport(-7, [&] {
        if (const auto refusal = outputRefusal(params->file_path)) {
            recordBridgeError(*refusal);
            return -4;
        }
        return encodeLumaFrames(*params, static_cast<const std::uint8_t*>(frames));
    });
}

}  // extern "C"

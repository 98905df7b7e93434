// The process-wide simulator that our MVS operations (MvsApi.cpp) and the control channel share.
// Built on first use from VREX_MVS_SCENARIO; the control thread runs while VREX_MVS_CONTROL is set;
// cameras with a lit region see the projector light of the scene file named by VREX_SIM_SCENE.
// Lock: `mutex` guards every member below except the control thread's own fields.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SceneLink.h"
#include "SimModel.h"
#include "vrex_mvs/MvsApi.h"

namespace vrex::mvs {

class Simulator {
public:
    struct Handle {
        std::string camera;           // name of the camera it was created for
        bool open = false;
        std::uint64_t generation = 0;  // the camera's generation when it was opened
    };

    struct Buffer {
        std::string camera;
        std::vector<unsigned char> pixels;
    };

    // What a call on a handle may touch; code is MVS_OK when the call may go on.
    struct Access {
        Handle* handle = nullptr;
        Camera* camera = nullptr;
        std::uint32_t code = MVS_OK;
    };

    static Simulator& instance();

    // Applies one control command; throws std::runtime_error with the reason.
    void execute(const std::string& line);
    std::string dumpState();

    int getImageBuffer(void* handle, MvsFrameOut* frame, std::uint32_t timeout_ms);
    int freeImageBuffer(void* handle, MvsFrameOut* frame);

    // Everything below requires `mutex`.
    void loadLocked(std::vector<CameraSpec> specs);
    Camera* findCameraLocked(const std::string& name);
    // Counts the call and applies injected faults; returns the injected code or MVS_OK.
    std::uint32_t enterCallLocked(Camera* camera, const char* op, const char* node);
    // Looks the handle up, counts the call, applies faults and, with need_open, requires a live
    // open handle.
    Access accessLocked(void* handle, const char* op, const char* node, bool need_open);
    bool aliveLocked(const Handle& handle);
    void unplugLocked(Camera& camera, std::uint32_t code);
    static void logWrite(Camera& camera, const std::string& node, const std::string& value, std::uint32_t code);

    std::mutex mutex;
    std::vector<std::unique_ptr<Camera>> cameras_;
    std::map<std::uintptr_t, Handle> handles_;
    std::map<std::uintptr_t, Buffer> buffers_;
    // Pixel buffers given back, refilled by the next frames instead of fresh allocations (a fresh
    // multi-megabyte buffer costs page faults on every frame).
    std::vector<std::vector<unsigned char>> spare_pixels_;
    std::map<std::string, Fault> global_faults_;
    std::map<std::string, std::uint64_t> global_calls_;
    std::condition_variable frame_ready_;
    std::uintptr_t next_handle_ = 0x10000;  // handle values are never reused
    SceneLink scene_link_;                  // the projector light of render-sim's scene file

private:
    Simulator();
    ~Simulator();

    void fillFrame(Camera& camera, std::vector<unsigned char>& pixels, MvsFrameInfo& info);
    void startControl(const std::string& path);
    void controlLoop();

    std::thread control_thread_;
    std::atomic<bool> stop_control_{false};
    int control_fd_ = -1;
};

}  // namespace vrex::mvs

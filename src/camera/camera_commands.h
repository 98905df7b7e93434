#pragma once
// The page's camera commands. Each is a thin layer: it takes its arguments in the order the page
// documents them, works on the camera manager it was given, resolves output
// paths and defaults, then hands the camera or file work as one blocking step to the run time's
// blocking pool, waits for it and answers once. Every rule about cameras (busy, open on demand, one
// retry after a lost connection, desired settings) belongs to the operations the steps call.
//
// Threads: the asynchronous commands run on the run time's task workers and their steps on its
// blocking pool; get_camera_status runs on the dispatcher's thread. The commands keep no state.

#include <memory>
#include <string>

#include "common/result.h"
#include "ipc/command_table.h"

namespace zanthore {

class CameraManager;

// Adds the twenty asynchronous camera commands and get_camera_status. get_last_error and
// last_list_devices_trace are the shell's.
void add_camera_commands(CommandTable& table, std::shared_ptr<CameraManager> manager);

namespace camera_commands {

// The bodies, one per command; each answers the JSON text of its result or the failure text.
Result<std::string> list_devices(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> connect_camera(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> disconnect_camera(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> get_resolution(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> set_resolution(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> get_fps(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> set_fps(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> get_exposure(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> set_exposure(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> get_gain(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> set_gain(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> enable_auto_gain(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> capture_frame(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> start_recording(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> stop_recording(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> get_recording_info(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> save_frame_image(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> save_thumbnail(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> create_image_thumbnail(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> create_image_zip(CommandCall& call, const std::shared_ptr<CameraManager>& manager);
Result<std::string> get_camera_status(CommandCall& call, const std::shared_ptr<CameraManager>& manager);

}  // namespace camera_commands

}  // namespace zanthore

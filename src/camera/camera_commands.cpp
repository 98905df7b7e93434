/*
 * Turns each camera command of the page into JSON text: arguments are unpacked, the camera or file
 * work runs in blocking steps, and the outcome becomes an answer or a passed-on failure. Commands
 * taking a device id, alone or with one value, share two step templates, and the others unpack
 * their arguments by hand. Steps that need the manager hold their own shared pointer to it, so it
 * lives as long as the step does. Most commands need one step; list_devices and save_frame_image
 * use two, and get_camera_status calls the manager directly. add_camera_commands binds the bodies
 * to one manager and registers them by name.
 */
#include "camera/camera_commands.h"

#include <memory>
#include <type_traits>
#include <utility>

#include "camera/camera_devices.h"
#include "camera/camera_manager.h"
#include "camera/frame_images.h"
#include "camera/stored_zip.h"
#include "common/error_code.h"
#include "common/json_writer.h"
#include "common/program_paths.h"
#include "ipc/camera_records.h"

namespace zanthore {

namespace {

// Answers are JSON text, and an empty string is not a JSON value, so a success without a result
// needs this word.
constexpr const char* kNull = "null";

// A failure keeps its error unchanged; only success is replaced by the null text.
Result<std::string> answer_null(Result<void> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return std::string(kNull);
}

Result<std::string> answer_float(Result<double> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  std::string out;
  write_json_float(out, outcome.value());
  return out;
}

// Unlike the null text, this value is not JSON yet, so it has to pass through json_string before
// it can be an answer.
Result<std::string> answer_text(Result<std::string> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return json_string(outcome.value());
}

// The commands whose only argument is the device id, with one manager operation as their step.
template <class Operation>
auto device_step(CommandCall& call, const std::shared_ptr<CameraManager>& manager, Operation operation) {
  using Out = std::invoke_result_t<Operation, CameraManager&, const std::string&>;
  auto args = call.args<std::string>("deviceId");
  // The return type is deduced, so the failure is wrapped in Out explicitly; a bare fail(...)
  // would give this return a different type from the one below and not compile.
  if (!args) return Out(fail(std::move(args).error()));
  auto [device_id] = std::move(*args);
  // The id is moved into a capture with an initializer because C++17 does not let a lambda capture
  // a structured binding by name. Copying the shared pointer keeps the manager alive while the
  // step runs.
  return call.run_blocking(
      [manager, device_id = std::move(device_id), operation]() -> Out { return operation(*manager, device_id); });
}

// The commands with the device id and one value, with one manager operation as their step.
template <class T, class Operation>
auto device_value_step(CommandCall& call, const std::shared_ptr<CameraManager>& manager, const char* key,
                       Operation operation) {
  using Out = std::invoke_result_t<Operation, CameraManager&, const std::string&, T>;
  // T appears in no parameter, so callers must name it, as in device_value_step<double>. The key
  // is the argument's name on the page's side, for example "fps", and T decides how it is read.
  auto args = call.args<std::string, T>("deviceId", key);
  if (!args) return Out(fail(std::move(args).error()));
  auto [device_id, value] = std::move(*args);
  return call.run_blocking([manager, device_id = std::move(device_id), value = value, operation]() -> Out {
    return operation(*manager, device_id, value);
  });
}

}  // namespace

namespace camera_commands {

Result<std::string> list_devices(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  auto listing = call.run_blocking([manager] { return list_sdk_devices(manager->bridge()); });
  // Leaving here on a failed listing matters: going on with no ids would make mark_unavailable
  // close every camera that no task holds.
  if (!listing) return fail(std::move(listing).error());
  // After the listing, in a step of its own: closing vanished cameras may wait for slot locks,
  // which are held across bridge calls.
  std::vector<std::string> listed_ids;
  // Only the ids are copied, since the devices themselves are still needed for the answer. Virtual
  // devices are already gone from the listing, so a slot under a virtual device's id counts as
  // vanished.
  listed_ids.reserve(listing->devices.size());
  for (const auto& device : listing->devices) listed_ids.push_back(device.device_id);
  // mark_unavailable reports nothing, so the step supplies an empty success itself; a failure seen
  // below can only come from running the step.
  auto marked = call.run_blocking([manager, listed_ids = std::move(listed_ids)]() -> Result<void> {
    manager->mark_unavailable(listed_ids);
    return {};
  });
  if (!marked) return fail(std::move(marked).error());
  return to_json(listing->devices);
}

Result<std::string> connect_camera(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_null(device_step(call, manager, [](CameraManager& m, const std::string& id) { return m.connect(id); }));
}

Result<std::string> disconnect_camera(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_null(
      device_step(call, manager, [](CameraManager& m, const std::string& id) { return m.disconnect(id); }));
}

Result<std::string> get_resolution(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  auto size = device_step(call, manager, [](CameraManager& m, const std::string& id) { return m.get_resolution(id); });
  if (!size) return fail(std::move(size).error());
  return CameraResolution::to_json(size->first, size->second);
}

// With two values after the id, this does not fit device_value_step. Keys and types pair up by
// position, and as width and height have the same type, swapping them would compile unnoticed.
Result<std::string> set_resolution(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  auto args = call.args<std::string, std::int32_t, std::int32_t>("deviceId", "width", "height");
  if (!args) return fail(std::move(args).error());
  auto [device_id, width, height] = std::move(*args);
  return answer_null(call.run_blocking([manager, device_id = std::move(device_id), width = width, height = height] {
    return manager->set_resolution(device_id, width, height);
  }));
}

Result<std::string> get_fps(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_float(
      device_step(call, manager, [](CameraManager& m, const std::string& id) { return m.get_fps(id); }));
}

Result<std::string> set_fps(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_null(device_value_step<double>(
      call, manager, "fps", [](CameraManager& m, const std::string& id, double fps) { return m.set_fps(id, fps); }));
}

Result<std::string> get_exposure(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_float(
      device_step(call, manager, [](CameraManager& m, const std::string& id) { return m.get_exposure(id); }));
}

// The other setters answer null, but this one returns the pair the manager reports, whose members
// fill CameraSettings in order. The page can then show what was applied instead of what it asked
// for.
Result<std::string> set_exposure(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  auto applied = device_value_step<double>(
      call, manager, "exposureMs",
      [](CameraManager& m, const std::string& id, double ms) { return m.set_exposure(id, ms); });
  if (!applied) return fail(std::move(applied).error());
  return to_json(CameraSettings{applied->first, applied->second});
}

Result<std::string> get_gain(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_float(
      device_step(call, manager, [](CameraManager& m, const std::string& id) { return m.get_gain(id); }));
}

Result<std::string> set_gain(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_null(device_value_step<double>(
      call, manager, "gain",
      [](CameraManager& m, const std::string& id, double gain) { return m.set_gain(id, gain); }));
}

Result<std::string> enable_auto_gain(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_null(device_value_step<bool>(
      call, manager, "enable",
      [](CameraManager& m, const std::string& id, bool on) { return m.enable_auto_gain(id, on); }));
}

Result<std::string> capture_frame(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  auto frame = device_step(call, manager, [](CameraManager& m, const std::string& id) { return m.capture_frame(id); });
  if (!frame) return fail(std::move(frame).error());
  return to_json(frame.value());
}

// The operation takes the request by const reference; it refers to the copy stored in the step,
// which lives until the operation returns.
Result<std::string> start_recording(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_null(device_value_step<RecordingRequest>(
      call, manager, "request", [](CameraManager& m, const std::string& id, const RecordingRequest& request) {
        return m.start_recording(id, request);
      }));
}

Result<std::string> stop_recording(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  return answer_null(
      device_step(call, manager, [](CameraManager& m, const std::string& id) { return m.stop_recording(id); }));
}

Result<std::string> get_recording_info(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  auto info =
      device_step(call, manager, [](CameraManager& m, const std::string& id) { return m.get_recording_info(id); });
  if (!info) return fail(std::move(info).error());
  return to_json(info.value());
}

Result<std::string> save_frame_image(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  auto args = call.args<SaveFrameImageRequest>("request");
  if (!args) return fail(std::move(args).error());
  auto [request] = std::move(*args);
  // The path is resolved before the camera is touched, so an unusable one fails without taking a
  // frame.
  auto path = resolve_output_path(request.file_path);
  if (!path) return fail(std::move(path).error());
  // Must be taken before the next statement, which moves the path into the step and leaves nothing
  // to read here.
  std::string path_text = param_text(path.value());
  // Two steps: between them the camera is free for other commands.
  auto pending = call.run_blocking([manager, device_id = std::move(request.device_id), path = std::move(path).value(),
                                     path_text = std::move(path_text)]() -> Result<PendingFrameImage> {
    // The first step ends with the frame reduced to what the writer needs. The id and paths are
    // copied into the pending job because the captures of a lambda that is not mutable are const.
    auto frame = manager->capture_frame(device_id);
    if (!frame) return fail(std::move(frame).error());
    auto luma = capture_image_frame(std::move(frame).value());
    if (!luma) return fail(std::move(luma).error());
    return PendingFrameImage{device_id, path, path_text, std::move(luma).value()};
  });
  if (!pending) return fail(std::move(pending).error());
  // The lambda is mutable so that the job, image data included, can be moved into the writer; with
  // a const capture the move would turn into a copy or fail to compile.
  return answer_text(
      call.run_blocking([job = std::move(pending).value()]() mutable { return write_frame_png(std::move(job)); }));
}

// Capture and writing share a single step here, unlike in save_frame_image, so the encoding
// follows the capture directly on the same pool thread.
Result<std::string> save_thumbnail(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  auto args = call.args<SaveThumbnailRequest>("request");
  if (!args) return fail(std::move(args).error());
  auto [request] = std::move(*args);
  auto path = resolve_output_path(request.file_path);
  if (!path) return fail(std::move(path).error());
  const std::uint8_t quality = effective_jpeg_quality(request.quality);
  return answer_text(call.run_blocking([manager, device_id = std::move(request.device_id),
                                         path = std::move(path).value(), quality]() -> Result<std::string> {
    auto frame = manager->capture_frame(device_id);
    if (!frame) return fail(std::move(frame).error());
    return write_frame_thumbnail(std::move(frame).value(), path, quality);
  }));
}

// Works on files alone. The unnamed manager parameter stays because the command table below needs
// one signature for all bodies.
Result<std::string> create_image_thumbnail(CommandCall& call, const std::shared_ptr<CameraManager>&) {
  auto args = call.args<CreateImageThumbnailRequest>("request");
  if (!args) return fail(std::move(args).error());
  auto [request] = std::move(*args);
  // The source is resolved first, so its error is the one reported when both paths are unusable.
  auto source = resolve_output_path(request.source_file_path);
  if (!source) return fail(std::move(source).error());
  auto thumb = resolve_output_path(request.thumb_file_path);
  if (!thumb) return fail(std::move(thumb).error());
  // Each side gets its own default, so a request that gives only the width still has the height
  // filled in independently.
  const std::uint32_t width = effective_thumbnail_side(request.width, kDefaultThumbnailWidth);
  const std::uint32_t height = effective_thumbnail_side(request.height, kDefaultThumbnailHeight);
  const std::uint8_t quality = effective_jpeg_quality(request.quality);
  return answer_text(call.run_blocking([thumb = std::move(thumb).value(), source = std::move(source).value(), width,
                                         height, quality] {
    // The target comes before the source, the reverse of the order in which they were resolved
    // above. Both are paths of the same type, so the compiler would not catch a swap.
    return make_image_thumbnail(thumb, source, width, height, quality);
  }));
}

Result<std::string> create_image_zip(CommandCall& call, const std::shared_ptr<CameraManager>&) {
  auto args = call.args<CreateZipRequest>("request");
  if (!args) return fail(std::move(args).error());
  auto [request] = std::move(*args);
  // An unusable archive path is reported before any input file is looked at.
  auto archive = resolve_output_path(request.zip_file_path);
  if (!archive) return fail(std::move(archive).error());
  // Each input is resolved, and an empty list refused, inside the step.
  return answer_text(call.run_blocking([archive = std::move(archive).value(), files = std::move(request.files)] {
    return write_stored_zip(archive, files);
  }));
}

Result<std::string> get_camera_status(CommandCall& call, const std::shared_ptr<CameraManager>& manager) {
  auto args = call.args<std::string>("deviceId");
  if (!args) return fail(std::move(args).error());
  // Binding by reference is enough: the call below runs on this thread while args is still in
  // scope, so nothing has to be moved into a step.
  const auto& [device_id] = *args;
  auto status = manager->camera_status(device_id);
  if (!status) return fail(std::move(status).error());
  return to_json(status.value());
}

}  // namespace camera_commands

void add_camera_commands(CommandTable& table, std::shared_ptr<CameraManager> manager) {
  using namespace camera_commands;
  using Body = Result<std::string> (*)(CommandCall&, const std::shared_ptr<CameraManager>&);
  // The Body type gives the plain functions one common pointer type, so they can sit in a single
  // array. A new asynchronous command needs a row here as well as its declaration in the header.
  const std::pair<const char*, Body> async_commands[] = {
      {"list_devices", list_devices},
      {"connect_camera", connect_camera},
      {"disconnect_camera", disconnect_camera},
      {"get_resolution", get_resolution},
      {"set_resolution", set_resolution},
      {"get_fps", get_fps},
      {"set_fps", set_fps},
      {"get_exposure", get_exposure},
      {"set_exposure", set_exposure},
      {"get_gain", get_gain},
      {"set_gain", set_gain},
      {"enable_auto_gain", enable_auto_gain},
      {"capture_frame", capture_frame},
      {"start_recording", start_recording},
      {"stop_recording", stop_recording},
      {"get_recording_info", get_recording_info},
      {"save_frame_image", save_frame_image},
      {"save_thumbnail", save_thumbnail},
      {"create_image_thumbnail", create_image_thumbnail},
      {"create_image_zip", create_image_zip},
  };
  // The outer lambda may refer to the parameter because it is used only within this function. The
  // handler it returns must copy the shared pointer, since the table keeps handlers after the
  // parameter is gone.
  auto bound = [&manager](Body body) { return [manager, body](CommandCall& call) { return body(call, manager); }; };
  for (const auto& [name, body] : async_commands) table.add(name, CommandForm::Async, bound(body));
  // Registered apart from the loop because it is the one synchronous command; the loop marks each
  // of its rows Async.
  table.add("get_camera_status", CommandForm::Sync, bound(get_camera_status));
}

}  // namespace zanthore

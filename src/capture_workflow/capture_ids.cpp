/*
 * Formats the ids and object names of capture runs. Both id kinds come from one helper that draws
 * on a single atomic counter. Every object name comes from one template, so a unit's video and
 * thumbnail differ only in their last segment. The request forms and the candidate list call the
 * batch forms, which keeps the path layout in one place.
 */
#include "capture_workflow/capture_ids.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/text_util.h"

namespace zanthore::capture_workflow {

namespace {

std::atomic<std::uint64_t> g_id_sequence{1};

// The sequence keeps two ids of the same millisecond apart; time and process id separate runs of
// the program, since the counter starts again at 1. If the first call is for a batch, it gives
// "batch_1700000000000_4321_1", and a location id drawn next ends in "_2".
std::string new_id(std::string_view prefix) {
  const std::uint64_t sequence = g_id_sequence.fetch_add(1);
  return fmt::format("{}_{}_{}_{}", prefix, now_epoch_ms(), static_cast<std::uint32_t>(getpid()), sequence);
}

// The path puts the projector before the location, while the public batch functions take the
// location first, so their calls swap the two.
std::string object_name(std::string_view user_id, std::string_view project_id, std::string_view device_id,
                        std::int32_t projector_id, std::string_view location_id, std::string_view file) {
  return fmt::format("vrex/3dmapping/{}/{}/capture/{}/{}/{}/{}", user_id, project_id, sanitize_path_segment(device_id),
                     projector_id, location_id, file);
}

// Compares whole code points against ASCII ranges, so an accented letter is not kept and the
// caller's cast to char loses nothing.
bool kept_in_segment(char32_t point) {
  return (point >= 'A' && point <= 'Z') || (point >= 'a' && point <= 'z') || (point >= '0' && point <= '9') ||
         point == '-';
}

}  // namespace

std::string new_batch_id() { return new_id("batch"); }
std::string new_location_id() { return new_id("loc"); }

void location_ids_for_devices(std::unordered_map<std::string, std::string>& location_ids,
                              const std::vector<std::string>& device_ids) {
  // A device listed twice draws two ids and keeps the second.
  for (const auto& device_id : device_ids) location_ids[device_id] = new_location_id();
}

// "cam 1/é" becomes "cam_1__": the two bytes of "é" are one code point and give one "_".
std::string sanitize_path_segment(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // A byte that starts no valid sequence counts as one code point of its own.
    const auto decoded = decode_utf8_at(text, at);
    // The replacement code point is not a kept one, so a bad byte becomes "_"; stepping one byte
    // past it keeps the loop moving.
    const char32_t point = decoded ? decoded->code_point : 0xFFFD;
    at += decoded ? decoded->length : 1;
    out += kept_in_segment(point) ? static_cast<char>(point) : '_';
  }
  // Each code point adds one character, so only an empty input ends up empty here.
  return out.empty() ? std::string("unknown") : out;
}

std::string batch_remote_video_name(std::string_view user_id, std::string_view project_id, std::string_view device_id,
                                    std::string_view location_id, std::int32_t projector_id) {
  return object_name(user_id, project_id, device_id, projector_id, location_id, "video.mp4");
}

std::string batch_remote_thumb_name(std::string_view user_id, std::string_view project_id, std::string_view device_id,
                                    std::string_view location_id, std::int32_t projector_id) {
  return object_name(user_id, project_id, device_id, projector_id, location_id, "thumb.jpg");
}

std::string remote_video_name(const CaptureWorkflowRequest& request, std::int32_t projector_id,
                              std::string_view location_id) {
  return batch_remote_video_name(request.user_id, request.project_id, request.sampling_device_id, location_id,
                                 projector_id);
}

std::string remote_thumb_name(const CaptureWorkflowRequest& request, std::int32_t projector_id,
                              std::string_view location_id) {
  return batch_remote_thumb_name(request.user_id, request.project_id, request.sampling_device_id, location_id,
                                 projector_id);
}

std::vector<std::string> candidate_video_names(const std::vector<std::int32_t>& projector_ids, std::string_view user_id,
                                               std::string_view project_id, std::string_view device_id,
                                               std::string_view location_id) {
  std::vector<std::string> names;
  names.reserve(projector_ids.size());
  for (const std::int32_t projector_id : projector_ids) {
    names.push_back(batch_remote_video_name(user_id, project_id, device_id, location_id, projector_id));
  }
  return names;
}

}  // namespace zanthore::capture_workflow

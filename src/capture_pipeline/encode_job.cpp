#include "capture_pipeline/encode_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "camera/file_output.h"
#include "camera/frame_images.h"
#include "camera/luma_video.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/program_paths.h"
#include "common/text_util.h"

namespace zanthore::capture_pipeline {

namespace fs = std::filesystem;
using S = PipelineUnitState;

namespace {

constexpr std::uint32_t kPatternsPerDirection = 12;
constexpr std::string_view kNoEncodeServices = "the pipeline has no runtime to encode on";

std::string trimmed_text(const std::string& text) { return std::string(trim_unicode(text)); }

std::string unit_disappeared(const std::string& unit_id) {
  return AppError(codes::kPipelineUnitDisappeared).with_param("unit_id", unit_id).to_envelope();
}

// The first width × height bytes of the raw file, or the error text the job keeps.
Result<std::vector<std::uint8_t>> read_first_frame(const fs::path& raw, std::size_t frame_bytes) {
  auto file = camera_files::InputFile::open(raw, param_text(raw), camera_files::Links::Refuse);
  if (!file) return fail(std::move(file).error());
  std::vector<std::uint8_t> frame(frame_bytes);
  std::size_t filled = 0;
  while (filled < frame.size()) {
    const ssize_t got = ::read(file->fd(), frame.data() + filled, frame.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(raw_frame_read_error(std::error_code(errno, std::system_category())));
    if (got == 0) return fail(raw_frame_read_error("failed to fill whole buffer"));
    filled += static_cast<std::size_t>(got);
  }
  return frame;
}

// The refusal of the first file the job would read, write or delete outside the capture cache
// (or through a link, or that is no regular file): the raw file, the video, the thumbnail and the
// package manifest beside the video.
std::optional<std::string> refused_unit_file(const PipelineStore& store, const PipelineUnit& unit) {
  const std::string video = trimmed_text(unit.video_path);
  std::vector<std::string> paths{trimmed_text(unit.raw_path), video, trimmed_text(unit.thumb_path)};
  if (!video.empty()) paths.push_back(param_text(fs::path(video).replace_filename(kPackageManifestName)));
  for (const std::string& path : paths) {
    if (auto refusal = pipeline_store::unit_file_refusal(store, path)) return refusal;
  }
  return std::nullopt;
}

// Where a package made ends: in the units loaded, or in the manifest file of the unit's project,
// which was left while the job ran (another project's session was set).
enum class PackageHome { Loaded, LeftProject };

// Steps that make the package; on success the unit is stored as encoded, where its project keeps
// it. The error is E; `written_manifest` names the package manifest once it is written.
Result<PackageHome> make_package(CapturePipeline& pipeline, const PipelineUnit& unit,
                                 std::optional<fs::path>& written_manifest) {
  const std::string raw = trimmed_text(unit.raw_path);
  if (raw.empty()) return fail(AppError(codes::kPipelineUnitMissingRawPath).to_envelope());
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(std::uint64_t{unit.width} * unit.height, std::uint64_t{unit.expected_frame_count},
                             &expected)) {
    expected = std::numeric_limits<std::uint64_t>::max();
  }
  struct stat info {};
  if (::stat(raw.c_str(), &info) != 0) {
    return fail(AppError(codes::kPipelineRawFrameStatFailed)
                    .with_param("path", raw)
                    .with_param("error", std::error_code(errno, std::system_category()))
                    .to_envelope());
  }
  if (static_cast<std::uint64_t>(info.st_size) != expected) {
    return fail(AppError(codes::kPipelineRawFrameSizeMismatch)
                    .with_param("expected", expected)
                    .with_param("actual", static_cast<std::uint64_t>(info.st_size))
                    .to_envelope());
  }

  const auto services = pipeline.encode_services();
  if (!services || services->runtime == nullptr || services->bridge == nullptr) {
    return fail(std::string(kNoEncodeServices));
  }
  pipeline.reach_encode_checkpoint("video", unit.unit_id);
  camera_commands::LumaVideoArgs args{unit.video_path, raw, unit.width, unit.height, unit.expected_frame_count};
  auto encoded = camera_commands::wait_encode_luma_video(
      camera_commands::encode_luma_video_async(*services->runtime, std::move(args), *services->bridge));
  if (!encoded) return fail(std::move(encoded).error());

  auto first_frame = read_first_frame(raw, static_cast<std::size_t>(std::uint64_t{unit.width} * unit.height));
  if (!first_frame) return fail(std::move(first_frame).error());
  auto thumb =
      camera_commands::write_luma_thumbnail(*first_frame, unit.width, unit.height, unit.thumb_path, kThumbnailQuality);
  if (!thumb) return fail(std::move(thumb).error());

  pipeline.reach_encode_checkpoint("package_manifest", unit.unit_id);
  auto video = resolve_output_path(unit.video_path);
  if (!video) return fail(std::move(video).error());
  auto manifest_path = write_package_manifest(*video, build_package_manifest(unit));
  if (!manifest_path) return fail(std::move(manifest_path).error());
  written_manifest = *manifest_path;

  const auto encoded_unit = [&](PipelineUnit& stored) {
    stored.state = S::Encoded;
    stored.raw_size = expected;
    stored.package_manifest_path = param_text(*manifest_path);
    stored.error.clear();
  };
  auto state = pipeline.lock_state();
  PipelineUnit* stored = pipeline_store::find_unit_mut(state->manifest, unit.unit_id);
  // What was made is kept: the next entry into the project finds the unit encoded.
  if (!stored && CapturePipeline::project_left_locked(*state, unit.project_id)) {
    auto kept =
        pipeline.change_in_left_project_locked(*state, unit.project_id, {unit.unit_id}, "were encoded", encoded_unit);
    if (!kept) return fail(std::move(kept).error());
    return PackageHome::LeftProject;
  }
  if (!stored) return fail(unit_disappeared(unit.unit_id));
  encoded_unit(*stored);
  stored->stamp();
  if (auto persisted = pipeline.touch_and_persist(state->manifest); !persisted) {
    return fail(std::move(persisted).error());
  }
  return PackageHome::Loaded;
}

// How a job that could not store its unit as encoded ends. A unit removed while the job ran (its
// batch cancelled, for one) is the cause of whatever failed after its files went, and nothing names
// what the job wrote for it any more: the package manifest goes too. A unit still there keeps its
// raw file and manifest for a retry. A unit whose files were refused has no outputs of this job,
// and nothing at its paths is touched.
//
// A unit whose project was left while the job ran (another project's session was set, and its
// units are the pipeline's now) neither failed nor is gone. A package that was made is kept in its
// project's manifest file (make_package); when it could not be, or the job failed before, the
// manifest keeps the unit as it stood, with its raw file, and the recovery of the next entry into
// that project encodes it again. The job ends without a word on the unit or in the last error,
// which are the other project's, and takes only what it wrote with it.
Result<void> record_failure(CapturePipeline& pipeline, const std::string& unit_id, const PipelineUnit& unit,
                            std::string error, const std::optional<fs::path>& written_manifest,
                            bool remove_outputs = true) {
  bool disappeared = false;
  bool project_left = false;
  bool failed = false;
  {
    auto state = pipeline.lock_state();
    if (PipelineUnit* stored = pipeline_store::find_unit_mut(state->manifest, unit_id)) {
      stored->state = S::FailedEncode;
      stored->error = error;
      stored->stamp();
      failed = true;
    } else if (state->manifest.project_id != unit.project_id) {
      project_left = true;
    } else {
      disappeared = true;
      error = unit_disappeared(unit_id);
    }
    if (!project_left) {
      pipeline.set_last_error_locked(*state,
                                     AppError(codes::kPipelineEncodeFailed).with_param("error", error).to_envelope());
      (void)pipeline.touch_and_persist(state->manifest);
    }
  }
  if (project_left) {
    log_line(LogLevel::Info, fmt::format("CapturePipeline: unit '{}' waits for its project '{}' to be entered again; "
                                         "its encoding ended as the project was left.",
                                         unit_id, unit.project_id));
  }
  if (remove_outputs) {
    const auto& ops = pipeline.store().file_operations();
    for (const std::string* output : {&unit.video_path, &unit.thumb_path}) {
      const std::string path = trimmed_text(*output);
      if (!path.empty()) (void)pipeline_store::delete_file(path, ops);
    }
    if ((disappeared || project_left) && written_manifest) (void)pipeline_store::delete_file(*written_manifest, ops);
  }
  // Failed is settled: the location's units uploaded before are registered now.
  if (failed) pipeline.queue_due_registration({unit.batch_id, unit.device_id, unit.location_id});
  if (project_left) return {};
  return fail(std::move(error));
}

}  // namespace

Json pattern_entries(std::uint32_t count) {
  Json patterns = Json::array();
  for (std::uint32_t i = 0; i < count; ++i) {
    patterns.push_back(Json{
        {"fileIndex", i % kPatternsPerDirection},
        {"folder", i < kPatternsPerDirection ? "unwrapping_h" : "unwrapping_v"},
        {"frame", i},
        {"index", i},
    });
  }
  return patterns;
}

Json build_package_manifest(const PipelineUnit& unit) {
  // The settings every package video is encoded with by the camera layer.
  const Json frame_video{
      {"bf", camera_commands::kLumaVideoBFrames},
      {"bitrateKbps", 0},
      {"codec", "h264"},
      {"crf", camera_commands::kLumaVideoCrf},
      {"file", "video.mp4"},
      {"fps", camera_commands::kLumaVideoFps},
      {"gop", camera_commands::kLumaVideoGop},
      {"pixFmt", camera_commands::kLumaVideoPixFmt},
      {"preset", camera_commands::kLumaVideoPreset},
      {"profile", camera_commands::kLumaVideoProfile},
      {"strategy", "structured-light-high-quality-v1"},
      {"useHardwareEncoding", false},
  };
  // Json keeps object keys sorted by their bytes, the file's order at every level.
  return Json{
      {"channels", 1},
      {"format", unit.mode == "controlled" ? "vrex-controlled-photo-video-package" : "vrex-image-frame-video-package"},
      {"frameVideo", frame_video},
      {"height", unit.height},
      {"locationId", unit.location_id},
      {"patternCount", unit.expected_frame_count},
      {"patterns", pattern_entries(unit.expected_frame_count)},
      {"projectorId", unit.projector_id},
      {"samplingDeviceId", unit.device_id},
      {"version", 1},
      {"width", unit.width},
  };
}

Result<fs::path> write_package_manifest(const fs::path& video_path, const Json& manifest) {
  std::string text;
  try {
    text = manifest.dump(2);
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  }
  fs::path path = video_path;
  path.replace_filename(kPackageManifestName);
  if (auto folders = camera_files::create_parent_folders(path); !folders) return fail(std::move(folders).error());
  if (auto written = pipeline_store::write_private_file(path, text); !written) return fail(std::move(written).error());
  return path;
}

namespace encode {

Result<void> run_encode_job(CapturePipeline& pipeline, const std::string& unit_id) {
  auto begun = pipeline.begin_unit_step(unit_id, {S::PendingEncode}, S::Encoding);
  if (!begun) return fail(std::move(begun).error());
  if (!*begun) return {};
  const PipelineUnit unit = std::move(**begun);
  // Cancelled after the step began: the batch's clean-up owns the unit now.
  if (pipeline.lock_state()->cancelled_batches.contains(unit.batch_id)) return {};

  if (auto refusal = refused_unit_file(pipeline.store(), unit)) {
    return record_failure(pipeline, unit_id, unit, std::move(*refusal), std::nullopt, false);
  }
  std::optional<fs::path> written_manifest;
  auto made = make_package(pipeline, unit, written_manifest);
  if (!made) return record_failure(pipeline, unit_id, unit, std::move(made).error(), written_manifest);

  const std::string raw = trimmed_text(unit.raw_path);
  if (auto deleted = pipeline_store::delete_file(raw, pipeline.store().file_operations()); !deleted) {
    log_line(LogLevel::Warn, fmt::format("CapturePipeline: encoded unit '{}' but could not delete raw: {}",
                                         unit.unit_id, deleted.error()));
  }
  // A unit of a left project waits, encoded, in its manifest file for its project to be entered.
  if (*made == PackageHome::LeftProject) return {};
  if (auto queued = pipeline.enqueue_upload(unit.unit_id); !queued) {
    log_line(LogLevel::Warn, fmt::format("CapturePipeline: encoded unit '{}' but could not enqueue upload: {}",
                                         unit.unit_id, queued.error()));
  }
  return {};
}

void worker_job(CapturePipeline& pipeline, const std::string& unit_id) { (void)run_encode_job(pipeline, unit_id); }

}  // namespace encode
}  // namespace zanthore::capture_pipeline

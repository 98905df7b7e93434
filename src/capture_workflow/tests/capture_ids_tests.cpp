// Batch and location ids from one counter, the device segment of object names, and the names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "capture_workflow/capture_ids.h"

namespace zanthore::capture_workflow {
namespace {

// Runs first in this program (the file is listed first): the counter starts at 1 for either kind.
TEST(CaptureIds, OneCounterFromOneAcrossBothKinds) {
  // The process id is one part of each id, so the expected pattern and endings are built from this
  // run's own id.
  const std::string pid = std::to_string(getpid());
  const std::string batch = new_batch_id();
  const std::string first = new_location_id();
  // The map already holds an id for "b". The call must replace it with a new one rather than keep
  // "old", so the map still has two entries and "b" ends with counter value 4.
  std::unordered_map<std::string, std::string> map{{"b", "old"}};
  location_ids_for_devices(map, {"a", "b"});
  // Group 1 is the kind and group 3 the counter. Group 2 is matched as digits only, since its
  // value is not fixed from run to run.
  const std::regex form("(batch|loc)_([0-9]+)_" + pid + "_([0-9]+)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(batch, parts, form)) << batch;
  EXPECT_EQ(parts[1], "batch");
  EXPECT_EQ(parts[3], "1");
  ASSERT_TRUE(std::regex_match(first, parts, form)) << first;
  EXPECT_EQ(parts[1], "loc");
  EXPECT_EQ(parts[3], "2");
  EXPECT_THAT(map["a"], ::testing::EndsWith("_" + pid + "_3"));
  EXPECT_THAT(map["b"], ::testing::EndsWith("_" + pid + "_4"));
  EXPECT_EQ(map.size(), 2u);
}

TEST(CaptureIds, PathSegments) {
  // Replacement goes by character, not by byte: the slash and the two-byte letter after "Cam 1"
  // give one underscore each, hence "Cam_1__". A lone byte that is not valid UTF-8 gives one
  // underscore as well, and an empty id gets a word so that the path has no empty segment.
  const std::pair<std::string, std::string> cases[] = {
      {"Cam 1/\xCE\xB2", "Cam_1__"},
      {"USB\\VID_046D&PID_0825", "USB_VID_046D_PID_0825"},
      {"cam-01", "cam-01"},
      {"a.b c_d", "a_b_c_d"},
      {"", "unknown"},
      {"\xFF", "_"},
  };
  for (const auto& [input, segment] : cases) EXPECT_EQ(sanitize_path_segment(input), segment) << input;
}

TEST(CaptureIds, ObjectNames) {
  EXPECT_EQ(batch_remote_video_name("u1", "p9", "cam-01", "loc_1_2_3", 2),
            "vrex/3dmapping/u1/p9/capture/cam-01/2/loc_1_2_3/video.mp4");
  // A negative projector id goes into the path as it is, here as the segment "-1".
  EXPECT_EQ(batch_remote_thumb_name("u1", "p9", "Cam 1/\xCE\xB2", "loc_1_2_3", -1),
            "vrex/3dmapping/u1/p9/capture/Cam_1__/-1/loc_1_2_3/thumb.jpg");
  CaptureWorkflowRequest request;
  // Only the device id is reduced to a segment. The slash in the user id stays and adds a folder
  // level, while the empty device id becomes "unknown".
  request.user_id = "org/u1";
  request.project_id = "p9";
  request.sampling_device_id = "";
  EXPECT_EQ(remote_video_name(request, 0, "L"), "vrex/3dmapping/org/u1/p9/capture/unknown/0/L/video.mp4");
  EXPECT_EQ(remote_thumb_name(request, 0, "L"), "vrex/3dmapping/org/u1/p9/capture/unknown/0/L/thumb.jpg");
  // The candidates keep the order of the given projector ids, 3 before 1, and are not sorted.
  EXPECT_THAT(candidate_video_names({3, 1}, "u", "p", "d", "L"),
              ::testing::ElementsAre("vrex/3dmapping/u/p/capture/d/3/L/video.mp4",
                                     "vrex/3dmapping/u/p/capture/d/1/L/video.mp4"));
  EXPECT_THAT(candidate_video_names({}, "u", "p", "d", "L"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zanthore::capture_workflow

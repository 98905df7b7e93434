// The exposure estimate on small synthetic scenes: the grey conversion, the mask passes, Otsu's
// threshold, the representative grey, the snapping of the fitted exposure and the whole estimate.
#include "auto_exposure/exposure_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/error_code.h"

namespace {

using namespace zanthore;
using namespace zanthore::auto_exposure;

// The code and parameters of a failed result.
template <class T>
AppError failure_of(const Result<T>& result) {
  EXPECT_FALSE(result.ok());
  if (result.ok()) return AppError("(succeeded)");
  auto parsed = parse_envelope(result.error());
  EXPECT_TRUE(parsed.has_value()) << result.error();
  return parsed ? *parsed : AppError("(not an envelope)");
}

// Frames below read {width, height, channels, stride, timestamp, bytes}.
TEST(FrameToLuma, ConvertsOneThreeAndFourChannelsRowByRowByStride) {
  struct Case {
    const char* name;
    CapturedFrame frame;
    FrameBytes expected;
  };
  const Case cases[] = {
      // 10 × 0.114 + 20 × 0.587 + 30 × 0.299 = 21.85.
      {"four channels, fourth ignored", CapturedFrame{1, 1, 4, 4, 0, {10, 20, 30, 255}}, {22}},
      {"three channels, padded rows",
       CapturedFrame{2, 2, 3, 8, 0, {0, 0, 0, 255, 255, 255, 9, 9, 1, 2, 3, 0, 0, 255, 7, 7}},
       // 1 × 0.114 + 2 × 0.587 + 3 × 0.299 = 2.185; 255 × 0.299 = 76.245.
       {0, 255, 2, 76}},
      {"blue and green alone", CapturedFrame{2, 1, 3, 6, 0, {255, 0, 0, 0, 255, 0}}, {29, 150}},
      {"one channel copied, padding skipped",
       CapturedFrame{3, 2, 1, 4, 0, {1, 2, 3, 99, 4, 5, 6, 99}},
       {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto luma = frame_to_luma(c.frame);
    ASSERT_TRUE(luma.ok()) << luma.error();
    EXPECT_EQ(luma->width, static_cast<std::uint32_t>(c.frame.width));
    EXPECT_EQ(luma->height, static_cast<std::uint32_t>(c.frame.height));
    EXPECT_EQ(luma->data, c.expected);
  }
}

TEST(FrameToLuma, RefusesBadMetadataShortDataAndOtherChannelCounts) {
  struct Case {
    const char* name;
    CapturedFrame frame;
    const char* code;
    AppError::Params params;
  };
  const FrameBytes plenty(64, 0);
  const Case cases[] = {
      {"zero width", CapturedFrame{0, 2, 1, 2, 0, plenty}, "auto_exposure.invalid_frame_metadata", {}},
      {"negative height", CapturedFrame{2, -1, 1, 2, 0, plenty}, "auto_exposure.invalid_frame_metadata", {}},
      {"zero stride", CapturedFrame{2, 2, 1, 0, 0, plenty}, "auto_exposure.invalid_frame_metadata", {}},
      {"zero channels", CapturedFrame{2, 2, 0, 2, 0, plenty}, "auto_exposure.invalid_frame_metadata", {}},
      // Rows shorter than their pixels would read into the next row and past the last one.
      {"stride below width × channels",
       CapturedFrame{4, 2, 3, 11, 0, plenty},
       "auto_exposure.invalid_frame_metadata",
       {}},
      {"one-channel stride below width",
       CapturedFrame{4, 2, 1, 3, 0, plenty},
       "auto_exposure.invalid_frame_metadata",
       {}},
      {"data shorter than height × stride",
       CapturedFrame{2, 3, 3, 8, 0, FrameBytes(23)},
       "auto_exposure.frame_buffer_too_small",
       {{"actual", "23"}, {"expected_min_len", "24"}}},
      {"two channels",
       CapturedFrame{2, 2, 2, 4, 0, plenty},
       "auto_exposure.unsupported_frame_channels",
       {{"channels", "2"}}},
      {"five channels",
       CapturedFrame{1, 1, 5, 5, 0, plenty},
       "auto_exposure.unsupported_frame_channels",
       {{"channels", "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = failure_of(frame_to_luma(c.frame));
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.params(), c.params);
  }
}

// A width × height mask with the given (x, y) pixels selected.
Mask mask_of(std::uint32_t width, std::uint32_t height, const std::vector<std::pair<int, int>>& selected,
             std::uint8_t mark = 255) {
  Mask mask(std::size_t{width} * height, 0);
  for (auto [x, y] : selected) mask[static_cast<std::size_t>(y) * width + x] = mark;
  return mask;
}

// The pixels of a square block, `side` wide, whose top-left corner is (left, top).
std::vector<std::pair<int, int>> block(int left, int top, int side) {
  std::vector<std::pair<int, int>> pixels;
  for (int y = top; y < top + side; ++y)
    for (int x = left; x < left + side; ++x) pixels.emplace_back(x, y);
  return pixels;
}

Mask pass(Result<Mask> result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? *result : Mask{};
}

TEST(MaskPasses, ThreeByThreeBlockGrowsToFiveByFiveAndSurvivesTheFinalOpening) {
  // Any non-zero byte is selected; the passes write 255.
  const Mask start = mask_of(11, 11, block(4, 4, 3), 1);
  const Mask cleaned = pass(dilate3x3(pass(dilate3x3(pass(erode3x3(start, 11, 11)), 11, 11)), 11, 11));
  EXPECT_EQ(cleaned, mask_of(11, 11, block(3, 3, 5)));
  EXPECT_EQ(pass(dilate3x3(pass(erode3x3(cleaned, 11, 11)), 11, 11)), cleaned);
}

TEST(MaskPasses, ErosionDropsLonePixelsAndTheBorderDilationStaysInside) {
  EXPECT_EQ(pass(erode3x3(mask_of(7, 7, {{3, 3}}), 7, 7)), mask_of(7, 7, {}));
  // A fully selected image keeps only its inner pixels.
  EXPECT_EQ(pass(erode3x3(Mask(5 * 4, 255), 5, 4)), mask_of(5, 4, {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}));
  // Corner and edge pixels grow only into the image.
  EXPECT_EQ(pass(dilate3x3(mask_of(4, 3, {{0, 0}}), 4, 3)), mask_of(4, 3, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
  EXPECT_EQ(pass(dilate3x3(mask_of(4, 3, {{3, 1}}), 4, 3)),
            mask_of(4, 3, {{2, 0}, {3, 0}, {2, 1}, {3, 1}, {2, 2}, {3, 2}}));
  // One-pixel-wide images never survive an erosion.
  EXPECT_EQ(pass(erode3x3(Mask(6, 255), 6, 1)), Mask(6, 0));
  EXPECT_EQ(pass(erode3x3(Mask(6, 255), 1, 6)), Mask(6, 0));
}

TEST(MaskPasses, RefuseAShortMaskAndReadOnlyWidthTimesHeightOfALongOne) {
  for (auto* mask_pass : {&erode3x3, &dilate3x3}) {
    const AppError error = failure_of((*mask_pass)(Mask(11, 255), 4, 3));
    EXPECT_EQ(error.code(), "auto_exposure.mask_too_small");
    EXPECT_EQ(error.params(), (AppError::Params{{"actual", "11"}, {"expected_min_len", "12"}}));
    EXPECT_EQ(pass((*mask_pass)(Mask(20, 255), 4, 3)).size(), 12u);
  }
  EXPECT_EQ(failure_of(erode3x3(Mask{}, 1u << 20, 1u << 20)).code(), "auto_exposure.mask_too_small");
}

Histogram histogram_of(const std::vector<std::pair<int, std::uint64_t>>& bins) {
  Histogram histogram{};
  for (auto [value, count] : bins) histogram[value] = count;
  return histogram;
}

TEST(OtsuThreshold, SplitsTheClassesAndKeepsTheLowerThresholdOnTies) {
  struct Case {
    const char* name;
    Histogram histogram;
    int expected;
  };
  const Case cases[] = {
      {"empty", Histogram{}, 0},
      {"one occupied bin", histogram_of({{120, 50}}), 0},
      {"two bins, every threshold between them ties", histogram_of({{0, 5}, {200, 5}}), 0},
      // Thresholds 0 and 10 give the same variance, 2 × 225.
      {"equal variances at 0 and 10", histogram_of({{0, 1}, {10, 1}, {20, 1}}), 0},
      {"noise below the lit level", histogram_of({{5, 10}, {6, 10}, {200, 10}}), 6},
      {"dark majority, bright minority", histogram_of({{0, 196}, {20, 36}, {255, 24}}), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(otsu_threshold(c.histogram), c.expected);
  }
}

TEST(RepresentativeGray, TakesTheLargerOfPercentileAndPeakWindowMean) {
  struct Case {
    const char* name;
    FrameBytes pixels;
    Mask mask;
    double expected;
  };
  FrameBytes split(40, 10);
  std::fill(split.begin() + 20, split.end(), 250);
  FrameBytes skewed;
  skewed.insert(skewed.end(), 50, 100);
  skewed.insert(skewed.end(), 45, 102);
  skewed.insert(skewed.end(), 5, 104);
  const Case cases[] = {
      {"all in one bin", FrameBytes(9, 77), Mask(9, 255), 77.0},
      // The peak tie goes to 250, whose window mean is 130; the 95th percentile is 250.
      {"split evenly between 10 and 250", split, Mask(40, 255), 250.0},
      // Percentile 102; the window around 100 reaches 80 % at 98 … 102, mean (5000 + 4590) / 95.
      {"percentile above the window mean", skewed, Mask(100, 255), 102.0},
      {"only selected pixels count", {10, 200, 20, 200}, {1, 0, 255, 0}, 20.0},
      // Pixels past the end of the mask are not counted.
      {"mask shorter than the frame", {10, 20, 30, 40}, {255, 255}, 20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grey = representative_gray(LumaFrame{c.pixels, static_cast<std::uint32_t>(c.pixels.size()), 1}, c.mask);
    ASSERT_TRUE(grey.ok()) << grey.error();
    EXPECT_DOUBLE_EQ(*grey, c.expected);
  }
  EXPECT_EQ(failure_of(representative_gray(LumaFrame{{1, 2, 3}, 3, 1}, Mask(3, 0))).code(),
            "auto_exposure.representative_gray_failed");
  EXPECT_EQ(failure_of(representative_gray(LumaFrame{{}, 0, 0}, Mask(4, 255))).code(),
            "auto_exposure.representative_gray_failed");
}

TEST(ExposureForTargetGray, ClampsAndSnapsToTheStepGrid) {
  struct Case {
    const char* name;
    double slope, intercept;
    int steps;
  };
  const Case cases[] = {
      {"10.0 ms rounds down to 2 steps", 1.0, 190.0, 2},
      {"10.5 ms rounds up to 3 steps", 1.0, 189.5, 3},
      {"below the minimum", 1.0, 196.0, 1},
      {"negative exposure", 1.0, 300.0, 1},
      {"beyond the maximum", 0.1, 0.0, 15},
      {"falling line", -2.0, 260.0, 7},  // 30 ms ≈ 7.2 steps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exposure = exposure_for_target_gray(c.slope, c.intercept);
    ASSERT_TRUE(exposure.ok()) << exposure.error();
    EXPECT_DOUBLE_EQ(*exposure, c.steps * kExposureStepMs);
  }
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (double slope : {0.0, 1e-13, -1e-13, kNaN}) {
    EXPECT_EQ(failure_of(exposure_for_target_gray(slope, 100.0)).code(), "auto_exposure.slope_too_small") << slope;
  }
  EXPECT_EQ(failure_of(exposure_for_target_gray(1.0, kNaN)).code(), "auto_exposure.linear_fit_failed");
}

// The synthetic scene: a kSide × kSide image, dark except a 6 × 6 block that the projectors light.
// After cleaning, the final mask is the 8 × 8 square around the block, so the representative grey
// of a white frame is the block's grey (36 of its 64 pixels, and its 95th percentile).
constexpr std::uint32_t kSide = 16;

LumaFrame scene(std::uint8_t lit) {
  LumaFrame frame = LumaFrame{FrameBytes(kSide * kSide, 0), kSide, kSide};
  for (auto [x, y] : block(5, 5, 6)) frame.data[y * kSide + x] = lit;
  return frame;
}

struct Frames {
  std::vector<LumaFrame> black, white;
};

// Black frames dark, white frames lit at the given greys, one per sample.
Frames frames_for(const std::vector<int>& greys) {
  Frames frames;
  for (int grey : greys) {
    frames.black.push_back(scene(0));
    frames.white.push_back(scene(static_cast<std::uint8_t>(grey)));
  }
  return frames;
}

// Greys first + step × i for the ten samples.
std::vector<int> line(int first, int step) {
  std::vector<int> greys;
  for (int i = 0; i < kSampleCount; ++i) greys.push_back(first + step * i);
  return greys;
}

TEST(EstimateCameraExposure, PicksAShortcutOrFitsTheLine) {
  struct Case {
    const char* name;
    std::vector<int> greys;
    int steps;
  };
  const Case cases[] = {
      // Exactly the target is not above it: no first shortcut, the second one takes sample 1.
      {"grey 200 at sample 0", {200, 230, 50, 50, 50, 50, 50, 50, 50, 50}, 2},
      {"grey 201 at sample 0, darker later", {201, 50, 40, 30, 20, 10, 10, 10, 10, 10}, 1},
      {"grey 150 then 230", {150, 230, 60, 60, 60, 60, 60, 60, 60, 60}, 2},
      // Slope 10 / 4.167 per ms, intercept 10: (200 − 10) / 2.3998 ≈ 79.17 ms.
      {"rising greys fit past the maximum", line(20, 10), 15},
      {"greys proportional to exposure", line(20, 20), 10},
      // Intercept 200: the fit's exposure is about 0.
      {"falling greys fit below the minimum", line(190, -10), 1},
  };
  const std::vector<double> samples = sample_exposures();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frames frames = frames_for(c.greys);
    auto exposure = estimate_camera_exposure(samples, frames.black, frames.white);
    ASSERT_TRUE(exposure.ok()) << exposure.error();
    EXPECT_DOUBLE_EQ(*exposure, c.steps * kExposureStepMs);
  }
}

TEST(EstimateCameraExposure, MeasuresTheCleanedCombinedMask) {
  // A thin bright stripe that only the white frames show: at the darkest samples Otsu puts the
  // threshold above the block, at the brighter ones the block is selected; the stripe, two rows
  // high, never survives the erosion. Left in, its 255s would lift the greys past the target.
  auto striped = [](const std::vector<int>& greys) {
    Frames frames = frames_for(greys);
    for (LumaFrame& white : frames.white) {
      for (std::uint32_t x = 2; x < 14; ++x) white.data[kSide + x] = white.data[2 * kSide + x] = 255;
    }
    return frames;
  };
  Frames frames = striped(line(20, 20));
  auto exposure = estimate_camera_exposure(sample_exposures(), frames.black, frames.white);
  ASSERT_TRUE(exposure.ok()) << exposure.error();
  EXPECT_DOUBLE_EQ(*exposure, 10 * kExposureStepMs);
  // Falling greys: only the first, brighter samples select the block, and their masks carry it.
  frames = striped(line(190, -18));
  exposure = estimate_camera_exposure(sample_exposures(), frames.black, frames.white);
  ASSERT_TRUE(exposure.ok()) << exposure.error();
  EXPECT_DOUBLE_EQ(*exposure, kExposureStepMs);

  // The cleaned masks reach one pixel beyond the lit block, so a bright rim that the projectors do
  // not light (equal in black and white) is measured with it and takes the first shortcut.
  Frames rimmed = frames_for(line(20, 20));
  for (auto* frames_of_phase : {&rimmed.black, &rimmed.white}) {
    for (LumaFrame& frame : *frames_of_phase) {
      for (auto [x, y] : block(4, 4, 8)) {
        if (x == 4 || x == 11 || y == 4 || y == 11) frame.data[y * kSide + x] = 250;
      }
    }
  }
  exposure = estimate_camera_exposure(sample_exposures(), rimmed.black, rimmed.white);
  ASSERT_TRUE(exposure.ok()) << exposure.error();
  EXPECT_DOUBLE_EQ(*exposure, kExposureStepMs);
}

TEST(EstimateCameraExposure, ReportsEachFailure) {
  const std::vector<double> samples = sample_exposures();
  const Frames flat = frames_for(std::vector<int>(kSampleCount, 100));
  const Frames lit = frames_for(line(20, 10));
  Frames identical = lit;
  identical.black = identical.white;
  Frames mismatched = lit;
  mismatched.white[4] = LumaFrame{FrameBytes(kSide * (kSide - 1), 100), kSide, kSide - 1};
  Frames empty;
  for (int i = 0; i < kSampleCount; ++i) {
    empty.black.push_back(LumaFrame{{}, 0, 0});
    empty.white.push_back(LumaFrame{{}, 0, 0});
  }
  Frames truncated = lit;
  truncated.white[0].data.resize(kSide * kSide - 1);
  const Frames one = frames_for({100});
  const std::vector<double> same_exposure{4.167, 4.167};
  const Frames two = frames_for({100, 120});
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> not_numbers(kSampleCount, kNaN);

  struct Case {
    const char* name;
    std::span<const double> samples;
    const Frames& frames;
    std::size_t black_count;
    const char* code;
  };
  const Case cases[] = {
      {"flat greys", samples, flat, kSampleCount, "auto_exposure.slope_too_small"},
      {"identical black and white frames", samples, identical, kSampleCount,
       "auto_exposure.representative_gray_failed"},
      {"no samples", {}, empty, 0, "auto_exposure.inconsistent_input_vectors"},
      {"a black frame missing", samples, lit, kSampleCount - 1, "auto_exposure.inconsistent_input_vectors"},
      {"white frame of another size", samples, mismatched, kSampleCount, "auto_exposure.frame_size_mismatch"},
      {"zero-sized frames", samples, empty, kSampleCount, "auto_exposure.combined_mask_failed"},
      {"frame data shorter than its size", samples, truncated, kSampleCount, "auto_exposure.mask_too_small"},
      {"a single sample", std::span<const double>(samples).first(1), one, 1, "auto_exposure.linear_fit_failed"},
      {"two samples at one exposure", same_exposure, two, 2, "auto_exposure.linear_fit_failed"},
      {"sample exposures not numbers", not_numbers, lit, kSampleCount, "auto_exposure.linear_fit_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const LumaFrame> black = std::span<const LumaFrame>(c.frames.black).first(c.black_count);
    const AppError error = failure_of(estimate_camera_exposure(c.samples, black, c.frames.white));
    EXPECT_EQ(error.code(), c.code);
    EXPECT_TRUE(error.params().empty() || error.code() == "auto_exposure.mask_too_small");
  }
}

TEST(SampleExposures, AreWholeMultiplesOfTheStep) {
  const std::vector<double> samples = sample_exposures();
  ASSERT_EQ(samples.size(), 10u);
  EXPECT_DOUBLE_EQ(samples.front(), 4.167);
  EXPECT_DOUBLE_EQ(samples[1], 8.334);
  EXPECT_DOUBLE_EQ(samples.back(), 41.67);
}

}  // namespace

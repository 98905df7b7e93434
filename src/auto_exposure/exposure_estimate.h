#pragma once
// The auto exposure estimate: one camera's grey frames, taken at the sample exposures once under
// the projectors' black and once under their white, become the exposure at which the lit part of
// the scene reaches the target grey. Also the conversion of a captured frame into the grey image
// that the run keeps per sample.
//
// Pure computation on memory, no state and no locks: the run calls it from its blocking-pool
// thread. Every failure is an error envelope (`auto_exposure.*`); the run replaces an estimate
// failure by its default exposure.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "camera/frame_images.h"
#include "common/result.h"
#include "ipc/camera_result_records.h"

namespace zanthore::auto_exposure {

inline constexpr double kTargetGray = 200.0;
inline constexpr double kExposureStepMs = 4.167;
inline constexpr double kMinExposureMs = 4.167;
inline constexpr double kMaxExposureMs = 62.505;  // 15 steps
// Smallest magnitude of the fit's denominator and of the slope that still counts as a line.
inline constexpr double kDegeneracyLimit = 1e-12;
inline constexpr double kBlueWeight = 0.114;
inline constexpr double kGreenWeight = 0.587;
inline constexpr double kRedWeight = 0.299;
inline constexpr double kPercentile = 0.95;
inline constexpr double kPeakWindowShare = 0.8;
inline constexpr int kSampleCount = 10;

// A mask holds one byte per pixel, rows packed; any non-zero byte is a selected pixel, and the
// passes below write 255 for selected and 0 for unselected.
using Mask = std::vector<std::uint8_t>;
using Histogram = std::array<std::uint64_t, 256>;

// k × 4.167 ms for k = 1 … 10, each the whole k times the step.
std::vector<double> sample_exposures();

// The frame as 8-bit grey: 1 channel copied, 3 or 4 channels (blue, green, red, ignored fourth)
// weighted and rounded half away from zero. Refuses sizes below 1 and rows shorter than
// width × channels (auto_exposure.invalid_frame_metadata), data shorter than height × stride
// (auto_exposure.frame_buffer_too_small) and other channel counts.
Result<LumaFrame> frame_to_luma(const CapturedFrame& frame);

// 3 × 3 erosion: selected where the pixel and all eight neighbours lie inside and are selected, so
// the border is never selected. 3 × 3 dilation: selected where any pixel of the neighbourhood
// inside the image is. Both refuse a mask shorter than width × height
// (auto_exposure.mask_too_small) and return exactly width × height bytes.
Result<Mask> erode3x3(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height);
Result<Mask> dilate3x3(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height);

// Otsu's threshold of a 256-bin histogram; ties keep the lower threshold, and a histogram with
// fewer than two occupied bins gives 0.
int otsu_threshold(const Histogram& histogram);

// The brightness of the masked pixels of a white frame: the larger of the 95th percentile and the
// mean of the narrowest window around the peak bin that holds 80 % of them.
Result<double> representative_gray(const LumaFrame& white, std::span<const std::uint8_t> mask);

// The exposure at which grey = slope × exposure + intercept reaches the target grey, clamped to
// 4.167 … 62.505 ms and snapped to the 4.167 ms grid.
Result<double> exposure_for_target_gray(double slope, double intercept);

// One camera's exposure from its black and white frames, element i of each taken at sample i.
Result<double> estimate_camera_exposure(std::span<const double> samples, std::span<const LumaFrame> black,
                                        std::span<const LumaFrame> white);

}  // namespace zanthore::auto_exposure

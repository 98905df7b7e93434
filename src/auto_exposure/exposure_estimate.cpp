/*
 * Turns pairs of black and white frames, taken at a series of exposures, into the one exposure
 * that should bring the projector-lit pixels to a target grey. Frames are first reduced to packed
 * 8-bit grey. Each pair then yields a mask of the pixels that changed, the masks are united, and
 * each white frame gets one grey value under that shared mask. A line fitted through grey against
 * exposure is solved for the target, unless one of the first two samples is already too bright.
 * Failures come back as error results.
 */
#include "auto_exposure/exposure_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore::auto_exposure {

namespace {

Failure error(const char* code) { return fail(AppError(code).to_envelope()); }

// Colour-to-grey products of every byte value, so the conversion needs no multiplication per pixel
// and still sums exactly the same doubles in the same order.
struct GreyWeights {
  std::array<double, 256> blue{}, green{}, red{};
  GreyWeights() {
    for (int v = 0; v < 256; ++v) {
      blue[v] = v * kBlueWeight;
      green[v] = v * kGreenWeight;
      red[v] = v * kRedWeight;
    }
  }
};

// Reads the bytes in the order blue, green, red and ignores a fourth. The table is built once, on
// the first call, and initialisation of a local static is thread-safe.
std::uint8_t to_grey(const std::uint8_t* pixel) {
  static const GreyWeights weights;
  const double grey = std::round((weights.blue[pixel[0]] + weights.green[pixel[1]]) + weights.red[pixel[2]]);
  // The clamp comes before the cast because converting a double that does not fit a byte is
  // undefined.
  return static_cast<std::uint8_t>(std::clamp(grey, 0.0, 255.0));
}

Result<void> check_mask_size(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height) {
  // One factor is widened first, since 65536 × 65536 would wrap to 0 in 32 bits.
  const std::uint64_t needed = std::uint64_t{width} * height;
  if (mask.size() < needed) {
    return fail(AppError(codes::kAutoExposureMaskTooSmall)
                    .with_param("actual", static_cast<std::uint64_t>(mask.size()))
                    .with_param("expected_min_len", needed)
                    .to_envelope());
  }
  return {};
}

// A 3 × 3 pass as a row pass and a column pass over the three-pixel neighbourhoods, a pixel
// outside the image counting as unselected: erosion needs all three, dilation any one.
template <bool kErode>
Result<Mask> neighbourhood_pass(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height) {
  if (auto sized = check_mask_size(mask, width, height); !sized) return fail(std::move(sized).error());
  const std::size_t w = width;
  const std::size_t h = height;
  auto combine = [](bool before, bool here, bool after) {
    return kErode ? (before && here && after) : (before || here || after);
  };
  // The column pass reads these row results instead of the input, which makes two one-dimensional
  // passes cover the full square. A single selected pixel dilates to a 3 × 3 block, and a 3 × 3
  // block erodes to its centre.
  std::vector<std::uint8_t> rows(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* in = mask.data() + y * w;
    std::uint8_t* out = rows.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      // The position test comes first so that the short circuit prevents a read outside the row.
      const bool before = x > 0 && in[x - 1] != 0;
      const bool after = x + 1 < w && in[x + 1] != 0;
      out[x] = combine(before, in[x] != 0, after) ? 1 : 0;
    }
  }
  Mask result(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* here = rows.data() + y * w;
    // A null row stands for one outside the image, so erosion clears the outermost pixels.
    const std::uint8_t* above = y > 0 ? here - w : nullptr;
    const std::uint8_t* below = y + 1 < h ? here + w : nullptr;
    std::uint8_t* out = result.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      const bool before = above && above[x] != 0;
      const bool after = below && below[x] != 0;
      out[x] = combine(before, here[x] != 0, after) ? 255 : 0;
    }
  }
  return result;
}

// Erode once, then dilate `dilations` times.
Result<Mask> open_mask(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height, int dilations) {
  auto cleaned = erode3x3(mask, width, height);
  // A failed pass ends the loop and its error is returned. Each pass builds a new mask before the
  // old one is replaced.
  for (int i = 0; cleaned && i < dilations; ++i) cleaned = dilate3x3(*cleaned, width, height);
  return cleaned;
}

// The pixels the projectors light in one sample: |white − black| above its Otsu threshold,
// cleaned of specks and grown a little.
Result<Mask> sample_mask(const LumaFrame& black, const LumaFrame& white) {
  // The shorter buffer bounds the loop. If that leaves fewer pixels than the frame's width ×
  // height, the size check in the opening below reports it.
  const std::size_t n = std::min(black.data.size(), white.data.size());
  Mask difference(n);
  Histogram histogram{};
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting as int keeps the sign: 10 − 200 is −190, giving 190, which always fits the
    // histogram's 256 bins.
    const int d = std::abs(int{white.data[i]} - int{black.data[i]});
    difference[i] = static_cast<std::uint8_t>(d);
    ++histogram[d];
  }
  const int threshold = otsu_threshold(histogram);
  // The comparison is strict because the threshold itself belongs to the lower class. Two
  // identical frames give threshold 0 and select nothing.
  for (auto& d : difference) d = d > threshold ? 255 : 0;
  // With two dilations after one erosion, a 3 × 3 patch shrinks to one pixel and returns as 5 × 5,
  // while anything narrower than three pixels vanishes.
  return open_mask(difference, black.width, black.height, 2);
}

}  // namespace

std::vector<double> sample_exposures() {
  std::vector<double> samples;
  for (int k = 1; k <= kSampleCount; ++k) samples.push_back(k * kExposureStepMs);
  return samples;
}

Result<LumaFrame> frame_to_luma(const CapturedFrame& frame) {
  // The row check keeps every pixel read inside its own row, and so inside height × stride bytes.
  if (frame.width < 1 || frame.height < 1 || frame.step < 1 || frame.channels < 1 ||
      std::int64_t{frame.step} < std::int64_t{frame.width} * frame.channels) {
    return error(codes::kAutoExposureInvalidFrameMetadata);
  }
  const auto width = static_cast<std::size_t>(frame.width);
  const auto height = static_cast<std::size_t>(frame.height);
  const auto stride = static_cast<std::size_t>(frame.step);
  // Every row must have its full stride, the last one's padding included.
  const std::uint64_t needed = std::uint64_t{height} * stride;
  if (frame.data.size() < needed) {
    return fail(AppError(codes::kAutoExposureFrameBufferTooSmall)
                    .with_param("actual", static_cast<std::uint64_t>(frame.data.size()))
                    .with_param("expected_min_len", needed)
                    .to_envelope());
  }
  if (frame.channels != 1 && frame.channels != 3 && frame.channels != 4) {
    return fail(
        AppError(codes::kAutoExposureUnsupportedFrameChannels).with_param("channels", frame.channels).to_envelope());
  }
  const auto channels = static_cast<std::size_t>(frame.channels);
  LumaFrame luma;
  luma.width = static_cast<std::uint32_t>(width);
  luma.height = static_cast<std::uint32_t>(height);
  luma.data.resize(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    // Rows start a stride apart but are written a width apart, which drops the padding. With width
    // 3, three channels and step 12, nine bytes of each row are used and three skipped.
    const std::uint8_t* row = frame.data.data() + y * stride;
    std::uint8_t* out = luma.data.data() + y * width;
    if (channels == 1) {
      std::copy(row, row + width, out);
      continue;
    }
    for (std::size_t x = 0; x < width; ++x) out[x] = to_grey(row + x * channels);
  }
  return luma;
}

Result<Mask> erode3x3(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height) {
  return neighbourhood_pass<true>(mask, width, height);
}

Result<Mask> dilate3x3(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height) {
  return neighbourhood_pass<false>(mask, width, height);
}

// Tries each grey as the last value of the lower class and keeps the split with the largest
// between-class variance. Four pixels at 10 and four at 200 score 4 × 4 × 190² = 577600 from 10 to
// 199, and the first of these equals, 10, is returned. An empty histogram, or one with a single
// value, gives 0.
int otsu_threshold(const Histogram& histogram) {
  double total = 0.0;
  double weighted_total = 0.0;
  for (int v = 0; v < 256; ++v) {
    total += static_cast<double>(histogram[v]);
    weighted_total += v * static_cast<double>(histogram[v]);
  }
  double below = 0.0;
  double weighted_below = 0.0;
  double best = -1.0;
  int threshold = 0;
  for (int v = 0; v < 256; ++v) {
    below += static_cast<double>(histogram[v]);
    weighted_below += v * static_cast<double>(histogram[v]);
    if (below == 0.0) continue;
    const double above = total - below;
    // Nothing is left for the upper class, here or at any higher value; stopping also avoids a
    // division by zero.
    if (above <= 0.0) break;
    const double mean_below = weighted_below / below;
    const double mean_above = (weighted_total - weighted_below) / above;
    const double variance = below * above * ((mean_below - mean_above) * (mean_below - mean_above));
    if (variance > best) {
      best = variance;
      threshold = v;
    }
  }
  return threshold;
}

Result<double> representative_gray(const LumaFrame& white, std::span<const std::uint8_t> mask) {
  const std::size_t n = std::min(mask.size(), white.data.size());
  Histogram histogram{};
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i] == 0) continue;
    ++histogram[white.data[i]];
    ++count;
  }
  // An empty mask has no grey to report; past this point the total is at least 1.
  if (count == 0) return error(codes::kAutoExposureRepresentativeGrayFailed);
  const double total = static_cast<double>(count);

  int percentile = 255;
  std::uint64_t cumulative = 0;
  for (int v = 0; v < 256; ++v) {
    cumulative += histogram[v];
    // The percentile is the smallest grey at which the running count reaches the wanted share of
    // the masked pixels.
    if (static_cast<double>(cumulative) >= kPercentile * total) {
      percentile = v;
      break;
    }
  }

  int peak = 0;
  for (int v = 1; v < 256; ++v) {
    // Among equally high bins the brightest becomes the peak, because a tie moves it upwards.
    if (histogram[v] >= histogram[peak]) peak = v;
  }
  int low = peak;
  int high = peak;
  std::uint64_t inside = histogram[peak];
  // The window widens by one grey on each side until it holds the wanted share, and at an end of
  // the range only the other side grows. From a peak at 254 it becomes 253 to 255, then 252 to
  // 255.
  while (static_cast<double>(inside) < kPeakWindowShare * total) {
    const bool grow_down = low > 0;
    const bool grow_up = high < 255;
    if (!grow_down && !grow_up) break;
    if (grow_down) inside += histogram[--low];
    if (grow_up) inside += histogram[++high];
  }
  double window_count = 0.0;
  double window_sum = 0.0;
  for (int v = low; v <= high; ++v) {
    window_count += static_cast<double>(histogram[v]);
    window_sum += v * static_cast<double>(histogram[v]);
  }
  const double mean = window_count > 0.0 ? window_sum / window_count : static_cast<double>(peak);
  if (std::isnan(mean)) return static_cast<double>(percentile);
  // The larger value wins, so a peak among the darker pixels cannot pull the result below the
  // percentile.
  return std::max(static_cast<double>(percentile), mean);
}

Result<double> exposure_for_target_gray(double slope, double intercept) {
  // Written so that a slope that is not a number counts as too small as well.
  if (!(std::abs(slope) >= kDegeneracyLimit)) return error(codes::kAutoExposureSlopeTooSmall);
  // Solves grey = slope × exposure + intercept for the exposure.
  double exposure = (kTargetGray - intercept) / slope;
  // An intercept that is not a number leaves no line to read an exposure from.
  if (std::isnan(exposure)) return error(codes::kAutoExposureLinearFitFailed);
  exposure = std::clamp(exposure, kMinExposureMs, kMaxExposureMs);
  // Rounding to a whole step can cross a limit that is not itself a multiple of the step, hence
  // the second clamp. With a step of 5 and a limit of 13, 13 would round to 15.
  exposure = std::round(exposure / kExposureStepMs) * kExposureStepMs;
  return std::clamp(exposure, kMinExposureMs, kMaxExposureMs);
}

Result<double> estimate_camera_exposure(std::span<const double> samples, std::span<const LumaFrame> black,
                                        std::span<const LumaFrame> white) {
  if (samples.empty() || black.size() != samples.size() || white.size() != samples.size()) {
    return error(codes::kAutoExposureInconsistentInputVectors);
  }
  Mask combined;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (black[i].width != white[i].width || black[i].height != white[i].height) {
      return error(codes::kAutoExposureFrameSizeMismatch);
    }
    auto cleaned = sample_mask(black[i], white[i]);
    if (!cleaned) return fail(std::move(cleaned).error());
    if (i == 0) {
      combined = std::move(*cleaned);
      continue;
    }
    const std::size_t common = std::min(combined.size(), cleaned->size());
    // A pixel counts as lit when any sample found it lit, so one missed at some exposures still
    // enters the shared mask.
    for (std::size_t p = 0; p < common; ++p) combined[p] = (combined[p] != 0 || (*cleaned)[p] != 0) ? 255 : 0;
  }
  if (combined.empty()) return error(codes::kAutoExposureCombinedMaskFailed);
  // One erosion and one dilation never reach beyond the united mask, unlike the growing clean-up
  // of each sample.
  auto final_mask = open_mask(combined, black[0].width, black[0].height, 1);
  if (!final_mask) return fail(std::move(final_mask).error());

  std::vector<double> greys;
  greys.reserve(samples.size());
  for (const LumaFrame& frame : white) {
    // The same mask serves every white frame, so the greys differ by exposure and not by the
    // choice of pixels. One failing frame fails the whole estimate.
    auto grey = representative_gray(frame, *final_mask);
    if (!grey) return fail(std::move(grey).error());
    greys.push_back(*grey);
  }

  // These early returns rely on ascending samples, as sample_exposures builds them: the first one
  // over the target is then the shortest that is. They skip the fit and its limits.
  if (greys[0] > kTargetGray) return samples[0];
  if (greys.size() >= 2 && greys[1] > kTargetGray) return samples[1];

  const double n = static_cast<double>(samples.size());
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    sx += samples[i];
    sy += greys[i];
    sxy += samples[i] * greys[i];
    sxx += samples[i] * samples[i];
  }
  // The least-squares denominator is 0 when all exposures are equal. For exposures 1, 2, 3 and
  // greys 20, 40, 60 it is 3 × 14 − 36 = 6, the slope is (3 × 280 − 6 × 120) / 6 = 20 and the
  // intercept 0.
  const double denominator = n * sxx - sx * sx;
  // The negated comparison also rejects a denominator that is not a number.
  if (samples.size() < 2 || !(std::abs(denominator) >= kDegeneracyLimit)) {
    return error(codes::kAutoExposureLinearFitFailed);
  }
  const double slope = (n * sxy - sx * sy) / denominator;
  const double intercept = (sy - sx * slope) / n;
  return exposure_for_target_gray(slope, intercept);
}

}  // namespace zanthore::auto_exposure

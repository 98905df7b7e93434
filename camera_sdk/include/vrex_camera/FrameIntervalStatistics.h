// Running figures of a recording's frame timestamps: the span from the first to the last, and the
// mean, smallest, largest and population standard deviation of the intervals between neighbours.
// Each timestamp costs the same however long the recording already is; nothing is stored per frame.
//
// Used by one thread at a time (the encoder's driving thread); the encoder guards the copy it
// publishes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vrex {

class FrameIntervalStatistics {
public:
    void add(std::int64_t timestamp_us) {
        if (count_ == 0) {
            first_us_ = timestamp_us;
        } else {
            // The interval in whole microseconds, then in milliseconds as a double.
            const double interval = static_cast<double>(timestamp_us - last_us_) / 1000.0;
            ++intervals_;
            sum_ += interval;
            minimum_ = std::min(minimum_, interval);
            maximum_ = std::max(maximum_, interval);
            // Welford's update: no cancellation when the jitter is small against the interval.
            const double delta = interval - running_mean_;
            running_mean_ += delta / static_cast<double>(intervals_);
            squares_ += delta * (interval - running_mean_);
        }
        last_us_ = timestamp_us;
        ++count_;
    }

    void reset() { *this = FrameIntervalStatistics{}; }

    std::uint64_t count() const { return count_; }  // timestamps added
    bool hasIntervals() const { return intervals_ > 0; }
    std::int64_t spanUs() const { return last_us_ - first_us_; }
    double meanMs() const { return sum_ / static_cast<double>(intervals_); }
    double minMs() const { return minimum_; }
    double maxMs() const { return maximum_; }
    double stddevMs() const { return std::sqrt(std::max(0.0, squares_ / static_cast<double>(intervals_))); }

private:
    std::uint64_t count_ = 0;
    std::uint64_t intervals_ = 0;
    std::int64_t first_us_ = 0;
    std::int64_t last_us_ = 0;
    double sum_ = 0.0;
    double minimum_ = std::numeric_limits<double>::max();
    double maximum_ = std::numeric_limits<double>::lowest();
    double running_mean_ = 0.0;
    double squares_ = 0.0;
};

}  // namespace vrex

// A scripted VideoEncoder for recording tests: it can refuse to initialise, refuse the n-th frame
// or hold every write at a gate, and it records what it was given. The adapter owns and destroys
// its encoders, so what the test steers and observes lives in a shared FakeEncoderControl.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrex_camera/VideoEncoder.h"

namespace vrex::testing {

struct FakeEncoderControl {
    mutable std::mutex mutex;
    std::condition_variable gate_changed;

    // Steering.
    bool fail_initialize = false;
    int fail_write_at = -1;  // the write with this index (from 0, per encoder) fails
    std::string write_error;  // the error_message such a failed write leaves, as a real encoder does
    int throw_write_at = -1;  // the write with this index throws std::runtime_error("encoder exploded")
    std::string finalize_error;  // not empty: finalize fails with this error_message
    bool gate_closed = false;

    // Observation, over every encoder made with this control.
    int created = 0;
    int destroyed = 0;
    int finalized = 0;
    int write_calls = 0;
    VideoRecordingParams last_params;
    std::vector<std::int64_t> written_timestamps;

    void setGate(bool closed) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gate_closed = closed;
        }
        gate_changed.notify_all();
    }
    template <typename Reader>
    auto read(Reader reader) const {
        std::lock_guard<std::mutex> lock(mutex);
        return reader(*this);
    }
};

class FakeEncoder : public VideoEncoder {
public:
    FakeEncoder(std::shared_ptr<FakeEncoderControl> control, VideoEncoderType type)
        : control_(std::move(control)), type_(type) {
        std::lock_guard<std::mutex> lock(control_->mutex);
        ++control_->created;
    }
    ~FakeEncoder() override {
        std::lock_guard<std::mutex> lock(control_->mutex);
        ++control_->destroyed;
    }

    bool initialize(const VideoRecordingParams& params) override {
        std::lock_guard<std::mutex> lock(control_->mutex);
        control_->last_params = params;
        if (control_->fail_initialize) return false;
        info_ = RecordingInfo{};
        info_.status = RecordingStatus::Recording;
        info_.file_path = params.file_path;
        initialized_ = true;
        return true;
    }

    bool writeFrame(const ImageData& frame) override {
        std::unique_lock<std::mutex> lock(control_->mutex);
        control_->gate_changed.wait(lock, [this] { return !control_->gate_closed; });
        ++control_->write_calls;
        if (writes_ == control_->throw_write_at) throw std::runtime_error("encoder exploded");
        if (writes_++ == control_->fail_write_at) {
            if (!control_->write_error.empty()) info_.error_message = control_->write_error;
            return false;
        }
        control_->written_timestamps.push_back(frame.timestamp);
        ++info_.frame_count;
        return true;
    }

    bool finalize() override {
        std::lock_guard<std::mutex> lock(control_->mutex);
        ++control_->finalized;
        info_.status = RecordingStatus::Idle;
        initialized_ = false;
        if (control_->finalize_error.empty()) return true;
        info_.error_message = control_->finalize_error;
        return false;
    }

    RecordingInfo getInfo() const override {
        std::lock_guard<std::mutex> lock(control_->mutex);
        return info_;
    }
    VideoEncoderType getEncoderType() const override { return type_; }
    bool isInitialized() const override { return initialized_; }
    std::string getBackendName() const override { return "fake"; }

private:
    std::shared_ptr<FakeEncoderControl> control_;
    VideoEncoderType type_;
    std::atomic<bool> initialized_{false};
    int writes_ = 0;
    RecordingInfo info_;
};

}  // namespace vrex::testing

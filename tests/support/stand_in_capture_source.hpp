#pragma once

// Silence at the requested rate, paced by the clock: what a test build of the program streams
// where the system has no capture (Wine), so that its streams stay open and carry packets.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "audio_capture/capture_source.hpp"

namespace zelvo::testing {

class StandInCaptureSource final : public audio_capture::CaptureSource {
public:
    Result<> prepare_thread() override { return {}; }
    Result<> create_client() override { return {}; }
    Result<> initialize(std::uint32_t sample_rate) override {
        rate_ = sample_rate;
        return {};
    }
    Result<> attach_event() override { return {}; }
    Result<> get_capture_service() override { return {}; }
    Result<> start() override {
        read_until_ = Clock::now();
        return {};
    }
    // The frames the clock has made since the last read, in 10 ms platform packets.
    Result<std::uint32_t> next_packet_frames() override {
        const auto due = std::chrono::duration<double>(Clock::now() - read_until_).count() * rate_;
        return static_cast<std::uint32_t>(std::min(due, rate_ / 100.0));
    }
    Result<audio_capture::PacketRead> read_packet(std::span<std::uint8_t> buffer) override {
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        const auto frames = static_cast<std::uint32_t>(buffer.size() / audio_capture::BYTES_PER_FRAME);
        read_until_ +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / double(rate_)));
        return audio_capture::PacketRead{.frames = frames, .flags = {}};
    }
    Result<audio_capture::DataWait> wait_for_data(std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        woken_.wait_for(lock, std::chrono::milliseconds(10), [this] { return interrupted_; });
        return audio_capture::DataWait::ready;
    }
    void interrupt() override {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        woken_.notify_all();
    }
    Result<> stop() override { return {}; }
    void release() override {}

private:
    using Clock = std::chrono::steady_clock;
    std::uint32_t rate_ = 48000;
    Clock::time_point read_until_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool interrupted_ = false;
};

}  // namespace zelvo::testing

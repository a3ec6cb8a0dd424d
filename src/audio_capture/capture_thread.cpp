#include "audio_capture/capture_thread.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "base/logging.hpp"

namespace zelvo::audio_capture {

struct CaptureHandle::State {
    std::atomic<bool> finished = false;
};

bool CaptureHandle::is_finished() const { return state_->finished.load(std::memory_order_acquire); }

Result<CaptureHandle> start_capture(const AudioCaptureConfig& config, PacketSender packets, CaptureRoutine routine) {
    auto state = std::make_shared<CaptureHandle::State>();
    try {
        std::thread thread([state, sample_rate = config.sample_rate, packets = std::move(packets),
                            routine = std::move(routine)]() mutable {
            if (auto result = routine(sample_rate, packets); !result)
                ZLOG_ERROR(audio_capture, "Audio capture error: {}", result.error().report());
            // The connection sees the end of the packets before it sees the thread finished.
            { const auto released = std::move(packets); }
            routine = nullptr;
            state->finished.store(true, std::memory_order_release);
        });
        thread.detach();  // never joined: the connection does not wait for the capture to wind down
    } catch (const std::system_error& e) {
        return fail("Failed to spawn audio capture thread", Error(e.code().message()));
    }
    return CaptureHandle(std::move(state));
}

}  // namespace zelvo::audio_capture

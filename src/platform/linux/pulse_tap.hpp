#pragma once

// One capture thread's share of a record stream: the sound server's mainloop thread appends every
// fragment it receives, the capture thread takes what is pending. Each tap has its own buffer, so a
// capture thread that stalls (its connection is slow) holds up no other tap of the same stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "audio_capture/capture_source.hpp"
#include "base/error.hpp"

namespace zelvo::platform {

class PulseTap {
public:
    // What a stalled tap holds at most, as the server's own record buffer did before; beyond it the
    // newest audio is dropped and the next read reports a discontinuity.
    static constexpr std::size_t MAX_PENDING_BYTES = std::size_t{4} << 20;

    PulseTap() = default;
    ~PulseTap();
    PulseTap(const PulseTap&) = delete;
    PulseTap& operator=(const PulseTap&) = delete;

    // --- the mainloop thread ---
    // Appends `bytes` (or `zeros` silent bytes); `discontinuity` marks a gap before them.
    void push(std::span<const std::uint8_t> bytes, bool discontinuity);
    void push_zeros(std::size_t zeros, bool discontinuity);
    // The connection to the server has failed: the capture thread wakes and sees it.
    void fail();

    // Set and read with the mainloop lock held: whether the capture thread has started the tap.
    bool started = false;

    // --- the capture thread ---
    Result<> open_event();
    void close_event();
    bool failed() const;
    std::size_t pending() const;
    // Moves the oldest pending bytes into `out`; returns how many, and whether a gap came before them.
    std::size_t pop(std::span<std::uint8_t> out, bool& discontinuity);
    void wake_when_pending(std::size_t bytes);
    Result<audio_capture::DataWait> wait(std::chrono::milliseconds timeout);

    // Any thread, until the tap is released: the pending or the next wait returns at once.
    void interrupt();

private:
    bool ready_locked() const;
    void wake_locked();
    void append_locked(std::size_t count, bool discontinuity, const std::uint8_t* from);

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> bytes_;  // pending from head_ on; cleared once all has been read
    std::size_t head_ = 0;
    std::size_t wake_bytes_ = 1;
    bool discontinuity_ = false;
    bool failed_ = false;
    bool interrupted_ = false;
    bool waiting_ = false;  // the capture thread sleeps on the eventfd, or is about to
    int ready_fd_ = -1;
};

}  // namespace zelvo::platform

#pragma once

// A fixed-size byte ring between one producer (the sound server's mainloop thread, which copies each
// fragment in as it arrives) and one consumer (the capture thread). Neither side takes a lock: the
// two counters only grow, and each side writes only its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zelvo::platform {

class PulseRing {
public:
    explicit PulseRing(std::size_t capacity);

    std::size_t capacity() const { return capacity_; }

    // Producer: all of `bytes` (or `count` zeros) or nothing; false when it does not fit now.
    bool push(std::span<const std::uint8_t> bytes);
    bool push_zeros(std::size_t count);

    // Consumer: what is pending now, and the oldest of it moved into `out`; returns the bytes moved.
    std::size_t readable() const;
    std::size_t pop(std::span<std::uint8_t> out);

private:
    template <typename CopyAt>
    bool push_with(std::size_t count, CopyAt copy_at);

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_;
    // Apart, so that the two threads do not share a cache line for every fragment.
    alignas(64) std::atomic<std::size_t> written_ = 0;
    alignas(64) std::atomic<std::size_t> read_ = 0;
};

}  // namespace zelvo::platform

/*
 * Copies bytes into and out of a circular buffer whose positions are running totals: a total
 * modulo the capacity gives the place, and written minus read gives the fill. push_with() stores
 * the new total with release after copying, so a consumer that loads it with acquire finds the
 * bytes complete. pop() returns space to the producer in the same way.
 */
#include "platform/linux/pulse_ring.hpp"

#include <algorithm>
#include <cstring>

namespace zelvo::platform {

PulseRing::PulseRing(std::size_t capacity) : bytes_(new std::uint8_t[capacity]), capacity_(capacity) {}

// With capacity 4096, written 4000 and read 3000, 3096 bytes are free. A push of 200 puts 96 at
// offset 4000 and the other 104 at the start.
template <typename CopyAt>
bool PulseRing::push_with(std::size_t count, CopyAt copy_at) {
    const std::size_t written = written_.load(std::memory_order_relaxed);
    const std::size_t read = read_.load(std::memory_order_acquire);
    if (count > capacity_ - (written - read)) return false;
    const std::size_t at = written % capacity_;
    const std::size_t first = std::min(count, capacity_ - at);
    copy_at(bytes_.get() + at, 0, first);
    copy_at(bytes_.get(), first, count - first);
    written_.store(written + count, std::memory_order_release);
    return true;
}

bool PulseRing::push(std::span<const std::uint8_t> bytes) {
    return push_with(bytes.size(), [&](std::uint8_t* to, std::size_t from, std::size_t count) {
        if (count > 0) std::memcpy(to, bytes.data() + from, count);
    });
}

bool PulseRing::push_zeros(std::size_t count) {
    return push_with(count, [](std::uint8_t* to, std::size_t, std::size_t n) { std::memset(to, 0, n); });
}

std::size_t PulseRing::readable() const {
    // Read first: a `written_` loaded later can only be larger, so the difference never underflows.
    const std::size_t read = read_.load(std::memory_order_acquire);
    return written_.load(std::memory_order_acquire) - read;
}

std::size_t PulseRing::pop(std::span<std::uint8_t> out) {
    const std::size_t read = read_.load(std::memory_order_relaxed);
    const std::size_t count = std::min(out.size(), written_.load(std::memory_order_acquire) - read);
    const std::size_t at = read % capacity_;
    const std::size_t first = std::min(count, capacity_ - at);
    if (first > 0) std::memcpy(out.data(), bytes_.get() + at, first);
    if (count > first) std::memcpy(out.data() + first, bytes_.get(), count - first);
    // Stored after the copies: any earlier, the producer could overwrite bytes still being read.
    read_.store(read + count, std::memory_order_release);
    return count;
}

}  // namespace zelvo::platform

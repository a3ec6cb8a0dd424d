/*
 * Hands bytes from an appending thread to a reading one through a vector and an eventfd, with one
 * mutex over the shared state. Appends go in at the back and pop() takes from head_, so reading
 * moves an offset rather than the remaining data. wait() sleeps on the eventfd with the mutex
 * released, until enough bytes are pending, a failure or an interrupt. The last two stay set once
 * raised, so every later wait returns at once.
 */
#include "platform/linux/pulse_tap.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelvo::platform {

PulseTap::~PulseTap() { close_event(); }

void PulseTap::append_locked(std::size_t count, bool discontinuity, const std::uint8_t* from) {
    // Waiting until at least half is read means an erase never moves more bytes than it drops:
    // with 1000 stored, head_ at 400 stays, and at 500 the other 500 move down.
    if (head_ > 0 && head_ >= bytes_.size() / 2) {  // keep the buffer from creeping forward
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    discontinuity_ = discontinuity_ || discontinuity;
    // An append that does not fit is dropped whole: with 4194000 bytes pending, 1920 more would
    // make 4195920, over the limit of 4194304.
    if (bytes_.size() - head_ + count > MAX_PENDING_BYTES) {
        discontinuity_ = true;
        return;
    }
    const std::size_t at = bytes_.size();
    bytes_.resize(at + count);
    if (from) std::memcpy(bytes_.data() + at, from, count);
    else std::memset(bytes_.data() + at, 0, count);
    if (waiting_ && ready_locked()) wake_locked();
}

void PulseTap::push(std::span<const std::uint8_t> bytes, bool discontinuity) {
    std::lock_guard lock(mutex_);
    append_locked(bytes.size(), discontinuity, bytes.data());
}

void PulseTap::push_zeros(std::size_t zeros, bool discontinuity) {
    std::lock_guard lock(mutex_);
    append_locked(zeros, discontinuity, nullptr);
}

void PulseTap::fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    wake_locked();
}

void PulseTap::interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    wake_locked();
}

Result<> PulseTap::open_event() {
    // Non-blocking, because wait() also reads the counter after a time-out, when a blocking read
    // of zero would hang.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(Error::from_errno(errno));
    std::lock_guard lock(mutex_);
    ready_fd_ = fd;
    return {};
}

void PulseTap::close_event() {
    std::lock_guard lock(mutex_);
    if (ready_fd_ >= 0) close(ready_fd_);
    ready_fd_ = -1;
}

bool PulseTap::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

std::size_t PulseTap::pending() const {
    std::lock_guard lock(mutex_);
    return bytes_.size() - head_;
}

std::size_t PulseTap::pop(std::span<std::uint8_t> out, bool& discontinuity) {
    std::lock_guard lock(mutex_);
    const std::size_t count = std::min(out.size(), bytes_.size() - head_);
    if (count > 0) std::memcpy(out.data(), bytes_.data() + head_, count);
    head_ += count;
    if (head_ == bytes_.size()) {
        bytes_.clear();  // keeps its capacity: the next fragments land in the same memory
        head_ = 0;
    }
    discontinuity = discontinuity_;
    discontinuity_ = false;
    return count;
}

void PulseTap::wake_when_pending(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // With 0 an empty buffer would count as ready and wait() would never sleep.
    wake_bytes_ = std::max<std::size_t>(bytes, 1);
}

bool PulseTap::ready_locked() const { return failed_ || interrupted_ || bytes_.size() - head_ >= wake_bytes_; }

void PulseTap::wake_locked() {
    waiting_ = false;
    if (ready_fd_ >= 0) (void)eventfd_write(ready_fd_, 1);
}

Result<audio_capture::DataWait> PulseTap::wait(std::chrono::milliseconds timeout) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (ready_locked() || ready_fd_ < 0) return audio_capture::DataWait::ready;
        // Set under the same lock as the check, so an append that makes the tap ready before
        // poll() starts still writes the eventfd, and poll() returns at once.
        waiting_ = true;
        fd = ready_fd_;
    }
    pollfd poll_fd{fd, POLLIN, 0};
    int ready;
    do ready = poll(&poll_fd, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    // Saved now because the eventfd_read below can overwrite errno.
    const int poll_error = errno;
    {
        // Once waiting_ is clear nobody writes the eventfd, so what it holds now can be drained for good.
        std::lock_guard lock(mutex_);
        waiting_ = false;
        eventfd_t count;
        (void)eventfd_read(fd, &count);
    }
    if (ready < 0) return std::unexpected(Error::from_errno(poll_error));
    return ready == 0 ? audio_capture::DataWait::timed_out : audio_capture::DataWait::ready;
}

}  // namespace zelvo::platform

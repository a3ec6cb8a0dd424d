#include "app/stop_channel.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace zelvo {

namespace net = boost::asio;

namespace detail {

struct StopSlot {
    std::mutex mutex;
    bool fired = false;
    std::move_only_function<void()> wake;  // completes the pending wait, if any
};

struct StopChannelState {
    std::mutex mutex;
    std::vector<std::weak_ptr<StopSlot>> slots;
};

}  // namespace detail

namespace {

// Runs the pending wake-up, if any, under the lock: the post still touches the receiver's runtime
// after queuing the completion, and the receiver (which ends before its runtime) waits for the lock.
void fire(detail::StopSlot& slot, bool mark_fired) {
    std::lock_guard lock(slot.mutex);
    if (mark_fired) slot.fired = true;
    auto wake = std::move(slot.wake);
    if (wake) wake();
}

}  // namespace

StopSender::StopSender() : channel_(std::make_shared<detail::StopChannelState>()) {}

StopReceiver StopSender::subscribe() const {
    auto slot = std::make_shared<detail::StopSlot>();
    std::lock_guard lock(channel_->mutex);
    std::erase_if(channel_->slots, [](const auto& s) { return s.expired(); });
    channel_->slots.push_back(slot);
    return StopReceiver(std::move(slot));
}

void StopSender::send() const {
    std::vector<std::shared_ptr<detail::StopSlot>> live;
    {
        std::lock_guard lock(channel_->mutex);
        for (const auto& s : channel_->slots)
            if (auto slot = s.lock()) live.push_back(std::move(slot));
    }
    for (const auto& slot : live) fire(*slot, true);
}

StopReceiver::StopReceiver(std::shared_ptr<detail::StopSlot> slot) : slot_(std::move(slot)) {}
StopReceiver::StopReceiver(StopReceiver&&) noexcept = default;
StopReceiver& StopReceiver::operator=(StopReceiver&&) noexcept = default;
StopReceiver::~StopReceiver() {
    // A sender may still be inside the post that woke this receiver's runtime.
    if (slot_) std::lock_guard lock(slot_->mutex);
}

bool StopReceiver::received() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->fired;
}

// Not a coroutine itself: g++ 12 destroys lambdas captured in a co_await expression twice.
net::awaitable<void> StopReceiver::wait() {
    return net::async_initiate<decltype(net::use_awaitable), void()>(
        [slot = slot_](auto handler) {
            auto executor = net::get_associated_executor(handler);
            auto cancel_slot = net::get_associated_cancellation_slot(handler);
            // The work guard keeps the runtime running while the wait is pending; it travels with
            // the posted completion and is released on the runtime's own thread.
            auto complete = [executor, cancel_slot, work = net::make_work_guard(executor),
                             handler = std::move(handler)]() mutable {
                net::post(executor, [work = std::move(work), cancel_slot, handler = std::move(handler)]() mutable {
                    if (cancel_slot.is_connected()) cancel_slot.clear();
                    std::move(handler)();
                });
            };
            std::unique_lock lock(slot->mutex);
            if (slot->fired) {
                lock.unlock();
                complete();
                return;
            }
            slot->wake = std::move(complete);
            lock.unlock();
            if (cancel_slot.is_connected())
                cancel_slot.assign([weak = std::weak_ptr(slot)](net::cancellation_type) {
                    if (auto s = weak.lock()) fire(*s, false);
                });
        },
        net::use_awaitable);
}

}  // namespace zelvo

#include "wake/stop_channel.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "wake/parked_completion.hpp"

namespace zelvo {

namespace net = boost::asio;

namespace detail {

struct StopSlot {
    std::mutex mutex;
    bool fired = false;
    ParkedCompletion<void()> wake{mutex};  // the pending wait, if any
};

struct StopChannelState {
    std::mutex mutex;
    std::vector<std::weak_ptr<StopSlot>> slots;
};

}  // namespace detail

namespace {

// Posts the pending wake-up, if any, under the lock: the post still touches the receiver's runtime
// after queuing the completion, and the receiver (which ends before its runtime) waits for the lock.
void fire(detail::StopSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.fired = true;
    slot.wake.complete();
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
    for (const auto& slot : live) fire(*slot);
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
            std::lock_guard lock(slot->mutex);
            slot->wake.park(slot, std::move(handler));
            if (slot->fired) slot->wake.complete();
        },
        net::use_awaitable);
}

net::awaitable<bool> stopped_within(StopReceiver& stop_rx, std::chrono::milliseconds interval) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(co_await net::this_coro::executor, interval);
    auto stop_wait = stop_rx.wait();
    auto timer_wait = timer.async_wait(net::use_awaitable);
    const auto first = co_await (std::move(stop_wait) || std::move(timer_wait));
    co_return first.index() == 0;
}

}  // namespace zelvo

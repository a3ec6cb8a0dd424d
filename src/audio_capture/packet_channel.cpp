#include "audio_capture/packet_channel.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "app/parked_handler.hpp"

namespace zelvo::audio_capture {

namespace net = boost::asio;
using boost::system::error_code;

namespace detail {

struct PacketChannelState final : Parking {
    explicit PacketChannelState(std::size_t capacity) : capacity(capacity) {}

    // Destroys a parked receive when its runtime shuts down before the channel completes it.
    void abandon() override {
        std::move_only_function<void(error_code, std::optional<Packet>)> dropped;
        {
            std::lock_guard lock(mutex);
            dropped = std::move(parked);
        }
    }

    // Completes the parked receive, if any; called with the lock held so that a shutting-down
    // runtime (abandon) is never posted to.
    void complete_parked(error_code ec, std::optional<Packet> packet) {
        auto complete = std::move(parked);
        if (complete) complete(ec, std::move(packet));
    }

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable not_full;
    std::deque<Packet> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::move_only_function<void(error_code, std::optional<Packet>)> parked;
};

}  // namespace detail

std::pair<PacketSender, PacketReceiver> make_packet_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::PacketChannelState>(capacity);
    return {PacketSender(state), PacketReceiver(state)};
}

// --- sender (capture thread) ---

PacketSender& PacketSender::operator=(PacketSender&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
}

PacketSender::~PacketSender() { release(); }

void PacketSender::release() {
    const auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (state->queue.empty()) state->complete_parked({}, std::nullopt);
}

Result<> PacketSender::send(Packet packet) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return fail("channel closed");
    if (state_->parked) state_->complete_parked({}, std::move(packet));
    else state_->queue.push_back(std::move(packet));
    return {};
}

bool PacketSender::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
}

// --- receiver (connection task) ---

PacketReceiver& PacketReceiver::operator=(PacketReceiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
}

PacketReceiver::~PacketReceiver() { release(); }

void PacketReceiver::release() {
    if (!state_) return;
    std::deque<Packet> dropped;
    std::move_only_function<void(error_code, std::optional<Packet>)> parked;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
        parked = std::move(state_->parked);
    }
    state_->not_full.notify_all();
    state_.reset();
}

std::optional<Packet> PacketReceiver::try_receive() {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    auto packet = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return packet;
}

bool PacketReceiver::ended() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive && state_->queue.empty();
}

// Not a coroutine itself: g++ 12 destroys lambdas captured in a co_await expression twice.
net::awaitable<std::optional<Packet>> PacketReceiver::receive() {
    return net::async_initiate<decltype(net::use_awaitable), void(error_code, std::optional<Packet>)>(
        [state = state_](auto handler) {
            auto executor = net::get_associated_executor(handler);
            auto cancel_slot = net::get_associated_cancellation_slot(handler);
            auto complete = [executor, cancel_slot, work = net::make_work_guard(executor),
                             handler = std::move(handler)](error_code ec, std::optional<Packet> packet) mutable {
                net::post(executor, [work = std::move(work), cancel_slot, ec, packet = std::move(packet),
                                     handler = std::move(handler)]() mutable {
                    if (cancel_slot.is_connected()) cancel_slot.clear();
                    std::move(handler)(ec, std::move(packet));
                });
            };

            std::unique_lock lock(state->mutex);
            if (!state->queue.empty()) {
                auto packet = std::move(state->queue.front());
                state->queue.pop_front();
                complete({}, std::move(packet));
                lock.unlock();
                state->not_full.notify_one();
                return;
            }
            if (!state->sender_alive) {
                complete({}, std::nullopt);
                return;
            }
            state->parked = std::move(complete);
            lock.unlock();

            net::use_service<ParkingRegistry>(net::query(executor, net::execution::context)).add(state);
            if (cancel_slot.is_connected())
                cancel_slot.assign([weak = std::weak_ptr(state)](net::cancellation_type) {
                    if (auto s = weak.lock()) {
                        std::lock_guard lock(s->mutex);
                        s->complete_parked(net::error::operation_aborted, std::nullopt);
                    }
                });
        },
        net::use_awaitable);
}

}  // namespace zelvo::audio_capture

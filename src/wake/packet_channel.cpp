#include "wake/packet_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "wake/parked_completion.hpp"

namespace zelvo::audio_capture {

namespace net = boost::asio;
using boost::system::error_code;

namespace detail {

struct PacketChannelState {
    explicit PacketChannelState(std::size_t capacity) : capacity(capacity) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable not_full;
    std::deque<Packet> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::function<void()> close_wake;  // runs under the mutex, so clearing it waits out a running one
    ParkedCompletion<void(error_code, std::optional<Packet>)> pending_receive{mutex};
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
    // Declared before the lock, so the state and its mutex outlive the guard even if this was the
    // last owner.
    const auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    // With packets still queued no receive can be parked; the receiver drains them first and
    // initiate_receive() then reports the end.
    if (state->queue.empty()) state->pending_receive.complete({}, std::nullopt);
}

Result<> PacketSender::send(Packet packet) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return fail("channel closed");
    if (state_->pending_receive.parked()) state_->pending_receive.complete({}, std::move(packet));
    else state_->queue.push_back(std::move(packet));
    return {};
}

bool PacketSender::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
}

void PacketSender::set_close_wake(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_alive) state_->close_wake = std::move(wake);
    else wake();
}

void PacketSender::clear_close_wake() {
    std::lock_guard lock(state_->mutex);
    state_->close_wake = nullptr;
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
    decltype(state_->pending_receive)::Completion parked;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
        parked = state_->pending_receive.take();
        if (auto wake = std::exchange(state_->close_wake, nullptr)) wake();
    }
    state_->not_full.notify_all();
    state_.reset();
}

std::optional<Packet> PacketReceiver::try_receive() {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    auto packet = std::move(state_->queue.front());
    state_->queue.pop_front();
    // Unlocked first so that the woken sender does not run into a held mutex; one pop frees one
    // place, hence notify_one.
    lock.unlock();
    state_->not_full.notify_one();
    return packet;
}

bool PacketReceiver::ended() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive && state_->queue.empty();
}

namespace {

// Not a coroutine itself: g++ 12 destroys lambdas captured in a co_await expression twice.
template <typename Token>
auto initiate_receive(std::shared_ptr<detail::PacketChannelState> state, Token token) {
    return net::async_initiate<Token, void(error_code, std::optional<Packet>)>(
        [state = std::move(state)](auto handler) {
            // Parks even if a packet is ready, so the handler is reached through a posted
            // completion and never inside this call.
            std::unique_lock lock(state->mutex);
            // A cancelled receive completes with operation_aborted and takes no packet.
            state->pending_receive.park(state, std::move(handler), net::error::operation_aborted, std::nullopt);
            if (!state->queue.empty()) {
                auto packet = std::move(state->queue.front());
                state->queue.pop_front();
                state->pending_receive.complete({}, std::move(packet));
                lock.unlock();
                state->not_full.notify_one();
                return;
            }
            if (!state->sender_alive) state->pending_receive.complete({}, std::nullopt);
        },
        token);
}

}  // namespace

net::awaitable<std::optional<Packet>> PacketReceiver::receive() { return initiate_receive(state_, net::use_awaitable); }

net::awaitable<std::tuple<error_code, std::optional<Packet>>> PacketReceiver::receive(
    net::cancellation_slot interrupt) {
    // as_tuple returns the error code as a value, where the overload above throws it; park()
    // attaches its cancellation to the bound slot.
    return initiate_receive(state_, net::bind_cancellation_slot(interrupt, net::as_tuple(net::use_awaitable)));
}

}  // namespace zelvo::audio_capture

#pragma once

// The stop channel: exactly one empty message, sent once, seen by every receiver subscribed before it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace zelvo {

namespace detail {
struct StopChannelState;
struct StopSlot;
}  // namespace detail

class StopReceiver;

class StopSender {
public:
    StopSender();  // a new channel

    // A receiver that sees the messages sent from now on.
    StopReceiver subscribe() const;

    // Sends the stop message; with no receiver left it goes nowhere.
    void send() const;

private:
    std::shared_ptr<detail::StopChannelState> channel_;
};

class StopReceiver {
public:
    StopReceiver(StopReceiver&&) noexcept;
    StopReceiver& operator=(StopReceiver&&) noexcept;
    ~StopReceiver();

    // Completes once the stop message has arrived (at once if it already has). Cancellable, so
    // it can be raced against a timer.
    boost::asio::awaitable<void> wait();

    bool received() const;

private:
    friend class StopSender;
    explicit StopReceiver(std::shared_ptr<detail::StopSlot> slot);
    std::shared_ptr<detail::StopSlot> slot_;
};

// Waits for the stop message or the end of `interval`, whichever comes first; true for the stop.
boost::asio::awaitable<bool> stopped_within(StopReceiver& stop_rx, std::chrono::milliseconds interval);

}  // namespace zelvo

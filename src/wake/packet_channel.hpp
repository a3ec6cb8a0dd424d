#pragma once

// The bounded queue of audio packets from a capture thread (blocking sender) to its connection task
// (asynchronous receiver).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zelvo::audio_capture {

using Packet = std::vector<std::uint8_t>;

namespace detail {
struct PacketChannelState;
}

class PacketSender {
public:
    PacketSender(PacketSender&&) noexcept = default;
    PacketSender& operator=(PacketSender&&) noexcept;
    ~PacketSender();  // the receiver gets the queued packets, then the end

    // Blocks while the channel is full; fails with "channel closed" once the receiver is gone.
    Result<> send(Packet packet);

    // A non-blocking look: has the receiver gone?
    bool is_closed() const;

    // From now until clear_close_wake, `wake` runs once when the receiver goes (at once if it has gone
    // already), on the receiver's thread: it ends whatever the capture thread waits on. Once
    // clear_close_wake has returned, `wake` no longer runs. It must not touch the channel.
    void set_close_wake(std::function<void()> wake);
    void clear_close_wake();

private:
    friend std::pair<PacketSender, class PacketReceiver> make_packet_channel(std::size_t);
    explicit PacketSender(std::shared_ptr<detail::PacketChannelState> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<detail::PacketChannelState> state_;
};

class PacketReceiver {
public:
    PacketReceiver(PacketReceiver&&) noexcept = default;
    PacketReceiver& operator=(PacketReceiver&&) noexcept;
    ~PacketReceiver();  // closes the channel: queued packets are dropped, a blocked send fails

    // The next packet, or nothing once the sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<Packet>> receive();

    // The same, ended early by an emission on `interrupt`: then operation_aborted, and no packet taken.
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::optional<Packet>>> receive(
        boost::asio::cancellation_slot interrupt);

    // The next packet if one is queued, without waiting.
    std::optional<Packet> try_receive();

    // True once the sender is gone and the queue is empty.
    bool ended() const;

private:
    friend std::pair<PacketSender, PacketReceiver> make_packet_channel(std::size_t);
    explicit PacketReceiver(std::shared_ptr<detail::PacketChannelState> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<detail::PacketChannelState> state_;
};

std::pair<PacketSender, PacketReceiver> make_packet_channel(std::size_t capacity);

}  // namespace zelvo::audio_capture

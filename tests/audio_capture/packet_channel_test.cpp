#include "wake/packet_channel.hpp"

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace zelvo::audio_capture {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

Packet packet_of(std::uint8_t value) { return Packet(4, value); }

// Receives everything until the end, on a runtime of its own.
std::vector<Packet> receive_all(PacketReceiver receiver) {
    std::vector<Packet> got;
    net::io_context io;
    // The receiver and the reference travel as parameters, so they live in the coroutine frame
    // rather than in the temporary lambda. `got` outlives the coroutine because run() returns only
    // once it has finished.
    net::co_spawn(
        io,
        [](PacketReceiver rx, std::vector<Packet>& got) -> net::awaitable<void> {
            while (auto p = co_await rx.receive()) got.push_back(std::move(*p));
        }(std::move(receiver), got),
        net::detached);
    io.run();
    return got;
}

TEST(PacketChannel, DeliversInOrderThenTheEndAfterTheSenderIsReleased) {
    auto [sender, receiver] = make_packet_channel(32);
    // The thread's closure owns the sender, so the sender goes when the thread ends. Without that,
    // receive_all would wait forever after packet 99.
    std::thread capture([sender = std::move(sender)]() mutable {
        for (std::uint8_t i = 0; i < 100; ++i) ASSERT_TRUE(sender.send(packet_of(i)));
    });
    const auto got = receive_all(std::move(receiver));
    capture.join();
    ASSERT_EQ(got.size(), 100u);
    for (std::uint8_t i = 0; i < 100; ++i) EXPECT_EQ(got[i], packet_of(i));
}

TEST(PacketChannel, ASendBlocksWhileFullAndFailsWhenTheReceiverGoes) {
    auto [sender, receiver] = make_packet_channel(2);
    ASSERT_TRUE(sender.send(packet_of(1)));
    ASSERT_TRUE(sender.send(packet_of(2)));
    auto blocked = std::async(std::launch::async, [&] { return sender.send(packet_of(3)); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);

    EXPECT_EQ(receiver.try_receive(), packet_of(1));  // room for one: the blocked send goes through
    ASSERT_TRUE(blocked.get());
    blocked = std::async(std::launch::async, [&] { return sender.send(packet_of(4)); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);

    // A full channel is not a closed one: this holds even with the fourth packet still waiting for
    // room.
    EXPECT_FALSE(sender.is_closed());
    { auto gone = std::move(receiver); }
    const auto result = blocked.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "channel closed");
    EXPECT_TRUE(sender.is_closed());
}

// The connection interrupts a waiting receive whenever the client says something; racing that
// against a capture thread's sends must neither lose nor reorder a packet.
// The capture thread's wake-up when its connection goes: once, whoever goes first, never after it is cleared.
TEST(PacketChannel, TheCloseWakeRunsOnceWhenTheReceiverGoesAndNeverOnceCleared) {
    {
        auto [sender, receiver] = make_packet_channel(2);
        int woken = 0;
        sender.set_close_wake([&] { ++woken; });
        EXPECT_EQ(woken, 0);
        std::thread([rx = std::move(receiver)]() mutable { const auto gone = std::move(rx); }).join();
        EXPECT_EQ(woken, 1);
        EXPECT_TRUE(sender.is_closed());
    }
    {
        auto [sender, receiver] = make_packet_channel(2);
        { const auto gone = std::move(receiver); }
        int woken = 0;
        sender.set_close_wake([&] { ++woken; });  // gone already: at once
        EXPECT_EQ(woken, 1);
    }
    {
        auto [sender, receiver] = make_packet_channel(2);
        int woken = 0;
        sender.set_close_wake([&] { ++woken; });
        sender.clear_close_wake();
        { const auto gone = std::move(receiver); }
        EXPECT_EQ(woken, 0);
    }
}

// clear_close_wake waits out a wake that is running, so what the wake touches may go right after it.
TEST(PacketChannel, ClearingTheCloseWakeWaitsForARunningOne) {
    auto [sender, receiver] = make_packet_channel(2);
    std::promise<void> running;
    std::atomic<bool> finished = false;
    sender.set_close_wake([&] {
        running.set_value();
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    std::thread closing([rx = std::move(receiver)]() mutable { const auto gone = std::move(rx); });
    running.get_future().wait();
    sender.clear_close_wake();
    EXPECT_TRUE(finished);
    closing.join();
}

// The connection interrupts a waiting receive whenever the client says something; racing that
// against a capture thread's sends must neither lose nor reorder a packet.
TEST(PacketChannel, AnInterruptedReceiveTakesNoPacket) {
    constexpr int COUNT = 2000;
    auto [sender, receiver] = make_packet_channel(4);
    std::thread capture([sender = std::move(sender)]() mutable {
        // The value wraps at 256, so packet 300 carries 44. A single lost or swapped packet still
        // shows up as a mismatch, and the count check covers the rest.
        for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(sender.send(packet_of(static_cast<std::uint8_t>(i))));
    });
    net::io_context io;
    net::cancellation_signal interrupt;
    // Each run posts the next one, so the runtime never runs out of work by itself. The coroutine
    // therefore has to call io.stop() at the end of the stream.
    std::function<void()> keep_interrupting = [&] {  // as often as the runtime can
        interrupt.emit(net::cancellation_type::terminal);
        net::post(io, [&] { keep_interrupting(); });
    };
    std::vector<Packet> got;
    int interrupted = 0;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            for (;;) {
                auto [error, packet] = co_await receiver.receive(interrupt.slot());
                // An aborted receive is simply retried, while no packet without this error means
                // the end of the stream.
                if (error == net::error::operation_aborted) {
                    ++interrupted;
                    continue;
                }
                if (!packet) break;
                got.push_back(std::move(*packet));
            }
            io.stop();
        },
        net::detached);
    net::post(io, [&] { keep_interrupting(); });
    io.run();
    capture.join();

    EXPECT_GT(interrupted, 0);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) ASSERT_EQ(got[i], packet_of(static_cast<std::uint8_t>(i))) << "packet " << i;
}

TEST(PacketChannel, ARuntimeThatEndsDuringAReceiveIsNeverPostedToLater) {
    auto [sender, receiver] = make_packet_channel(4);
    {
        net::io_context io;
        net::co_spawn(
            io,
            [](PacketReceiver rx) -> net::awaitable<void> {
                co_await rx.receive();  // parked: nothing is sent yet
            }(std::move(receiver)),
            net::detached);
        // Returns after 50 ms although the coroutine is still suspended. Leaving the scope then
        // destroys its frame, and the receiver in it.
        io.run_for(50ms);
    }  // the runtime is gone with the receive parked; the receiver went with it
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send(packet_of(1)));
}

}  // namespace
}  // namespace zelvo::audio_capture

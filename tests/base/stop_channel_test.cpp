/*
 * Checks that a stop message reaches the receivers subscribed before it was sent, even if they
 * start to wait later, and that a wait can lose a race and be repeated. Waiting coroutines run on
 * an io_context in a thread of their own. The tests join that thread before they read the final
 * results, so the plain variables written by the coroutine need no lock.
 */
#include "wake/stop_channel.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace zelvo {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `task` on a fresh runtime on its own thread, as a worker does.
template <typename Task>
std::thread run_on_worker(Task task) {
    // run() returns once the coroutine has ended, so joining the thread also waits for the task.
    return std::thread([task = std::move(task)]() mutable {
        net::io_context io;
        net::co_spawn(io, std::move(task), net::detached);
        io.run();
    });
}

TEST(StopChannel, EveryReceiverSubscribedBeforeTheSendSeesIt) {
    StopSender stop;
    auto rx1 = stop.subscribe();
    auto rx2 = stop.subscribe();
    std::atomic<int> woken = 0;
    // This lambda may capture by reference because it stays in scope until both threads are
    // joined.
    auto wait = [&](StopReceiver rx) -> net::awaitable<void> {
        co_await rx.wait();
        ++woken;
    };
    auto t1 = run_on_worker(wait(std::move(rx1)));
    auto t2 = run_on_worker(wait(std::move(rx2)));
    // Gives both receivers time to begin waiting, so the count of 0 shows that they do not wake
    // without a message.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken, 0);
    stop.send();
    t1.join();
    t2.join();
    EXPECT_EQ(woken, 2);
}

TEST(StopChannel, AStopSentBeforeTheWaitIsNotMissed) {
    StopSender stop;
    auto rx = stop.subscribe();
    stop.send();
    bool woken = false;
    // Coroutine lambdas take their state as parameters: captures die with the lambda object.
    auto t = run_on_worker([](StopReceiver rx, bool& woken) -> net::awaitable<void> {
        co_await rx.wait();
        woken = rx.received();
    }(std::move(rx), woken));
    t.join();
    EXPECT_TRUE(woken);
}

TEST(StopChannel, AReceiverSubscribedAfterTheSendSeesNothing) {
    StopSender stop;
    stop.send();
    EXPECT_FALSE(stop.subscribe().received());
}

TEST(StopChannel, RacedAgainstATimerTheLoserIsCancelledAndTheWaitCanBeRepeated) {
    StopSender stop;
    auto rx = stop.subscribe();
    std::vector<std::size_t> winners;
    auto t =
        run_on_worker([](StopSender stop, StopReceiver rx, std::vector<std::size_t>& winners) -> net::awaitable<void> {
            auto ex = co_await net::this_coro::executor;
            // The timer wins both passes, index 1, and cancels the stop wait each time. The second
            // pass shows that a cancelled wait leaves the receiver usable.
            for (int pass = 0; pass < 2; ++pass) {
                net::steady_timer timer(ex, 20ms);
                auto won = co_await (rx.wait() || timer.async_wait(net::use_awaitable));
                winners.push_back(won.index());
            }
            // Now the stop message wins the race.
            stop.send();
            net::steady_timer timer(ex, 10s);
            auto won = co_await (rx.wait() || timer.async_wait(net::use_awaitable));
            winners.push_back(won.index());
        }(stop, std::move(rx), winners));
    t.join();
    EXPECT_EQ(winners, (std::vector<std::size_t>{1, 1, 0}));
}

}  // namespace
}  // namespace zelvo

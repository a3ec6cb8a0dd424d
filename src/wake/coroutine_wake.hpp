#pragma once

// A wake-up between two coroutines of one runtime (not an operating-system signal): wait()
// completes at the next notify() (or when the wait is cancelled) and never throws. Waiters
// re-check their condition afterwards.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo {

class CoroutineWake {
public:
    explicit CoroutineWake(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    void notify() { timer_.cancel(); }

    boost::asio::awaitable<void> wait() { return wait_on(timer_); }

    // Completes when `timer` expires or its wait is cancelled, without throwing.
    static boost::asio::awaitable<void> wait_on(boost::asio::steady_timer& timer) {
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace zelvo

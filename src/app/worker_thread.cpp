#include "app/worker_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <exception>

namespace zelvo {

namespace net = boost::asio;

std::thread start_worker(std::function<net::awaitable<void>()> make_task) {
    return std::thread([make_task = std::move(make_task)] {
        // A failure here ends only this thread; the diagnostic goes to standard error.
        try {
            net::io_context runtime(1);
            net::co_spawn(runtime, make_task(), [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
            runtime.run();
        } catch (const std::exception& e) {
            fmt::print(stderr, "worker thread failed: {}\n", e.what());
        }
    });
}

}  // namespace zelvo

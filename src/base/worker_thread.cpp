#include "base/worker_thread.hpp"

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
            std::exception_ptr failure;
            // When the top-level task completes the runtime stops, even with tasks still on it
            // (open streaming connections); dropping it then ends them.
            net::co_spawn(runtime, make_task(), [&](std::exception_ptr e) {
                failure = e;
                runtime.stop();
            });
            runtime.run();
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            fmt::print(stderr, "worker thread failed: {}\n", e.what());
        }
    });
}

}  // namespace zelvo

#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <thread>

namespace zelvo {

// Starts a plain thread that builds its own single-threaded runtime and runs the task `make_task`
// gives to completion, then drops the runtime (ending every task still on it). Throws
// std::system_error when the thread cannot be created.
std::thread start_worker(std::function<boost::asio::awaitable<void>()> make_task);

}  // namespace zelvo

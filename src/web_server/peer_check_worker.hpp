#pragma once

// The owner lookups of the service, on threads of their own: a lookup may take long (a large
// connection table, a system service that stalls), and the web thread serves every page meanwhile.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace zelvo::web_server {

using namespace std::chrono_literals;

// How long the service waits for one lookup before it refuses what waited for it.
inline constexpr std::chrono::milliseconds PEER_CHECK_DEADLINE = 1s;
// Threads that look up at once: one stalled lookup leaves the others to the rest.
inline constexpr std::size_t PEER_CHECK_THREADS = 4;

class PeerCheckWorker {
public:
    using Lookup = std::function<Result<>()>;

    PeerCheckWorker();
    // The threads are not waited for: each ends after the lookup it is in, and its verdict goes nowhere.
    ~PeerCheckWorker();
    PeerCheckWorker(const PeerCheckWorker&) = delete;
    PeerCheckWorker& operator=(const PeerCheckWorker&) = delete;

    // Runs `lookup` on a worker thread and gives its verdict, or a refusal once `deadline` has passed
    // first (a lookup that has not started by then never runs). On the runtime's thread.
    boost::asio::awaitable<Result<>> run(Lookup lookup, std::chrono::milliseconds deadline = PEER_CHECK_DEADLINE);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelvo::web_server

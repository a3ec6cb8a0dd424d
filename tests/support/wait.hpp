#pragma once

// Waiting for what another thread or process makes true.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace zelvo::testing {

// True once `condition` holds, checked every `poll`; false when `timeout` passes first.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// The value `count` stops at: read every `interval` until two reads in a row agree, as when a thread
// sending into a connection nobody reads is stuck in a send.
inline int wait_until_stalled(const std::atomic<int>& count, std::chrono::milliseconds interval) {
    int last = 0;
    do {
        last = count;
        std::this_thread::sleep_for(interval);
    } while (count != last);
    return last;
}

}  // namespace zelvo::testing

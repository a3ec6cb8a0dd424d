#pragma once

// The thread that runs a sound-server connection's callbacks, with the rules of libpulse's threaded
// mainloop (one lock for the connection; wait and signal under it), in its place because of what a
// fragment cost there: libpulse's loop writes its wake-up pipe whenever an event's flags change,
// which its socket reader does twice a packet, and then polls once more to read the pipe. Here a
// change made on the loop's own thread costs nothing; one made by another thread while the loop
// sleeps wakes it once.

#include <pulse/mainloop-api.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace zelvo::platform {

class PulseLoop {
public:
    explicit PulseLoop(std::string thread_name);
    ~PulseLoop();  // stops the thread; the events still there are destroyed
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_mainloop_api* api() { return &api_; }

    Result<> start();
    // Without the lock, and not from a callback.
    void stop();

    // Any thread but the loop's own (whose callbacks run with it held).
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // Lock held once, not on the loop's thread: sleeps until the next signal().
    void wait() { signalled_.wait(mutex_); }
    // Lock held: wakes every waiter.
    void signal() { signalled_.notify_all(); }

    class Lock {
    public:
        explicit Lock(PulseLoop& loop) : loop_(loop) { loop_.lock(); }
        ~Lock() { loop_.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseLoop& loop_;
    };

private:
    struct Api;  // the table's functions
    friend struct Api;

    void touched();
    void run();
    bool run_defers();
    const timespec* poll_timeout(timespec& storage) const;
    void run_timers();
    void collect(bool everything);

    std::string thread_name_;
    pa_mainloop_api api_{};
    std::recursive_mutex mutex_;  // libpulse's lock may be taken again by its holder
    std::condition_variable_any signalled_;
    std::thread thread_;
    int wake_fd_ = -1;

    // With the lock held:
    bool quit_ = false;
    bool polling_ = false;  // the loop sleeps in poll with the lock released
    bool woken_ = false;    // and has been woken since
    bool dead_ = false;     // some event has been freed
    std::vector<pa_io_event*> ios_;
    std::vector<pa_time_event*> timers_;
    std::vector<pa_defer_event*> defers_;
};

}  // namespace zelvo::platform

/*
 * Runs libpulse's events on a thread of its own. The functions of Api, reached through the
 * pa_mainloop_api table, only add or change records in three lists; run() works through them in
 * rounds: deferred calls, a poll with the lock released, timers, descriptors, then collect().
 * Callbacks run on that thread with the lock held. Freeing a record merely marks it dead, and
 * collect() deletes it at the end of a round, so pointers in use during the round stay valid.
 * touched() tells a sleeping poll that its view is out of date.
 */
#include "platform/linux/pulse_loop.hpp"

#include <poll.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "platform/thread_name.hpp"

// The event records of the loop's table, which libpulse knows by name only.
struct pa_io_event {
    zelvo::platform::PulseLoop* loop;
    int fd;
    // What the owner asks for now; with no flags set, the descriptor is left out of the poll.
    pa_io_event_flags_t events;
    pa_io_event_cb_t callback;
    void* userdata;
    pa_io_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

struct pa_time_event {
    zelvo::platform::PulseLoop* loop;
    bool enabled;
    pa_usec_t due;  // on the monotonic clock
    struct timeval asked;
    pa_time_event_cb_t callback;
    void* userdata;
    pa_time_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

struct pa_defer_event {
    zelvo::platform::PulseLoop* loop;
    bool enabled;
    pa_defer_event_cb_t callback;
    void* userdata;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

namespace zelvo::platform {

namespace {

// libpulse marks a time on the monotonic clock with this bit of tv_usec; any other time is the wall
// clock's (what it hands a loop that is not its own).
constexpr decltype(timeval::tv_usec) MONOTONIC_MARK = 1L << 30;

// Turns a wall-clock time into a monotonic one by its distance from now. With the wall clock at
// 1000 s and the monotonic one at 50 s, a time of 1002 s becomes 52 s. A time in the past is cut
// off at 0, as the unsigned subtraction would wrap.
pa_usec_t monotonic_due(const struct timeval& tv) {
    if (tv.tv_usec & MONOTONIC_MARK) {
        // The mark has to come off a copy first: left in, it would count as 2^30 µs, about 1074 s
        // too much.
        struct timeval plain = tv;
        plain.tv_usec &= ~MONOTONIC_MARK;
        return pa_timeval_load(&plain);
    }
    struct timeval wall_now;
    gettimeofday(&wall_now, nullptr);
    const pa_usec_t wall = pa_timeval_load(&tv);
    const pa_usec_t wall_at = pa_timeval_load(&wall_now);
    const pa_usec_t now = pa_rtclock_now();
    return wall >= wall_at ? now + (wall - wall_at) : now - std::min(now, wall_at - wall);
}

// Hang-ups and errors need no request, since poll reports them regardless.
short poll_events(pa_io_event_flags_t events) {
    return static_cast<short>(((events & PA_IO_EVENT_INPUT) ? POLLIN : 0) |
                              ((events & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0));
}

pa_io_event_flags_t io_flags(short revents) {
    return static_cast<pa_io_event_flags_t>(
        ((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) | ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
        ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) | ((revents & (POLLERR | POLLNVAL)) ? PA_IO_EVENT_ERROR : 0));
}

PulseLoop& of(pa_mainloop_api* api) { return *static_cast<PulseLoop*>(api->userdata); }

}  // namespace

struct PulseLoop::Api {
    static pa_io_event* io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                               void* userdata) {
        auto& loop = of(api);
        auto* e = new pa_io_event{&loop, fd, events, callback, userdata};
        loop.ios_.push_back(e);
        loop.touched();
        return e;
    }
    static void io_enable(pa_io_event* e, pa_io_event_flags_t events) {
        if (e->events == events) return;
        e->events = events;
        e->loop->touched();
    }
    // Wakes the loop, so that a sleeping poll stops watching a descriptor its owner may be about
    // to close.
    static void io_free(pa_io_event* e) {
        e->dead = true;
        e->loop->dead_ = true;
        e->loop->touched();
    }
    static void io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t destroy) { e->destroy = destroy; }

    static pa_time_event* time_new(pa_mainloop_api* api, const struct timeval* tv, pa_time_event_cb_t callback,
                                   void* userdata) {
        auto& loop = of(api);
        auto* e = new pa_time_event{&loop, false, 0, {}, callback, userdata};
        loop.timers_.push_back(e);
        time_restart(e, tv);
        return e;
    }
    static void time_restart(pa_time_event* e, const struct timeval* tv) {
        e->enabled = tv != nullptr;
        if (!tv) return;
        e->asked = *tv;
        e->due = monotonic_due(*tv);
        // The new time may be earlier than the one the poll is sleeping towards.
        e->loop->touched();
    }
    // Needs no wake-up: at worst the poll ends at the old time, finds the timer dead and collects
    // it.
    static void time_free(pa_time_event* e) {
        e->dead = true;
        e->loop->dead_ = true;
    }
    static void time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t destroy) { e->destroy = destroy; }

    static pa_defer_event* defer_new(pa_mainloop_api* api, pa_defer_event_cb_t callback, void* userdata) {
        auto& loop = of(api);
        auto* e = new pa_defer_event{&loop, true, callback, userdata};
        loop.defers_.push_back(e);
        loop.touched();
        return e;
    }
    static void defer_enable(pa_defer_event* e, int enabled) {
        e->enabled = enabled != 0;
        if (e->enabled) e->loop->touched();
    }
    static void defer_free(pa_defer_event* e) {
        e->dead = true;
        e->loop->dead_ = true;
    }
    static void defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t destroy) { e->destroy = destroy; }

    static void quit(pa_mainloop_api* api, int) {
        auto& loop = of(api);
        loop.quit_ = true;
        loop.touched();
    }
};

PulseLoop::PulseLoop(std::string thread_name) : thread_name_(std::move(thread_name)) {
    // Filled by position, so the order must be that of the fields of pa_mainloop_api. `this` is
    // what of() reads back.
    api_ = pa_mainloop_api{this,
                           &Api::io_new,
                           &Api::io_enable,
                           &Api::io_free,
                           &Api::io_set_destroy,
                           &Api::time_new,
                           &Api::time_restart,
                           &Api::time_free,
                           &Api::time_set_destroy,
                           &Api::defer_new,
                           &Api::defer_enable,
                           &Api::defer_free,
                           &Api::defer_set_destroy,
                           &Api::quit};
}

PulseLoop::~PulseLoop() {
    stop();
    // With the thread gone, events that were never freed are deleted too, and their destroy
    // callbacks still run.
    collect(true);
    if (wake_fd_ >= 0) close(wake_fd_);
}

Result<> PulseLoop::start() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return std::unexpected(Error::from_errno(errno));
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return {};
}

// Does nothing if the thread never started or was already joined. The lock is released before the
// join because run() must take it again to see quit_.
void PulseLoop::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        touched();
    }
    thread_.join();
}

// Lock held. From a callback polling_ is false, so nothing is written; the next poll is built from
// the changed lists anyway. Three changes by another thread during one sleep cause one write,
// because woken_ stays set until the loop is awake.
void PulseLoop::touched() {
    if (!polling_ || woken_) return;
    woken_ = true;
    (void)eventfd_write(wake_fd_, 1);
}

void PulseLoop::run() {
    set_current_thread_name(thread_name_.c_str());
    std::unique_lock lock(mutex_);
    std::vector<pollfd> fds;
    std::vector<pa_io_event*> polled;
    while (!quit_) {
        // Before the poll list is built, so that descriptors changed by these calls are already in
        // it.
        const bool again = run_defers();
        // The wake-up descriptor takes slot 0, which is why polled[i] belongs to fds[i + 1].
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        polled.clear();
        for (auto* e : ios_) {
            if (e->dead || !e->events) continue;
            fds.push_back(pollfd{e->fd, poll_events(e->events), 0});
            polled.push_back(e);
        }
        timespec storage{};
        const timespec zero{};
        const timespec* timeout = again ? &zero : poll_timeout(storage);

        // Set before unlocking: a thread that gets the lock during the poll must see that a
        // wake-up is needed.
        polling_ = true;
        lock.unlock();
        const int ready = ppoll(fds.data(), fds.size(), timeout, nullptr);
        lock.lock();
        polling_ = false;
        // The counter is read back to zero, or the next poll would return immediately.
        if (std::exchange(woken_, false)) {
            eventfd_t count;
            (void)eventfd_read(wake_fd_, &count);
        }

        run_timers();
        if (ready > 0) {
            for (std::size_t i = 0; i < polled.size() && !quit_; ++i) {
                auto* e = polled[i];
                const short revents = fds[i + 1].revents;
                // Freed, or no longer asked for, since the poll began.
                if (!revents || e->dead) continue;
                // Interest may have been withdrawn since the poll began. If input and a hang-up
                // are reported but only output is wanted by now, just the hang-up is passed on.
                const auto flags = static_cast<pa_io_event_flags_t>(
                    io_flags(revents) & (e->events | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR));
                if (flags) e->callback(&api_, e, e->fd, flags, e->userdata);
            }
        }
        // Only now, since `polled` holds plain pointers to records freed during this round.
        if (dead_) collect(false);
    }
}

// Runs the enabled deferred calls once each; true when some are enabled still (the poll must not sleep).
bool PulseLoop::run_defers() {
    for (std::size_t i = 0; i < defers_.size(); ++i)  // a call may add more: by index
        if (auto* e = defers_[i]; e->enabled && !e->dead) e->callback(&api_, e, e->userdata);
    return std::any_of(defers_.begin(), defers_.end(), [](const pa_defer_event* e) { return e->enabled && !e->dead; });
}

const timespec* PulseLoop::poll_timeout(timespec& storage) const {
    pa_usec_t next = PA_USEC_INVALID;
    for (const auto* e : timers_)
        if (e->enabled && !e->dead) next = std::min(next, e->due);
    // No timer is armed, and a null timeout lets the poll sleep until a descriptor is ready.
    if (next == PA_USEC_INVALID) return nullptr;
    const pa_usec_t now = pa_rtclock_now();
    const pa_usec_t wait = next > now ? next - now : 0;
    storage.tv_sec = static_cast<time_t>(wait / PA_USEC_PER_SEC);
    // The remainder goes from microseconds to nanoseconds: a wait of 1,500,000 µs gives 1 s and
    // 500,000,000 ns.
    storage.tv_nsec = static_cast<long>(wait % PA_USEC_PER_SEC * 1000);
    return &storage;
}

void PulseLoop::run_timers() {
    pa_usec_t now = 0;
    for (std::size_t i = 0; i < timers_.size(); ++i) {
        auto* e = timers_[i];
        if (!e->enabled || e->dead) continue;
        // The clock is read once a pass, and only if a timer is armed. A callback that restarts
        // its timer for a later time therefore waits for another round.
        if (now == 0) now = pa_rtclock_now();
        if (e->due > now) continue;
        // Cleared before the callback, so that a restart from inside it is not undone.
        e->enabled = false;  // a timer fires once unless restarted
        e->callback(&api_, e, &e->asked, e->userdata);
    }
}

// Destroys the freed events (all of them once the loop has stopped), then tells their owners: a
// destroy callback may free or make events itself.
void PulseLoop::collect(bool everything) {
    // Cleared first, so that an event freed by a destroy callback sets it again for the next
    // collection.
    dead_ = false;
    auto sweep = [&](auto& events) {
        auto gone =
            std::stable_partition(events.begin(), events.end(), [&](auto* e) { return !e->dead && !everything; });
        // Taken out of the list before any callback runs, as one that adds an event could
        // reallocate the vector under the iterators.
        std::vector<std::remove_reference_t<decltype(events.front())>> told(gone, events.end());
        events.erase(gone, events.end());
        for (auto* e : told) {
            if (e->destroy) e->destroy(&api_, e, e->userdata);
            delete e;
        }
    };
    sweep(ios_);
    sweep(timers_);
    sweep(defers_);
}

}  // namespace zelvo::platform

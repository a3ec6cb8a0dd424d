// The sound-server loop's own promises, which libpulse relies on and the capture tests only reach by
// chance: a change another thread makes while the loop sleeps wakes it, times come in both of the
// clocks libpulse hands a loop, and a freed event is never called again and is destroyed once.

#include "platform/linux/pulse_loop.hpp"

#include <gtest/gtest.h>

#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace zelvo::platform {
namespace {

using namespace std::chrono_literals;

struct Fixture {
    PulseLoop loop{"loop-test"};
    int calls = 0;
    int destroyed = 0;

    Fixture() { EXPECT_TRUE(loop.start().has_value()); }

    // Waits (lock held) until `done` holds or 5 s pass.
    bool wait_for(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            loop.unlock();
            std::this_thread::sleep_for(1ms);
            loop.lock();
        }
        return done();
    }
};

template <typename Event>
void count_call(pa_mainloop_api*, Event*, void* data) {
    ++static_cast<Fixture*>(data)->calls;
}
template <typename Event>
void count_destroy(pa_mainloop_api*, Event*, void* data) {
    ++static_cast<Fixture*>(data)->destroyed;
}

// A time on the monotonic clock the way libpulse marks it for its own loop, and one on the wall clock
// (what it hands every other loop): both fire when due, neither early.
TEST(PulseLoop, TimerArmedFromAnotherThreadWakesTheSleepingLoopInEitherClock) {
    for (const bool monotonic : {true, false}) {
        SCOPED_TRACE(monotonic ? "monotonic" : "wall clock");
        Fixture f;
        std::this_thread::sleep_for(20ms);  // the loop sleeps with nothing to wait for
        PulseLoop::Lock lock(f.loop);
        struct timeval due;
        if (monotonic) {
            pa_timeval_store(&due, pa_rtclock_now() + 50'000);
            due.tv_usec |= 1L << 30;
        } else {
            gettimeofday(&due, nullptr);
            pa_timeval_add(&due, 50'000);
        }
        const auto armed = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point fired;
        struct Seen {
            Fixture* f;
            std::chrono::steady_clock::time_point* fired;
        } seen{&f, &fired};
        f.loop.api()->time_new(
            f.loop.api(), &due,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                auto* s = static_cast<Seen*>(data);
                *s->fired = std::chrono::steady_clock::now();
                ++s->f->calls;
            },
            &seen);
        ASSERT_TRUE(f.wait_for([&] { return f.calls == 1; }));
        EXPECT_GE(fired - armed, 45ms);
        // Fired once: a timer is not periodic.
        f.loop.unlock();
        std::this_thread::sleep_for(100ms);
        f.loop.lock();
        EXPECT_EQ(f.calls, 1);
    }
}

TEST(PulseLoop, DeferredCallRunsUntilDisabled) {
    Fixture f;
    PulseLoop::Lock lock(f.loop);
    auto* defer = f.loop.api()->defer_new(f.loop.api(), &count_call<pa_defer_event>, &f);
    ASSERT_TRUE(f.wait_for([&] { return f.calls >= 3; }));  // enabled from the start, again and again
    f.loop.api()->defer_enable(defer, 0);
    const int seen = f.calls;
    f.loop.unlock();
    std::this_thread::sleep_for(50ms);
    f.loop.lock();
    EXPECT_EQ(f.calls, seen);
    f.loop.api()->defer_enable(defer, 1);  // from this thread while the loop sleeps
    EXPECT_TRUE(f.wait_for([&] { return f.calls > seen; }));
    f.loop.api()->defer_set_destroy(defer, &count_destroy<pa_defer_event>);
    f.loop.api()->defer_free(defer);
    EXPECT_TRUE(f.wait_for([&] { return f.destroyed == 1; }));
}

// Two readable pipes: the first one's callback frees the second's event, which must not then be
// called with the readiness the same poll found for it.
TEST(PulseLoop, EventFreedByAnEarlierCallbackIsNotCalledAndIsDestroyedOnce) {
    Fixture f;
    int pipes[2][2];
    ASSERT_EQ(pipe(pipes[0]), 0);
    ASSERT_EQ(pipe(pipes[1]), 0);
    struct Pair {
        Fixture* f;
        pa_io_event* second = nullptr;
        int first_calls = 0;
        int second_calls = 0;
    } pair{&f};
    // Both readable before the loop hears of them, so its next poll finds both.
    ASSERT_EQ(write(pipes[0][1], "x", 1), 1);
    ASSERT_EQ(write(pipes[1][1], "x", 1), 1);
    PulseLoop::Lock lock(f.loop);
    {
        f.loop.api()->io_new(
            f.loop.api(), pipes[0][0], PA_IO_EVENT_INPUT,
            [](pa_mainloop_api* api, pa_io_event* self, int, pa_io_event_flags_t flags, void* data) {
                auto* p = static_cast<Pair*>(data);
                EXPECT_TRUE(flags & PA_IO_EVENT_INPUT);
                ++p->first_calls;
                if (p->second) api->io_free(std::exchange(p->second, nullptr));
                api->io_enable(self, PA_IO_EVENT_NULL);  // asked for nothing more: not called again
            },
            &pair);
        pair.second = f.loop.api()->io_new(
            f.loop.api(), pipes[1][0], PA_IO_EVENT_INPUT,
            [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
                ++static_cast<Pair*>(data)->second_calls;
            },
            &pair);
        f.loop.api()->io_set_destroy(
            pair.second, [](pa_mainloop_api*, pa_io_event*, void* data) { ++static_cast<Pair*>(data)->f->destroyed; });
    }
    ASSERT_TRUE(f.wait_for([&] { return pair.first_calls == 1 && f.destroyed == 1; }));
    f.loop.unlock();
    std::this_thread::sleep_for(50ms);
    f.loop.lock();
    EXPECT_EQ(pair.first_calls, 1);
    EXPECT_EQ(f.destroyed, 1);
    EXPECT_EQ(pair.second_calls, 0);
    for (auto& p : pipes) close(p[0]), close(p[1]);
}

TEST(PulseLoop, EventsLeftAtTheEndAreDestroyedWithTheLoop) {
    int destroyed = 0;
    {
        PulseLoop loop("loop-test");
        ASSERT_TRUE(loop.start().has_value());
        PulseLoop::Lock lock(loop);
        auto* timer = loop.api()->time_new(loop.api(), nullptr, nullptr, &destroyed);
        loop.api()->time_set_destroy(timer,
                                     [](pa_mainloop_api*, pa_time_event*, void* data) { ++*static_cast<int*>(data); });
    }
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace zelvo::platform

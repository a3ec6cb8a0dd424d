/*
 * Keeps one PulseAudio context and its threaded mainloop for the streams of the process, and opens
 * another when none is alive or the last is no longer good. acquire() finds the live connection
 * through a weak pointer under a mutex, so its holders alone keep it alive. connect() starts the
 * loop's thread, then sleeps in wait_locked() until the state callback signals a context that is
 * ready or has failed. Callers use the same wait for their own set-up steps, with the loop's lock
 * held.
 */
#include "platform/linux/pulse_connection.hpp"

#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <mutex>

#include "base/constants.hpp"

namespace zelvo::platform {

namespace {

// PulseAudio counts time in microseconds: the set-up time-out of 5 s becomes 5,000,000.
pa_usec_t to_usec(std::chrono::microseconds d) { return static_cast<pa_usec_t>(d.count()); }

std::mutex current_mutex;
std::weak_ptr<PulseConnection> current;

}  // namespace

std::string pulse_timeout_text(const char* what) {
    return fmt::format("the sound server did not {} within {} s", what,
                       std::chrono::duration_cast<std::chrono::seconds>(PULSE_SETUP_TIMEOUT).count());
}

Result<std::shared_ptr<PulseConnection>> PulseConnection::acquire() {
    // Held while connecting: streams set up at the same time wait for the same connection.
    std::lock_guard guard(current_mutex);
    if (auto live = current.lock()) {
        // Declared after live, so it unlocks first: if live turns out to be the last holder, the
        // destructor takes this lock itself and then frees the loop.
        Lock lock(*live);
        if (live->good()) return live;
    }
    std::shared_ptr<PulseConnection> fresh(new PulseConnection);
    if (auto connected = fresh->connect(); !connected) return std::unexpected(connected.error());
    // Published after connecting has succeeded; a connection that failed is destroyed on return
    // and the next call starts afresh.
    current = fresh;
    return fresh;
}

Result<> PulseConnection::connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("cannot create the PulseAudio main loop");
    pa_threaded_mainloop_set_name(loop_, "pulse-mainloop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, std::string(PRODUCT_NAME).c_str());
    // Data in shared memory must be handed back with a message from the mainloop thread, so every
    // fragment the capture thread drops would wake that thread once more; a copy off the socket is cheaper.
    pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "true");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), nullptr, props);
    pa_proplist_free(props);
    if (!context_) return fail("cannot create the PulseAudio context");
    pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);

    // The loop's thread does not run yet, so the context can be set up to this point without the
    // lock.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return server_error();
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("cannot start the PulseAudio main loop");
    loop_running_ = true;

    // From here on the loop's thread may change the context. A state reached before the lock was
    // taken is not missed, because wait_locked() tests the condition before it sleeps.
    Lock lock(*this);
    const bool settled = wait_locked([&] {
        const auto state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    if (!settled) return fail(pulse_timeout_text("connect to the sound server"));
    return server_error();
}

PulseConnection::~PulseConnection() {
    if (context_) {
        {
            Lock lock(*this);
            // Detached before the disconnect, which changes the state and would otherwise call
            // back into an object that is being destroyed.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        context_ = nullptr;
    }
    if (loop_) {
        // Stopping joins the loop's thread, which needs the lock to finish, so the lock has to be
        // released by now.
        if (loop_running_) pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

bool PulseConnection::good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

void PulseConnection::on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
}

bool PulseConnection::wait_locked(const std::function<bool()>& done) {
    struct Deadline {
        pa_threaded_mainloop* loop;
        bool passed = false;
    } deadline{loop_};
    auto on_deadline = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* d = static_cast<Deadline*>(data);
        d->passed = true;
        pa_threaded_mainloop_signal(d->loop, 0);
    };
    pa_time_event* timer = pa_context_rttime_new(
        context_,
        pa_rtclock_now() + to_usec(std::chrono::duration_cast<std::chrono::microseconds>(PULSE_SETUP_TIMEOUT)),
        on_deadline, &deadline);
    // The loop's signal wakes every waiter of the shared loop: each looks at its own condition again.
    while (!done() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
    // Freed while the lock is still held, so the callback cannot run later with a pointer to
    // deadline, which lives on this stack.
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // Asked once more, so a condition that came true just as the time ran out still counts.
    return done();
}

std::unexpected<Error> PulseConnection::server_error() const {
    const int code = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
    // Code 0 would read as success in an error message, so it is reported as an unknown error.
    return fail(pa_strerror(code == 0 ? PA_ERR_UNKNOWN : code));
}

}  // namespace zelvo::platform

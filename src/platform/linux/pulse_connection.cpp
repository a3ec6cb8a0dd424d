/*
 * Keeps one PulseAudio context for the process and works out which sink is the default. acquire()
 * hands out the live connection or builds one with connect(), which succeeds once the context is
 * ready and a first answer about the output has come. Later server and sink events go through
 * resolve_output(), on_server_info() and on_sink_info() to follow(), which passes the result to
 * the recorder of each sample rate. The callbacks run on the loop's thread with its lock held;
 * once that thread runs, other threads must take the lock before touching this state.
 */
#include "platform/linux/pulse_connection.hpp"

#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <mutex>

#include "base/constants.hpp"
#include "platform/linux/pulse_recorder.hpp"

namespace zelvo::platform {

namespace {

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
        // Declared after `live`, so it is released first. If `live` turns out to be the last
        // holder of a failed connection, the destructor joins the loop's thread, which could never
        // finish while this lock was still held.
        Lock lock(*live);
        if (live->good()) return live;
    }
    std::shared_ptr<PulseConnection> fresh(new PulseConnection);
    if (auto connected = fresh->connect(); !connected) return std::unexpected(connected.error());
    current = fresh;
    return fresh;
}

Result<> PulseConnection::connect() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, std::string(PRODUCT_NAME).c_str());
    // Data in shared memory must be handed back with a message to the server for every fragment;
    // a copy off the socket is cheaper at these rates.
    pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "true");
    context_ = pa_context_new_with_proplist(loop_.api(), nullptr, props);
    pa_proplist_free(props);
    if (!context_) return fail("cannot create the PulseAudio context");
    pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);

    // No lock yet, because the loop's thread does not exist until start(). With NOAUTOSPAWN a
    // missing server is an error and none is launched.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return server_error();
    if (auto started = loop_.start(); !started)
        return fail("cannot start the PulseAudio main loop", std::move(started.error()));

    Lock lock(*this);
    // A failed state ends the wait as well, so a refusal is reported at once and not after the
    // full time-out.
    const bool settled = wait_locked([&] {
        const auto state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        if (!settled) return fail(pulse_timeout_text("connect to the sound server"));
        return server_error();
    }

    // The default sink and the sinks coming and going: both PulseAudio and PipeWire's pulse server
    // announce them as server and sink events.
    pa_context_set_subscribe_callback(context_, &PulseConnection::on_event, this);
    pa_operation* subscribed = pa_context_subscribe(
        context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK), nullptr,
        nullptr);
    if (!subscribed) return server_error();
    pa_operation_unref(subscribed);
    // Asked after subscribing, so a default that changes after this answer still brings an event
    // and a new question.
    resolve_output();
    if (!wait_locked([&] { return output_known_ || !good(); })) {
        if (!good()) return server_error();
        return fail(pulse_timeout_text("name its default output"));
    }
    if (!good()) return server_error();
    return {};
}

// The recorders go first because they close their streams and timers through the context. The
// callbacks are cleared before the disconnect, which changes the state and would otherwise call
// back into a half-destroyed object. The lock must be free again before stop(), since the thread
// needs it to leave its loop.
PulseConnection::~PulseConnection() {
    if (context_) {
        {
            Lock lock(*this);
            recorders_.clear();
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        context_ = nullptr;
    }
    loop_.stop();
}

bool PulseConnection::good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

void PulseConnection::on_context_state(pa_context*, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (!connection->good())
        for (auto& [rate, recorder] : connection->recorders_) recorder->fail_taps();
    connection->loop_.signal();
}

void PulseConnection::on_event(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_REMOVE)
        // Let go of a vanished output at once rather than after the answer to the question below.
        for (auto& [rate, recorder] : connection->recorders_) recorder->sink_removed(index);
    // A sink's own changes (volume, state) come often and change nothing here.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || type != PA_SUBSCRIPTION_EVENT_CHANGE) connection->resolve_output();
}

// Counts a question only when it was really sent, so each increment is matched by one call of
// on_server_info(). Dropping the operation's reference does not cancel it.
void PulseConnection::resolve_output() {
    pa_operation* query = pa_context_get_server_info(context_, &PulseConnection::on_server_info, this);
    if (!query) return;  // the context has failed; its state callback tells the taps
    ++server_queries_;
    pa_operation_unref(query);
}

// With two questions open, the first answer lowers the count from 2 to 1 and is ignored; the
// second brings it to 0 and is used.
void PulseConnection::on_server_info(pa_context* context, const pa_server_info* info, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (--connection->server_queries_ > 0) return;  // a newer answer is on its way
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
        if (connection->sink_queries_ == 0) connection->follow(std::nullopt);
        return;
    }
    pa_operation* query =
        pa_context_get_sink_info_by_name(context, info->default_sink_name, &PulseConnection::on_sink_info, self);
    if (!query) return;
    ++connection->sink_queries_;
    pa_operation_unref(query);
}

// Called with eol 0 for the sink found, then once more with a nonzero eol for the end or an error.
// The strings are copied because `info` is valid only during the call.
void PulseConnection::on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (eol == 0) {
        if (info && info->monitor_source_name && *info->monitor_source_name)
            connection->found_ = PulseOutput{info->index, info->name ? info->name : "", info->monitor_source_name};
        return;
    }
    // The end of one answer (or its failure: the sink went meanwhile, which counts as no output).
    auto found = std::move(connection->found_);
    // A moved-from optional still holds a value, so without the reset a later query that fails
    // would seem to have found an output.
    connection->found_.reset();
    if (--connection->sink_queries_ > 0 || connection->server_queries_ > 0) return;
    connection->follow(std::move(found));
}

void PulseConnection::follow(std::optional<PulseOutput> output) {
    output_ = std::move(output);
    // Set even when there is no output: connect() waits for an answer, not for a sink.
    output_known_ = true;
    for (auto& [rate, recorder] : recorders_) recorder->follow(output_);
    loop_.signal();
}

// A new recorder is given the current output before its first tap is added. The reference is good
// until the last tap of that rate leaves.
PulseRecorder& PulseConnection::join(std::uint32_t rate, PulseTap& tap) {
    auto& recorder = recorders_[rate];
    if (!recorder) {
        recorder = std::make_unique<PulseRecorder>(*this, rate);
        recorder->follow(output_);
    }
    recorder->add(tap);
    return *recorder;
}

void PulseConnection::leave(std::uint32_t rate, PulseTap& tap) {
    const auto found = recorders_.find(rate);
    if (found == recorders_.end()) return;
    found->second->remove(tap);
    if (found->second->idle()) recorders_.erase(found);
}

bool PulseConnection::wait_locked(const std::function<bool()>& done) {
    return pulse_wait_locked(loop_, context_, done);
}

std::unexpected<Error> PulseConnection::server_error() const { return pulse_server_error(context_); }

bool pulse_wait_locked(PulseLoop& loop, pa_context* context, const std::function<bool()>& done) {
    struct Deadline {
        PulseLoop& loop;
        bool passed = false;
    } deadline{loop};
    auto on_deadline = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* d = static_cast<Deadline*>(data);
        d->passed = true;
        d->loop.signal();
    };
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + to_usec(std::chrono::duration_cast<std::chrono::microseconds>(PULSE_SETUP_TIMEOUT)),
        on_deadline, &deadline);
    // The loop's signal wakes every waiter of the shared loop: each looks at its own condition again.
    while (!done() && !deadline.passed) loop.wait();
    // The timer points at `deadline` on this stack frame, so it has to be freed before returning.
    // The lock is held, so its callback cannot be running now.
    if (timer) loop.api()->time_free(timer);
    // Tested afresh, so a condition that came true together with the deadline still counts as
    // success.
    return done();
}

std::unexpected<Error> pulse_server_error(const pa_context* context) {
    // A code of 0 would read as success in the error text, hence the replacement below.
    const int code = context ? pa_context_errno(context) : PA_ERR_INTERNAL;
    return fail(pa_strerror(code == 0 ? PA_ERR_UNKNOWN : code));
}

}  // namespace zelvo::platform

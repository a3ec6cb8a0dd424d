#pragma once

// The one connection to the sound server that every capture stream of the process shares: one
// loop thread (PulseLoop), one context. PulseAudio serves a limited number of clients (64 by default), so a
// connection per stream would take the user's other programs off the server.
//
// The connection also knows which output the user hears (the default sink) and keeps one record
// stream per sample rate on that output's monitor, shared by every capture of that rate
// (PulseRecorder): the server's and the mainloop's work per fragment does not grow with the streams.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/linux/pulse_loop.hpp"

namespace zelvo::platform {

// Every set-up step waits at most this long for the sound server.
inline constexpr std::chrono::seconds PULSE_SETUP_TIMEOUT{5};

// An output of the sound server: a sink, and the monitor source that carries what it plays.
struct PulseOutput {
    std::uint32_t sink_index = PA_INVALID_INDEX;
    std::string sink_name;
    std::string monitor_name;
    bool operator==(const PulseOutput&) const = default;
};

class PulseRecorder;
class PulseTap;

class PulseConnection {
public:
    // The live connection, or a new one when there is none or the last one has failed (the server
    // went away). It ends when its last holder lets go.
    static Result<std::shared_ptr<PulseConnection>> acquire();

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    PulseLoop& loop() { return loop_; }
    pa_context* context() const { return context_; }
    bool good() const;  // call with the lock held

    // Waits (lock held) until `done` holds or the set-up time-out passes; true once `done` holds.
    bool wait_locked(const std::function<bool()>& done);

    // The server's reason for the last failure, as a platform description.
    std::unexpected<Error> server_error() const;

    // The recorder of `rate`, made on first use, now feeding `tap` too (lock held).
    PulseRecorder& join(std::uint32_t rate, PulseTap& tap);
    // Stops feeding `tap`; the recorder goes with its last tap (lock held).
    void leave(std::uint32_t rate, PulseTap& tap);

    // Asks the server again which output the user hears; the recorders follow the answer (lock held).
    void resolve_output();

    class Lock : public PulseLoop::Lock {
    public:
        explicit Lock(PulseConnection& connection) : PulseLoop::Lock(connection.loop_) {}
    };

private:
    PulseConnection() = default;
    Result<> connect();
    void follow(std::optional<PulseOutput> output);
    static void on_context_state(pa_context* context, void* self);
    static void on_event(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* self);
    static void on_server_info(pa_context* context, const pa_server_info* info, void* self);
    static void on_sink_info(pa_context* context, const pa_sink_info* info, int eol, void* self);

    PulseLoop loop_{"pulse-mainloop"};
    pa_context* context_ = nullptr;

    // The output the user hears (none: every output is gone), known once the first answer came.
    std::optional<PulseOutput> output_;
    bool output_known_ = false;
    // Questions to the server still unanswered: only the answer to the newest one counts. The
    // server answers in order, so counting them is enough.
    int server_queries_ = 0;
    int sink_queries_ = 0;
    std::optional<PulseOutput> found_;  // what the sink query being answered found

    std::map<std::uint32_t, std::unique_ptr<PulseRecorder>> recorders_;  // by sample rate
};

// Waits (`loop`'s lock held) until `done` holds or the set-up time-out passes; true once `done` holds.
// The loop's wait has no time-out of its own: a timer on the loop ends the wait.
bool pulse_wait_locked(PulseLoop& loop, pa_context* context, const std::function<bool()>& done);
// The server's reason for the context's last failure, as a platform description.
std::unexpected<Error> pulse_server_error(const pa_context* context);

// "the sound server did not <what> within 5 s"
std::string pulse_timeout_text(const char* what);

}  // namespace zelvo::platform

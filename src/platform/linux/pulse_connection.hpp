#pragma once

// The one connection to the sound server that every capture stream of the process shares: one
// threaded mainloop, one context. PulseAudio serves a limited number of clients (64 by default), so a
// connection per stream would take the user's other programs off the server.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace zelvo::platform {

// Every set-up step waits at most this long for the sound server.
inline constexpr std::chrono::seconds PULSE_SETUP_TIMEOUT{5};

class PulseConnection {
public:
    // The live connection, or a new one when there is none or the last one has failed (the server
    // went away). It ends when its last holder lets go.
    static Result<std::shared_ptr<PulseConnection>> acquire();

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool good() const;  // call with the lock held

    // Waits (lock held) until `done` holds or the set-up time-out passes; true once `done` holds.
    // pa_threaded_mainloop_wait has no time-out of its own: a timer on the loop ends the wait.
    bool wait_locked(const std::function<bool()>& done);

    // The server's reason for the last failure, as a platform description.
    std::unexpected<Error> server_error() const;

    class Lock {
    public:
        explicit Lock(const PulseConnection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

private:
    PulseConnection() = default;
    Result<> connect();
    static void on_context_state(pa_context* context, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    bool loop_running_ = false;
    pa_context* context_ = nullptr;
};

// "the sound server did not <what> within 5 s"
std::string pulse_timeout_text(const char* what);

}  // namespace zelvo::platform

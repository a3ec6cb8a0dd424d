#pragma once

// One record stream at one sample rate on the monitor of the output the user hears, shared by every
// capture of that rate: each fragment the server sends is copied into every tap. When the output
// changes or goes away the recorder opens a stream on the new one; while there is none (or between
// two streams) it feeds its taps silence at the rate, so their streams never stop.
//
// Everything here runs with the connection's mainloop lock held: on the mainloop thread, or on a
// capture thread that joins, starts or leaves.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/pulse_connection.hpp"

namespace zelvo::platform {

// The server sends what it records in blocks of this length, and the record stream asks the output
// to render no further ahead than that. A packet leaves with the block that completes it, and a sound
// that starts playing waits behind what the output has already rendered: with 50 ms blocks the clicks
// of a player that asks for a low latency arrived 15 to 30 ms later than with 10 ms ones. Each block
// costs the server and the mainloop thread one wake-up, whatever the captures sharing the stream.
inline constexpr auto PULSE_FRAGMENT_DURATION = std::chrono::milliseconds(10);
// While there is no output, silence is handed out in steps of the same length, so a packet of
// silence leaves as soon as its time has passed.
inline constexpr auto PULSE_SILENCE_STEP = PULSE_FRAGMENT_DURATION;

class PulseTap;

class PulseRecorder {
public:
    PulseRecorder(PulseConnection& connection, std::uint32_t rate);
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    void add(PulseTap& tap);
    void remove(PulseTap& tap);
    bool idle() const { return taps_.empty(); }

    // Records `output`'s monitor from now on, or silence when there is none.
    void follow(const std::optional<PulseOutput>& output);
    void sink_removed(std::uint32_t sink_index);
    void fail_taps();

    // The first stream has come up, or it is clear there is none to wait for.
    bool settled() const { return settled_; }
    // The server refused the first stream for a reason other than a missing output (its code), else 0.
    int refusal() const { return refusal_; }

private:
    void open(const PulseOutput& output);
    void close_stream();
    void start_silence(bool gap);
    void stop_silence();
    void hand_out_silence();
    void deliver(const std::uint8_t* data, std::size_t bytes);  // data null: zeros
    void lost_stream();

    static void on_state(pa_stream* stream, void* self);
    static void on_read(pa_stream* stream, std::size_t bytes, void* self);
    static void on_moved(pa_stream* stream, void* self);
    static void on_source_info(pa_context* context, const pa_source_info* info, int eol, void* self);
    static void on_silence_step(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);
    void check_source();

    PulseConnection& connection_;
    std::uint32_t rate_;
    std::vector<PulseTap*> taps_;

    pa_stream* stream_ = nullptr;
    std::optional<PulseOutput> target_;             // the output the stream records
    std::uint32_t given_up_on_ = PA_INVALID_INDEX;  // a sink whose monitor failed: not again until it changes
    bool verified_ = false;                         // the server confirmed the stream records a monitor
    bool accepted_ = false;                         // the source being looked up is a monitor
    pa_operation* source_query_ = nullptr;
    bool followed_before_ = false;
    bool settled_ = false;
    int refusal_ = 0;

    bool discontinuity_ = false;  // the next bytes handed out follow a gap
    pa_time_event* silence_timer_ = nullptr;
    pa_usec_t silence_since_ = 0;
    std::uint64_t silence_frames_ = 0;  // handed out since silence_since_
};

}  // namespace zelvo::platform
